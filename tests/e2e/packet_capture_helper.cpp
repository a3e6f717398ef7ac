/*
 * Records the IPv4 packets seen on one network device and lets a test count or print them. A
 * thread started by the constructor reads packets, turns their headers into Packet records and
 * appends these under mu_. The queries take the same lock and scan what has been recorded so far,
 * so they can run during a capture. Addresses stay in network byte order from header to
 * comparison, while ports and lengths are converted to host order.
 */
#include "e2e/packet_capture_helper.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tessaro::e2e {

namespace {
// The result stays in network byte order so that it compares directly with the addresses copied
// from the IP header.
uint32_t parse(const std::string& address) {
  in_addr a{};
  ::inet_pton(AF_INET, address.c_str(), &a);
  return a.s_addr;
}

// The question's name of a DNS query in a UDP datagram to port 53 (the IP
// packet whole); empty for anything else.
std::string dnsQuestion(const unsigned char* packet, size_t length, const iphdr& h) {
  // ihl counts 32-bit words, so 5 means 20 bytes. With 8 bytes of UDP header and 12 of DNS header,
  // the shortest packet accepted is then 40 bytes.
  const size_t ip = static_cast<size_t>(h.ihl) * 4;
  if (h.protocol != IPPROTO_UDP || length < ip + 8 + 12) return {};
  const unsigned char* udp = packet + ip;
  // Bytes 2 and 3 are the destination port, high byte first, so replies coming from port 53 do not
  // match.
  if (((udp[2] << 8) | udp[3]) != 53) return {};
  const unsigned char* dns = udp + 8;
  const size_t end = length - ip - 8;
  std::string name;
  // Each label is a length byte followed by its characters, and a zero ends the name: 7 "example"
  // 3 "com" 0 becomes "example.com".
  for (size_t at = 12; at < end && dns[at] != 0;) {
    const size_t label = dns[at];
    // Labels hold at most 63 bytes; larger values mark compression or reserved forms. The second
    // test keeps the copy below inside the packet.
    if (label > 63 || at + 1 + label > end) return {};
    if (!name.empty()) name += '.';
    // DNS names ignore case, so they are stored in lower case for questionsFor to compare.
    for (size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(dns[at + 1 + i]));
    at += 1 + label;
  }
  return name;
}

// Destination unreachable, source quench, redirect, time exceeded and
// parameter problem: what a kernel sends about a packet it got.
bool isIcmpError(uint8_t protocol, uint8_t type) {
  return protocol == IPPROTO_ICMP && (type == 3 || type == 4 || type == 5 || type == 11 || type == 12);
}

std::string timeOfDay(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  // time_t carries whole seconds, so the milliseconds are taken from the time point itself.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(ms));
  return text;
}

std::string endText(uint32_t address, uint16_t port) {
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  // Port 0 means there is no port to show, as for ICMP.
  return port ? std::string(dotted) + ":" + std::to_string(port) : std::string(dotted);
}
}  // namespace

// fd_ is set and the thread started only after every step has succeeded; an earlier return leaves
// no capture running.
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
  // When setup failed there is no thread, and joining would throw.
  if (thread_.joinable()) thread_.join();
}

void PacketCapture::run() {
  // Large enough for the biggest IPv4 packet, 65535 bytes.
  char buf[65536];
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    // The timeout bounds how long the destructor waits on a quiet device.
    if (::poll(&p, 1, 20) != 1) continue;
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // The size is cast to signed so that an error result of -1 counts as too short instead of
    // turning into a huge number. Other protocols, such as ARP and IPv6, are dropped here.
    if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_protocol != htons(ETH_P_IP)) continue;
    iphdr h;
    // Copied out because buf has no alignment guarantee for an iphdr.
    std::memcpy(&h, buf, sizeof h);
    if (h.version != 4) continue;
    std::string question = dnsQuestion(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n), h);
    Packet seen;
    seen.source = h.saddr;
    seen.destination = h.daddr;
    seen.protocol = h.protocol;
    // The length stated in the header, which includes the IP header itself.
    seen.length = ntohs(h.tot_len);
    seen.at = std::chrono::system_clock::now();
    seen.question = std::move(question);
    // The transport header's first four bytes: the ports, or an ICMP
    // message's type and code.
    const size_t ip = static_cast<size_t>(h.ihl) * 4;
    // A packet cut off before these four bytes is still recorded, with its port and ICMP fields
    // left at their defaults.
    if (static_cast<size_t>(n) >= ip + 4) {
      const auto* head = reinterpret_cast<const unsigned char*>(buf) + ip;
      if (h.protocol == IPPROTO_ICMP) {
        seen.icmpType = head[0];
        seen.icmpCode = head[1];
      } else {
        // Ports travel high byte first: 0x01 0xBB gives 443.
        seen.sourcePort = static_cast<uint16_t>(head[0] << 8 | head[1]);
        seen.destinationPort = static_cast<uint16_t>(head[2] << 8 | head[3]);
      }
    }
    // Taken only after parsing, so queries wait for no more than the append.
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(seen));
  }
}

int PacketCapture::sentTo(const std::string& address) const {
  const uint32_t a = parse(address);
  std::lock_guard lock(mu_);
  // ICMP errors are counted here, unlike in involving().
  return static_cast<int>(std::count_if(packets_.begin(), packets_.end(), [&](const Packet& p) { return p.destination == a; }));
}

int PacketCapture::involving(const std::string& address) const {
  const uint32_t a = parse(address);
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(packets_.begin(), packets_.end(), [&](const Packet& p) {
    // An error message is a reaction to traffic, not traffic of its own: a datagram answered by
    // "port unreachable" (type 3) counts as 1, not 2.
    return (p.destination == a || p.source == a) && !isIcmpError(p.protocol, p.icmpType);
  }));
}

std::string PacketCapture::describeInvolving(const std::string& address) const {
  const uint32_t a = parse(address);
  std::string out;
  std::lock_guard lock(mu_);
  for (const Packet& p : packets_) {
    // ICMP errors are listed too, so there can be more lines than involving() counts.
    if (p.source != a && p.destination != a) continue;
    out += timeOfDay(p.at);
    if (p.protocol == IPPROTO_UDP || p.protocol == IPPROTO_TCP)
      out += (p.protocol == IPPROTO_UDP ? "udp " : "tcp ") + endText(p.source, p.sourcePort) + " > " +
             endText(p.destination, p.destinationPort);
    else if (p.protocol == IPPROTO_ICMP)
      out += "icmp type " + std::to_string(p.icmpType) + " code " + std::to_string(p.icmpCode) + " " +
             endText(p.source, 0) + " > " + endText(p.destination, 0);
    else
      out += "ip protocol " + std::to_string(p.protocol) + " " + endText(p.source, 0) + " > " + endText(p.destination, 0);
    out += " length " + std::to_string(p.length);
    if (!p.question.empty()) out += " question " + p.question;
    out += "\n";
  }
  return out;
}

int PacketCapture::questionsFor(const std::string& name) const {
  std::string lower = name;
  // tolower is undefined for negative values, which a plain char may hold. The name needs no
  // trailing dot, as dnsQuestion never writes one.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(packets_.begin(), packets_.end(), [&](const Packet& p) { return p.question == lower; }));
}

}  // namespace tessaro::e2e
