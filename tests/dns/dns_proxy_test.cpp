#include "dns/dns_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "dns/local_dns_servers.h"
#include "dns/message_builder.h"
#include "fakes/eventually.h"
#include "fakes/failing_peers.h"
#include "fakes/loopback_socket.h"
#include "fakes/sstp_test_server.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using dnstest::Msg;

Msg answerTo(const Msg& req) {
  auto q = dnspolicy::parseDnsQuestion(req);
  return dnstest::response(dnstest::id16(req), q->question.Name, 0, {dnstest::A(10, 1, 2, 3)}, q->question.QType);
}

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  DnsProxy::LogFunc func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  bool has(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
  }
};

DnsProxyConfig configFor(const std::string& upstream, const std::string& listen = "127.0.0.1:0") {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Enabled = true;
  c.Listen = listen;
  c.DefaultGroup = "cn";
  c.LocalUpstreams = {dnspolicy::upstream(upstream, "udp", 5)};
  c.RemoteUpstreams = {dnspolicy::upstream(upstream, "udp", 5)};
  return c;
}

sockaddr_in parse(const std::string& hostPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  size_t colon = hostPort.rfind(':');
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  return a;
}

// One datagram to the proxy; the answer or nothing within `waitMs`.
std::optional<Msg> udpAsk(const std::string& addr, const Msg& req, int waitMs = 3000) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = parse(addr);
  ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  std::optional<Msg> out;
  if (::poll(&p, 1, waitMs) == 1) {
    Msg buf(65535);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) out = Msg(buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

// Writes raw bytes on one TCP connection and reads until the proxy closes it.
Msg tcpExchange(const std::string& addr, const Msg& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = parse(addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Msg got;
  uint8_t buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.insert(got.end(), buf, buf + n);
  ::close(fd);
  return got;
}

// Waits (in real time) until a thread sleeps on `clock` for exactly `wait`
// from now, so each retry wait is advanced once.
bool awaitSleep(ManualClock& clock, Duration wait) {
  for (int i = 0; i < 500; ++i) {
    auto next = clock.nextDeadline();
    if (next && *next - clock.monotonicNow() == wait) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProxyTest : public testing::Test {
 protected:
  dnstest::LocalDnsServers upstream{[](const Msg& req, const std::string&) { return std::optional<Msg>(answerTo(req)); },
                                    nullptr};
  Logs logs;
};

TEST_F(ProxyTest, AnswersOverUDPAndTCPAndDropsRunts) {
  DnsProxy proxy(configFor(upstream.addr()), logs.func());
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();
  EXPECT_EQ(proxy.GetListenAddr(), "127.0.0.1");
  EXPECT_FALSE(proxy.IsStandardPort());
  EXPECT_TRUE(logs.has("DNS Proxy: listening on " + addr + " (UDP+TCP), upstreams: cn=1 global=1, cache=4096, "
                       "poison_ips=62 poison_ranges=10"));
  EXPECT_TRUE(logs.has("DNS Proxy: default DNS group=cn-local for unmatched domains"));

  Msg req = dnstest::query(0xABCD, "svc.example");
  auto reply = udpAsk(addr, req);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, answerTo(req));

  Msg runt(11, 0);
  EXPECT_FALSE(udpAsk(addr, runt, 300));
  Msg header12 = dnstest::header(7, 0x0100, 0, 0);  // reaches the engine, which refuses it
  EXPECT_FALSE(udpAsk(addr, header12, 300));

  Msg overTCP = tcpExchange(addr, dnstest::framed(dnstest::query(0x1234, "tcp.example")));
  ASSERT_GE(overTCP.size(), 2u);
  Msg body(overTCP.begin() + 2, overTCP.end());
  EXPECT_EQ(overTCP[0] << 8 | overTCP[1], static_cast<int>(body.size()));
  EXPECT_EQ(dnstest::id16(body), 0x1234);
  EXPECT_EQ(proxy.engine()->GetStats().TotalQueries, 3u) << "the runt never reached the engine";
  proxy.Stop();
  EXPECT_TRUE(logs.has("DNS Proxy: stopped. Total queries=3, cache_hits=0, cn=2, global=0, errors=0, poisoned=0"));
  EXPECT_FALSE(logs.has("DNS Proxy: resolve error")) << "enable_log is off";
}

// A truncated UDP answer moves the query from the serving loop to a
// worker, which asks the same server over TCP: the client gets the full
// answer to its own query.
TEST(ProxyTruncated, UDPAnswerIsRetriedOverTCPOnAWorker) {
  dnstest::LocalDnsServers upstream(
      [](const Msg& req, const std::string&) {
        Msg m = answerTo(req);
        m[2] |= 0x02;
        return std::optional<Msg>(m);
      },
      [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); });
  DnsProxy proxy(configFor(upstream.addr()), nullptr);
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();
  Msg req = dnstest::query(0x7A7A, "big.example");
  auto reply = udpAsk(addr, req);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, answerTo(req));
  EXPECT_EQ(upstream.streamRequests(), 1);
  proxy.Stop();
}

// An answer to `req` of exactly `size` bytes: an address and a TXT record
// padding it out.
Msg answerOfSize(const Msg& req, size_t size) {
  auto q = dnspolicy::parseDnsQuestion(req);
  auto build = [&](const std::vector<uint8_t>& txt) {
    return dnstest::response(dnstest::id16(req), q->question.Name, 0, {dnstest::A(10, 1, 2, 3), {16, 60, txt}},
                             q->question.QType);
  };
  size_t need = size - build({}).size();
  std::vector<uint8_t> txt;
  while (need > 0) {
    const size_t len = std::min<size_t>(need - 1, 255);
    txt.push_back(static_cast<uint8_t>(len));
    txt.insert(txt.end(), len, 'x');
    need -= 1 + len;
  }
  return build(txt);
}

// A cache of cache_size holds that many answers of any length an upstream
// may give, the longest (kMaxResponse) included, under long names too.
TEST(ProxyCache, HoldsAsManyOfTheLongestAnswersAsItsSize) {
  dnstest::LocalDnsServers upstream{[](const Msg& req, const std::string&) {
                                      return std::optional<Msg>(
                                          answerOfSize(req, dnspolicy::UpstreamPool::kMaxResponse));
                                    },
                                    nullptr};
  DnsProxyConfig config = configFor(upstream.addr());
  config.CacheSize = 8;
  DnsProxy proxy(config, nullptr);
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();
  const std::string label(63, 'l');
  auto name = [&](int i) { return label + "." + label + "." + label + ".n" + std::to_string(i) + ".test"; };
  for (int i = 0; i < 8; ++i) {
    auto reply = udpAsk(addr, dnstest::query(1, name(i)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), dnspolicy::UpstreamPool::kMaxResponse);
  }
  EXPECT_EQ(proxy.engine()->GetStats().CacheSize, 8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(udpAsk(addr, dnstest::query(2, name(i))));
  EXPECT_EQ(upstream.udpRequests(), 8) << "every answer came from the cache the second time";
  EXPECT_EQ(proxy.engine()->GetStats().CacheHits, 8u);
  proxy.Stop();
}

TEST_F(ProxyTest, TCPServesOneBoundedQueryPerConnection) {
  DnsProxy proxy(configFor(upstream.addr()), logs.func());
  ASSERT_FALSE(proxy.Start());
  const std::string addr = "127.0.0.1:" + proxy.GetListenPort();

  Msg big = dnstest::query(1, "big.example");
  big.resize(4096, 0);  // trailing bytes after the question are allowed
  EXPECT_FALSE(tcpExchange(addr, dnstest::framed(big)).empty());

  Msg tooBig(4097, 0);
  EXPECT_TRUE(tcpExchange(addr, dnstest::framed(tooBig)).empty());
  EXPECT_TRUE(tcpExchange(addr, dnstest::framed(Msg(11, 0))).empty());

  Msg two = dnstest::framed(dnstest::query(1, "one.example"));
  Msg second = dnstest::framed(dnstest::query(2, "two.example"));
  two.insert(two.end(), second.begin(), second.end());
  Msg got = tcpExchange(addr, two);
  ASSERT_GE(got.size(), 4u);
  size_t first = static_cast<size_t>(got[0] << 8 | got[1]);
  EXPECT_EQ(got.size(), first + 2) << "only the first pipelined query is answered";
}

TEST_F(ProxyTest, ValidationAndDefaultGroupErrorsAbortTheStart) {
  DnsProxyConfig bad = configFor(upstream.addr());
  bad.Policies = {{"", "ok.example", "", "", "cn"}, {"", "bad_name.example", "", "", "cn"}};
  DnsProxy proxy(bad, logs.func());
  EXPECT_EQ(proxy.Start().message(), "DNS policy 2: invalid full domain: invalid character in DNS domain");
  EXPECT_FALSE(logs.has("DNS Proxy: starting"));
  EXPECT_FALSE(proxy.Stop());
  EXPECT_EQ(proxy.GetListenPort(), "53");

  // A cache no memory holds is refused before it is reserved.
  DnsProxyConfig huge = configFor(upstream.addr());
  huge.CacheSize = 1099511627776;
  DnsProxy hugeProxy(huge, logs.func());
  EXPECT_EQ(hugeProxy.Start().message(), "dns_proxy.cache_size 1099511627776 is too large: at most 100000 answers");
  EXPECT_FALSE(logs.has("DNS Proxy: starting"));

  // An upstream at the proxy's own address: it would ask itself each question.
  DnsProxyConfig itself = configFor(upstream.addr(), "127.0.0.1:53");
  itself.RemoteUpstreams.push_back(dnspolicy::upstream("127.0.0.1:53", "udp", 5));
  DnsProxy itselfProxy(itself, logs.func());
  EXPECT_EQ(itselfProxy.Start().message(),
            "dns_proxy.remote_upstreams entry 2: 127.0.0.1:53 is the proxy's own listen address (dns_proxy.listen "
            "127.0.0.1:53): the proxy would ask itself");
  EXPECT_FALSE(logs.has("DNS Proxy: starting"));
}

// `query` as dig sends it: with an EDNS OPT record (payload size 4096 and
// an 8-byte cookie, 23 bytes) in the additional section.
Msg withEDNSCookie(Msg query) {
  query[11] = 1;  // ARCOUNT
  query.push_back(0);  // the root name
  dnstest::put16(query, 41);  // OPT
  dnstest::put16(query, 4096);
  dnstest::put32(query, 0);
  dnstest::put16(query, 12);
  dnstest::put16(query, 10);  // COOKIE
  dnstest::put16(query, 8);
  for (uint8_t b = 1; b <= 8; ++b) query.push_back(b);
  return query;
}

struct LocalAnswerCase {
  std::string name;
  std::string question;
  uint8_t flagsLow;  // RA and the response code
};

// The answers the proxy builds itself (a blocked name, and the server
// failure that stands for an upstream's refusal, its own failure or a group
// without servers) hold the header and the question and end there, over
// UDP and TCP alike: nothing of what followed the client's question (its
// EDNS record) trails a message whose counts say it has no more records.
TEST_F(ProxyTest, AnswersBuiltByTheProxyEndWithTheirMessage) {
  dnstest::LocalDnsServers refusing{[](const Msg& req, const std::string&) -> std::optional<Msg> {
                                      auto q = dnspolicy::parseDnsQuestion(req);
                                      const int rcode = q->question.Name == "refused.example." ? 5 : 2;
                                      return dnstest::response(dnstest::id16(req), q->question.Name, rcode, {});
                                    },
                                    nullptr};
  DnsProxyConfig config = configFor(refusing.addr());
  config.RemoteUpstreams.clear();
  config.GlobalUpstreams.clear();
  config.Policies = {{"blocked.example", "", "", "", "block"}, {"remote.example", "", "", "", "remote"}};
  DnsProxy proxy(config, logs.func());
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();

  const std::vector<LocalAnswerCase> cases = {
      {"Blocked", "ads.blocked.example", 0x83},
      {"UpstreamRefused", "refused.example", 0x82},
      {"UpstreamFailed", "failing.example", 0x82},
      {"GroupWithoutServers", "www.remote.example", 0x82},
  };
  uint16_t id = 0x5100;
  for (const auto& c : cases) {
    for (const bool overTCP : {false, true}) {
      SCOPED_TRACE(c.name + (overTCP ? " over TCP" : " over UDP"));
      const Msg query = withEDNSCookie(dnstest::query(++id, c.question));
      Msg reply;
      if (overTCP) {
        Msg framed = tcpExchange(addr, dnstest::framed(query));
        ASSERT_GE(framed.size(), 2u);
        ASSERT_EQ(framed[0] << 8 | framed[1], static_cast<int>(framed.size() - 2)) << "one framed answer";
        reply.assign(framed.begin() + 2, framed.end());
      } else {
        auto got = udpAsk(addr, query);
        ASSERT_TRUE(got);
        reply = *got;
      }
      auto header = dnspolicy::parseDnsHeader(reply);
      ASSERT_TRUE(header) << header.error().message();
      EXPECT_EQ(header->ID, id);
      EXPECT_EQ(header->Flags, 0x8100 | c.flagsLow);
      EXPECT_EQ(header->QDCount, 1);
      EXPECT_EQ(header->ANCount + header->NSCount + header->ARCount, 0);
      auto question = dnspolicy::parseDnsQuestion(reply);
      ASSERT_TRUE(question) << question.error().message();
      EXPECT_EQ(question->question.Name, c.question + ".");
      EXPECT_EQ(question->next, reply.size()) << reply.size() - question->next << " bytes after the message";
    }
  }
  proxy.Stop();
}

// Holds a port number on 127.0.0.1 for UDP and TCP (or TCP only).
class PortHolder {
 public:
  explicit PortHolder(bool udpToo = true) {
    port = tcp_.port;
    if (udpToo) udp_ = fakes::openLoopbackSocket(SOCK_DGRAM, {.port = port});
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  fakes::LoopbackSocket tcp_ = fakes::openLoopbackSocket(SOCK_STREAM, {.backlog = 1});
  fakes::LoopbackSocket udp_;
};

std::string freePort() { return std::to_string(fakes::freeLoopbackPort(SOCK_DGRAM)); }

TEST_F(ProxyTest, BusyPrimaryRetriesWithGrowingWaitsThenTakesAFallbackPort) {
  PortHolder busy;
  PortHolder busyFallback;
  auto clock = std::make_shared<ManualClock>();
  DnsProxy proxy(configFor(upstream.addr(), busy.addr()), logs.func(), "", clock);
  const std::string fallback = freePort();
  proxy.setFallbackPorts({std::to_string(busyFallback.port), fallback});
  Error startErr = Error::New("not returned");
  std::thread starter([&] { startErr = proxy.Start(); });
  for (int wait : {500, 1000, 1500}) {
    ASSERT_TRUE(awaitSleep(*clock, std::chrono::milliseconds(wait))) << wait;
    clock->advance(std::chrono::milliseconds(wait));
  }
  starter.join();
  ASSERT_FALSE(startErr) << startErr.message();
  EXPECT_EQ(proxy.GetListenPort(), fallback);
  EXPECT_FALSE(proxy.IsStandardPort());
  EXPECT_TRUE(logs.has("DNS Proxy: retrying " + busy.addr() + " (attempt 2/4, wait 500ms)"));
  EXPECT_TRUE(logs.has("DNS Proxy: retrying " + busy.addr() + " (attempt 4/4, wait 1.5s)"));
  EXPECT_TRUE(logs.has("DNS Proxy: port " + busy.addr() + " failed, trying fallback 127.0.0.1:" + fallback));
  auto reply = udpAsk("127.0.0.1:" + fallback, dnstest::query(5, "x.example"));
  EXPECT_TRUE(reply);
}

TEST_F(ProxyTest, FailureNamesThePrimaryAndReleasesTheUDPSocketWhenTCPIsTaken) {
  PortHolder tcpOnly(false);
  auto clock = std::make_shared<ManualClock>();
  DnsProxy proxy(configFor(upstream.addr(), tcpOnly.addr()), logs.func(), "", clock);
  proxy.setFallbackPorts({std::to_string(tcpOnly.port)});
  Error startErr;
  std::thread starter([&] { startErr = proxy.Start(); });
  for (int wait : {500, 1000, 1500}) {
    ASSERT_TRUE(awaitSleep(*clock, std::chrono::milliseconds(wait))) << wait;
    clock->advance(std::chrono::milliseconds(wait));
  }
  starter.join();
  EXPECT_EQ(startErr.message(), "listen failed on all ports (primary=" + tcpOnly.addr() + "): listen tcp " +
                                    tcpOnly.addr() + ": bind: address already in use");
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = parse(tcpOnly.addr());
  EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the proxy let go of the UDP port";
  ::close(udp);
  EXPECT_FALSE(proxy.Stop());
  EXPECT_FALSE(proxy.Stop());
  EXPECT_EQ(logs.count("DNS Proxy: stopped. Total queries=0"), 1u) << "a second Stop does nothing";
}

TEST_F(ProxyTest, CancellingTheStartDuringARetryWaitReturnsAtOnce) {
  PortHolder busy;
  auto clock = std::make_shared<ManualClock>();
  DnsProxy proxy(configFor(upstream.addr(), busy.addr()), logs.func(), "", clock);
  auto [ctx, cancel] = WithCancel(Background());
  Error startErr;
  std::thread starter([&, ctx = ctx] { startErr = proxy.StartContext(ctx); });
  ASSERT_TRUE(awaitSleep(*clock, std::chrono::milliseconds(500)));
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(awaitSleep(*clock, std::chrono::seconds(1)));  // the second wait
  cancel();
  starter.join();
  EXPECT_TRUE(errorIs(startErr, ErrContextCanceled)) << startErr.message();
  EXPECT_EQ(proxy.GetListenPort(), "53");
  EXPECT_FALSE(logs.has("DNS Proxy: listening on"));
}

TEST_F(ProxyTest, BindAddressesOfBothGroups) {
  DnsProxyConfig c = configFor(upstream.addr());
  c.RemoteUpstreams = {dnspolicy::upstream("127.0.0.2:53", "udp", 1), dnspolicy::upstream("127.0.0.3:53", "tcp", 1)};
  c.RemoteUpstreams[1].BindAddr = "127.0.0.9";
  c.physicalBindAddr = "127.0.0.1";
  int hooked = 0;
  c.physicalDialControl = [&](const std::string&, const std::string&, int) {
    ++hooked;
    return Error();
  };
  DnsProxy proxy(c, logs.func());  // no tunnel address yet
  ASSERT_FALSE(proxy.Start());
  auto cn = proxy.pool()->GetServers("cn");
  ASSERT_EQ(cn.size(), 1u);
  EXPECT_EQ(cn[0]->snapshot().BindAddr, "127.0.0.1");
  auto reply = udpAsk("127.0.0.1:" + proxy.GetListenPort(), dnstest::query(1, "bound.example"));
  EXPECT_TRUE(reply);
  EXPECT_EQ(hooked, 1) << "cn upstreams leave through the physical interface hook";

  proxy.UpdateVPNBindAddr("10.9.9.9");
  auto global = proxy.pool()->GetServers("global");
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0]->snapshot().BindAddr, "") << "built without a tunnel address, stays unbound";
  EXPECT_EQ(global[1]->snapshot().BindAddr, "10.9.9.9");
  EXPECT_EQ(global[1]->snapshot().Proto, dnspolicy::UpstreamProto::tcp);
}

TEST_F(ProxyTest, PeriodicHealthChecksAndStatistics) {
  auto clock = std::make_shared<ManualClock>();
  DnsProxyConfig c = configFor(upstream.addr());
  c.StatsInterval = 0;
  c.RemoteUpstreams = {dnspolicy::upstream(upstream.addr(), "udp", 1)};
  DnsProxy proxy(c, logs.func(), "", clock);
  ASSERT_FALSE(proxy.Start());
  ASSERT_TRUE(awaitSleep(*clock, std::chrono::seconds(60)));
  clock->advance(std::chrono::seconds(60));
  for (int i = 0; i < 100 && upstream.udpRequests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(upstream.udpRequests(), 2) << "one probe per upstream";
  EXPECT_EQ(logs.count("DNS Engine Stats:"), 0u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(awaitSleep(*clock, std::chrono::seconds(60))) << i;
    clock->advance(std::chrono::seconds(60));
  }
  ASSERT_TRUE(awaitSleep(*clock, std::chrono::seconds(60)));
  EXPECT_EQ(logs.count("DNS Engine Stats: queries=0"), 1u) << "stats_interval 0 means 300 s";
  EXPECT_EQ(logs.count("  Upstream " + upstream.addr() + " (udp/"), 2u);
  EXPECT_TRUE(logs.has("  Upstream " + upstream.addr() + " (udp/cn): healthy=true queries=5 fail=0 avg_rtt="));
}

TEST(ProxyAbsent, ListenDefaults) {
  EXPECT_EQ(dnsProxyListenAddr(nullptr), "127.0.0.1");
  EXPECT_EQ(dnsProxyListenPort(nullptr), "53");
  EXPECT_TRUE(dnsProxyIsStandardPort(nullptr));
}

TEST(ProxyPolicies, InlineRulesConvertInOrder) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Policies = {{"a.b", "", "", "", ""}, {"c.d.", "", "", "", "Remote"}, {"", "x.y", "", "", "block"}};
  DnsProxy proxy(c, nullptr);
  EXPECT_EQ(proxy.buildLocalPolicies(),
            (std::vector<dnspolicy::DnsPolicy>{{"a.b.", "", "", "", "cn"},
                                               {"c.d.", "", "", "", "global"},
                                               {"", "x.y", "", "", "block"}}));
}

// No interface chosen: the session hands the proxy the physical interface
// it detected. A domestic upstream given by name leaves through that
// interface's hook, and so does the lookup of its name; one given by
// address keeps to its route (its exclusion route carries it), and so does
// one whose own source address is another.
TEST(ProxyNamedUpstream, OnlyUpstreamsGivenByNameArePinnedToTheDetectedInterface) {
  dnstest::LocalDnsServers upstream{[](const Msg& req, const std::string&) { return std::optional<Msg>(answerTo(req)); },
                                    nullptr};
  dnstest::LocalDnsServers names{[](const Msg& req, const std::string&) {
                                   auto q = dnspolicy::parseDnsQuestion(req);
                                   return std::optional<Msg>(dnstest::response(
                                       dnstest::id16(req), q->question.Name, 0, {dnstest::A(127, 0, 0, 1)}, 1));
                                 },
                                 nullptr};
  const std::string port = std::to_string(upstream.port());
  struct Row {
    const char* what;
    std::string addr;
    std::string bindAddr;
    std::vector<std::string> hooked;
  };
  const std::vector<Row> rows = {
      {"by name", "named.test:" + port, "", {"udp4 " + names.addr(), "udp4 " + upstream.addr()}},
      {"by name, from the interface's address", "named.test:" + port, "127.0.0.1",
       {"udp4 " + names.addr(), "udp4 " + upstream.addr()}},
      {"by name, from another address", "named.test:" + port, "127.0.0.2", {}},
      {"by address", upstream.addr(), "", {}},
      {"by a short form of its address", "127.1:" + port, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::mutex mu;
    std::vector<std::string> hooked;
    DnsProxyConfig c = configFor(upstream.addr());
    c.LocalUpstreams = {dnspolicy::upstream(row.addr, "udp", 5)};
    c.LocalUpstreams[0].BindAddr = row.bindAddr;
    c.physicalNameServers = {names.addr()};
    c.detectedPhysicalBindAddr = "127.0.0.1";
    c.detectedPhysicalDialControl = [&](const std::string& network, const std::string& address, int) {
      std::lock_guard lock(mu);
      hooked.push_back(network + " " + address);
      return Error();
    };
    DnsProxy proxy(c, nullptr);
    ASSERT_FALSE(proxy.Start());
    const Msg query = dnstest::query(1, "domestic.example");
    EXPECT_EQ(udpAsk(proxy.GetListenAddr() + ":" + proxy.GetListenPort(), query).value_or(Msg{}), answerTo(query));
    proxy.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(hooked, row.hooked);
  }
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

// A query still being resolved when the proxy stops must not keep its port:
// the next proxy on the same address binds it at once, every time.
TEST(ProxyStop, FreesThePortEvenWhileAQueryOutlastsTheStopWait) {
  dnstest::LocalDnsServers silent{[](const dnstest::Bytes&, const std::string&) { return std::optional<dnstest::Bytes>(); },
                                  nullptr};
  DnsProxyConfig c = configFor(silent.addr());
  c.TimeoutMs = 6500;  // longer than Stop waits for the query workers
  std::string port;
  {
    DnsProxy first(c, nullptr);
    ASSERT_FALSE(first.Start());
    port = first.GetListenPort();
    std::thread asker([&] { (void)udpAsk("127.0.0.1:" + port, dnstest::query(7, "slow.example"), 500); });
    ASSERT_TRUE([&] {
      for (int i = 0; i < 200 && silent.udpRequests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return silent.udpRequests() > 0;
    }()) << "the query reached the upstream";
    asker.join();
    first.Stop();
    c.Listen = "127.0.0.1:" + port;
    DnsProxy second(c, nullptr);
    second.setFallbackPorts({});
    auto ctx = WithTimeout(Background(), std::chrono::seconds(2));
    ASSERT_FALSE(second.StartContext(ctx.ctx)) << "port " << port << " still bound after Stop";
    EXPECT_EQ(second.GetListenPort(), port);
    second.Stop();
  }
  for (int i = 0; i < 20; ++i) {
    DnsProxy again(c, nullptr);
    again.setFallbackPorts({});
    auto ctx = WithTimeout(Background(), std::chrono::seconds(2));
    ASSERT_FALSE(again.StartContext(ctx.ctx)) << "round " << i;
    EXPECT_EQ(again.GetListenPort(), port);
    again.Stop();
  }
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

// A name server for the proxy's upstream names: "upstream.test" is at
// 127.0.0.1, with a TTL of 0 so that every query asks again. While its gate
// is closed it holds each question (its one thread waits), as a name server
// that is slow or silent does.
class GatedNameServer {
 public:
  GatedNameServer()
      : server_(
            [this](const Msg& req, const std::string&) -> std::optional<Msg> {
              std::unique_lock lock(mu_);
              ++questions_;
              asked_.notify_all();
              gate_.wait_for(lock, std::chrono::seconds(15), [&] { return open_; });
              auto q = dnspolicy::parseDnsQuestion(req);
              if (!q) return std::nullopt;
              std::vector<dnstest::Record> records;
              if (q->question.QType == 1) records.push_back(dnstest::A(127, 0, 0, 1, 0));
              return dnstest::response(dnstest::id16(req), q->question.Name, 0, records, q->question.QType);
            },
            nullptr) {}
  ~GatedNameServer() { set(true); }
  void set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    gate_.notify_all();
  }
  // Waits (bounded) until more than `n` questions have come.
  bool askedMoreThan(int n) {
    std::unique_lock lock(mu_);
    return asked_.wait_for(lock, std::chrono::seconds(10), [&] { return questions_ > n; });
  }
  int questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  std::string addr() const { return server_.addr(); }

 private:
  std::mutex mu_;
  std::condition_variable gate_, asked_;
  bool open_ = true;
  int questions_ = 0;
  dnstest::LocalDnsServers server_;
};

int rcodeOf(const Msg& m) { return m.size() >= 4 ? m[3] & 0x0F : -1; }

// The serving loop never waits on the lookup of an upstream's name: while
// the name server holds the question, a cache hit and a rule's answer are
// sent at once, and the query that waits for the name is answered once the
// name server answers.
TEST(ProxyNamedUpstream, CacheHitsAndRuleAnswersGoOutWhileAnUpstreamsNameIsLookedUp) {
  dnstest::LocalDnsServers upstream{[](const Msg& req, const std::string&) { return std::optional<Msg>(answerTo(req)); },
                                    nullptr};
  GatedNameServer names;
  DnsProxyConfig c = configFor(upstream.addr());
  c.LocalUpstreams = {dnspolicy::upstream("upstream.test:" + std::to_string(upstream.port()), "udp", 5)};
  // No domestic server given by address: the name is asked of the
  // physical network's name server.
  c.physicalNameServers = {names.addr()};
  dnspolicy::PolicyConfig blocked;
  blocked.Suffix = "blocked.test";
  blocked.Group = "block";
  c.Policies = {blocked};
  DnsProxy proxy(c, nullptr);
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();

  const Msg cachedQuery = dnstest::query(1, "cached.example");
  ASSERT_EQ(udpAsk(addr, cachedQuery).value_or(Msg{}), answerTo(cachedQuery));
  const int before = names.questions();
  ASSERT_GT(before, 0) << "the upstream's name was looked up";

  names.set(false);
  int waiting = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = parse(addr);
  const Msg slowQuery = dnstest::query(2, "slow.example");
  ::sendto(waiting, slowQuery.data(), slowQuery.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(names.askedMoreThan(before)) << "the name is being looked up again (TTL 0)";

  auto rule = udpAsk(addr, dnstest::query(3, "www.blocked.test"));
  ASSERT_TRUE(rule) << "a rule's answer waited for the lookup";
  EXPECT_EQ(rcodeOf(*rule), 3);
  auto hit = udpAsk(addr, dnstest::query(4, "cached.example"));
  ASSERT_TRUE(hit) << "a cache hit waited for the lookup";
  EXPECT_EQ(dnstest::id16(*hit), 4);
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the query for the upstream's name is answered before its lookup ended";

  names.set(true);
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Msg buf(4096);
  const ssize_t n = ::recv(waiting, buf.data(), buf.size(), 0);
  ::close(waiting);
  ASSERT_GT(n, 0);
  buf.resize(static_cast<size_t>(n));
  EXPECT_EQ(buf, answerTo(slowQuery)) << "the waiting query is answered once the name is found";
  EXPECT_EQ(proxy.engine()->GetStats().CacheHits, 1u);
  proxy.Stop();
}

// An upstream name with no name server of its group to ask falls back to
// the Mac's name servers, but never to the proxy's own address (where the
// Mac's DNS points while it serves): the query fails at once instead of
// the proxy asking itself.
TEST(ProxyNamedUpstream, NeverAsksItsOwnListeningAddressForAnUpstreamsName) {
  HostPtr host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
  DnsProxyConfig c = configFor("127.0.0.1:9");
  c.LocalUpstreams = {dnspolicy::upstream("upstream.test:5300", "udp", 5)};
  c.host = host;
  DnsProxy proxy(c, nullptr);
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();
  ASSERT_FALSE(host->mac()->update([&](machost::State& st) {
    st.globalDNS = {addr};
    return true;
  }));
  auto reply = udpAsk(addr, dnstest::query(5, "loop.example"), 5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(rcodeOf(*reply), 2) << "no name server is left to ask";
  EXPECT_EQ(proxy.engine()->GetStats().TotalQueries, 1u) << "the proxy was asked its own upstream's name";
  proxy.Stop();
}

// A TCP or DoT upstream given by name whose first address is dead: the
// exchange goes on to the name's next address within the query's time, and
// the next query starts with the address that answered. The proxy is built
// as the session builds it for the domestic group (bound to the physical
// interface's address, its hook on every socket, the name asked of the
// physical network's name server).
enum class DeadAddress { Refusing, Silent };

struct NamedStreamRow {
  std::string name;
  std::string proto;
  DeadAddress first;
};

void PrintTo(const NamedStreamRow& row, std::ostream* os) { *os << row.name; }

class ProxyNamedStreamUpstream : public ::testing::TestWithParam<NamedStreamRow> {};

TEST_P(ProxyNamedStreamUpstream, AnswersThroughTheNamesNextAddressAndKeepsToIt) {
  const NamedStreamRow& row = GetParam();
  fakes::TestCertificate cert("DNS:dns.test");
  const bool dot = row.proto == "dot";
  dnstest::LocalDnsServers live(
      nullptr, [](const Msg& req, const std::string&) { return dnstest::framed(answerTo(req)); },
      dot ? cert.certPath() : "", dot ? cert.keyPath() : "");
  // Nothing listens at 127.0.0.3 on the live server's port; 127.0.0.2 drops
  // every SYN.
  const uint8_t deadOctet = row.first == DeadAddress::Silent ? 2 : 3;
  const std::string deadIP = "127.0.0." + std::to_string(deadOctet);
  std::optional<fakes::DroppingListener> silent;
  if (row.first == DeadAddress::Silent) silent.emplace(deadIP, live.port());
  fakes::TinyDnsServer names(fakes::openLoopbackSocket(SOCK_DGRAM),
                             std::vector<std::array<uint8_t, 4>>{{127, 0, 0, deadOctet}, {127, 0, 0, 1}});

  std::mutex mu;
  std::vector<std::string> connects;  // the stream sockets' destinations, in order
  DnsProxyConfig c = configFor(live.addr());
  c.LocalUpstreams = {dnspolicy::upstream("dns.test:" + std::to_string(live.port()), row.proto, 5)};
  c.physicalNameServers = {names.addr()};
  c.physicalBindAddr = "127.0.0.1";
  c.physicalDialControl = [&](const std::string& network, const std::string& address, int) -> Error {
    std::lock_guard lock(mu);
    if (network.starts_with("tcp")) connects.push_back(address);
    return {};
  };
  DnsProxy proxy(c, nullptr);
  proxy.setUpstreamExtraCAFile(cert.certPath());
  ASSERT_FALSE(proxy.Start());
  const std::string addr = proxy.GetListenAddr() + ":" + proxy.GetListenPort();
  auto tried = [&] {
    std::lock_guard lock(mu);
    return connects;
  };
  const std::string deadAt = deadIP + ":" + std::to_string(live.port());
  const std::string liveAt = live.addr();

  // The first queries also wait for the lookup of the upstream's name, and
  // on a loaded machine the dead address's share of a query's 3 s may leave
  // the live one too little for its handshake: ask until one is answered.
  // From then on the name's answer is kept for its TTL (60 s) and the live
  // address is tried first.
  size_t answeredBy = 0;  // connects made up to the first answer
  uint16_t id = 1;
  ASSERT_TRUE(fakes::eventually(
      [&] {
        const Msg warmUp = dnstest::query(id, "warm" + std::to_string(id) + ".example");
        ++id;
        const bool answered = udpAsk(addr, warmUp, 20000).value_or(Msg{}) == answerTo(warmUp);
        answeredBy = tried().size();
        return answered;
      },
      std::chrono::minutes(3)))
      << "no query was answered through the live address";
  for (int i = 0; i < 2; ++i, ++id) {
    const Msg q = dnstest::query(id, "q" + std::to_string(id) + ".example");
    EXPECT_EQ(udpAsk(addr, q, 20000).value_or(Msg{}), answerTo(q)) << "query " << id;
  }
  const std::vector<std::string> log = tried();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), deadAt) << "the name's first address was not tried first";
  ASSERT_GE(answeredBy, 1u);
  EXPECT_EQ(log[answeredBy - 1], liveAt) << "the answer came through the live address";
  EXPECT_EQ(std::count(log.begin() + answeredBy, log.end(), deadAt), 0)
      << "the dead address was tried again after the live one answered: " << ::testing::PrintToString(log);
  EXPECT_GE(live.streamRequests(), 2);
  proxy.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyNamedStreamUpstream,
    ::testing::Values(NamedStreamRow{"TcpFirstAddressRefuses", "tcp", DeadAddress::Refusing},
                      NamedStreamRow{"TcpFirstAddressSilent", "tcp", DeadAddress::Silent},
                      NamedStreamRow{"DotFirstAddressRefuses", "dot", DeadAddress::Refusing},
                      NamedStreamRow{"DotFirstAddressSilent", "dot", DeadAddress::Silent}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
