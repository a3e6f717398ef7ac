#include <net/if.h>

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_route_backend.h"
#include "fakes/test_host.h"
#include "hostnet/network.h"
#include "manager_fixture.h"
#include "route_test_fixture.h"

namespace tessaro {
namespace {

using Strings = std::vector<std::string>;
using testing_routes::owned;
using testing_routes::R;

PhysicalNetworkProfile wifiProfile(std::string router = "192.168.1.1") {
  PhysicalNetworkProfile p;
  p.ServiceName = "Wi-Fi";
  p.InterfaceName = "en0";
  p.IPMode = kNetworkConfigDHCP;
  p.DNSMode = kNetworkConfigDHCP;
  p.IPAddress = "192.168.1.20";
  p.Router = std::move(router);
  return p;
}

// A manager whose routes go to an in-memory table and whose physical
// network is a fixed profile; interface indexes: en0 4, en1 5, utun4 12.
struct RoutesFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  Config config = DefaultConfig();
  // Any system tool the code under test runs fails the test.
  std::shared_ptr<FakeCommandRunner> tools = std::make_shared<FakeCommandRunner>();
  NetworkManager nm{fakes::hostWithTools(tools)};
  PhysicalNetworkProfile profile = wifiProfile();
  Strings resolved;

  RoutesFixture() {
    config.ServerHost = "vpn.example.test";
    config.ProtectLocalNetwork = false;
    nm.config = &config;
    nm.tunName = "utun4";
    nm.routeJournalPath = dir.path() + "/owned-routes-v1.json";
    nm.routeBackend = std::make_shared<FakeRouteBackend>(table);
    nm.routePhysicalProfile = [this]() -> Result<PhysicalNetworkProfile> { return profile; };
    nm.routeInterfaceIndex = [](const std::string& name) -> Result<int> {
      if (name == "en0") return 4;
      if (name == "en1") return 5;
      if (name == "utun4") return 12;
      if (name.empty()) return Fail(Error::New("route ip+net: invalid network interface name"));
      return Fail(Error::New("route ip+net: no such network interface"));
    };
    nm.serverAddressResolver = [this](const std::string& host) -> Result<Strings> {
      resolved.push_back(host);
      return Strings{"2001:db8::7", "203.0.113.7"};
    };
    table->set({R("0.0.0.0/0", "192.168.1.1", "en0", 4), R("192.168.1.0/24", "", "en0", 4)});
  }

  // "kind prefix via gateway on interface" per journal entry, in order.
  Strings planned() {
    auto st = nm.journal().load();
    EXPECT_TRUE(st) << st.error().message();
    Strings out;
    if (!st) return out;
    for (const auto& e : st->Entries) out.push_back(e.Kind + " " + describeRoute(e.Route));
    return out;
  }
};

TEST_F(RoutesFixture, ExclusionsOnlyWithoutDefaultRoute) {
  config.SetDefaultRoute = false;
  config.PhysicalInterface = "en0";
  config.ExcludeRoutes = {"10.1.2.3/8"};
  ASSERT_FALSE(nm.SetupRoutes());
  EXPECT_EQ(planned(), Strings{"exclude 10.0.0.0/8 via 192.168.1.1 on en0 tagged marker " +
                               std::to_string(nm.journal().load()->Marker)});
  EXPECT_TRUE(resolved.empty());
  EXPECT_EQ(nm.originalDefaultGateway, "192.168.1.1");
}

TEST_F(RoutesFixture, FullPlanIsServerThenProtectionThenTunnelRoutes) {
  config.SetDefaultRoute = true;
  config.ProtectLocalNetwork = true;
  config.AutoDetectLocal = false;
  config.LocalNetworks = {"172.16.0.0/12"};
  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  Strings kinds;
  for (const auto& line : planned()) kinds.push_back(line.substr(0, line.find(" tagged")));
  EXPECT_EQ(kinds, (Strings{"server 203.0.113.7/32 via 192.168.1.1 on en0",
                            "protection 172.16.0.0/12 via 192.168.1.1 on en0", "vpn 0.0.0.0/0 on utun4",
                            "vpn 224.0.0.0/4 on utun4", "vpn 255.255.255.255/32 on utun4"}));
  EXPECT_EQ(nm.resolvedServerIP, "203.0.113.7");
  EXPECT_EQ(resolved, Strings{"vpn.example.test"});
  // The physical default route is the tunnel default's `previous`.
  auto st = nm.journal().load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Entries[2].Previous, R("0.0.0.0/0", "192.168.1.1", "en0", 4));
}

struct PlanErrorCase {
  std::string name;
  std::function<void(RoutesFixture&)> arrange;
  std::string want;
};

void PrintTo(const PlanErrorCase& c, std::ostream* os) { *os << c.name; }

class PlanErrors : public RoutesFixture, public ::testing::WithParamInterface<PlanErrorCase> {};

TEST_P(PlanErrors, FailBeforeTheJournalIsTouched) {
  config.SetDefaultRoute = true;
  nm.originalDefaultGateway = "earlier";
  GetParam().arrange(*this);
  Error err = nm.setupManagedDarwinRoutes();
  EXPECT_EQ(err.message(), GetParam().want);
  EXPECT_FALSE(stateFilePresent(nm.routeJournalPath));
  for (const auto& c : table->calls()) EXPECT_EQ(c, "list") << "no route may change";
}

INSTANTIATE_TEST_SUITE_P(
    Setup, PlanErrors,
    ::testing::ValuesIn(std::vector<PlanErrorCase>{
        {"DefaultAsExclusion", [](RoutesFixture& f) { f.config.ExcludeRoutes = {"0.0.0.0/0"}; },
         "default cannot be an exclusion/protection route"},
        {"DefaultWordAsProtection",
         [](RoutesFixture& f) {
           f.config.ProtectLocalNetwork = true;
           f.config.AutoDetectLocal = false;
           f.config.LocalNetworks = {"default"};
         },
         "default cannot be an exclusion/protection route"},
        {"IPv6Exclusion", [](RoutesFixture& f) { f.config.ExcludeRoutes = {"fe80::/64"}; },
         "invalid IPv4 route \"fe80::/64\""},
        {"NoRouter", [](RoutesFixture& f) { f.profile.Router = ""; },
         "physical gateway unavailable; cannot safely configure routes"},
        {"NoTunnelYet", [](RoutesFixture& f) { f.nm.tunName = ""; },
         "route ip+net: invalid network interface name"},
        {"ProfileFails",
         [](RoutesFixture& f) {
           f.nm.routePhysicalProfile = []() -> Result<PhysicalNetworkProfile> {
             return Fail(Error::New("no active macOS physical network profile detected"));
           };
         },
         "no active macOS physical network profile detected"},
        {"ResolverFails",
         [](RoutesFixture& f) {
           f.nm.serverAddressResolver = [](const std::string&) -> Result<Strings> { return Strings{}; };
         },
         "network.domain_no_ip"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ManagerJournal, DefaultsToTheStateDirectoryAndTheHostsRouteTable) {
  auto mac = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  NetworkManager nm(fakes::hostOver(mac));
  auto j = nm.journal();
  EXPECT_EQ(j.path, networkStatePath("owned-routes-v1.json"));
  // Unwired, the journal works on the host's own table.
  ASSERT_NE(j.backend, nullptr);
  auto listed = j.backend->List();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const ownedRoute& r) { return r.Prefix == "0.0.0.0/0"; }));
  auto wired = std::make_shared<FakeRouteBackend>();
  nm.defaultRouteBackend = [&] { return wired; };
  EXPECT_EQ(nm.journal().backend, wired);
  auto injected = std::make_shared<FakeRouteBackend>();
  nm.routeBackend = injected;
  EXPECT_EQ(nm.journal().backend, injected);
}

TEST_F(RoutesFixture, NoRouterLeavesTheRecordedGatewayAlone) {
  config.SetDefaultRoute = true;
  nm.originalDefaultGateway = "192.168.9.1";
  profile.Router = "";
  ASSERT_TRUE(nm.setupManagedDarwinRoutes());
  EXPECT_EQ(nm.originalDefaultGateway, "192.168.9.1");
}

TEST_F(RoutesFixture, RestoreDefaultFollowsTheCurrentPhysicalNetwork) {
  auto j = nm.journal();
  ASSERT_TRUE(j.restoreDefault);
  profile = wifiProfile("192.168.7.1");
  profile.InterfaceName = "en1";
  auto got = j.restoreDefault(R("0.0.0.0/0", "192.168.1.1", "en0", 4));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R("0.0.0.0/0", "192.168.7.1", "en1", 5));

  profile.Router = "";
  got = j.restoreDefault(R("0.0.0.0/0", "192.168.1.1", "en0", 4));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "physical gateway unavailable; retaining route recovery evidence");
}

TEST_F(RoutesFixture, RebuildPutsRoutesBackOverTheNewRouter) {
  config.SetDefaultRoute = true;
  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  // The router changes while connected; the physical default route is
  // rebuilt from the new profile when the old one is put back.
  profile = wifiProfile("192.168.1.254");
  nm.resolvedServerIP = "203.0.113.7";
  ASSERT_FALSE(nm.rebuildManagedRoutes());
  Strings now;
  for (const auto& line : planned()) now.push_back(line.substr(0, line.find(" tagged")));
  EXPECT_EQ(now[0], "server 203.0.113.7/32 via 192.168.1.254 on en0");
  auto st = nm.journal().load();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Entries[1].Route.Prefix, "0.0.0.0/0");
  EXPECT_EQ(st->Entries[1].Previous, R("0.0.0.0/0", "192.168.1.254", "en0", 4));
  EXPECT_EQ(resolved.size(), 1u) << "the rebuild reuses the resolved server address";
}

TEST_F(RoutesFixture, RebuildStopsWhenRecoveryFails) {
  config.SetDefaultRoute = true;
  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  // Our tunnel default now carries another gateway: recovery refuses.
  auto routes = table->routes();
  for (auto& r : routes)
    if (r.Prefix == "0.0.0.0/0") r.Gateway = "10.0.0.1";
  table->set(routes);
  size_t calls = table->calls().size();
  Error err = nm.rebuildManagedRoutes();
  EXPECT_EQ(err.message(), "owned route identity changed: 0.0.0.0/0");
  for (size_t i = calls; i < table->calls().size(); ++i) EXPECT_FALSE(table->calls()[i].starts_with("add"));
}

struct IfaceCase {
  std::string name;
  ownedRoute route;
  unsigned flags;
  std::string ifaceName;
  unsigned index;
  std::vector<InterfaceAddress> addrs;
  bool want;
};

void PrintTo(const IfaceCase& c, std::ostream* os) { *os << c.name; }

class ConnectedRouteTable : public ::testing::TestWithParam<IfaceCase> {};

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;
const InterfaceAddress kLan24{IPv4Addr::fromOctets(192, 168, 1, 20), 24};

TEST_P(ConnectedRouteTable, AcceptsOnlyAnInterfacesOwnSubnet) {
  const auto& c = GetParam();
  int reads = 0;
  auto validator = connectedRouteValidator([&](const std::string& name) -> Result<connectedRouteInterface> {
    ++reads;
    if (name == "gone") return Fail(Error::New("route ip+net: no such network interface"));
    connectedRouteInterface ifc;
    ifc.Interface.name = c.ifaceName;
    ifc.Interface.index = c.index;
    ifc.Interface.flags = c.flags;
    for (const auto& a : c.addrs) {
      ifc.Prefixes.push_back(IPv4Prefix{a.addr, a.prefixBits}.masked());
      ifc.Addresses.push_back(a.addr);
    }
    return ifc;
  });
  EXPECT_EQ(validator(c.route), c.want);
  EXPECT_EQ(validator(c.route), c.want);
  EXPECT_LE(reads, 1) << "an interface is read at most once per journal";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ConnectedRouteTable,
    ::testing::ValuesIn(std::vector<IfaceCase>{
        {"OwnSubnet", R("192.168.1.0/24", "", "en0", 4), kUpRunning, "en0", 4, {kLan24}, true},
        {"HostInsideSubnet", R("192.168.1.77/32", "", "en0", 4), kUpRunning, "en0", 4, {kLan24}, true},
        {"WiderThanSubnet", R("192.168.0.0/16", "", "en0", 4), kUpRunning, "en0", 4, {kLan24}, false},
        {"OtherSubnet", R("10.0.0.0/8", "", "en0", 4), kUpRunning, "en0", 4, {kLan24}, false},
        {"WithGateway", R("192.168.1.0/24", "192.168.1.1", "en0", 4), kUpRunning, "en0", 4, {kLan24}, false},
        {"Tagged", owned(R("192.168.1.0/24", "", "en0", 4), 0), kUpRunning, "en0", 4, {kLan24}, false},
        {"HasMarker", [] { auto r = R("192.168.1.0/24", "", "en0", 4); r.Marker = 3; return r; }(), kUpRunning, "en0",
         4, {kLan24}, false},
        {"DefaultRoute", R("0.0.0.0/0", "", "en0", 4), kUpRunning, "en0", 4, {{IPv4Addr{}, 0}}, false},
        {"IndexDiffers", R("192.168.1.0/24", "", "en0", 4), kUpRunning, "en0", 9, {kLan24}, false},
        {"NotRunning", R("192.168.1.0/24", "", "en0", 4), IFF_UP, "en0", 4, {kLan24}, false},
        {"Loopback", R("192.168.1.0/24", "", "en0", 4), kUpRunning | IFF_LOOPBACK, "en0", 4, {kLan24}, false},
        {"PointToPoint", R("192.168.1.0/24", "", "en0", 4), kUpRunning | IFF_POINTOPOINT, "en0", 4, {kLan24}, false},
        {"UnreadableInterface", R("192.168.1.0/24", "", "gone", 4), kUpRunning, "gone", 4, {kLan24}, false},
    }),
    [](const auto& info) { return info.param.name; });

struct LegacyCase {
  std::string name;
  std::vector<ownedRoute> live;
  std::string want;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

class LegacyConflicts : public RoutesFixture, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyConflicts, PassOnlyRoutesThatFitTheCurrentNetwork) {
  config.SetDefaultRoute = true;
  config.ExcludeRoutes = {"10.0.0.0/8"};
  table->set(GetParam().live);
  EXPECT_EQ(nm.checkLegacyRouteConflicts().message(), GetParam().want);
  for (const auto& c : table->calls()) EXPECT_EQ(c, "list") << "the check changes nothing";
}

ownedRoute scopedRoute(ownedRoute r) {
  r.Scoped = true;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Check, LegacyConflicts,
    ::testing::ValuesIn(std::vector<LegacyCase>{
        {"ViaCurrentRouter", {R("10.0.0.0/8", "192.168.1.1", "en0", 4)}, ""},
        {"OnTheInterfaceItself", {R("10.0.0.0/8", "", "en0", 4)}, ""},
        {"ViaAnotherGateway",
         {R("10.0.0.0/8", "192.168.1.254", "en0", 4)},
         "unowned residual route 10.0.0.0/8 via 192.168.1.254 on en0 conflicts with current gateway 192.168.1.1 on "
         "en0; inspect/remove this exact route before connecting"},
        {"ScopedIgnored", {scopedRoute(R("10.0.0.0/8", "10.9.9.9", "en1", 5))}, ""},
        {"UnprotectedPrefixIgnored", {R("172.16.0.0/12", "10.9.9.9", "en1", 5)}, ""},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesFixture, LegacyCheckNeedsNoListingWithoutProtectedPrefixes) {
  config.SetDefaultRoute = true;
  ASSERT_FALSE(nm.checkLegacyRouteConflicts());
  EXPECT_TRUE(table->calls().empty());

  config.ServerHost = "203.0.113.7";
  table->set({R("203.0.113.7/32", "10.9.9.9", "en1", 5)});
  EXPECT_EQ(nm.checkLegacyRouteConflicts().message(),
            "unowned residual route 203.0.113.7/32 via 10.9.9.9 on en1 conflicts with current gateway 192.168.1.1 on "
            "en0; inspect/remove this exact route before connecting");

  config.UserspaceRouting = true;
  EXPECT_FALSE(nm.checkLegacyRouteConflicts());
}

// The physical profile read for a default-route rebuild ignores a chosen
// interface that may be gone; route set-up keeps to the chosen one.
TEST(RecoveryProfile, AutomaticDetectionWhenAnInterfaceIsChosen) {
  testing_hostnet::ManagerOverSim m("wifi-dhcp");
  m.config.PhysicalInterface = "en5";
  auto chosen = m.nm.managedPhysicalProfile();
  ASSERT_FALSE(chosen);
  auto recovery = m.nm.managedRecoveryPhysicalProfile();
  ASSERT_TRUE(recovery) << recovery.error().message();
  EXPECT_EQ(recovery->InterfaceName, "en0");
  EXPECT_EQ(recovery->Router, "192.168.1.1");
}

}  // namespace
}  // namespace tessaro
