#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <mutex>

#include "base/config.h"
#include "dns/dns_proxy.h"
#include "dns/dns_shared.h"
#include "dns/local_dns_servers.h"
#include "dns/message_builder.h"
#include "fakes/loopback_socket.h"

namespace tessaro {
namespace {

using dnstest::Msg;

// A resolver that answers every A query with 127.0.0.1, or refuses.
dnstest::DatagramHandler resolver(bool answers) {
  // The request must parse as a DNS question, since its name is echoed in the reply. Rcode 5 is
  // REFUSED; rcode 0 comes with the one A record.
  return [answers](const Msg& req, const std::string&) -> std::optional<Msg> {
    auto q = dnspolicy::parseDnsQuestion(req);
    if (!answers) return dnstest::response(dnstest::id16(req), q->question.Name, 5, {});
    return dnstest::response(dnstest::id16(req), q->question.Name, 0, {dnstest::A(127, 0, 0, 1)});
  };
}

// Serves the policy lists over real HTTP from its own thread. Handlers are registered before the
// port is known and read it through the object when a request arrives, so their redirects carry
// the bound port. The constructor returns only once the server reports that it is running.
class PolicyHTTPServer {
 public:
  PolicyHTTPServer() {
    // Only this path raises the download count, so redirects and failed paths leave it alone.
    server_.Get("/list.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++gets;
      // The last line repeats the inline rule: the inline rule wins.
      res.set_content("# remote rules\nsuffix:video.test group=remote\nfull:bank.test group=cn-local\n"
                      "full:inline.test group=cn-local\n",
                      "text/plain");
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://policies.test:" + std::to_string(port) + "/list.txt");
    });
    // A chain of four redirects, each answered after six seconds of the
    // proxy's clock, then the list.
    server_.Get(R"(/slow/(\d))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the clock moves. The hops lead 1, 2, 3, 4 and then to the list, with the
      // clock at 6, 12, 18 and 24 seconds after them.
      ++slowHops;
      if (slowClock) slowClock->advance(std::chrono::seconds(6));
      const int hop = std::stoi(req.matches[1]);
      res.set_redirect(hop < 4 ? url("/slow/" + std::to_string(hop + 1)) : url("/list.txt"));
    });
    // Expressions that pass one by one (4,005 instructions each) but
    // together exceed the bound on a set's programs.
    server_.Get("/heavy.txt", [](const httplib::Request&, httplib::Response& res) {
      std::string body;
      for (int i = 0; i < 40; ++i) body += "regexp:[^.]{500}x group=block\n";
      res.set_content(body, "text/plain");
    });
    // The underscore makes the domain invalid, so the download succeeds and the parser is what
    // fails.
    server_.Get("/bad.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("full:bad_name.test\n", "text/plain");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PolicyHTTPServer() {
    // Stopping makes the listen call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://policies.test:" + std::to_string(port) + path; }

  int port = 0;
  std::atomic<int> gets{0};
  std::atomic<int> slowHops{0};
  // Set it before the first request, as handlers read it without a lock. While it is null, the
  // slow chain redirects without moving time.
  std::shared_ptr<ManualClock> slowClock;

 private:
  httplib::Server server_;
  std::thread thread_;
};

// Collects the proxy's log lines, which can arrive from its download thread while the test reads,
// so each access takes the mutex.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
  }
  // Gives the first match, or an empty string, which fails the text comparisons made on it.
  std::string find(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return l;
    }
    return "";
  }
};

class RemoteDownload : public testing::Test {
 protected:
  // Returns a proxy that is already started, with one inline rule and the working resolver as both
  // upstreams. The log callback refers to the fixture, so the proxy must be gone before the
  // fixture is; the tests keep it in a local variable.
  std::unique_ptr<DnsProxy> makeProxy(const std::string& url, std::vector<std::string> bootstrap,
                                      std::shared_ptr<Clock> clock = systemClock()) {
    DnsProxyConfig c = DefaultDnsProxyConfig();
    // Port 0 lets the system pick a free port, so tests don't collide.
    c.Listen = "127.0.0.1:0";
    c.LocalUpstreams = {dnspolicy::upstream(good.addr(), "udp", 1)};
    c.RemoteUpstreams = {dnspolicy::upstream(good.addr(), "udp", 1)};
    // The configured group "remote" shows up in the engine as "global", the name the expectations
    // use.
    c.Policies = {{"", "inline.test", "", "", "remote"}};
    c.PoliciesURL = url;
    auto p = std::make_unique<DnsProxy>(
        c,
        [this](const std::string& l) {
          std::lock_guard lock(logs.mu);
          logs.lines.push_back(l);
        },
        "", std::move(clock));
    p->setBootstrapDNSServers(std::move(bootstrap));
    EXPECT_FALSE(p->Start());
    return p;
  }

  // Checks the condition, then sleeps 10 ms, up to the given number of times: the default of 500
  // allows about five seconds. It returns false instead of failing, so callers assert on it.
  bool waitFor(const std::function<bool()>& cond, int hundredths = 500) {
    for (int i = 0; i < hundredths; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // With no stream handler, a TCP request to these servers gets no answer.
  dnstest::LocalDnsServers refusing{resolver(false), nullptr};
  dnstest::LocalDnsServers good{resolver(true), nullptr};
  PolicyHTTPServer http;
  Logs logs;
};

TEST_F(RemoteDownload, OneDownloadThroughTheFirstWorkingResolverInstallsLocalThenRemoteRules) {
  // The path answers with a redirect, so the download must follow it to reach the list, and the
  // refusing resolver comes first, so it must also move on to the second.
  auto proxy = makeProxy(http.url("/moved"), {refusing.addr(), good.addr()});
  for (int i = 0; i < 5; ++i) proxy->LoadRemotePoliciesAfterHealthCheck();  // echo responses keep coming
  ASSERT_TRUE(waitFor([&] { return proxy->remotePoliciesLoaded(); }));
  proxy->LoadRemotePoliciesAfterHealthCheck();  // loaded: never again
  // There is no event to wait for when nothing should happen, so a wrongly started second download
  // gets 100 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(http.gets.load(), 1);
  EXPECT_EQ(logs.count("DNS Proxy: loading remote policies after VPN health check: "), 1u);
  // The list has three rules, but its inline.test rule gives way to the inline one: 1 local + 2
  // remote = 3.
  EXPECT_EQ(logs.find("DNS Proxy: remote policies loaded"),
            "DNS Proxy: remote policies loaded after VPN health check: total=3 local=1 remote=2");
  // The inline rule comes first, then the remote ones in list order. A suffix rule is stored with
  // a leading dot, and remote names end in a dot.
  std::vector<dnspolicy::DnsPolicy> want = {{"", "inline.test", "", "", "global"},
                                            {".video.test.", "", "", "", "global"},
                                            {"", "bank.test.", "", "", "cn"}};
  EXPECT_EQ(proxy->engine()->Policies(), want);
  EXPECT_EQ(proxy->engine()->PolicyDecision("cdn.video.test.").group, "global");
  EXPECT_GE(refusing.udpRequests(), 1) << "the refusing resolver was asked first";
}

TEST_F(RemoteDownload, EveryResolverFailingNamesAllOfThemAndTheLastError) {
  // The same address four times is four entries: the error repeats it, so the list is reported
  // without removing duplicates.
  auto proxy = makeProxy(http.url("/missing"), {good.addr(), good.addr(), good.addr(), good.addr()});
  auto got = proxy->loadRemotePoliciesContext(Background(), http.url("/missing"));
  ASSERT_FALSE(got);
  const std::string all = "[" + good.addr() + " " + good.addr() + " " + good.addr() + " " + good.addr() + "]";
  EXPECT_EQ(got.error().message(), "all bootstrap DNS servers failed (" + all + "): HTTP " + http.url("/missing") +
                                       " via DNS " + good.addr() + " returned 404 Not Found");

  // Asking through one named resolver returns that attempt's own error, without the text about all
  // bootstrap servers.
  auto bad = proxy->loadRemotePoliciesViaDNSContext(Background(), http.url("/bad.txt"), good.addr());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse remote policies from " + http.url("/bad.txt") +
                                       ": line 1: invalid full domain: invalid character in DNS domain");

  auto unresolved = proxy->loadRemotePoliciesViaDNSContext(Background(), http.url("/list.txt"), refusing.addr());
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().message().starts_with("HTTP GET " + http.url("/list.txt") + " via DNS " +
                                                       refusing.addr() + ": lookup policies.test on "))
      << unresolved.error().message();
}

// The 15 s limit holds for the download with its redirects, not for each
// request: four redirects of six seconds each end it at the third.
TEST_F(RemoteDownload, TheTimeLimitCoversTheWholeRedirectChain) {
  // The server and the proxy share this clock, so the 18 seconds pass without any real waiting. It
  // has to be in place before the proxy asks for the first hop.
  http.slowClock = std::make_shared<ManualClock>();
  auto proxy = makeProxy(http.url("/slow/1"), {good.addr()}, http.slowClock);
  auto got = proxy->loadRemotePoliciesViaDNSContext(Background(), http.url("/slow/1"), good.addr());
  ASSERT_FALSE(got) << "loaded after " << http.slowHops.load() << " redirects of 6 s";
  EXPECT_EQ(got.error().message(), "HTTP GET " + http.url("/slow/1") + " via DNS " + good.addr() +
                                       ": download took longer than its limit of 15s");
  // The message has its own wording, so callers that look for a deadline must still be able to
  // recognize the error by kind.
  EXPECT_TRUE(errorIs(got.error(), ErrDeadlineExceeded));
  // After two hops the clock shows 12 s, still under 15, so the third is asked for; its answer
  // brings 18 s and ends the download.
  EXPECT_EQ(http.slowHops.load(), 3) << "the fourth redirect is asked for after 18 s";
  EXPECT_EQ(http.gets.load(), 0);
}

TEST_F(RemoteDownload, FailureLeavesLocalRulesAndALaterEchoTriesAgain) {
  auto proxy = makeProxy(http.url("/missing"), {good.addr()});
  proxy->LoadRemotePoliciesAfterHealthCheck();
  // The first attempt must have failed before the second trigger, because a trigger during a
  // running download starts no other.
  ASSERT_TRUE(waitFor([&] { return logs.count("DNS Proxy: load remote policies failed") == 1; }));
  EXPECT_TRUE(logs.find("DNS Proxy: load remote policies failed").ends_with("(using local only)"));
  EXPECT_EQ(proxy->engine()->Policies().size(), 1u);
  proxy->LoadRemotePoliciesAfterHealthCheck();
  ASSERT_TRUE(waitFor([&] { return logs.count("DNS Proxy: load remote policies failed") == 2; }));
  EXPECT_FALSE(proxy->remotePoliciesLoaded());
}

TEST_F(RemoteDownload, SnapshotOverTheRegexpBudgetIsRefusedAndThePreviousPoliciesStay) {
  auto proxy = makeProxy(http.url("/heavy.txt"), {good.addr()});
  // Taken before the trigger, so the later comparison shows that the refused list left nothing
  // behind, not even the 37 lines that fit the bound.
  const auto before = proxy->engine()->Policies();
  proxy->LoadRemotePoliciesAfterHealthCheck();
  // 6000 rounds of 10 ms allow about a minute, since the expressions have to be compiled before
  // the bound is hit.
  ASSERT_TRUE(waitFor([&] { return logs.count("DNS Proxy: load remote policies failed") == 1; }, 6000));
  EXPECT_EQ(logs.find("DNS Proxy: load remote policies failed"),
            "DNS Proxy: load remote policies failed after VPN health check: all bootstrap DNS servers failed ([" +
                good.addr() + "]): parse remote policies from " + http.url("/heavy.txt") +
                ": line 38: regular expressions exceed 150000 program instructions together (using local only)");
  EXPECT_EQ(proxy->engine()->Policies(), before);
  EXPECT_EQ(proxy->engine()->PolicyDecision("inline.test.").group, "global");
  EXPECT_FALSE(proxy->remotePoliciesLoaded());
}

// A download that hangs (on a policy server that took the connection and
// never answers, or on a resolver that never answers) ends with Stop:
// neither Stop nor dropping the stopped proxy waits for the network, and a
// stopped proxy starts no download.
TEST_F(RemoteDownload, StopEndsAHangingDownloadAndDroppingTheProxyWaitsForNothing) {
  // Nobody accepts on this socket. The kernel still completes the connection from the listen
  // backlog, so the client connects and then waits for an answer.
  fakes::LoopbackSocket silentServer = fakes::openLoopbackSocket(SOCK_STREAM);
  dnstest::LocalDnsServers silentResolver{[](const Msg&, const std::string&) { return std::optional<Msg>(); }, nullptr};
  struct Row {
    const char* label;
    std::string url, resolver;
    std::function<bool()> reached;
  };
  const Row rows[] = {
      {"ServerNeverAnswers", "http://" + silentServer.hostPort() + "/list.txt", good.addr(),
       [&] {
         // A listening socket polls readable once a connection is pending; the zero timeout makes
         // this a plain check that waitFor can repeat.
         pollfd p{silentServer.fd.get(), POLLIN, 0};
         return ::poll(&p, 1, 0) == 1;
       }},
      {"ResolverNeverAnswers", http.url("/list.txt"), silentResolver.addr(),
       [&] { return silentResolver.udpRequests() > 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    {
      // Both rows log into the same fixture, so old lines would spoil the exact counts below.
      std::lock_guard lock(logs.mu);
      logs.lines.clear();
    }
    // With two entries, ending the first attempt is not enough: the stopped proxy must not move on
    // to the second.
    auto proxy = makeProxy(row.url, {row.resolver, row.resolver});
    proxy->LoadRemotePoliciesAfterHealthCheck();
    // Stop has to arrive while the download hangs; before that point the timing would prove
    // nothing.
    ASSERT_TRUE(waitFor(row.reached)) << "the download never reached its peer";

    const auto start = std::chrono::steady_clock::now();
    proxy->Stop();
    const auto stopped = std::chrono::steady_clock::now();
    // The count of 1 below is the download from before Stop, so this call must add no line.
    proxy->LoadRemotePoliciesAfterHealthCheck();
    EXPECT_EQ(logs.count("DNS Proxy: loading remote policies"), 1u) << "a stopped proxy started a download";
    EXPECT_FALSE(proxy->remotePoliciesLoaded());
    proxy.reset();
    const auto dropped = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // The one-second limit spans both Stop and the destruction; the message splits the time to
    // show which one was slow.
    EXPECT_LT(dropped - start, std::chrono::seconds(1))
        << "Stop took " << ms(stopped - start) << " ms; dropping the stopped proxy " << ms(dropped - stopped) << " ms";
    EXPECT_TRUE(logs.find("DNS Proxy: remote policy download abandoned: the proxy stopped").ends_with("(context canceled)"))
        << logs.find("DNS Proxy: remote policy download abandoned");
    // A download ended by Stop is logged as abandoned and must not appear as a failure too.
    EXPECT_EQ(logs.count("DNS Proxy: load remote policies failed"), 0u);
  }
}

TEST_F(RemoteDownload, NoURLDoesNothing) {
  auto proxy = makeProxy("", {good.addr()});
  proxy->LoadRemotePoliciesAfterHealthCheck();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This prefix matches both the "loading" line and the "load ... failed" line, so neither a start
  // nor a failure may be logged.
  EXPECT_EQ(logs.count("DNS Proxy: load"), 0u);
  EXPECT_EQ(http.gets.load(), 0);
}

TEST(DnsServerSelection, FirstMatchingSourceWins) {
  struct Row {
    std::vector<std::string> configured;
    bool override;
    std::vector<std::string> negotiated;
    std::vector<std::string> want;
    std::string source;
  };
  const std::vector<std::string> defaults = DefaultConfig().DNS;
  const Row rows[] = {
      {{"9.9.9.9"}, true, {"10.0.0.1"}, {"9.9.9.9"}, "configured override"},
      {{}, true, {"10.0.0.1", "::ffff:10.0.0.2", "10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, "server IPCP"},
      {{"9.9.9.9"}, false, {"127.0.0.1", "169.254.1.1", "2001:db8::1"}, {"9.9.9.9"}, "configured fallback"},
      {{}, false, {"0.0.0.0", "224.0.0.1"}, defaults, "default fallback"},
  };
  for (const Row& r : rows) {
    VPNDNSSelection got = selectVPNDNSServers(r.configured, r.override, r.negotiated);
    EXPECT_EQ(got.servers, r.want) << r.source;
    EXPECT_EQ(got.source, r.source);
  }
}

TEST(DnsServerSelection, CnUpstreamAddressesForRouteExclusion) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.LocalUpstreams = {dnspolicy::upstream("223.5.5.5:53", "udp", 1), dnspolicy::upstream("223.5.5.5:5353", "tcp", 1),
                      dnspolicy::upstream("114.114.114.114", "udp", 1), dnspolicy::upstream("dns.test:53", "udp", 1),
                      dnspolicy::upstream("[2400:3200::1]:53", "udp", 1)};
  // IPv6 addresses never enter the tunnel, and the exclusion routes are
  // IPv4 routes.
  EXPECT_EQ(getCnUpstreamIPsFromConfig(c), (std::vector<std::string>{"223.5.5.5"}));
  // Every upstream given by address is kept out of the tunnel, whatever its
  // form: a DoH one by the address in its URL, an address as its dialer
  // reads it.
  DnsProxyConfig forms = c;
  forms.LocalUpstreams.push_back(dnspolicy::upstream("https://1.12.12.12/dns-query", "doh", 1));
  forms.LocalUpstreams.push_back(dnspolicy::upstream("https://dns.alidns.test/dns-query", "doh", 1));
  forms.LocalUpstreams.push_back(dnspolicy::upstream("https://[2400:3200::1]/dns-query", "doh", 1));
  // Another port and protocol, but the same address as the first entry, so it adds nothing to the
  // result.
  forms.LocalUpstreams.push_back(dnspolicy::upstream("https://223.5.5.5:8443/dns-query", "https", 1));
  // An IPv4-mapped IPv6 address counts as its IPv4 form, 180.76.76.76.
  forms.LocalUpstreams.push_back(dnspolicy::upstream("[::ffff:180.76.76.76]:853", "dot", 1));
  // The port may be a service name; the address in front of it is still found.
  forms.LocalUpstreams.push_back(dnspolicy::upstream("119.29.29.29:domain", "udp", 1));
  EXPECT_EQ(getCnUpstreamIPsFromConfig(forms),
            (std::vector<std::string>{"223.5.5.5", "1.12.12.12", "180.76.76.76", "119.29.29.29"}));
  // Never started, so the answer comes from the configuration alone: IPv6 stays in, and only the
  // host name is dropped.
  DnsProxy notStarted(c, nullptr);
  // Without a pool: repeats kept, and (as the pool does) an address without a port is its own host.
  EXPECT_EQ(notStarted.GetCnUpstreamIPs(),
            (std::vector<std::string>{"223.5.5.5", "223.5.5.5", "114.114.114.114", "2400:3200::1"}));
}

}  // namespace
}  // namespace tessaro
