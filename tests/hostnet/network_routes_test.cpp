/*
 * Drives NetworkManager's macOS route handling against an in-memory route table and a simulated
 * Mac. RoutesFixture seeds both. A test then alters the config, the simulator or the table, calls
 * the manager, and compares the journal's entries, the table's recorded calls or the error text.
 * Table-driven suites cover plans that must be refused, the check for directly connected routes,
 * and leftover routes that clash with the current network. An Error that tests false means
 * success, while a Result that tests true holds a value, so ASSERT_FALSE around a set-up call
 * demands that it works.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_route_backend.h"
#include "fakes/test_host.h"
#include "hostnet/network.h"
#include "manager_fixture.h"
#include "route_test_fixture.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using Strings = std::vector<std::string>;
using testing_routes::owned;
using testing_routes::R;

// A manager whose routes go to an in-memory table and whose physical
// network is the simulated Mac's: Wi-Fi on en0 (index 6) behind router
// 192.168.1.1, Ethernet on en5 (index 7), the tunnel on utun4 (index 17).
struct RoutesFixture : ::testing::Test {
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  std::shared_ptr<testing_hostnet::ScriptedResolver> resolver =
      std::make_shared<testing_hostnet::ScriptedResolver>(Strings{"2001:db8::7", "203.0.113.7"});
  testing_hostnet::ManagerOverSim m{
      "wifi-dhcp", {.routes = std::make_shared<FakeRouteBackend>(table), .serverResolver = resolver}};
  Config& config = m.config;
  NetworkManager& nm = m.nm;

  RoutesFixture() {
    // EXPECT rather than ASSERT: a fatal assertion returns from its function with a value
    // expression, which a constructor does not allow.
    EXPECT_FALSE(m.sim->update([](machost::State& st) {
      testing_hostnet::addTunnel(st);
      return true;
    }));
    // A host name, not an address, so a plan that needs the server must ask the resolver. Local
    // protection is off so that tests add protection routes by choice.
    config.ServerHost = "vpn.example.test";
    config.ProtectLocalNetwork = false;
    nm.tunName = "utun4";
    // These rows are separate from the simulator's state: setRouter and moveToEthernet change the
    // profile that the manager reads, not the table.
    table->set({R("0.0.0.0/0", "192.168.1.1", "en0", 6), R("192.168.1.0/24", "", "en0", 6)});
  }

  // Changes the Wi-Fi lease's router (empty: the lease names none).
  void setRouter(const std::string& router) {
    // A failed ASSERT in a helper leaves the helper, not the test, so the test would be marked
    // failed but go on with the old router.
    ASSERT_FALSE(m.sim->update([&](machost::State& st) {
      st.findService("Wi-Fi")->lease.router = router;
      return true;
    }));
  }
  // The physical network moves to the Ethernet port behind 192.168.7.1.
  void moveToEthernet() {
    ASSERT_FALSE(m.sim->update([](machost::State& st) {
      // Wi-Fi loses both its lease and its link in the same update that gives Ethernet its own, so
      // no state with two networks or none is visible in between.
      st.findService("Wi-Fi")->leaseBound = false;
      st.findInterface("en0")->active = false;
      machost::NetworkService* ethernet = st.findService("Ethernet");
      ethernet->lease = {"192.168.7.20", "255.255.255.0", "192.168.7.1", {"192.168.7.1"}, ""};
      ethernet->leaseBound = true;
      st.findInterface("en5")->active = true;
      return true;
    }));
  }
  // No service has a link.
  void unplug() {
    ASSERT_FALSE(m.sim->update([](machost::State& st) {
      // The prefix matches en0 and en5 but leaves lo0 and utun4 up, so what disappears is the
      // physical network and not the tunnel.
      for (auto& ifc : st.interfaces)
        if (ifc.name.starts_with("en")) ifc.active = false;
      return true;
    }));
  }

  // "kind prefix via gateway on interface" per journal entry, in order.
  Strings planned() {
    // ASSERT cannot be used in a function that returns a value. A failed load is reported here and
    // yields an empty list.
    auto st = nm.journal().load();
    EXPECT_TRUE(st) << st.error().message();
    Strings out;
    if (!st) return out;
    // A tagged route's description ends in " tagged marker" and a number. Tests that do not care
    // about the number cut the line at " tagged".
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
  // Without a tunnel default the plan holds no server route, so the name is not looked up. The
  // physical gateway is recorded all the same.
  EXPECT_TRUE(resolver->asked.empty());
  EXPECT_EQ(nm.originalDefaultGateway, "192.168.1.1");
}

// The order matters. The server and protected networks need their routes over the physical router
// before the default moves to utun4, or the tunnel's own packets would be sent into the tunnel.
TEST_F(RoutesFixture, FullPlanIsServerThenProtectionThenTunnelRoutes) {
  config.SetDefaultRoute = true;
  config.ProtectLocalNetwork = true;
  // With detection off, the protection routes come from LocalNetworks alone and the expected list
  // stays fixed.
  config.AutoDetectLocal = false;
  config.LocalNetworks = {"172.16.0.0/12"};
  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  Strings kinds;
  // If a line has no " tagged", find gives npos and substr keeps the whole line, so untagged
  // entries still compare properly.
  for (const auto& line : planned()) kinds.push_back(line.substr(0, line.find(" tagged")));
  EXPECT_EQ(kinds, (Strings{"server 203.0.113.7/32 via 192.168.1.1 on en0",
                            "protection 172.16.0.0/12 via 192.168.1.1 on en0", "vpn 0.0.0.0/0 on utun4",
                            "vpn 224.0.0.0/4 on utun4", "vpn 255.255.255.255/32 on utun4"}));
  EXPECT_EQ(nm.resolvedServerIP, "203.0.113.7");
  EXPECT_EQ(resolver->asked, Strings{"vpn.example.test"});
  // The physical default route is the tunnel default's `previous`.
  auto st = nm.journal().load();
  ASSERT_TRUE(st);
  // Index 2 is the tunnel default, after one server and one protection entry. Its previous route
  // is what recovery needs to put back.
  EXPECT_EQ(st->Entries[2].Previous, R("0.0.0.0/0", "192.168.1.1", "en0", 6));
}

// One way to make planning fail. The arrange step receives the whole fixture, so it can change the
// config, the simulated Mac, the tunnel name or the resolver, and it runs just before set-up.
struct PlanErrorCase {
  std::string name;
  std::function<void(RoutesFixture&)> arrange;
  std::string want;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const PlanErrorCase& c, std::ostream* os) { *os << c.name; }

class PlanErrors : public RoutesFixture, public ::testing::WithParamInterface<PlanErrorCase> {};

TEST_P(PlanErrors, FailBeforeTheJournalIsTouched) {
  config.SetDefaultRoute = true;
  nm.originalDefaultGateway = "earlier";
  GetParam().arrange(*this);
  Error err = nm.setupManagedDarwinRoutes();
  EXPECT_EQ(err.message(), GetParam().want);
  EXPECT_FALSE(stateFilePresent(nm.routeJournalFile()));
  // Reading the table is allowed while planning; an add or delete would mean that routes changed
  // before the whole plan was known to be valid.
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
        {"NoRouter", [](RoutesFixture& f) { f.setRouter(""); },
         "physical gateway unavailable; cannot safely configure routes"},
        {"NoTunnelYet", [](RoutesFixture& f) { f.nm.tunName = ""; },
         "route ip+net: invalid network interface name"},
        {"NoPhysicalNetwork", [](RoutesFixture& f) { f.unplug(); },
         "no active macOS physical network profile detected"},
        {"ResolverFindsNothing", [](RoutesFixture& f) { f.resolver->answer = Strings{}; }, "network.domain_no_ip"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ManagerJournal, DefaultsToTheStateDirectoryAndTheHostsRouteTable) {
  auto mac = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  NetworkManager nm({.host = fakes::hostOver(mac)});
  auto j = nm.journal();
  EXPECT_EQ(j.path, networkStatePath("owned-routes-v1.json"));
  // Built with nothing else, the journal works on the host's own table.
  ASSERT_NE(j.backend, nullptr);
  auto listed = j.backend->List();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const ownedRoute& r) { return r.Prefix == "0.0.0.0/0"; }));

  // Pointer equality shows that the supplied backend itself is used. The path need not exist,
  // because building the journal does not load the file.
  auto given = std::make_shared<FakeRouteBackend>();
  NetworkManager other({.host = fakes::hostOver(mac), .routes = given, .routeJournalPath = "/nonexistent/j.json"});
  EXPECT_EQ(other.journal().backend, given);
  EXPECT_EQ(other.journal().path, "/nonexistent/j.json");
}

// Set-up must fail here, and the failure must come before the recorded gateway is overwritten, so
// an earlier good value survives.
TEST_F(RoutesFixture, NoRouterLeavesTheRecordedGatewayAlone) {
  config.SetDefaultRoute = true;
  nm.originalDefaultGateway = "192.168.9.1";
  setRouter("");
  ASSERT_TRUE(nm.setupManagedDarwinRoutes());
  EXPECT_EQ(nm.originalDefaultGateway, "192.168.9.1");
}

TEST_F(RoutesFixture, RestoreDefaultFollowsTheCurrentPhysicalNetwork) {
  // The journal is built while Wi-Fi is still up. The later result shows that restoreDefault reads
  // the physical network when it is called, not when the journal is made.
  auto j = nm.journal();
  ASSERT_TRUE(j.restoreDefault);
  moveToEthernet();
  auto got = j.restoreDefault(R("0.0.0.0/0", "192.168.1.1", "en0", 6));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R("0.0.0.0/0", "192.168.7.1", "en5", 7));

  ASSERT_FALSE(m.sim->update([](machost::State& st) {
    st.findService("Ethernet")->lease.router = "";
    return true;
  }));
  // The saved route still names a gateway, but it is not used as a fallback. An error lets the
  // journal keep its evidence for a later attempt.
  got = j.restoreDefault(R("0.0.0.0/0", "192.168.1.1", "en0", 6));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "physical gateway unavailable; retaining route recovery evidence");
}

TEST_F(RoutesFixture, RebuildPutsRoutesBackOverTheNewRouter) {
  config.SetDefaultRoute = true;
  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  // The router changes while connected; the physical default route is
  // rebuilt from the new profile when the old one is put back.
  setRouter("192.168.1.254");
  nm.resolvedServerIP = "203.0.113.7";
  ASSERT_FALSE(nm.rebuildManagedRoutes());
  Strings now;
  for (const auto& line : planned()) now.push_back(line.substr(0, line.find(" tagged")));
  EXPECT_EQ(now[0], "server 203.0.113.7/32 via 192.168.1.254 on en0");
  auto st = nm.journal().load();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Entries[1].Route.Prefix, "0.0.0.0/0");
  EXPECT_EQ(st->Entries[1].Previous, R("0.0.0.0/0", "192.168.1.254", "en0", 6));
  EXPECT_EQ(resolver->asked.size(), 1u) << "the rebuild reuses the resolved server address";
}

TEST_F(RoutesFixture, RebuildStopsWhenRecoveryFails) {
  config.SetDefaultRoute = true;
  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  // Our tunnel default now carries another gateway: recovery refuses.
  auto routes = table->routes();
  // The prefix still matches the journal but the gateway does not, so recovery can no longer prove
  // that the route is its own.
  for (auto& r : routes)
    if (r.Prefix == "0.0.0.0/0") r.Gateway = "10.0.0.1";
  table->set(routes);
  // Set-up has already made calls, including adds. Remembering the count limits the check below to
  // what the rebuild did.
  size_t calls = table->calls().size();
  Error err = nm.rebuildManagedRoutes();
  EXPECT_EQ(err.message(), "owned route identity changed: 0.0.0.0/0");
  for (size_t i = calls; i < table->calls().size(); ++i) EXPECT_FALSE(table->calls()[i].starts_with("add"));
}

// The route to judge, followed by the interface that the fake reader reports for it. Keeping the
// two apart lets a case make them disagree, as IndexDiffers does with index 4 against 9.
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
  // The second call must give the same answer without a second read, even after a failed one. The
  // limit is "at most one" because a route may be refused before its interface is read.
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

// The live rows are the entire route table for the case, and an empty wanted message means that no
// conflict is reported.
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
  // This replaces the fixture's rows, default route included, so the "current gateway" in the
  // messages comes from the simulated network and not from the table.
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
        {"ViaCurrentRouter", {R("10.0.0.0/8", "192.168.1.1", "en0", 6)}, ""},
        {"OnTheInterfaceItself", {R("10.0.0.0/8", "", "en0", 6)}, ""},
        {"ViaAnotherGateway",
         {R("10.0.0.0/8", "192.168.1.254", "en0", 6)},
         "unowned residual route 10.0.0.0/8 via 192.168.1.254 on en0 conflicts with current gateway 192.168.1.1 on "
         "en0; inspect/remove this exact route before connecting"},
        {"StraightOntoAnotherInterface",
         {R("10.0.0.0/8", "", "en5", 7)},
         "unowned residual route 10.0.0.0/8 via (no gateway) on en5 conflicts with current gateway 192.168.1.1 on "
         "en0; inspect/remove this exact route before connecting"},
        {"ScopedIgnored", {scopedRoute(R("10.0.0.0/8", "10.9.9.9", "en5", 7))}, ""},
        {"UnprotectedPrefixIgnored", {R("172.16.0.0/12", "10.9.9.9", "en5", 7)}, ""},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutesFixture, LegacyCheckNeedsNoListingWithoutProtectedPrefixes) {
  config.SetDefaultRoute = true;
  // The server is still a host name and nothing is excluded, so there is no prefix to compare and
  // the table is not even listed.
  ASSERT_FALSE(nm.checkLegacyRouteConflicts());
  EXPECT_TRUE(table->calls().empty());

  config.ServerHost = "203.0.113.7";
  table->set({R("203.0.113.7/32", "10.9.9.9", "en5", 7)});
  EXPECT_EQ(nm.checkLegacyRouteConflicts().message(),
            "unowned residual route 203.0.113.7/32 via 10.9.9.9 on en5 conflicts with current gateway 192.168.1.1 on "
            "en0; inspect/remove this exact route before connecting");

  // The conflicting row is still in the table; userspace routing alone makes the check pass.
  config.UserspaceRouting = true;
  EXPECT_FALSE(nm.checkLegacyRouteConflicts());
}

// A server on the host's own loopback address (a local test server) and a
// loopback exclusion: the Mac's lo0 routes keep them on the host, so the
// plan routes neither and the Mac's own 127.0.0.1 route is no residue.
TEST_F(RoutesFixture, LoopbackDestinationsStayOnTheHostsOwnRoutes) {
  config.SetDefaultRoute = true;
  config.ServerHost = "127.0.0.1";
  config.ExcludeRoutes = {"127.0.0.1", "10.0.0.0/8"};
  // A gateway-less route on an interface other than en0 is just what the check reports for
  // ordinary prefixes, so passing here depends on the loopback exception.
  const ownedRoute loopback = R("127.0.0.1/32", "", "lo0", 1);
  table->set({R("0.0.0.0/0", "192.168.1.1", "en0", 6), R("192.168.1.0/24", "", "en0", 6), loopback});
  EXPECT_FALSE(nm.checkLegacyRouteConflicts());

  ASSERT_FALSE(nm.setupManagedDarwinRoutes());
  Strings kinds;
  for (const auto& line : planned()) kinds.push_back(line.substr(0, line.find(" tagged")));
  EXPECT_EQ(kinds, (Strings{"exclude 10.0.0.0/8 via 192.168.1.1 on en0", "vpn 0.0.0.0/0 on utun4",
                            "vpn 224.0.0.0/4 on utun4", "vpn 255.255.255.255/32 on utun4"}));
  EXPECT_TRUE(resolver->asked.empty()) << "a literal address is not looked up";
  auto live = table->routes();
  EXPECT_NE(std::find(live.begin(), live.end(), loopback), live.end()) << "the Mac's own route stays";
}

// The physical profile read for a default-route rebuild ignores a chosen
// interface that may be gone; route set-up keeps to the chosen one.
TEST(RecoveryProfile, AutomaticDetectionWhenAnInterfaceIsChosen) {
  testing_hostnet::ManagerOverSim m("wifi-dhcp");
  // The scenario's working network is Wi-Fi on en0, so choosing en5 makes the normal profile read
  // fail while the recovery read still finds en0.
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
