#include "e2e/packet_capture_helper.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tessaro::e2e {

namespace {
uint32_t parse(const std::string& address) {
  in_addr a{};
  ::inet_pton(AF_INET, address.c_str(), &a);
  return a.s_addr;
}
}  // namespace

PacketCapture::PacketCapture(const std::string& device) {
  // Datagram mode hands over the network-layer packet whatever the link
  // (veth, tun, dummy). Only an all-protocols socket sees what is sent.
  UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  const unsigned index = ::if_nametoindex(device.c_str());
  if (!fd || index == 0) return;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
  fd_ = std::move(fd);
  thread_ = std::thread([this] { run(); });
}

PacketCapture::~PacketCapture() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PacketCapture::run() {
  char buf[65536];
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_protocol != htons(ETH_P_IP)) continue;
    iphdr h;
    std::memcpy(&h, buf, sizeof h);
    if (h.version != 4) continue;
    std::lock_guard lock(mu_);
    packets_.push_back({h.saddr, h.daddr});
  }
}

int PacketCapture::sentTo(const std::string& address) const {
  const uint32_t a = parse(address);
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(packets_.begin(), packets_.end(), [&](const Packet& p) { return p.destination == a; }));
}

int PacketCapture::involving(const std::string& address) const {
  const uint32_t a = parse(address);
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(packets_.begin(), packets_.end(),
                                        [&](const Packet& p) { return p.destination == a || p.source == a; }));
}

}  // namespace tessaro::e2e
