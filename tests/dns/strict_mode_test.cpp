/*
 * Exercises the strict full-tunnel mode of DnsProxy, from single addresses up to a complete start.
 * The first tests check which upstream addresses and source bindings are accepted, without
 * starting a proxy. The next ones start proxies against a loopback HTTP server and require the
 * policy list to arrive through the pinned host and addresses before Start succeeds. The last test
 * hands a proxy a policy download begun earlier, which can be used once and only with the
 * configuration it was made for.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "dns/dns_policy_prefetch.h"
#include "dns/dns_proxy.h"

namespace tessaro {
namespace {

// An empty bind leaves the source address unset. The binding check accepts that for a remote
// upstream but refuses it for a local one.
dnspolicy::UpstreamConfig up(std::string addr, std::string proto = "udp", std::string bind = "") {
  dnspolicy::UpstreamConfig u = dnspolicy::upstream(std::move(addr), std::move(proto), 1);
  u.BindAddr = std::move(bind);
  return u;
}

TEST(StrictUpstreams, ExplicitIPv4Addresses) {
  // An empty second value means the address is accepted. A missing or empty port has its own
  // message, while names, the unspecified address and IPv4-mapped IPv6 addresses share another.
  const std::pair<dnspolicy::UpstreamConfig, std::string> rows[] = {
      {up("223.5.5.5:53"), ""},
      {up("https://1.12.12.12/dns-query", "doh"), ""},
      {up("https://user@1.12.12.12/dns-query", "doh"), "invalid DNS over HTTPS upstream"},
      {up("http://1.12.12.12/dns-query", "doh"), "invalid DNS over HTTPS upstream"},
      {up("https://dns.test/dns-query", "doh"), "advanced DNS upstream requires an explicit IPv4 address"},
      {up("dns.test:53"), "advanced DNS upstream requires an explicit IPv4 address"},
      {up("[::ffff:1.2.3.4]:53"), "advanced DNS upstream requires an explicit IPv4 address"},
      {up("0.0.0.0:53"), "advanced DNS upstream requires an explicit IPv4 address"},
      {up("1.2.3.4"), "DNS upstream requires an IPv4 address and port"},
      {up("1.2.3.4:"), "DNS upstream requires an IPv4 address and port"},
  };
  for (const auto& [u, want] : rows) {
    auto got = dnsUpstreamIPv4(u);
    EXPECT_EQ(got ? "" : got.error().message(), want) << u.Addr;
  }
}

// A configuration that passes the binding check when the tunnel address is 10.0.0.2. The local
// upstream is bound to the same address as the policy fetch, and the one remote upstream with a
// source uses the tunnel address, so each failing row below needs to break only one rule.
DnsProxyConfig strictConfig() {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.strictFullTunnel = true;
  c.policyFetchBindAddr = "192.168.1.10";
  c.LocalUpstreams = {up("223.5.5.5:53", "udp", "192.168.1.10")};
  c.RemoteUpstreams = {up("8.8.8.8:53"), up("1.1.1.1:53", "udp", "10.0.0.2")};
  return c;
}

TEST(StrictBindings, EveryRuleOfTheBindingCheck) {
  struct Row {
    const char* label;
    std::function<void(DnsProxyConfig&)> change;
    std::string vpn;
    std::string want;
  };
  const Row rows[] = {
      {"valid", [](DnsProxyConfig&) {}, "10.0.0.2", ""},
      {"no tunnel address", [](DnsProxyConfig&) {}, "", "advanced remote DNS requires the negotiated VPN IPv4 source"},
      {"unspecified tunnel address", [](DnsProxyConfig&) {}, "0.0.0.0",
       "advanced remote DNS requires the negotiated VPN IPv4 source"},
      {"no remote group", [](DnsProxyConfig& c) { c.RemoteUpstreams.clear(), c.GlobalUpstreams.clear(); }, "10.0.0.2",
       "advanced DNS requires both local and remote upstream groups"},
      {"local unbound", [](DnsProxyConfig& c) { c.LocalUpstreams[0].BindAddr = ""; }, "10.0.0.2",
       "advanced local DNS is not bound to the prepared physical source"},
      {"local bound elsewhere", [](DnsProxyConfig& c) { c.LocalUpstreams[0].BindAddr = "192.168.1.11"; }, "10.0.0.2",
       "advanced local DNS is not bound to the prepared physical source"},
      {"local by name", [](DnsProxyConfig& c) { c.LocalUpstreams[0].Addr = "dns.test:53"; }, "10.0.0.2",
       "advanced DNS upstream requires an explicit IPv4 address"},
      {"remote bound elsewhere", [](DnsProxyConfig& c) { c.RemoteUpstreams[1].BindAddr = "10.0.0.3"; }, "10.0.0.2",
       "advanced remote DNS source differs from the negotiated VPN IPv4"},
      {"overlap", [](DnsProxyConfig& c) { c.RemoteUpstreams[0].Addr = "223.5.5.5:853"; }, "10.0.0.2",
       "advanced local and remote DNS addresses overlap"},
  };
  for (const Row& r : rows) {
    // Built anew for each row, so one row's change cannot leak into the next.
    DnsProxyConfig c = strictConfig();
    r.change(c);
    DnsProxy proxy(c, nullptr, r.vpn);
    EXPECT_EQ(proxy.validateAdvancedBindings().message(), r.want) << r.label;
  }
}

class StrictServer {
 public:
  StrictServer() {
    server_.Get("/list.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("suffix:video.test group=remote\nfull:bank.test group=cn-local\n", "text/plain");
    });
    // The redirect keeps the port and path and changes only the host name. The handler reads port
    // when a request arrives, by which time the constructor has set it.
    server_.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://elsewhere.test:" + std::to_string(port) + "/list.txt");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StrictServer() {
    // Stopping makes listen_after_bind return, so the join can finish. The join must come before
    // the members are destroyed, because destroying a joinable std::thread ends the process.
    server_.stop();
    thread_.join();
  }
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

DnsProxyConfig loopbackStrict(const std::string& url) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.strictFullTunnel = true;
  c.Listen = "127.0.0.1:0";
  c.PoliciesURL = url;
  c.policyFetchBindAddr = "127.0.0.1";
  c.policyFetchHost = "policies.test";
  c.policyFetchIPs = {"127.0.0.9", "127.0.0.1"};  // nothing listens on the first
  c.LocalUpstreams = {up("127.0.0.1:9", "udp", "127.0.0.1")};
  c.RemoteUpstreams = {up("127.0.0.3:53")};
  c.Policies = {{"", "inline.test", "", "", "local"}};
  return c;
}

TEST(StrictStart, RequiredPoliciesComeOverThePinnedEndpointBeforeServing) {
  StrictServer http;
  std::vector<std::string> logs;
  std::mutex mu;
  // The capital P differs from policyFetchHost on purpose: the host must match regardless of case.
  // The fetch must also move past the first pinned address to reach the server on the second.
  DnsProxy proxy(loopbackStrict("http://Policies.test:" + std::to_string(http.port) + "/list.txt"),
                 [&](const std::string& l) {
                   std::lock_guard lock(mu);
                   logs.push_back(l);
                 },
                 "127.0.0.2");
  Error err = proxy.Start();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(proxy.remotePoliciesLoaded());
  // One inline rule plus the two lines served by /list.txt.
  EXPECT_EQ(proxy.engine()->Policies().size(), 3u);
  EXPECT_EQ(proxy.engine()->PolicyDecision("www.video.test.").group, "global");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "DNS Proxy: total 3 policies (local=1, remote=2)"), logs.end());
  proxy.LoadRemotePoliciesAfterHealthCheck();  // already loaded: nothing more
}

TEST(StrictStart, PinnedEndpointRefusesOtherHostsAndRedirectsAway) {
  StrictServer http;
  const std::string base = "http://policies.test:" + std::to_string(http.port);
  DnsProxy redirected(loopbackStrict(base + "/away"), nullptr, "127.0.0.2");
  EXPECT_EQ(redirected.Start().message(),
            "required DNS policies could not be loaded over the prepared physical path: HTTP GET " + base +
                "/away via DNS : DNS policy redirect left the prepared physical endpoint");

  DnsProxy otherHost(loopbackStrict("http://other.test:" + std::to_string(http.port) + "/list.txt"), nullptr,
                     "127.0.0.2");
  EXPECT_EQ(otherHost.Start().message(),
            "required DNS policies could not be loaded over the prepared physical path: DNS policies endpoint has no "
            "prepared physical route");

  DnsProxyConfig badSource = loopbackStrict(base + "/list.txt");
  DnsProxy checkOnly(badSource, nullptr, "127.0.0.2");
  // Changed after checkOnly was built, which must still return both original addresses in order,
  // so a proxy has to keep its own copy of the configuration.
  badSource.policyFetchIPs = {"not-an-ip"};
  DnsProxy badPin(badSource, nullptr, "127.0.0.2");
  EXPECT_EQ(badPin.advancedPolicyTransport(base + "/list.txt").error().message(), "invalid pinned DNS policy IPv4");
  auto ok = checkOnly.advancedPolicyTransport(base + "/list.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ips, (std::vector<std::string>{"127.0.0.9", "127.0.0.1"}));
}

TEST(StrictPrefetch, HandedOverOnceAndOnlyToItsOwnConfiguration) {
  DnsProxyConfig c = strictConfig();
  c.PoliciesURL = "https://policies.test/list.txt";
  auto prefetch = std::make_shared<dnsPolicyPrefetch>(c, WithCancel(Background()));
  // Finished before it is attached, so the first requiredRemotePolicies call finds a result ready.
  // That call uses it up, and the second gets an error instead of the same list.
  prefetch->finish(std::vector<dnspolicy::DnsPolicy>{{"", "", "", "ads", "block"}});

  DnsProxy proxy(c, nullptr, "10.0.0.2");
  proxy.attachPolicyPrefetch(prefetch);
  auto got = proxy.requiredRemotePolicies(Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(proxy.requiredRemotePolicies(Background()).error().message(),
            "required DNS policy prefetch has already been consumed");

  DnsProxyConfig other = c;
  other.PoliciesURL = "https://policies.test/other.txt";
  auto foreign = std::make_shared<dnsPolicyPrefetch>(c, WithCancel(Background()));
  // Plays a download still in progress. It ends only on cancellation, so if the mismatched Start
  // merely returned its error, the join below would hang.
  std::thread download([&] {
    foreign->context()->wait();  // ends only when cancelled
    foreign->finish(Fail(foreign->context()->err()));
  });
  DnsProxy mismatched(other, nullptr, "10.0.0.2");
  mismatched.attachPolicyPrefetch(foreign);
  EXPECT_EQ(mismatched.Start().message(), "required DNS policy prefetch belongs to a different session configuration");
  download.join();  // the start cancelled and awaited it
  EXPECT_TRUE(foreign->context()->isDone());
}

}  // namespace
}  // namespace tessaro
