/*
 * Checks how the manager reads the Mac's DNS servers, remembers the last good answer, and swaps
 * configured proxy upstreams for derived ones and back. The reading tests script the output of
 * scutil, networksetup and route, then repeat the reads on a simulated Mac, where a service's own
 * servers win and the resolver dump is the fallback. The cache tests depend on call order: a good
 * read fills the state that a later failed or empty read is judged against, together with the
 * clock and the network profile. The upstream tests likewise pair an install with a later clear on
 * one manager.
 */
#include <gtest/gtest.h>

#include "hostnet/network.h"
#include "hostnet/network_dns.h"
#include "manager_fixture.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Reply = FakeCommandRunner::Reply;
using testing_hostnet::ManagerOverFake;
using testing_hostnet::ManagerOverSim;
using Strings = std::vector<std::string>;

TEST(FilterRestorableDNSServers, KeepsPlainNonLoopbackAddressesOnce) {
  EXPECT_EQ(filterRestorableDNSServers({" 10.0.0.53 ", "10.0.0.53", "127.0.0.1", "127.8.9.1", "::1", "resolver",
                                        "fe80::1%en0", "", "2001:db8::53", "10.0.0.054", "10.0.0.54"}),
            (Strings{"10.0.0.53", "2001:db8::53", "10.0.0.54"}));
  EXPECT_EQ(filterRestorableDNSServers({}), Strings{});
}

const std::string kDump =
    "DNS configuration\n\nresolver #1\n  search domain[0] : lan\n  nameserver[0] : 192.168.1.1\n"
    "  nameserver[1] : 127.0.0.1\n  nameserver[2] : fe80::1%en0\n  if_index : 6 (en0)\n\n"
    "resolver #2\n  domain   : corp.example\n  nameserver[0] : 10.9.0.53\n  nameserver[1] : 192.168.1.1\n\n"
    "resolver #3\n  domain   : local\n  options  : mdns\n  comment nameserver[0] : 10.7.7.7\n  nameserver[x]\n"
    "  nameserver[0]: 2001:db8::1\n\n"
    "DNS configuration (for scoped queries)\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n";

TEST(SystemDNSFromScutil, TakesEveryResolverSectionOnceWithoutLoopbackOrZones) {
  ManagerOverFake m;
  m.fake->on("/usr/sbin/scutil --dns", Reply::ok(kDump));
  auto r = m.nm.getCurrentSystemDNSMacOSFromScutil();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Strings{"192.168.1.1", "10.9.0.53", "2001:db8::1"}));
  // The dump is parsed as data, so the command is run with mergeOutput off.
  EXPECT_FALSE(m.fake->calls().at(0).mergeOutput);

  ManagerOverFake failing;
  // A failed command must come back as an error, not as an empty list that would read as "no
  // servers configured".
  failing.fake->on("/usr/sbin/scutil --dns", Reply::exit(1));
  EXPECT_FALSE(failing.nm.getCurrentSystemDNSMacOSFromScutil().has_value());
}

// Two services; no physical profile can be built (every other tool
// fails), so the primary service is the one behind the default route.
TEST(SystemDNSFromServices, UsesThePrimaryServiceOrAllWhenThereIsNone) {
  ManagerOverFake m;
  m.fake->allowUnexpected(Reply::exit(1));
  m.fake->on("/usr/sbin/networksetup -listallnetworkservices",
             Reply::ok("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n"));
  m.fake->on("/usr/sbin/networksetup -listnetworkserviceorder",
             Reply::ok("(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n(2) Ethernet\n(Hardware Port: Ethernet, "
                       "Device: en5)\n"));
  // A once reply serves a single call, so the counts steer the test. The first read uses up both
  // route replies and follows en5 to Ethernet. The second read then finds no route reply, gets
  // exit 1 from the default set above, and asks both services, which takes the Wi-Fi reply and the
  // second Ethernet one.
  m.fake->once("/usr/sbin/networksetup -getdnsservers Wi-Fi", Reply::ok("10.0.0.53\n127.0.0.1\n10.0.0.53\n"));
  m.fake->once("/usr/sbin/networksetup -getdnsservers Ethernet", Reply::ok("10.1.0.53\n"));
  m.fake->once("/usr/sbin/networksetup -getdnsservers Ethernet", Reply::ok("10.1.0.53\n"));
  m.fake->once("/sbin/route -n get default", Reply::ok("  interface: en5\n"));
  m.fake->once("/sbin/route -n get default", Reply::ok("  interface: en5\n"));
  // The "?" stands in for an error, so a failed read cannot be mistaken for an empty list.
  EXPECT_EQ(m.nm.getCurrentSystemDNSMacOSFromServices().value_or(Strings{"?"}), Strings{"10.1.0.53"});

  // No default route: every service counts, each address once.
  EXPECT_EQ(m.nm.getCurrentSystemDNSMacOSFromServices().value_or(Strings{"?"}), (Strings{"10.0.0.53", "10.1.0.53"}));

  // With no servers set, networksetup prints a sentence instead of nothing. It must not be taken
  // for an address, and when no service yields one the read is an error.
  m.fake->on("/usr/sbin/networksetup -getdnsservers Wi-Fi", Reply::ok("There aren't any DNS Servers set on Wi-Fi.\n"));
  m.fake->on("/usr/sbin/networksetup -getdnsservers Ethernet", Reply::ok("There aren't any DNS Servers set on Ethernet.\n"));
  EXPECT_EQ(m.nm.getCurrentSystemDNSMacOSFromServices().error().message(),
            "no dns servers found for primary network services");
}

TEST(SystemDNSOnSimulatedMac, FallsBackToTheResolverDumpOnDHCPDNS) {
  ManagerOverSim m("wifi-dhcp");
  auto live = m.nm.getCurrentSystemDNSLive();
  ASSERT_TRUE(live.has_value()) << live.error().message();
  EXPECT_EQ(*live, Strings{"192.168.1.1"});
  auto calls = m.sim->calls();
  // The dump being the last command shows that the services were tried first and gave nothing.
  EXPECT_EQ(calls.back(), "/usr/sbin/scutil --dns");
}

TEST(SystemDNSOnSimulatedMac, ReadsThePrimaryServicesOwnServersAndDropsTheProxyAddress) {
  ManagerOverSim m("two-services");
  auto st = m.state();
  st.findService("Wi-Fi")->dns = {"127.0.0.1"};  // pointed at the local proxy
  st.findService("Ethernet")->dns = {"172.16.5.129"};
  ASSERT_TRUE(m.sim->setState(st).ok());
  // The primary service (Wi-Fi) yields nothing usable, so the dump decides;
  // it shows the primary's loopback server, which is dropped.
  auto live = m.nm.getCurrentSystemDNSLive();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, Strings{"172.16.5.129"});

  ManagerOverSim wired("ethernet-static");
  EXPECT_EQ(wired.nm.getCurrentSystemDNSLive().value_or(Strings{}), (Strings{"10.20.28.53", "10.20.28.54"}));
  // Servers set on the service itself settle the answer, so no scutil call follows this one.
  EXPECT_EQ(wired.sim->calls().back(), "/usr/sbin/networksetup -getdnsservers Ethernet");
}

// ---------------------------------------------------------------- the cache

PhysicalNetworkProfile homeProfile() {
  // The table below changes SSID, router, address and mask one at a time against these values. The
  // service and interface names stay the same throughout.
  PhysicalNetworkProfile p;
  p.ServiceName = "Wi-Fi";
  p.InterfaceName = "en0";
  p.Router = "192.168.1.1";
  p.SSID = "HomeNet";
  p.IPAddress = "192.168.1.20";
  p.SubnetMask = "255.255.255.0";
  return p;
}

// Both reads of a test must go through one fixture, since the remembered servers live in its
// manager. An empty Error means success, so the defaults describe a read on the home network with
// a known profile.
struct CacheFixture {
  ManagerOverFake m;
  NetworkManager::SourcedDNS call(const Strings& servers, const Error& readErr,
                                  const PhysicalNetworkProfile& p = homeProfile(), const Error& profileErr = {}) {
    return m.nm.cacheOrFallbackSystemDNSForProfile(servers, readErr, p, profileErr);
  }
};

struct CacheCase {
  std::string name;
  Duration later;  // time of the second, failed read
  // Null means the second read happens on the unchanged home network.
  std::function<void(PhysicalNetworkProfile&)> change;
  // Passed to the second read; the first one always has a good profile.
  Error profileErr;
  bool cached;
};
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }
class SystemDNSCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(SystemDNSCache, AnswersAFailedReadOnlyOnTheSameNetworkWithin30s) {
  const auto& c = GetParam();
  CacheFixture f;
  auto good = f.call({"192.168.1.1"}, {});
  EXPECT_EQ(good.source, "live");
  f.m.clock->advance(c.later);
  PhysicalNetworkProfile p = homeProfile();
  if (c.change) c.change(p);
  Error readErr = Error::New("read failed");
  auto r = f.call({}, readErr, p, c.profileErr);
  if (c.cached) {
    EXPECT_EQ(r.source, "cached");
    EXPECT_EQ(r.servers, Strings{"192.168.1.1"});
    // A cached answer replaces the failure, so the caller sees no error.
    EXPECT_TRUE(r.err.ok());
  } else {
    EXPECT_EQ(r.source, "");
    // The caller gets the read error even in the ProfileError row, where the profile failed too.
    EXPECT_TRUE(r.err.sameAs(readErr));
    // A refused entry is also forgotten, so returning to the old network cannot bring it back.
    EXPECT_TRUE(f.m.nm.lastKnownSystemDNS.empty());
  }
}

// The age limit is inclusive: 30s is served and 31s is not. An age of -1s is refused too, so a
// clock set back cannot stretch an entry's life.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemDNSCache,
    ::testing::ValuesIn(std::vector<CacheCase>{
        {"Exactly30s", 30s, nullptr, {}, true},
        {"After31s", 31s, nullptr, {}, false},
        {"ClockWentBack", -1s, nullptr, {}, false},
        {"OtherSSID", 1s, [](PhysicalNetworkProfile& p) { p.SSID = "Cafe"; }, {}, false},
        {"OtherRouter", 1s, [](PhysicalNetworkProfile& p) { p.Router = "192.168.1.254"; }, {}, false},
        {"OtherAddress", 1s, [](PhysicalNetworkProfile& p) { p.IPAddress = "192.168.1.21"; }, {}, false},
        {"OtherMask", 1s, [](PhysicalNetworkProfile& p) { p.SubnetMask = "255.255.254.0"; }, {}, false},
        {"ModesAndServersDoNotMatter", 1s,
         [](PhysicalNetworkProfile& p) {
           p.DNSMode = "static";
           p.DNSServers = {"10.0.0.1"};
         },
         {}, true},
        {"ProfileError", 1s, nullptr, Error::New("no profile"), false},
    }),
    [](const auto& info) { return info.param.name; });

TEST(SystemDNSCacheRules, AProfileWithoutRouterNeverServesFromCache) {
  CacheFixture f;
  PhysicalNetworkProfile p = homeProfile();
  p.Router = "0.0.0.0";
  EXPECT_EQ(f.call({"10.0.0.53"}, {}, p).source, "live");
  EXPECT_EQ(f.call({}, {}, p).source, "");
  p.Router = "";
  EXPECT_EQ(f.call({"10.0.0.53"}, {}, p).source, "live");
  EXPECT_EQ(f.call({}, Error::New("x"), p).source, "");
}

// No error but no servers is treated like a failed read, and the remembered list returns whole and
// in order.
TEST(SystemDNSCacheRules, AnEmptyReadIsAlsoAnsweredFromCache) {
  CacheFixture f;
  f.call({"192.168.1.1", "10.0.0.53"}, {});
  f.m.clock->advance(5s);
  auto r = f.call({}, {});
  EXPECT_EQ(r.source, "cached");
  EXPECT_EQ(r.servers, (Strings{"192.168.1.1", "10.0.0.53"}));
}

TEST(SystemDNSCacheRules, SystemDNSWithSourceKeysTheCacheByTheDetectedNetwork) {
  ManagerOverSim m("wifi-dhcp");
  auto first = m.nm.GetCurrentSystemDNSWithSource();
  EXPECT_EQ(first.source, "live");
  EXPECT_EQ(first.servers, Strings{"192.168.1.1"});
  // Pointed at the local proxy: only loopback, filtered to nothing.
  auto st = m.state();
  st.findService("Wi-Fi")->dns = {"127.0.0.1"};
  // The returned Error tests true when it holds a failure, so ASSERT_FALSE means the new state was
  // accepted.
  ASSERT_FALSE(m.sim->setState(st));
  auto second = m.nm.GetCurrentSystemDNSWithSource();
  EXPECT_EQ(second.source, "cached");
  EXPECT_EQ(second.servers, Strings{"192.168.1.1"});
  EXPECT_EQ(m.nm.GetCurrentSystemDNS().value_or(Strings{}), Strings{"192.168.1.1"});
  // Another network (a new router) is another cache.
  st = m.state();
  // The service still has just the loopback server, so the live read stays empty and the changed
  // router rules out the cached list.
  st.findService("Wi-Fi")->lease.router = "192.168.1.254";
  ASSERT_FALSE(m.sim->setState(st));
  EXPECT_EQ(m.nm.GetCurrentSystemDNSWithSource().source, "");
}

TEST(SystemDNSCacheRules, WithoutConfigurationTheIdentityIsUnavailable) {
  NetworkManager nm;
  EXPECT_EQ(nm.systemDNSCacheProfile().error().message(), "physical network identity unavailable");
}

// ---------------------------------------------------------------- derived upstreams

TEST(DerivedUpstreams, PutBackTheConfiguredListsAfterTwoInstalls) {
  NetworkManager nm;
  DnsProxyConfig proxy;
  proxy.LocalUpstreams = {dnspolicy::upstream("10.0.0.1:53", "udp", 1)};
  proxy.CnUpstreams = {dnspolicy::upstream("10.0.0.2:53", "udp", 1)};
  const auto originalLocal = proxy.LocalUpstreams;
  const auto originalCn = proxy.CnUpstreams;
  nm.setDerivedDNSUpstreams(proxy, {dnspolicy::upstream("192.168.1.1:53", "udp", 5)});
  nm.setDerivedDNSUpstreams(proxy, {dnspolicy::upstream("192.168.9.1:53", "udp", 5)});
  EXPECT_EQ(proxy.LocalUpstreams, (std::vector{dnspolicy::upstream("192.168.9.1:53", "udp", 5)}));
  // One derived list goes into both the local and the CN upstreams.
  EXPECT_EQ(proxy.CnUpstreams, proxy.LocalUpstreams);
  nm.clearDerivedDNSUpstreams(proxy);
  EXPECT_EQ(proxy.LocalUpstreams, originalLocal);
  EXPECT_EQ(proxy.CnUpstreams, originalCn);
  EXPECT_TRUE(nm.derivedDNSUpstreams.empty());
}

TEST(DerivedUpstreams, LeaveAListSomeoneChangedAlone) {
  NetworkManager nm;
  DnsProxyConfig proxy;
  proxy.LocalUpstreams = {dnspolicy::upstream("10.0.0.1:53", "udp", 1)};
  nm.setDerivedDNSUpstreams(proxy, {dnspolicy::upstream("192.168.1.1:53", "udp", 5)});
  // Differs from the installed upstream in BindAddr alone, so the check for "still what was
  // installed" has to compare that field too. The two lists are judged separately: the local one
  // is restored, this one is kept.
  auto bindChanged = dnspolicy::upstream("192.168.1.1:53", "udp", 5);
  bindChanged.BindAddr = "192.168.1.20";
  proxy.CnUpstreams = {bindChanged};
  nm.clearDerivedDNSUpstreams(proxy);
  EXPECT_EQ(proxy.LocalUpstreams, (std::vector{dnspolicy::upstream("10.0.0.1:53", "udp", 1)}));
  EXPECT_EQ(proxy.CnUpstreams, std::vector{bindChanged});

  // An empty derived list leaves nothing to put back.
  nm.setDerivedDNSUpstreams(proxy, {});
  EXPECT_TRUE(proxy.LocalUpstreams.empty());
  nm.clearDerivedDNSUpstreams(proxy);
  EXPECT_TRUE(proxy.LocalUpstreams.empty());
}

}  // namespace
}  // namespace tessaro
