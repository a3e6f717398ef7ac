#include "dns/dnspolicy/udp_socket_reserve.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "dns/local_dns_servers.h"
#include "dns/message_builder.h"
#include "fakes/loopback_socket.h"

namespace tessaro::dnspolicy {
namespace {

using dnstest::Msg;

sockaddr_in loopback() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

const sockaddr* asAddr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

sockaddr_in localOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Polls of 5 ms that a wait for the helper thread may take: 10 s, as the
// helper shares a loaded machine's cores with the sanitizers' work.
constexpr int kPolls = 2000;

// Waits (bounded) until the reserve holds `n` fresh sockets.
bool waitIdle(const UdpSocketReserve& r, size_t n) {
  for (int i = 0; i < kPolls && r.idle() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return r.idle() >= n;
}

// Takes a socket, waiting (bounded) while the stock is empty: an empty
// stock asks the helper for more on every miss.
int takeWithin(UdpSocketReserve& r, const sockaddr* local, socklen_t len) {
  for (int i = 0; i < kPolls; ++i) {
    const int fd = r.take(AF_INET, local, len);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// True once the peer of `fd` (one end of a stream socketpair) is closed.
bool peerClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Every socket is handed out once: fresh, non-blocking, close-on-exec,
// bound to the asked address on a port of its own; the stock refills.
// (Only a stock at or below half its depth is refilled, so between
// rounds it may hold fewer than 8; the takes wait for the helper.)
TEST(UdpSocketReserve, HandsOutEachFreshSocketOnceAndRefills) {
  UdpSocketReserve reserve(UdpSocketReserve::Limits{8, 2, 64});
  reserve.Start();
  const sockaddr_in lo = loopback();
  EXPECT_EQ(reserve.take(AF_INET, asAddr(lo), sizeof lo), -1) << "the first ask for an address only orders a stock";
  ASSERT_TRUE(waitIdle(reserve, 8)) << "the first stock is filled whole";
  std::set<int> fds;
  // Closed also when an assertion ends the test early, so later tests in
  // the process do not see them.
  std::vector<UniqueFd> owned;
  std::set<uint16_t> ports;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      const int fd = takeWithin(reserve, asAddr(lo), sizeof lo);
      ASSERT_GE(fd, 0) << "round " << round << " socket " << i;
      const bool fresh = fds.insert(fd).second;
      EXPECT_TRUE(fresh) << "a socket handed out twice";
      if (fresh) owned.emplace_back(fd);
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      const sockaddr_in at = localOf(fd);
      EXPECT_EQ(at.sin_addr.s_addr, lo.sin_addr.s_addr);
      EXPECT_NE(at.sin_port, 0);
      ports.insert(at.sin_port);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      EXPECT_NE(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0) << "never connected before";
    }
  }
  EXPECT_EQ(ports.size(), 24u) << "sockets open at once never share a port";
  // Another address has a stock of its own: a wildcard socket is not a loopback one.
  EXPECT_EQ(reserve.take(AF_INET, nullptr, 0), -1);
  const int wild = takeWithin(reserve, nullptr, 0);
  ASSERT_GE(wild, 0);
  EXPECT_EQ(localOf(wild).sin_addr.s_addr, htonl(INADDR_ANY));
  ::close(wild);
  reserve.Stop();
}

// Used sockets are closed by the helper thread, not by the caller; Stop
// joins that thread, and afterwards the reserve hands out nothing and
// closes what it is given at once, so callers fall back to their own.
TEST(UdpSocketReserve, HelperClosesRetiredSocketsAndStopJoinsIt) {
  const int before = threadCount();
  UdpSocketReserve reserve(UdpSocketReserve::Limits{4, 2, 64});
  reserve.Start();
  EXPECT_EQ(threadCount(), before + 1);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  reserve.retire(pair[0]);
  EXPECT_TRUE(peerClosedWithin(pair[1], 2000)) << "the helper closes a retired socket";
  ::close(pair[1]);

  const sockaddr_in lo = loopback();
  reserve.take(AF_INET, asAddr(lo), sizeof lo);
  ASSERT_TRUE(waitIdle(reserve, 4));
  reserve.Stop();
  EXPECT_EQ(threadCount(), before) << "Stop joins the helper";
  EXPECT_EQ(reserve.idle(), 0u) << "Stop closes the stock";
  EXPECT_EQ(reserve.take(AF_INET, asAddr(lo), sizeof lo), -1);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  reserve.retire(pair[0]);
  EXPECT_TRUE(peerClosedWithin(pair[1], 0)) << "after Stop a retired socket is closed at once";
  ::close(pair[1]);
  reserve.Stop();  // twice is harmless
}

// At most `addresses` stocks: the least recently asked one leaves.
TEST(UdpSocketReserve, KeepsABoundedNumberOfAddresses) {
  UdpSocketReserve reserve(UdpSocketReserve::Limits{2, 1, 64});
  reserve.Start();
  const sockaddr_in lo = loopback();
  reserve.take(AF_INET, asAddr(lo), sizeof lo);
  ASSERT_TRUE(waitIdle(reserve, 2));
  reserve.take(AF_INET, nullptr, 0);
  for (int i = 0; i < kPolls; ++i) {
    const int fd = reserve.take(AF_INET, nullptr, 0);
    if (fd >= 0) {
      EXPECT_EQ(localOf(fd).sin_addr.s_addr, htonl(INADDR_ANY));
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(reserve.idle(), 2u) << "the loopback stock left with its sockets";
  reserve.Stop();
}

// The UDP sockets of this process bound to 127.0.0.1 and not connected.
std::vector<uint16_t> unconnectedLoopbackPorts() {
  std::vector<uint16_t> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in at{};
    len = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 || at.sin_family != AF_INET ||
        at.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || at.sin_port == 0) {
      continue;
    }
    sockaddr_in peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) continue;
    out.push_back(ntohs(at.sin_port));
  }
  ::closedir(d);
  return out;
}

std::string deviceOf(int fd) {
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0) return "?";
  return dev;
}

// Sockets for a device come from a stock of their own, already bound to
// it; a take under a newer version of the host drops the stock made under
// the older one (its device may be gone or stand for another one), and so
// does an interface failing its check.
TEST(UdpSocketReserve, StocksPerDeviceAndDropsThemWhenTheHostChanges) {
  UdpSocketReserve reserve(UdpSocketReserve::Limits{4, 4, 64});
  reserve.Start();
  const sockaddr_in lo = loopback();
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  auto takeOn = [&](const std::string& device, const std::shared_ptr<const void>& version) {
    for (int i = 0; i < kPolls; ++i) {
      if (int fd = reserve.take(AF_INET, asAddr(lo), sizeof lo, device, version); fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  };
  EXPECT_EQ(reserve.take(AF_INET, asAddr(lo), sizeof lo, "lo", first), -1);
  ASSERT_TRUE(waitIdle(reserve, 4));
  UniqueFd pinned(takeOn("lo", first));
  ASSERT_GE(pinned.get(), 0);
  EXPECT_EQ(deviceOf(pinned.get()), "lo");
  EXPECT_EQ(localOf(pinned.get()).sin_addr.s_addr, lo.sin_addr.s_addr);
  EXPECT_NE(localOf(pinned.get()).sin_port, 0);
  // An unbound socket for the same address is not one of them.
  EXPECT_EQ(reserve.take(AF_INET, asAddr(lo), sizeof lo), -1);
  UniqueFd plain(takeWithin(reserve, asAddr(lo), sizeof lo));
  ASSERT_GE(plain.get(), 0);
  EXPECT_EQ(deviceOf(plain.get()), "");

  ASSERT_TRUE(waitIdle(reserve, 7));
  // The first take under the newer version asks for a device that is gone,
  // as a renewed host's may be: the helper can make no stock for it, so the
  // count below cannot include a stock made meanwhile.
  EXPECT_EQ(reserve.take(AF_INET, asAddr(lo), sizeof lo, "tessaro-gone0", second), -1);
  EXPECT_LE(reserve.idle(), 4u) << "only the unbound stock is left";
  EXPECT_EQ(reserve.take(AF_INET, asAddr(lo), sizeof lo, "lo", second), -1) << "the older stock is not handed out";
  UniqueFd renewed(takeOn("lo", second));
  ASSERT_GE(renewed.get(), 0);
  EXPECT_EQ(deviceOf(renewed.get()), "lo");

  ASSERT_TRUE(waitIdle(reserve, 7));
  reserve.dropDeviceStocks();
  EXPECT_LE(reserve.idle(), 4u);
  reserve.Stop();
}

// A caller that never sleeps, sharing the helper's one core under a
// strict-priority policy at the same priority: the helper runs only when
// the caller leaves the core, so a stock that ran dry hands the core over
// rather than leaving the caller to make every socket itself.
TEST(UdpSocketReserve, CallerThatNeverSleepsOnTheHelpersCoreIsStillServed) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  bool realTime = false;
  int served = 0;
  constexpr int kTakes = 200;
  std::thread caller([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_param prio{};
    prio.sched_priority = 1;
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0 ||
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &prio) != 0)
      return;
    realTime = true;
    // The helper inherits the core and the policy.
    UdpSocketReserve reserve(UdpSocketReserve::Limits{16, 1, 64});
    reserve.Start();
    const sockaddr_in lo = loopback();
    for (int i = 0; i < kTakes; ++i) {
      const int fd = reserve.take(AF_INET, asAddr(lo), sizeof lo);
      if (fd < 0) continue;
      ++served;
      reserve.retire(fd);
    }
    reserve.Stop();
  });
  caller.join();
  if (!realTime) GTEST_SKIP() << "needs the real-time policy (root or CAP_SYS_NICE)";
  EXPECT_GE(served, kTakes * 3 / 4) << "the caller made most sockets itself";
}

// A reserved socket waits unconnected and may receive a datagram before
// its query is sent; a forged answer that arrived that way is not taken
// for the server's. Each query still leaves from its own port.
TEST(UdpSocketReserve, PoolTakesReservedSocketsAndIgnoresDatagramsFromElsewhere) {
  dnstest::LocalDnsServers srv(
      [](const Msg& q, const std::string&) {
        auto qq = parseDnsQuestion(q);
        return std::optional<Msg>(
            dnstest::response(dnstest::id16(q), qq->question.Name, 0, {dnstest::A(1, 2, 3, 4)}, qq->question.QType));
      },
      nullptr);
  auto reserve = std::make_shared<UdpSocketReserve>(UdpSocketReserve::Limits{4, 2, 64});
  reserve->Start();
  UpstreamPool pool;
  pool.SetSocketReserve(reserve);
  auto s = std::make_shared<UpstreamServer>();
  s->Addr = srv.addr();
  s->Proto = UpstreamProto::udp;
  s->Group = "cn";
  s->BindAddr = "127.0.0.1";
  pool.AddServer(s);
  const Msg req = dnstest::query(0x4242, "reserve.example");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  ASSERT_FALSE(pool.Query(ctx, s, req).err) << "the first query makes its own socket";
  ASSERT_TRUE(waitIdle(*reserve, 4));

  // Plant a forged answer (right ID and question, other address) in every stocked socket.
  // The first query's own socket may still wait for the helper to close it.
  std::vector<uint16_t> stocked;
  for (int i = 0; i < kPolls; ++i) {
    stocked = unconnectedLoopbackPorts();
    std::erase(stocked, srv.port());
    if (stocked.size() == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stocked.size(), 4u);
  Msg forged = dnstest::response(0x4242, "reserve.example", 0, {dnstest::A(6, 6, 6, 6)});
  const int attacker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (uint16_t port : stocked) {
    sockaddr_in to = loopback();
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(attacker, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
  }
  ::close(attacker);
  for (int i = 0; i < 4; ++i) {
    UpstreamQueryResult r = pool.Query(ctx, s, req);
    ASSERT_FALSE(r.err) << r.err.message();
    auto ips = extractAnswerIPs(r.response);
    ASSERT_TRUE(ips);
    ASSERT_EQ(ips->ips.size(), 1u);
    EXPECT_EQ(ips->ips[0], (ByteBuf{1, 2, 3, 4})) << "query " << i << " took the forged answer";
  }
  const std::vector<uint16_t> used = srv.udpSourcePorts();
  ASSERT_EQ(used.size(), 5u);
  EXPECT_EQ(std::set<uint16_t>(used.begin(), used.end()).size(), 5u) << "one socket per query";
  for (size_t i = 1; i < used.size(); ++i) {
    EXPECT_NE(std::find(stocked.begin(), stocked.end(), used[i]), stocked.end()) << "query " << i << " used the stock";
  }
  cancel();
  reserve->Stop();
  // A stopped reserve: the pool makes its sockets itself again.
  auto [ctx2, cancel2] = WithTimeout(Background(), std::chrono::seconds(3));
  UpstreamQueryResult r = pool.Query(ctx2, s, req);
  cancel2();
  EXPECT_FALSE(r.err) << r.err.message();
}

// Sockets are not connected, yet a closed port on the server's side still
// ends the query with the refusal, not with a wait for the deadline, with
// or without the reserve.
TEST(UdpSocketReserve, ClosedServerPortIsReportedNotWaitedFor) {
  const uint16_t closedPort = fakes::freeLoopbackPort(SOCK_DGRAM);  // nobody listens there now
  auto reserve = std::make_shared<UdpSocketReserve>(UdpSocketReserve::Limits{2, 2, 64});
  reserve->Start();
  for (bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved socket" : "own socket");
    UpstreamPool pool;
    if (reserved) {
      pool.SetSocketReserve(reserve);
      reserve->take(AF_INET, nullptr, 0);
      ASSERT_TRUE(waitIdle(*reserve, 2));
    }
    auto s = std::make_shared<UpstreamServer>();
    s->Addr = "127.0.0.1:" + std::to_string(closedPort);
    s->Proto = UpstreamProto::udp;
    s->Group = "cn";
    pool.AddServer(s);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    UpstreamQueryResult r = pool.Query(ctx, s, dnstest::query(0x1111, "closed.example"));
    cancel();
    EXPECT_EQ(r.err.message(), "udp read: read: connection refused");
  }
  reserve->Stop();
}

}  // namespace
}  // namespace tessaro::dnspolicy
