// The server name asked of the fallback name servers, against loopback
// name servers of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/loopback_socket.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

// Answers A queries for "vpn.test" with 127.0.0.7 and AAAA with ::1, AAAA
// queries for "v6.test" with ::1 (and A with none), everything else with
// NXDOMAIN.
class LoopbackNameServer {
 public:
  LoopbackNameServer() { thread_ = std::thread([this] { serve(); }); }
  ~LoopbackNameServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return socket_.hostPort(); }
  int queries() const { return queries_.load(); }

 private:
  void serve() {
    uint8_t buf[512];
    while (!stop_) {
      pollfd p{socket_.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(socket_.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 17) continue;
      ++queries_;
      // Question name starts at 12; find its end.
      size_t end = 12;
      std::string name;
      while (end < static_cast<size_t>(n) && buf[end] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + end + 1), buf[end]);
        end += 1u + buf[end];
      }
      uint16_t qtype = static_cast<uint16_t>(buf[end + 1] << 8 | buf[end + 2]);
      std::vector<uint8_t> out(buf, buf + end + 5);
      out[2] = 0x81;
      out[3] = 0x80;
      if (name != "vpn.test" && name != "v6.test") {
        out[3] = 0x83;  // NXDOMAIN
      } else if (name == "v6.test" && qtype == 1) {
        // no A record
      } else {
        out[7] = 1;  // one answer
        std::vector<uint8_t> rr = {0xc0, 0x0c, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1, 0, 0, 0, 60};
        if (qtype == 1) {
          rr.insert(rr.end(), {0, 4, 127, 0, 0, 7});
        } else {
          rr.insert(rr.end(), {0, 16});
          for (int i = 0; i < 15; ++i) rr.push_back(0);
          rr.push_back(1);
        }
        out.insert(out.end(), rr.begin(), rr.end());
      }
      ::sendto(socket_.fd.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  fakes::LoopbackSocket socket_ = fakes::openLoopbackSocket(SOCK_DGRAM);
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(ResolveWithFallbackDNS, TriesTheServersInOrderAndTakesTheFirstAnswer) {
  LoopbackNameServer ns;
  // The first server does not answer at all (nothing listens there).
  testing::SessionHarness h(SessionDeps{.fallbackNameServers = std::vector<std::string>{"127.0.0.1:9", ns.address()}});
  auto got = h.session->resolveWithFallbackDNS(Background(), "vpn.test");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "127.0.0.7") << "the first IPv4 address, though the server has an IPv6 one too";
  auto v6 = h.session->resolveWithFallbackDNS(Background(), "v6.test");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, "::1") << "without an IPv4 address, the first address";
}

TEST(ResolveWithFallbackDNS, AllServersFailingIsOneError) {
  LoopbackNameServer ns;
  testing::SessionHarness h(SessionDeps{.fallbackNameServers = std::vector<std::string>{ns.address(), ns.address()}});
  auto got = h.session->resolveWithFallbackDNS(Background(), "nope.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "All fallback DNS servers failed to resolve domain nope.test");
  EXPECT_EQ(ns.queries(), 4);  // A and AAAA at each server
}

// The caller's cancel while a silent server is asked ends the walk with the
// cancellation: the next server is not asked, and the result is not "All
// fallback DNS servers failed".
TEST(ResolveWithFallbackDNS, ACancelDuringALookupEndsTheWalkWithTheCancellation) {
  fakes::LoopbackSocket silent = fakes::openLoopbackSocket(SOCK_DGRAM);  // takes questions, never answers
  LoopbackNameServer answering;
  testing::SessionHarness h(
      SessionDeps{.fallbackNameServers = std::vector<std::string>{silent.hostPort(), answering.address()}});
  auto cancel = WithCancel(Background());
  std::thread canceller([&] {
    pollfd p{silent.fd.get(), POLLIN, 0};
    (void)::poll(&p, 1, 30000);  // the question has arrived
    cancel.cancel();
  });
  auto got = h.session->resolveWithFallbackDNS(cancel.ctx, "vpn.test");
  canceller.join();
  ASSERT_FALSE(got) << "resolved " << *got;
  EXPECT_TRUE(errorIs(got.error(), ErrContextCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message(), "lookup vpn.test: context canceled");
  EXPECT_EQ(answering.queries(), 0);
}

}  // namespace
}  // namespace tessaro
