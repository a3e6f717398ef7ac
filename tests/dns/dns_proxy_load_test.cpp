// The proxy under load: what happens when workers are busy or the backlog
// is full, that a slow upstream holds up nobody else, that Stop leaves no
// thread and no bound port behind, and that every upstream query leaves
// from a socket of its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <set>

#include "dns/dns_proxy.h"
#include "dns/local_dns_servers.h"
#include "dns/message_builder.h"
#include "fakes/eventually.h"

namespace tessaro {
namespace {

using dnstest::Msg;

std::optional<Msg> answerTo(const Msg& req) {
  auto q = dnspolicy::parseDnsQuestion(req);
  return dnstest::response(dnstest::id16(req), q->question.Name, 0, {dnstest::A(10, 1, 2, 3)}, q->question.QType);
}

dnstest::DatagramHandler answering() {
  return [](const Msg& req, const std::string&) { return answerTo(req); };
}
dnstest::DatagramHandler silent() {
  return [](const Msg&, const std::string&) { return std::optional<Msg>(); };
}

// One client socket that sends many queries and collects the answers by ID.
class Client {
 public:
  explicit Client(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
  }
  ~Client() { ::close(fd_); }
  void send(uint16_t id, const std::string& name) {
    Msg q = dnstest::query(id, name);
    ::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  // The reply to `id` if it comes within `waitMs` (other answers are skipped).
  std::optional<Msg> reply(uint16_t id, int waitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    pollfd p{fd_, POLLIN, 0};
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 2 && ((buf[0] << 8) | buf[1]) == id) return Msg(buf, buf + n);
    }
  }
  bool answered(uint16_t id, int waitMs) { return reply(id, waitMs).has_value(); }
  void sendRaw(const Msg& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  // Adds the IDs of the answers already there, without waiting.
  void takeAnswers(std::set<uint16_t>& ids) {
    uint8_t buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      if (n >= 2) ids.insert(static_cast<uint16_t>((buf[0] << 8) | buf[1]));
    }
  }
  // Answers the kernel dropped because this socket's own queue was full.
  uint64_t ownDrops() const {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    return ::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 ? mem[SK_MEMINFO_DROPS] : 0;
  }
  // The IDs answered within `waitMs` of the last answer (or of the call).
  std::set<uint16_t> answers(int waitMs, size_t stopAt = SIZE_MAX) {
    std::set<uint16_t> ids;
    pollfd p{fd_, POLLIN, 0};
    while (ids.size() < stopAt && ::poll(&p, 1, waitMs) == 1) {
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 2) ids.insert(static_cast<uint16_t>((buf[0] << 8) | buf[1]));
    }
    return ids;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

using fakes::eventually;

// "slow." names go to the global group, whose only upstream never answers;
// everything else to the cn group's answering upstream.
DnsProxyConfig splitConfig(const std::string& fast, const std::string& slow, int timeoutMs = 3000) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Enabled = true;
  c.Listen = "127.0.0.1:0";
  c.DefaultGroup = "cn";
  c.TimeoutMs = timeoutMs;
  c.LocalUpstreams = {dnspolicy::upstream(fast, "udp", 5)};
  c.RemoteUpstreams = {dnspolicy::upstream(slow, "udp", 5)};
  c.Policies = {dnspolicy::PolicyConfig{"slow.example", "", "", "", "global"}};
  return c;
}

class ProxyLoad : public testing::Test {
 protected:
  dnstest::LocalDnsServers fast{answering(), nullptr};
  dnstest::LocalDnsServers slow{silent(), nullptr};
};

TEST_F(ProxyLoad, SlowUpstreamHoldsUpNeitherMissesNorCacheHits) {
  DnsProxy proxy(splitConfig(fast.addr(), slow.addr()), nullptr);
  proxy.setQueryLimits({.inFlight = 2, .workers = 1, .backlog = 1, .tcpWorkers = 1, .tcpBacklog = 1});
  ASSERT_FALSE(proxy.Start());
  Client client(proxy.GetListenPort());
  client.send(1, "warm.example");
  ASSERT_EQ(client.answers(2000, 1), std::set<uint16_t>{1});

  // Both workers now wait on the silent upstream for up to 3 s ...
  client.send(2, "a.slow.example");
  client.send(3, "b.slow.example");
  ASSERT_TRUE(eventually([&] { return slow.udpRequests() == 2; }));
  // ... while a cached name is still answered by the reading loop at once,
  // and a miss waits in the backlog only until a worker is free.
  const auto start = std::chrono::steady_clock::now();
  client.send(4, "warm.example");
  EXPECT_EQ(client.answers(1000, 1), std::set<uint16_t>{4});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(proxy.DroppedQueries(), 0u);
  proxy.Stop();
}

TEST_F(ProxyLoad, SlowUpstreamDoesNotDelayAnotherMiss) {
  DnsProxy proxy(splitConfig(fast.addr(), slow.addr()), nullptr);
  ASSERT_FALSE(proxy.Start());
  Client client(proxy.GetListenPort());
  for (uint16_t id = 1; id <= 5; ++id) client.send(id, "n" + std::to_string(id) + ".slow.example");
  ASSERT_TRUE(eventually([&] { return slow.udpRequests() == 5; }));
  const auto start = std::chrono::steady_clock::now();
  client.send(10, "quick.example");
  EXPECT_EQ(client.answers(1000, 1), std::set<uint16_t>{10});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  proxy.Stop();
}

// A finished query's place serves the next one at once; the next one keeps
// its own time limit, not the one its place had.
TEST_F(ProxyLoad, AQueryInAReusedPlaceKeepsItsOwnDeadline) {
  dnstest::LocalDnsServers late{[](const Msg& req, const std::string&) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                                  return answerTo(req);
                                },
                                nullptr};
  DnsProxyConfig c = splitConfig(fast.addr(), late.addr(), 1500);
  c.Policies = {dnspolicy::PolicyConfig{"late.example", "", "", "", "global"}};
  DnsProxy proxy(c, nullptr);
  ASSERT_FALSE(proxy.Start());
  Client client(proxy.GetListenPort());
  client.send(1, "first.example");
  ASSERT_TRUE(client.answered(1, 1000));
  // The first query's limit ends 1.5 s after it started, before the late
  // upstream answers the second (0.8 + 1.1 s); the second's own ends later.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  client.send(2, "x.late.example");
  auto got = client.reply(2, 3000);
  ASSERT_TRUE(got);
  EXPECT_EQ(dnspolicy::getRCode(*got), 0) << "answered with a server failure at the first query's deadline";
  EXPECT_EQ(*got, answerTo(dnstest::query(2, "x.late.example")));
  proxy.Stop();
}

TEST_F(ProxyLoad, FullBacklogDropsAndCountsWithoutHarm) {
  DnsProxy proxy(splitConfig(fast.addr(), slow.addr(), 800), nullptr);
  proxy.setQueryLimits({.inFlight = 3, .workers = 1, .backlog = 1, .tcpWorkers = 1, .tcpBacklog = 1});
  ASSERT_FALSE(proxy.Start());
  Client client(proxy.GetListenPort());
  client.send(1, "warm.example");
  ASSERT_EQ(client.answers(2000, 1), std::set<uint16_t>{1});
  // Three waiting on the silent upstream, the other seven dropped.
  for (uint16_t id = 100; id < 110; ++id) client.send(id, "q" + std::to_string(id) + ".slow.example");
  ASSERT_TRUE(eventually([&] { return proxy.DroppedQueries() == 7; })) << proxy.DroppedQueries();
  // Cache hits still answered; the three get a server failure at their
  // time limit, and then there is room again.
  client.send(2, "warm.example");
  EXPECT_EQ(client.answers(1000, 1), std::set<uint16_t>{2});
  EXPECT_EQ(client.answers(3000, 3).size(), 3u);
  EXPECT_EQ(slow.udpRequests(), 3);
  client.send(3, "later.example");
  EXPECT_TRUE(client.answered(3, 5000));
  EXPECT_EQ(proxy.DroppedQueries(), 7u);
  proxy.Stop();
}

TEST_F(ProxyLoad, StopUnderLoadLeavesNoThreadAndFreesThePort) {
  const size_t baseline = threadCount();
  std::string port;
  {
    DnsProxy proxy(splitConfig(fast.addr(), slow.addr()), nullptr);
    ASSERT_FALSE(proxy.Start());
    port = proxy.GetListenPort();
    std::atomic<bool> done{false};
    std::thread load([&] {
      Client client(port);
      for (uint16_t id = 0; !done; ++id) {
        client.send(id, (id % 2 ? "s" : "f") + std::to_string(id) + (id % 2 ? ".slow.example" : ".example"));
        if (id % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(eventually([&] { return slow.udpRequests() > 20 && fast.udpRequests() > 20; }));
    // TCP connections in flight too: one idle, one waiting on the slow upstream.
    int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_GT(threadCount(), baseline);
    const auto start = std::chrono::steady_clock::now();
    proxy.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "Stop waits for no query";
    done = true;
    load.join();
    ::close(idle);
    EXPECT_EQ(threadCount(), baseline) << "every worker and engine thread joined by Stop";
    DnsProxyConfig again = splitConfig(fast.addr(), slow.addr());
    again.Listen = "127.0.0.1:" + port;
    DnsProxy next(again, nullptr);
    next.setFallbackPorts({});
    ASSERT_FALSE(next.Start()) << "port " << port << " still bound after Stop";
    EXPECT_EQ(next.GetListenPort(), port);
  }
}

// A query whose upstream is not plain UDP is asked from a worker thread:
// the serving loop stays free for cache hits while it waits.
TEST(ProxyWorkers, StreamUpstreamIsAskedFromAWorker) {
  std::atomic<bool> release{false};
  dnstest::LocalDnsServers stream{nullptr, [&](const Msg& req, const std::string&) {
                                    for (int i = 0; i < 400 && !release; ++i) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                    }
                                    return std::optional<Msg>(dnstest::framed(*answerTo(req)));
                                  }};
  DnsProxyConfig c = splitConfig(stream.addr(), stream.addr());
  c.LocalUpstreams = {dnspolicy::upstream(stream.addr(), "tcp", 1)};
  DnsProxy proxy(c, nullptr);
  ASSERT_FALSE(proxy.Start());
  Client client(proxy.GetListenPort());
  release = true;
  client.send(1, "warm.example");
  ASSERT_TRUE(client.answered(1, 3000));
  release = false;
  client.send(2, "held.example");
  ASSERT_TRUE(eventually([&] { return stream.streamRequests() == 2; }));
  client.send(3, "warm.example");
  EXPECT_TRUE(client.answered(3, 500)) << "a cache hit while the worker waits";
  release = true;
  EXPECT_TRUE(client.answered(2, 3000));
  EXPECT_EQ(proxy.DroppedQueries(), 0u);
  proxy.Stop();
}

// Every upstream query leaves from a fresh socket, so its source port is
// new each time: through the single-upstream path, the poll loop that asks
// several servers of a group, and the one that asks both groups.
TEST(ProxyUpstreamSockets, EveryQueryHasItsOwnSourcePort) {
  dnstest::LocalDnsServers a{answering(), nullptr};
  dnstest::LocalDnsServers b{answering(), nullptr};
  struct Case {
    const char* label;
    std::string defaultGroup;
    std::vector<dnspolicy::UpstreamConfig> local, remote;
  };
  const Case cases[] = {
      {"OneUpstream", "cn", {dnspolicy::upstream(a.addr(), "udp", 1)}, {}},
      {"TwoInAGroup", "cn", {dnspolicy::upstream(a.addr(), "udp", 1), dnspolicy::upstream(b.addr(), "udp", 1)}, {}},
      {"BothGroups", "auto", {dnspolicy::upstream(a.addr(), "udp", 1)}, {dnspolicy::upstream(b.addr(), "udp", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t beforeA = a.udpSourcePorts().size(), beforeB = b.udpSourcePorts().size();
    DnsProxyConfig cfg = DefaultDnsProxyConfig();
    cfg.Enabled = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.DefaultGroup = c.defaultGroup;
    cfg.LocalUpstreams = c.local;
    cfg.RemoteUpstreams = c.remote.empty() ? c.local : c.remote;
    DnsProxy proxy(cfg, nullptr);
    proxy.SetCountryLookup([](std::span<const uint8_t>) { return std::string("ZZ"); });
    ASSERT_FALSE(proxy.Start());
    Client client(proxy.GetListenPort());
    for (uint16_t id = 1; id <= 20; ++id) {
      client.send(id, "p" + std::to_string(id) + ".example");
      ASSERT_EQ(client.answers(3000, 1).size(), 1u) << id;
    }
    proxy.Stop();
    std::vector<uint16_t> ports;
    for (auto* s : {&a, &b}) {
      auto all = s->udpSourcePorts();
      ports.insert(ports.end(), all.begin() + static_cast<long>(s == &a ? beforeA : beforeB), all.end());
    }
    ASSERT_GE(ports.size(), 20u);
    // Ephemeral ports are random, so two sockets may rarely draw the same
    // one; a reused socket would give the same port every time.
    EXPECT_GE(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size() - 2);
  }
}

std::string describe(const DnsProxy::DroppedCounts& d) {
  return "busy=" + std::to_string(d.busy) + " receive_queue_full=" + std::to_string(d.receiveQueue) +
         " malformed=" + std::to_string(d.malformed) + " unsent=" + std::to_string(d.unsent) +
         " at_stop=" + std::to_string(d.stopped);
}

// A TCP connection to the proxy that has sent `bytes`.
UniqueFd tcpSend(const std::string& port, const Msg& bytes) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Whether the proxy closed the connection without an answer within 3 s
// (with a reset when it left bytes of ours unread).
bool closedUnanswered(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  uint8_t b;
  return ::poll(&p, 1, 3000) == 1 && ::recv(fd.get(), &b, 1, 0) <= 0;
}

struct DropRig {
  DnsProxy& proxy;
  dnstest::LocalDnsServers& silent;  // the global group's only upstream, "slow." names
  Client udp;
};

// Every place where the proxy loses a query it received, provoked one by
// one: the counter of that place (and the engine's errors, for what it
// counts) equals what was lost, and nothing is counted twice.
TEST(ProxyDrops, EachLostQueryIsCountedWhereItWasLost) {
  struct Row {
    const char* label;
    DnsProxy::QueryLimits limits;
    bool streamUpstream;  // the cn group asked over TCP, so from a worker
    int timeoutMs;
    std::function<void(DropRig&)> provoke;
    DnsProxy::DroppedCounts want;
    uint64_t errors;  // the engine's: unreadable queries and server failures
  };
  auto misses = [](int n, const char* zone) {
    return [n, zone](DropRig& r) {
      for (int i = 1; i <= n; ++i) r.udp.send(static_cast<uint16_t>(i), "q" + std::to_string(i) + zone);
    };
  };
  const Row rows[] = {
      // One query waits on the silent upstream and is lost at Stop; the
      // other two find every in-flight place taken.
      {"InFlightPlacesTaken", {.inFlight = 1}, false, 3000, misses(3, ".slow.example"), {.busy = 2, .stopped = 1}, 0},
      {"WorkerBacklogFull", {.workers = 1, .backlog = 0}, true, 3000, misses(2, ".example"), {.busy = 2}, 0},
      {"TCPWorkersTaken", {.tcpWorkers = 1, .tcpBacklog = 0}, false, 3000,
       [](DropRig& r) {
         EXPECT_TRUE(closedUnanswered(tcpSend(r.proxy.GetListenPort(), dnstest::framed(dnstest::query(1, "a.example")))));
       },
       {.busy = 1}, 0},
      {"ShorterThanAHeader", {}, false, 3000, [](DropRig& r) { r.udp.sendRaw(Msg(11, 0)); }, {.malformed = 1}, 0},
      {"NotOneQuery", {}, false, 3000,
       [](DropRig& r) {
         Msg two = dnstest::query(1, "a.example");
         two[5] = 2;  // QDCOUNT
         Msg response = dnstest::query(2, "a.example");
         response[2] |= 0x80;  // QR
         r.udp.sendRaw(two);
         r.udp.sendRaw(response);
       },
       {.malformed = 2}, 0},
      // Counted by the engine as an error, not again as a drop.
      {"UnreadableQuestion", {}, false, 3000,
       [](DropRig& r) {
         Msg bad = dnstest::header(1, 0x0100, 1, 0);
         bad.insert(bad.end(), {0x3f, 'a', 'b'});  // a label running past the end
         r.udp.sendRaw(bad);
       },
       {}, 1},
      {"TCPLengthOutOfBounds", {}, false, 3000,
       [](DropRig& r) {
         Msg tooShort = {0x00, 0x0b};
         tooShort.resize(2 + 11);
         EXPECT_TRUE(closedUnanswered(tcpSend(r.proxy.GetListenPort(), tooShort)));
         EXPECT_TRUE(closedUnanswered(tcpSend(r.proxy.GetListenPort(), Msg{0x10, 0x01})));
       },
       {.malformed = 2}, 0},
      {"TCPQueryCutOff", {}, false, 3000,
       [](DropRig& r) {
         Msg half = {0x00, 40};
         half.resize(2 + 20);
         UniqueFd fd = tcpSend(r.proxy.GetListenPort(), half);
         ::shutdown(fd.get(), SHUT_WR);
         EXPECT_TRUE(closedUnanswered(fd));
       },
       {.malformed = 1}, 0},
      // The client resets the connection while the proxy waits on the
      // silent upstream; the server failure it then answers cannot be sent.
      {"TCPClientGoneBeforeTheAnswer", {}, false, 300,
       [](DropRig& r) {
         UniqueFd fd = tcpSend(r.proxy.GetListenPort(), dnstest::framed(dnstest::query(1, "a.slow.example")));
         ASSERT_TRUE(eventually([&] { return r.silent.udpRequests() == 1; }));
         linger reset{1, 0};
         ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       {.unsent = 1}, 1},
      {"InFlightAtStop", {}, false, 3000,
       [misses](DropRig& r) {
         misses(3, ".slow.example")(r);
         ASSERT_TRUE(eventually([&] { return r.silent.udpRequests() == 3; }));
       },
       {.stopped = 3}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    dnstest::LocalDnsServers fast{answering(), nullptr};
    dnstest::LocalDnsServers slow{silent(), nullptr};
    DnsProxyConfig c = splitConfig(fast.addr(), slow.addr(), row.timeoutMs);
    if (row.streamUpstream) c.LocalUpstreams = {dnspolicy::upstream(fast.addr(), "tcp", 1)};
    DnsProxy proxy(c, nullptr);
    proxy.setQueryLimits(row.limits);
    ASSERT_FALSE(proxy.Start());
    DropRig rig{proxy, slow, Client(proxy.GetListenPort())};
    row.provoke(rig);
    // What is lost before Stop is counted as it happens.
    DnsProxy::DroppedCounts beforeStop = row.want;
    beforeStop.stopped = 0;
    EXPECT_TRUE(eventually([&] {
      DnsProxy::DroppedCounts now = proxy.Dropped();
      now.stopped = 0;
      return now == beforeStop && proxy.engine()->GetStats().Errors == row.errors;
    })) << describe(proxy.Dropped());
    proxy.Stop();
    EXPECT_EQ(describe(proxy.Dropped()), describe(row.want));
    EXPECT_EQ(proxy.engine()->GetStats().Errors, row.errors);
  }
}

// While the serving loop cannot read (held here inside its log function),
// queries beyond what the listening socket's queue holds are dropped by
// the kernel; the proxy counts exactly those the client got no answer to.
TEST(ProxyDrops, AFullReceiveQueueIsCountedAsTheQueriesTheClientLost) {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false, released = false;
  DnsProxyConfig c = splitConfig("127.0.0.1:9", "127.0.0.1:9");
  c.Policies = {dnspolicy::PolicyConfig{"blocked.test", "", "", "", "block"}};  // answered at once, no upstream
  DnsProxy proxy(c, [&](const std::string& line) {
    if (!line.starts_with("DNS dispatch:")) return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  proxy.SetQueryLogEnabled([] { return true; });
  ASSERT_FALSE(proxy.Start());
  Client client(proxy.GetListenPort());
  client.send(0, "first.blocked.test");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(3), [&] { return held; }));
  }
  // Far more than the socket's queue holds (a few hundred datagrams).
  constexpr uint16_t kQueries = 4000;
  for (uint16_t id = 1; id < kQueries; ++id) client.send(id, "q" + std::to_string(id) + ".blocked.test");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();

  std::set<uint16_t> answered;
  auto accounted = [&] {
    client.takeAnswers(answered);
    return answered.size() + client.ownDrops() + proxy.Dropped().receiveQueue == kQueries;
  };
  EXPECT_TRUE(eventually(accounted, std::chrono::seconds(5))) << answered.size() << " answered, the client dropped "
                                           << client.ownDrops() << ", the proxy reports " << describe(proxy.Dropped());
  EXPECT_GT(proxy.Dropped().receiveQueue, 0u);
  proxy.Stop();
  const DnsProxy::DroppedCounts d = proxy.Dropped();
  EXPECT_EQ(d.total(), d.receiveQueue) << describe(d);
  EXPECT_EQ(answered.size() + client.ownDrops() + d.receiveQueue, kQueries);
}

}  // namespace
}  // namespace tessaro
