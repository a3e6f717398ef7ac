// What the session benchmarks share: the program's session on a simulated
// Mac of the run alone, and the SSTP server where a client on a Mac meets
// it. For benchmarks that run in a network namespace of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process_state.h"
#include "fakes/tcp_pump.h"
#include "platform/mac_host_sim.h"
#include "platform/mac_host_state.h"
#include "tunnel/client.h"

namespace tessaro::bench {

inline constexpr const char* kServerAddress = "10.77.0.1";

// A simulated Mac and a state directory of the run alone, in `dir`: the
// Mac every session of the run starts from ("wifi-dhcp").
inline machost::State ownMacIn(const std::string& dir) {
  ::setenv("TESSARO_MACHOST_STATE", (dir + "/simulated-mac.json").c_str(), 1);
  (void)mkdirAll(dir + "/state", 0700);
  setLockFilePath(dir + "/state/harborline.lock");
  auto seed = machost::seedScenario("wifi-dhcp");
  if (!seed) {
    std::fprintf(stderr, "%s\n", seed.error().message().c_str());
    std::exit(1);
  }
  return *seed;
}

// The session as the program builds it, on the Mac in `dir` put back as
// `mac` has it, its log lines handed to `sink`. The public fallback name
// servers are never asked.
inline std::shared_ptr<Harborline> sessionOnFreshMac(Config& config, const std::string& dir,
                                                     const machost::State& mac,
                                                     std::function<void(const CoreEvent&)> sink) {
  {
    MacHostSimulator sim(dir + "/simulated-mac.json", mac);
    (void)sim.setState(mac);
  }
  auto s = NewHarborlineFromConfig(config, SessionDeps{.fallbackNameServers = std::vector<std::string>{}});
  s->SetEventSink(std::move(sink));
  return s;
}

// The SSTP server as a client on a Mac meets it: at kServerAddress, put on
// this namespace's loopback (not 127.0.0.1, to which the Mac has a route
// of its own), each connection relayed to 127.0.0.1:port where the server
// listens.
class LoopbackFront {
 public:
  explicit LoopbackFront(uint16_t port) : port_(port) {
    if (std::system((std::string("ip addr replace ") + kServerAddress + "/32 dev lo").c_str()) != 0)
      fail("cannot put the server address on lo");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, kServerAddress, &a.sin_addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
      fail("relay listen");
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        relays_.emplace_back([this, c] { relay(c); });
      }
    });
  }
  ~LoopbackFront() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listen_);
    ::close(stop_);
  }
  LoopbackFront(const LoopbackFront&) = delete;
  LoopbackFront& operator=(const LoopbackFront&) = delete;

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "loopback front: %s\n", what);
    std::exit(1);
  }
  void relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nagle off on both legs (the pump does it): with it on, a small record
    // waits for the ACK of the one before and the relay, not the client or
    // the server, would set the pace of TLS, HTTP and LCP.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fakes::pumpBothWays(client, server, stop_);
    ::close(server);
    ::close(client);
  }

  uint16_t port_;
  int listen_ = -1;
  int stop_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace tessaro::bench
