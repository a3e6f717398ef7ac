// A TunInterface whose device is one end of a datagram socket pair that
// carries utun frames, as a Mac's utun descriptor does; the test reads and
// writes the other end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro::testing {

struct FramedTun {
  // The device appears on `host` (a Mac on Wi-Fi when null) as its next
  // utun interface, standing for `kernelName`.
  explicit FramedTun(std::string kernelName = "tun5", HostPtr onHost = nullptr)
      : host(onHost ? std::move(onHost)
                    : fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")))) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    peer = sv[1];
    tun = std::make_shared<TunInterface>(
        "utun", 1450,
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        host);
    int fd = sv[0];
    tun->openDeviceFn = [fd, kernelName]() {
      return LinuxTunDevice::adopt(fd, kernelName, LinuxTunDevice::Framing::kUtunFrames);
    };
  }
  ~FramedTun() {
    if (tun) (void)tun->Close();
    if (peer >= 0) ::close(peer);
  }
  std::vector<uint8_t> peerRead(int ms = 2000) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> b(4096);
    ssize_t n = ::recv(peer, b.data(), b.size(), 0);
    b.resize(n > 0 ? n : 0);
    return b;
  }
  bool peerHasNothing() {
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }
  void peerWrite(const std::vector<uint8_t>& frame) { ASSERT_EQ(::send(peer, frame.data(), frame.size(), 0), (ssize_t)frame.size()); }

  HostPtr host;
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<TunInterface> tun;
  int peer = -1;

  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

}  // namespace tessaro::testing
