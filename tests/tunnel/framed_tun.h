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

// Hands each Create the next descriptor given, as a device carrying utun
// frames under the given kernel name; fails when none is left.
class AdoptedTunDevices : public TunDeviceOpener {
 public:
  void add(int fd, std::string kernelName) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(fd, std::move(kernelName));
  }
  Result<std::unique_ptr<LinuxTunDevice>> open() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return Fail(Error::FromErrno(ENOENT, "open /dev/net/tun"));
    auto [fd, kernelName] = queue_.front();
    queue_.erase(queue_.begin());
    return LinuxTunDevice::adopt(fd, kernelName, LinuxTunDevice::Framing::kUtunFrames);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> queue_;
};

struct FramedTun {
  // The device appears on `host` (a Mac on Wi-Fi when null) as its next
  // utun interface, standing for `kernelName`; `deps` gives the rest (its
  // host and device are set here).
  explicit FramedTun(std::string kernelName = "tun5", HostPtr onHost = nullptr, TunInterfaceDeps deps = {})
      : host(onHost ? std::move(onHost)
                    : fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")))) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    peer = sv[1];
    devices->add(sv[0], std::move(kernelName));
    deps.host = host;
    deps.device = devices;
    tun = std::make_shared<TunInterface>(
        "utun", 1450,
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        std::move(deps));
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
  std::shared_ptr<AdoptedTunDevices> devices = std::make_shared<AdoptedTunDevices>();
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
