/*
 * Checks how a NetworkManager reads the routing state from system tools and builds or repairs
 * tunnel routes from it. The first half feeds canned netstat and route output, or canned name
 * lookups, to the parsing and fallback code, mostly through tables of cases. The second half runs
 * the set-up and the periodic check against a simulated Mac for detection and an in-memory table
 * for changes. These two are separate, so a change in the table does not show in the simulated
 * netstat, and the rebuild test relies on that.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "base/test_dir_helper.h"
#include "fakes/fake_route_backend.h"
#include "hostnet/network.h"
#include "manager_fixture.h"
#include "route_test_fixture.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using Strings = std::vector<std::string>;
using testing_hostnet::ManagerOverFake;
using testing_hostnet::ManagerOverSim;
using testing_routes::LogLines;
using testing_routes::R;

// The scripted runner is keyed by the full command line, so these must equal what the manager
// runs, path and options included.
const std::string kNetstat = "/usr/sbin/netstat -rn -f inet";
const std::string kRouteGet = "/sbin/route -n get default";
// Put ahead of the rows in each case, so the parser also has to get past the titles and the column
// names.
const std::string kNetstatHead = "Routing tables\n\nInternet:\nDestination        Gateway            Flags           Netif Expire\n";

// A manager over scripted tools that logs in English.
struct Probe {
  Translator translator{"en"};
  LogLines log;
  // Kept as a shared pointer, so a test can set the answer beforehand and afterwards read which
  // names were asked for.
  std::shared_ptr<testing_hostnet::ScriptedResolver> resolver = std::make_shared<testing_hostnet::ScriptedResolver>();
  ManagerOverFake m{{.logger = log.logger, .translator = &translator, .serverResolver = resolver}};
};

struct StatusCase {
  std::string name;
  std::string netstat;
  std::string tunName;
  std::string remoteIP;
  bool want;
  bool anomalyAfterChange;  // the "after sleep or network change" warning
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DefaultRouteStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DefaultRouteStatus, TellsATunnelDefaultRouteFromOthers) {
  const auto& c = GetParam();
  Probe p;
  // The reply is scripted before the call, because the status check runs netstat itself.
  p.m.fake->on(kNetstat, Reply::ok(kNetstatHead + c.netstat));
  p.m.nm.tunName = c.tunName;
  p.m.config.RemoteIP = c.remoteIP;
  auto got = p.m.nm.checkDefaultRouteStatusMacOS();
  // The result has two layers: its own truth says whether netstat could be read, and the value
  // inside says whether the default route is a tunnel's.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
  // The general warning goes with a false answer. The sleep or network change hint is narrower and
  // has its own column.
  EXPECT_EQ(p.log.with("VPN traffic may not be routed correctly").size(), c.want ? 0u : 1u);
  EXPECT_EQ(p.log.with("happens_after_sleep_or_network_change").size(), c.anomalyAfterChange ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Netstat, DefaultRouteStatus,
    ::testing::ValuesIn(std::vector<StatusCase>{
        {"FourFieldPhysicalDefault", "default 192.168.1.1 UGScg en0\n", "utun4", "", false, true},
        {"SixFieldTunnelInterface", "default 10.0.0.1 UGSc 0 0 utun4\n", "", "", true, false},
        {"UtunEvenWithoutTunName", "0.0.0.0 10.0.0.1 UGSc utun9\n", "", "", true, false},
        {"GatewayIsRemoteIP", "default 10.8.0.1 UGSc en0\n", "", "10.8.0.1", true, false},
        {"TunNameMatches", "default link#20 UCS tun0\n", "tun0", "", true, false},
        {"NoDefaultAtAll", "127 127.0.0.1 UCS lo0\n", "", "", false, false},
        {"TunnelAmongOthers", "default 192.168.1.1 UGScg en0\ndefault link#20 UCSI utun4\n", "", "", true, false},
    }),
    [](const auto& info) { return info.param.name; });

TEST(DefaultRouteStatusFailure, CarriesTheNetstatError) {
  Probe p;
  p.m.fake->on(kNetstat, Reply::exit(1));
  auto got = p.m.nm.checkDefaultRouteStatusMacOS();
  ASSERT_FALSE(got);
  // A failed tool is an error rather than a "false", so a caller can tell "not a tunnel" from "not
  // known".
  EXPECT_EQ(got.error().message(), "Failed to get route table: exit status 1");
}

struct GatewayCase {
  std::string name;
  Reply route;
  std::optional<Reply> netstat;  // nullopt: must not run
  std::string want;
  // Empty means the lookup has to succeed with the wanted address.
  std::string error;
};
void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }

class DefaultGateway : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(DefaultGateway, ReadsRouteThenFallsBackToNetstat) {
  const auto& c = GetParam();
  Probe p;
  p.m.fake->on(kRouteGet, c.route);
  // Left unscripted when netstat must not run. Such a call would then land in unexpected(), which
  // the last check of this test requires to be empty.
  if (c.netstat) p.m.fake->on(kNetstat, *c.netstat);
  auto got = p.m.nm.getDefaultGateway();
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(p.m.fake->unexpected().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, DefaultGateway,
    ::testing::ValuesIn(std::vector<GatewayCase>{
        {"GatewayLine", Reply::ok("   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n"), std::nullopt,
         "192.168.1.1", ""},
        {"MappedGateway", Reply::ok("    gateway: ::ffff:10.20.28.1\n"), std::nullopt, "10.20.28.1", ""},
        {"InterfaceRouteFallsBack", Reply::ok("destination: default\n  interface: en0\n"),
         Reply::ok(kNetstatHead + "default link#6 UCSI en0\ndefault 192.168.1.1 UGScg en0\n"), "192.168.1.1", ""},
        {"NameGatewayFallsBack", Reply::ok("    gateway: router.lan\n"),
         Reply::ok(kNetstatHead + "  default 10.0.0.1 UGSc en5\n"), "10.0.0.1", ""},
        {"RouteFailureIsFinal", Reply::exit(1, "", "not in table\n"), std::nullopt, "", "exit status 1"},
        {"NetstatFails", Reply::ok("destination: default\n"), Reply::exit(1), "", "No default gateway found"},
        {"NoAddressAnywhere", Reply::ok("destination: default\n"), Reply::ok(kNetstatHead + "default link#6 UCS en0\n"),
         "", "No default gateway found"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(PhysicalDefaultGateway, RefusesADefaultRouteIntoATunnel) {
  // A new manager for each device name keeps the replies apart. The gateway address is valid in
  // all three, so the refusal rests on the interface.
  for (const char* device : {"utun3", "tun0", "tap1"}) {
    ManagerOverFake m;
    m.fake->on(kRouteGet, Reply::ok(std::string("    gateway: 10.0.0.1\n  interface: ") + device + "\n"));
    auto got = m.nm.getPhysicalDefaultGateway();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string("default route still points to vpn interface ") + device);
  }
  // The counterpart on a physical route: both the gateway and its interface are returned.
  ManagerOverSim sim("wifi-dhcp");
  auto physical = sim.nm.getPhysicalDefaultGateway();
  ASSERT_TRUE(physical) << physical.error().message();
  EXPECT_EQ(physical->gateway, "192.168.1.1");
  EXPECT_EQ(physical->interfaceName, "en0");
}

TEST(PhysicalDefaultGateway, WaitPollsEveryHalfSecondForFifteenSecondsByDefault) {
  ManagerOverFake m;
  m.fake->on(kRouteGet, Reply::ok("    gateway: 10.0.0.1\n  interface: utun4\n"));
  const MonoTime start = m.clock->monotonicNow();
  // Zero for the time limit and the interval selects the defaults.
  auto got = m.nm.waitForPhysicalDefaultGateway(Duration::zero(), Duration::zero());
  ASSERT_FALSE(got);
  // Giving up returns the error of the lookup, not a separate timeout message.
  EXPECT_EQ(got.error().message(), "default route still points to vpn interface utun4");
  ASSERT_FALSE(m.pauses().empty());
  for (auto d : m.pauses()) EXPECT_EQ(d, std::chrono::milliseconds(500));
  // In half-second steps, 30 pauses make exactly 15 s, which is not yet above the lower bound. The
  // 31st makes 15.5 s and meets both.
  EXPECT_GT(m.clock->monotonicNow() - start, std::chrono::seconds(15));
  EXPECT_LE(m.clock->monotonicNow() - start, std::chrono::milliseconds(15500));
}

TEST(PhysicalDefaultGateway, WaitReturnsOnceTheNetworkIsBack) {
  ManagerOverSim m("no-network");
  int polls = 0;
  // The hook brings the network back during the third pause. The next lookup then succeeds, so no
  // fourth pause follows.
  m.clock->afterEachPause([&](Duration) {
    if (++polls == 3) {
      // Changes a copy and sets it as a whole, so the lease and the active interface appear
      // together.
      auto st = m.state();
      st.findService("Wi-Fi")->leaseBound = true;
      st.findInterface("en0")->active = true;
      ASSERT_FALSE(m.sim->setState(st));
    }
  });
  // An hour as the limit keeps a timeout from ending the wait before the third pause.
  auto got = m.nm.waitForPhysicalDefaultGateway(std::chrono::hours(1), std::chrono::seconds(1));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "192.168.1.1");
  EXPECT_EQ(polls, 3);
}

struct ServerCase {
  std::string name;
  std::string host;
  std::string earlier;  // resolvedServerIP
  // Holds three outcomes: no value, a list that may be empty, or a failed lookup.
  std::optional<Result<Strings>> answer;  // nullopt: the resolver must not be asked
  std::string want;
  std::string error;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerAddress : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerAddress, PrefersLiteralThenEarlierThenFirstIPv4) {
  const auto& c = GetParam();
  Probe p;
  p.m.config.ServerHost = c.host;
  p.m.nm.resolvedServerIP = c.earlier;
  if (c.answer) p.resolver->answer = *c.answer;
  auto got = p.m.nm.resolveServerIP();
  // Compares the whole list, so it also catches a second query or one for another name.
  EXPECT_EQ(p.resolver->asked, c.answer ? Strings{c.host} : Strings{});
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Resolve, ServerAddress,
    ::testing::ValuesIn(std::vector<ServerCase>{
        {"LiteralIPv6", "2001:db8::7", "", std::nullopt, "2001:db8::7", ""},
        {"LiteralIPv4", "203.0.113.7", "198.51.100.1", std::nullopt, "203.0.113.7", ""},
        {"EarlierAnswerReused", "vpn.example.test", "198.51.100.1", std::nullopt, "198.51.100.1", ""},
        {"FirstIPv4", "vpn.example.test", "", Strings{"2001:db8::1", "203.0.113.9", "203.0.113.7"}, "203.0.113.9", ""},
        {"OnlyIPv6", "vpn.example.test", "", Strings{"2001:db8::1", "2001:db8::2"}, "2001:db8::1", ""},
        {"NoAnswer", "vpn.example.test", "", Strings{}, "", "Domain vpn.example.test resolved to no IP address"},
        {"LookupError", "vpn.example.test", "junk", Result<Strings>(Fail(Error::New("no such host"))), "",
         "Resolve domain vpn.example.test failed: no such host"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ServerAddressSystemResolver, ResolvesLocalhostWithoutTheNetwork) {
  // No resolver is passed in, so the manager uses its default one. Which loopback address comes
  // first depends on the machine.
  ManagerOverFake m;
  m.config.ServerHost = "localhost";
  auto got = m.nm.resolveServerIP();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == "127.0.0.1" || *got == "::1") << *got;
}

// Route set-up and the route check over the simulated Mac (with the
// tunnel's utun4, index 20) and an in-memory route table.
struct SetupOverSim : ::testing::Test {
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  Translator translator{"en"};
  LogLines log;
  ManagerOverSim m{"wifi-dhcp",
                   {.logger = log.logger, .translator = &translator, .routes = std::make_shared<FakeRouteBackend>(table)}};
  SetupOverSim() {
    EXPECT_FALSE(m.sim->update([](machost::State& st) {
      testing_hostnet::addTunnel(st, "utun4", 20);
      return true;
    }));
    m.nm.tunName = "utun4";
    // A literal address, so set-up needs no name lookup.
    m.config.ServerHost = "203.0.113.7";
    // With detection off and no configured networks, the table holds just the routes that each
    // test's settings call for.
    m.config.AutoDetectLocal = false;
    m.config.LocalNetworks = {};
    // The physical default route that set-up has to replace and later put back.
    table->set({R("0.0.0.0/0", "192.168.1.1", "en0", 6)});
  }
};

TEST_F(SetupOverSim, NoRoutesWithoutDefaultRouteOrChosenInterface) {
  m.config.SetDefaultRoute = false;
  // An exclusion is configured as well, to show that it does not touch the table when the default
  // route is off.
  m.config.ExcludeRoutes = {"10.0.0.0/8"};
  ASSERT_FALSE(m.nm.SetupRoutes());
  EXPECT_TRUE(table->calls().empty());
  EXPECT_EQ(log.with("Skipping setting default route").size(), 1u);
}

TEST_F(SetupOverSim, SetupInstallsThePlanOverTheDetectedNetwork) {
  m.config.SetDefaultRoute = true;
  m.config.ProtectLocalNetwork = false;
  ASSERT_FALSE(m.nm.SetupRoutes());
  Strings routes;
  for (const auto& r : table->routes()) routes.push_back(r.Prefix + " " + r.Gateway + " " + r.Interface);
  // The server's /32 is more specific than the default route, so the tunnel's own packets keep
  // leaving through en0 instead of looping into the tunnel. The physical default is gone from the
  // table, and its gateway survives in the manager.
  EXPECT_EQ(routes, (Strings{"203.0.113.7/32 192.168.1.1 en0", "0.0.0.0/0  utun4", "224.0.0.0/4  utun4",
                             "255.255.255.255/32  utun4"}));
  EXPECT_EQ(m.nm.GetOriginalDefaultGateway(), "192.168.1.1");
}

// The detected local networks become protection routes, and the kernel's
// own subnet routes (of the physical interface and of another interface)
// are left as they are instead of being refused or replaced.
TEST(SetupOverTwoServices, DetectedLocalNetworksKeepTheirConnectedRoutes) {
  auto table = std::make_shared<FakeRouteTable>();
  ManagerOverSim m("two-services", {.routes = std::make_shared<FakeRouteBackend>(table)});
  ASSERT_FALSE(m.sim->update([](machost::State& st) {
    testing_hostnet::addTunnel(st, "utun4", 20);
    return true;
  }));
  m.nm.tunName = "utun4";
  m.config.ServerHost = "203.0.113.7";
  m.config.SetDefaultRoute = true;
  m.config.ProtectLocalNetwork = true;
  m.config.AutoDetectLocal = true;
  m.config.LocalNetworks = {};
  // The two subnet routes have no gateway because their networks are directly attached.
  table->set({R("0.0.0.0/0", "192.168.1.1", "en0", 6), R("192.168.1.0/24", "", "en0", 6),
              R("172.16.5.128/25", "", "en5", 7)});
  ASSERT_FALSE(m.nm.SetupRoutes());
  // Both services contribute a network, not just the one that carries the default route.
  EXPECT_EQ(m.nm.detectedNetworks, (Strings{"192.168.1.0/24", "172.16.5.128/25"}));
  auto st = m.nm.journal().load();
  ASSERT_TRUE(st) << st.error().message();
  Strings kinds;
  for (const auto& e : st->Entries) kinds.push_back(e.Kind + " " + e.Route.Prefix);
  // The journal lists what the manager has to withdraw later. The two local networks are missing
  // from it, so a restore will not delete the kernel's routes.
  EXPECT_EQ(kinds, (Strings{"server 203.0.113.7/32", "vpn 0.0.0.0/0", "vpn 224.0.0.0/4", "vpn 255.255.255.255/32"}));
  // With the physical default removed, the untouched subnet routes move up to the first two
  // places.
  EXPECT_EQ(table->routes()[0], R("192.168.1.0/24", "", "en0", 6));
  EXPECT_EQ(table->routes()[1], R("172.16.5.128/25", "", "en5", 7));
}

TEST_F(SetupOverSim, RouteCheckRebuildsWhenTheDefaultRouteLeftTheTunnel) {
  m.config.SetDefaultRoute = true;
  m.config.ProtectLocalNetwork = false;
  ASSERT_FALSE(m.nm.SetupRoutes());
  // The simulated Mac's netstat still shows the physical default route, as
  // after a wake from sleep: the check rebuilds the owned routes.
  size_t before = table->calls().size();
  // Calls before this point belong to the set-up and are left out of the comparison below.
  ASSERT_FALSE(m.nm.CheckAndRestoreRoutes());
  EXPECT_EQ(log.with("Default route reset detected").size(), 1u);
  EXPECT_EQ(log.with("Route recovery process completed").size(), 1u);
  // Keeps the default route's changes and cuts the text from " tagged" on. Where that word is
  // absent, find returns npos and the whole call is kept.
  Strings changes;
  for (size_t i = before; i < table->calls().size(); ++i)
    if (table->calls()[i].starts_with("delete 0.0.0.0/0") || table->calls()[i].starts_with("add 0.0.0.0/0"))
      changes.push_back(table->calls()[i].substr(0, table->calls()[i].find(" tagged")));
  // Removed and put back (with the physical default in between), then installed again.
  EXPECT_EQ(changes, (Strings{"delete 0.0.0.0/0 on utun4", "add 0.0.0.0/0 via 192.168.1.1 on en0",
                              "delete 0.0.0.0/0 via 192.168.1.1 on en0", "add 0.0.0.0/0 on utun4"}));
  // As many routes as after the first set-up, so the rebuild left no duplicates behind.
  EXPECT_EQ(table->routes().size(), 4u);
}

TEST_F(SetupOverSim, RouteCheckReportsAFailedRebuild) {
  m.config.SetDefaultRoute = true;
  m.config.ProtectLocalNetwork = false;
  // An exclusion for the default route is refused, which makes the rebuild fail. No set-up is
  // needed first, since the simulated Mac already shows a physical default route.
  m.config.ExcludeRoutes = {"default"};
  Error err = m.nm.CheckAndRestoreRoutes();
  // The caller gets the cause as it is, while the log line puts its own prefix in front.
  EXPECT_EQ(err.message(), "default cannot be an exclusion/protection route");
  EXPECT_EQ(log.with("Failed to restore network configuration: default cannot be").size(), 1u);
  // The status check's and the alert's separators, then the fixed error one.
  EXPECT_EQ(log.with("*** *** *** *** *** ***").size(), 3u);
  // Stops the test here if nothing was logged, because back() on an empty list is undefined.
  ASSERT_FALSE(log.lines->empty());
  EXPECT_TRUE(log.lines->back().ends_with("[ERROR] [NET  ] *** *** *** *** *** ***")) << log.lines->back();
}

TEST_F(SetupOverSim, RouteCheckIsSilentWhenDefaultRouteIsOff) {
  m.config.SetDefaultRoute = false;
  // Forgets the commands run while the fixture was built, so an empty list proves that the check
  // ran no tool at all, not even netstat.
  m.sim->clearCalls();
  ASSERT_FALSE(m.nm.CheckAndRestoreRoutes());
  EXPECT_TRUE(m.sim->calls().empty());
}

}  // namespace
}  // namespace tessaro
