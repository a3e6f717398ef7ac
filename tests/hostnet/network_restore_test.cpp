#include <net/if.h>

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_route_backend.h"
#include "hostnet/network.h"
#include "manager_fixture.h"
#include "route_test_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using Strings = std::vector<std::string>;
using testing_hostnet::ManagerOverFake;
using testing_routes::LogLines;
using testing_routes::owned;
using testing_routes::R;

class ListedInterfaces : public InterfaceLister {
 public:
  std::vector<NetworkInterface> all;
  Result<std::vector<NetworkInterface>> list() override { return all; }
};

NetworkInterface iface(std::string name, unsigned flags, std::vector<InterfaceAddress> addrs) {
  NetworkInterface n;
  n.name = std::move(name);
  n.flags = flags;
  n.ipv4 = std::move(addrs);
  return n;
}

// A manager whose waits run on a fake clock, whose tools all succeed unless
// scripted, and whose routes live in an in-memory table.
struct Restore : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ListedInterfaces> interfaces = std::make_shared<ListedInterfaces>();
  ManagerOverFake m{interfaces};
  Translator translator{"en"};
  LogLines log;
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  MonoTime clock{};
  Strings steps;

  Restore() {
    m.nm.translator = &translator;
    m.nm.logger = log.logger;
    m.nm.routeJournalPath = dir.path() + "/owned-routes-v1.json";
    m.nm.routeBackend = std::make_shared<FakeRouteBackend>(table);
    m.nm.nowFn = [this] { return clock; };
    m.nm.sleepFn = [this](Duration d) {
      m.pauses.push_back(d);
      clock += d;
    };
    m.fake->allowUnexpected(Reply::ok());
  }

  // Every profile-restore step through its hook, recorded by name.
  void hookSteps() {
    m.nm.profileRemoveGlobalDNSFn = [this]() -> Error {
      steps.push_back("dns");
      return {};
    };
    m.nm.profileRenewDHCPFn = [this](const std::string& service) -> Error {
      steps.push_back("dhcp " + service);
      return {};
    };
    m.nm.profileRestoreIPv6Fn = [this] { steps.push_back("ipv6"); };
    m.nm.profileFlushDNSCacheFn = [this] { steps.push_back("flush"); };
    m.nm.profileRemoveVPNRoutesFn = [this]() -> Error {
      steps.push_back("routes");
      return {};
    };
    m.nm.profileRemoveBackupFn = [this]() -> Error {
      steps.push_back("backup");
      return {};
    };
  }

  void seedJournal(std::vector<routeIntent> entries) {
    routeJournalState st;
    st.Marker = 0x40000001;
    st.Entries = std::move(entries);
    ASSERT_FALSE(writeNetworkState(m.nm.routeJournalPath, routeJournalStateToJson(st)));
  }
};

PhysicalNetworkProfile profileOf(NetworkConfigMode mode, std::string service = "Wi-Fi") {
  PhysicalNetworkProfile p;
  p.ServiceName = std::move(service);
  p.InterfaceName = "en0";
  p.IPMode = mode;
  p.DNSMode = mode;
  return p;
}

TEST_F(Restore, UnknownProfileHandsOverToTheRetryingRestore) {
  hookSteps();
  m.nm.restoreNetworkFn = [] { return Error::New("from the retrying restore"); };
  m.nm.originalDefaultGateway = "192.168.1.1";
  Error err = m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigUnknown));
  EXPECT_EQ(err.message(), "from the retrying restore");
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(log.with("falling back to conservative restore").size(), 1u);
}

TEST_F(Restore, DhcpProfileWithoutServiceCountsOneFailureAndKeepsTheBackup) {
  hookSteps();
  m.config.ManageIPv6 = true;
  m.nm.originalDefaultGateway = "192.168.1.1";
  Error err = m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigDHCP, ""));
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  EXPECT_EQ(steps, (Strings{"dns", "routes", "ipv6", "flush"}));
  EXPECT_EQ(m.nm.originalDefaultGateway, "");
  EXPECT_EQ(log.with("Network configuration restore completed").size(), 1u);
}

TEST_F(Restore, DhcpProfileRenewsAndWaitsForTheGateway) {
  hookSteps();
  m.nm.originalDNSServices = {{"Wi-Fi", {"192.168.1.1"}}};
  m.fake->on("/sbin/route -n get default", Reply::ok("    gateway: 192.168.1.1\n  interface: en0\n"));
  ASSERT_FALSE(m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigDHCP)));
  // manage_ipv6 is off: the IPv6 step only logs that it skipped.
  EXPECT_EQ(steps, (Strings{"dns", "routes", "dhcp Wi-Fi", "flush", "backup"}));
  EXPECT_EQ(log.with("skip restore IPv6 for profile restore: manage_ipv6 is disabled").size(), 1u);
  EXPECT_EQ(log.with("DHCP gateway saved: 192.168.1.1").size(), 1u);
  EXPECT_TRUE(m.nm.originalDNSServices.empty());
}

TEST_F(Restore, FailedRenewalSkipsTheGatewayWaitButNotTheLaterSteps) {
  hookSteps();
  m.nm.profileRenewDHCPFn = [this](const std::string&) -> Error {
    steps.push_back("dhcp");
    return Error::New("exit status 1");
  };
  Error err = m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigDHCP));
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  EXPECT_EQ(steps, (Strings{"dns", "routes", "dhcp", "flush"}));
  EXPECT_EQ(m.fake->callCount("/sbin/route -n get default"), 0u);
  EXPECT_EQ(log.with("DHCP renewal failed for Wi-Fi: exit status 1").size(), 1u);
}

TEST_F(Restore, StaticProfileOnlyClearsResidue) {
  hookSteps();
  ASSERT_FALSE(m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigStatic)));
  EXPECT_EQ(steps, (Strings{"dns", "routes", "flush", "backup"}));
  EXPECT_EQ(log.with("only clearing VPN residue").size(), 1u);
}

// The built-in route step runs only with set_default_route, in every strategy.
TEST_F(Restore, NoRouteRemovalWithoutDefaultRoute) {
  ownedRoute vpn = owned(R("0.0.0.0/0", "", "utun4", 12), 0x40000001);
  table->set({vpn});
  seedJournal({routeIntent{vpn, "vpn", std::nullopt}});
  m.config.SetDefaultRoute = false;
  m.config.BackupDNS = false;
  EXPECT_FALSE(m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigStatic)));
  EXPECT_FALSE(m.nm.RestoreNetworkWithRetry(3));
  EXPECT_FALSE(m.nm.RestoreNetworkMinimalCleanup());
  EXPECT_TRUE(table->calls().empty());

  m.config.SetDefaultRoute = true;
  EXPECT_FALSE(m.nm.RestoreNetworkMinimalCleanup());
  EXPECT_TRUE(table->routes().empty());
  EXPECT_FALSE(stateFilePresent(m.nm.routeJournalPath));
}

TEST_F(Restore, RetryingRestoreRunsEveryAttemptWhenTheDNSBackupIsMissing) {
  m.config.BackupDNS = true;
  m.config.RestoreOnExit = true;
  m.config.SetDefaultRoute = true;
  m.nm.tunName = "utun4";
  Error err = m.nm.RestoreNetwork();
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  // 4 s before the second attempt and 6 s before the third, each followed
  // by a readiness check that gives up after 10 s of half-second polls.
  Strings waits;
  for (auto d : m.pauses)
    if (d >= std::chrono::seconds(1)) waits.push_back(std::to_string(d / std::chrono::seconds(1)) + "s");
  EXPECT_EQ(waits, (Strings{"4s", "6s"}));
  EXPECT_EQ(log.with("Network ready check timed out after 10s").size(), 2u);
  EXPECT_EQ(log.with("Network restore failed after 3 retries").size(), 1u);
  EXPECT_EQ(log.with("  [1] restoreDNS: ").size(), 1u);
  EXPECT_EQ(m.nm.tunName, "");
}

TEST_F(Restore, RetryingRestoreSucceedsAtOnceWithoutTheDNSReplay) {
  m.config.BackupDNS = true;
  m.config.RestoreOnExit = false;
  m.config.SetDefaultRoute = true;
  ASSERT_FALSE(m.nm.RestoreNetworkWithRetry(3));
  EXPECT_TRUE(m.pauses.empty());
  EXPECT_EQ(log.with("Skipping DNS restore (RestoreOnExit=false, BackupDNS=true)").size(), 1u);
}

TEST_F(Restore, RouteRemovalRetriesOnceAfterASecond) {
  ownedRoute vpn = owned(R("0.0.0.0/0", "", "utun4", 12), 0x40000001);
  table->set({vpn});
  seedJournal({routeIntent{vpn, "vpn", std::nullopt}});
  int deletes = 0;
  table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    if (op == "delete" && ++deletes == 1) return Error::New("resource busy");
    return std::nullopt;
  });
  ASSERT_FALSE(m.nm.removeVPNRoutesWithRetry());
  EXPECT_EQ(m.pauses, std::vector<Duration>{std::chrono::seconds(1)});
  EXPECT_TRUE(table->routes().empty());

  // Two failures: the second one is returned.
  table->set({vpn});
  seedJournal({routeIntent{vpn, "vpn", std::nullopt}});
  table->setIntercept([](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    if (op == "delete") return Error::New("operation not permitted");
    return std::nullopt;
  });
  EXPECT_EQ(m.nm.removeVPNRoutesWithRetry().message(), "operation not permitted");
}

TEST_F(Restore, ActiveInterfaceSkipsTunnelsLoopbackDownAndLinkLocal) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  interfaces->all = {iface("lo0", up | IFF_LOOPBACK, {{IPv4Addr::fromOctets(127, 0, 0, 1), 8}}),
                     iface("utun4", up, {{IPv4Addr::fromOctets(10, 8, 0, 2), 32}}),
                     iface("en0", 0, {{IPv4Addr::fromOctets(192, 168, 1, 20), 24}}),
                     iface("en1", up, {{IPv4Addr::fromOctets(169, 254, 3, 4), 16}})};
  EXPECT_FALSE(m.nm.hasActiveNetworkInterface());
  interfaces->all.push_back(iface("en5", up, {{IPv4Addr::fromOctets(10, 20, 30, 40), 22}}));
  EXPECT_TRUE(m.nm.hasActiveNetworkInterface());
  EXPECT_EQ(log.with("Found active interface: en5 (10.20.30.40)").size(), 1u);
}

struct ClassifyCase {
  std::string name;
  std::string error;
  std::string logged;  // empty: nothing but the opening line
  Duration paused;
};
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public Restore, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classify, ActsOnTheFirstMatchingGroup) {
  const auto& c = GetParam();
  m.nm.attemptNetworkRecovery({Error::New(c.error)});
  EXPECT_EQ(log.with("Attempting to recover from network errors").size(), 1u);
  if (!c.logged.empty()) {
    EXPECT_EQ(log.with(c.logged).size(), 1u);
  }
  EXPECT_EQ(log.lines->size(), c.logged.empty() ? 1u : c.logged.starts_with("Network unreachable") ? 4u : 2u);
  Duration total{};
  for (auto d : m.pauses) total += d;
  EXPECT_EQ(total, c.paused);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Classify,
    ::testing::ValuesIn(std::vector<ClassifyCase>{
        {"Unreachable", "removeVPNRoutes: network is unreachable",
         "Network unreachable, waiting for network to recover", std::chrono::seconds(15)},
        {"DeviceGone", "no such device", "Device already closed, this is expected", {}},
        {"RouteGone", "route: not in table", "Route already removed by system", {}},
        {"Permission", "restoreDNS: permission denied", "Permission issue detected", {}},
        {"Busy", "resource busy", "Resource busy, waiting before retry", std::chrono::seconds(2)},
        {"FirstGroupWins", "no route to host; not found", "Network unreachable", std::chrono::seconds(15)},
        {"CaseCounts", "Permission Denied", "", {}},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
