/*
 * Checks how a NetworkManager gives the host its network back after a tunnel: which steps run, in
 * which order, and how a failed step affects the later ones and the returned error. The Restore
 * tests use scripted tools that succeed by default, while the ProfileRestore tests drive a
 * simulated Mac. There the command wrapper and a hook on the route table append to one shared
 * list, so commands and route deletions compare as a single sequence. To have a route withdrawn, a
 * test puts it both in the table and in the manager's journal file.
 */
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_route_backend.h"
#include "hostnet/ipv6_ownership.h"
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
  // Answers with the list as it stands at the time of the call, so a test can add an interface
  // between two queries of the same manager.
  Result<std::vector<NetworkInterface>> list() override { return all; }
};

NetworkInterface iface(std::string name, unsigned flags, std::vector<InterfaceAddress> addrs) {
  NetworkInterface n;
  n.name = std::move(name);
  n.flags = flags;
  n.ipv4 = std::move(addrs);
  return n;
}

// A manager whose waits run on a pausing clock, whose tools all succeed
// unless scripted, and whose routes live in an in-memory table.
struct Restore : ::testing::Test {
  // Members are initialised in declaration order, so this list, the translator, the log and the
  // table must stay above the manager that is built from them.
  std::shared_ptr<ListedInterfaces> interfaces = std::make_shared<ListedInterfaces>();
  Translator translator{"en"};
  LogLines log;
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  ManagerOverFake m{{.logger = log.logger, .translator = &translator, .routes = std::make_shared<FakeRouteBackend>(table)},
                    interfaces};

  Restore() { m.fake->allowUnexpected(Reply::ok()); }

  // Writes the journal at the manager's own path, so route removal finds these entries as its
  // record. The ASSERT in here leaves just this helper, not the calling test.
  void seedJournal(std::vector<routeIntent> entries) {
    routeJournalState st;
    // The same number the tests pass to owned(), so the journal and the routes it lists agree.
    st.Marker = 0x40000001;
    st.Entries = std::move(entries);
    ASSERT_FALSE(writeNetworkState(m.nm.routeJournalFile(), routeJournalStateToJson(st)));
  }
};

// Uses one mode for both addresses and DNS, so a single argument selects the restore strategy. An
// empty service name gives a DHCP profile that has nothing to renew.
PhysicalNetworkProfile profileOf(NetworkConfigMode mode, std::string service = "Wi-Fi") {
  PhysicalNetworkProfile p;
  p.ServiceName = std::move(service);
  p.InterfaceName = "en0";
  p.IPMode = mode;
  p.DNSMode = mode;
  return p;
}

// The simulated Mac's tools, each step of a profile restore recorded by
// name as it reaches the Mac; listed command lines fail instead.
class StepRecorder : public CommandRunner {
 public:
  StepRecorder(std::shared_ptr<MacHostSimulator> mac, std::shared_ptr<Strings> steps)
      : mac_(std::move(mac)), steps_(std::move(steps)) {}
  // Records a step before deciding whether it fails, so a failed command still shows up in the
  // order of steps.
  CommandResult run(const CommandSpec& spec) override {
    const std::string line = FakeCommandRunner::commandLine(spec);
    // Must match the whole line. Other DNS commands, such as networksetup -setdnsservers, leave no
    // step behind. For the DHCP line, "/usr/bin/sudo /usr/sbin/ipconfig set en0 DHCP" has "en0" as
    // its argument 2 and is recorded as "dhcp en0".
    if (line == "/usr/bin/sudo -n /usr/sbin/scutil") steps_->push_back("dns");
    else if (line.starts_with("/usr/bin/sudo /usr/sbin/ipconfig set ")) steps_->push_back("dhcp " + spec.args.at(2));
    else if (line.find("-setv6automatic") != std::string::npos) steps_->push_back("ipv6");
    else if (line.find("dscacheutil -flushcache") != std::string::npos) steps_->push_back("flush");
    // A failing line is not passed on, so the simulated Mac neither changes nor lists it among its
    // calls.
    if (failing.count(line)) {
      CommandResult r;
      r.err = Error::New("exit status 1");
      return r;
    }
    return mac_->run(spec);
  }
  std::set<std::string> failing;

 private:
  std::shared_ptr<MacHostSimulator> mac_;
  // Shared with the fixture, whose route hook appends to the same list.
  std::shared_ptr<Strings> steps_;
};

// A profile restore over the simulated Mac ("wifi-dhcp") with an owned
// tunnel route on record, an IPv6 change on record, and an older client's
// DNS backup in the working directory. The steps reach the Mac and the
// route table in the restore's order: "dns" (the global override), "routes"
// (the owned routes withdrawn), "dhcp <device>", "ipv6", "flush".
struct ProfileRestore : ::testing::Test {
  TempDir cwd;
  // Read while the members are initialised, before the constructor body changes the working
  // directory.
  std::filesystem::path previousCwd = std::filesystem::current_path();
  std::shared_ptr<Strings> steps = std::make_shared<Strings>();
  std::shared_ptr<MacHostSimulator> sim =
      std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  std::shared_ptr<StepRecorder> tools = std::make_shared<StepRecorder>(sim, steps);
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  Translator translator{"en"};
  LogLines log;
  Config config = DefaultConfig();
  TempDir dir;
  std::shared_ptr<testing_hostnet::PausingClock> clock = std::make_shared<testing_hostnet::PausingClock>();
  // Declared last because it holds pointers to config and translator. Members are destroyed in
  // reverse order, so the manager goes before the things it points to.
  NetworkManager nm{testing_hostnet::privateStateFiles({.host = fakes::hostWithTools(tools, sim),
                                                        .config = &config,
                                                        .logger = log.logger,
                                                        .translator = &translator,
                                                        .clock = clock,
                                                        .routes = std::make_shared<FakeRouteBackend>(table)},
                                                       dir.path())};

  ProfileRestore() {
    std::filesystem::current_path(cwd.path());
    // The relative name lands in the temporary directory because the working directory has already
    // changed. The unnamed stream closes at the end of the statement, so the file is complete
    // before a restore looks for it.
    std::ofstream("harborline-dns.backup") << "older client\n";
    // With management off, an "ipv6" step can be put down to the record on disk alone.
    config.ManageIPv6 = false;
    ownedRoute vpn = owned(R("0.0.0.0/0", "", "utun4", 12), 0x40000001);
    table->set({vpn});
    routeJournalState st;
    st.Marker = 0x40000001;
    st.Entries = {routeIntent{vpn, "vpn", std::nullopt}};
    EXPECT_FALSE(writeNetworkState(nm.routeJournalFile(), routeJournalStateToJson(st)));
    // Returning no error lets the operation go ahead. The table starts with a single owned route,
    // so one "routes" entry stands for one deletion.
    table->setIntercept([this](const std::string& op, const ownedRoute&) -> std::optional<Error> {
      if (op == "delete") steps->push_back("routes");
      return std::nullopt;
    });
    EXPECT_FALSE(writeOwnedIPv6Record(nm.ipv6RecordPath(), {{{"Wi-Fi", "en0", "automatic"}}}));
    // The record says "automatic" while the Mac now says "off", so giving the setting back is a
    // visible change.
    EXPECT_FALSE(sim->update([](machost::State& st) {
      st.findService("Wi-Fi")->ipv6Mode = "off";
      return true;
    }));
  }
  // Leaves the temporary directory before the member that owns it is destroyed, since a destructor
  // body runs ahead of the member destructors.
  ~ProfileRestore() override { std::filesystem::current_path(previousCwd); }

  bool backupKept() const { return std::filesystem::exists(cwd.path() + "/harborline-dns.backup"); }
};

TEST_F(ProfileRestore, UnknownProfileHandsOverToTheRetryingRestore) {
  nm.originalDefaultGateway = "192.168.1.1";
  Error err = nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigUnknown));
  // The retrying restore's own verdict: the DNS replay has no baseline.
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  EXPECT_EQ(log.with("falling back to conservative restore").size(), 1u);
  EXPECT_EQ(log.with("Network restore failed after 3 retries").size(), 1u);
  // Three attempts leave one "routes" entry: once the route is out of the table, later attempts
  // have nothing to delete.
  EXPECT_EQ(*steps, Strings{"routes"}) << "no step of the profile restore ran";
}

TEST_F(ProfileRestore, DhcpProfileWithoutServiceCountsOneFailureAndKeepsTheBackup) {
  config.ManageIPv6 = true;
  nm.originalDefaultGateway = "192.168.1.1";
  // Without a service name there is no "dhcp" step. That counts as the one failure, and the steps
  // after it still run.
  Error err = nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigDHCP, ""));
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  EXPECT_EQ(*steps, (Strings{"dns", "routes", "ipv6", "flush"}));
  // The saved gateway is dropped even though the restore returns an error, while the DNS backup is
  // dropped only by a restore without errors. The completion line is logged in both cases.
  EXPECT_EQ(nm.originalDefaultGateway, "");
  EXPECT_TRUE(backupKept());
  EXPECT_EQ(log.with("Network configuration restore completed").size(), 1u);
}

TEST_F(ProfileRestore, DhcpProfileRenewsAndWaitsForTheGateway) {
  nm.originalDNSServices = {{"Wi-Fi", {"192.168.1.1"}}};
  ASSERT_FALSE(nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigDHCP)));
  // The IPv6 change on record is given back although manage_ipv6 is off now.
  EXPECT_EQ(*steps, (Strings{"dns", "routes", "dhcp en0", "ipv6", "flush"}));
  // The address comes from the simulated Mac's default route once the lease is renewed, not from a
  // value the test stored in the manager.
  EXPECT_EQ(log.with("DHCP gateway saved: 192.168.1.1").size(), 1u);
  EXPECT_TRUE(nm.originalDNSServices.empty());
  EXPECT_FALSE(backupKept());
  EXPECT_EQ(sim->state()->findService("Wi-Fi")->ipv6Mode, "automatic");
}

TEST_F(ProfileRestore, WithoutAnIPv6RecordOrManagementTheIPv6StepOnlyLogs) {
  // Removing the record takes away the one remaining reason for the IPv6 step, since the fixture
  // has already turned management off.
  ASSERT_FALSE(removeNetworkState(nm.ipv6RecordPath()));
  ASSERT_FALSE(nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigStatic)));
  EXPECT_EQ(*steps, (Strings{"dns", "routes", "flush"}));
  EXPECT_EQ(log.with("skip restore IPv6 for profile restore: manage_ipv6 is disabled").size(), 1u);
}

TEST_F(ProfileRestore, FailedRenewalSkipsTheGatewayWaitButNotTheLaterSteps) {
  // Two command lines are set to fail, yet the restore reports one error, so the count is not a
  // count of failed commands.
  tools->failing = {"/usr/bin/sudo /usr/sbin/ipconfig set en0 DHCP",
                    "/usr/bin/sudo /usr/sbin/networksetup -setdnsservers Wi-Fi empty"};
  // Drops earlier calls, so the loop below sees just those of this restore.
  sim->clearCalls();
  Error err = nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigDHCP));
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  EXPECT_EQ(*steps, (Strings{"dns", "routes", "dhcp en0", "ipv6", "flush"}));
  for (const auto& call : sim->calls()) EXPECT_NE(call, "/sbin/route -n get default") << "no wait for a gateway";
  EXPECT_EQ(log.with("DHCP renewal failed for Wi-Fi: ").size(), 1u);
  EXPECT_TRUE(backupKept());
}

TEST_F(ProfileRestore, StaticProfileOnlyClearsResidue) {
  ASSERT_FALSE(nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigStatic)));
  // The list differs from the DHCP one by the missing "dhcp en0". The IPv6 record is still
  // honoured for a static profile.
  EXPECT_EQ(*steps, (Strings{"dns", "routes", "ipv6", "flush"}));
  EXPECT_EQ(log.with("only clearing VPN residue").size(), 1u);
  EXPECT_FALSE(backupKept());
}

// The built-in route step runs only with set_default_route, in every strategy.
TEST_F(Restore, NoRouteRemovalWithoutDefaultRoute) {
  ownedRoute vpn = owned(R("0.0.0.0/0", "", "utun4", 12), 0x40000001);
  table->set({vpn});
  seedJournal({routeIntent{vpn, "vpn", std::nullopt}});
  m.config.SetDefaultRoute = false;
  // With the DNS replay out of the way, a missing DNS backup cannot fail the retrying restore, as
  // it does in the next test.
  m.config.BackupDNS = false;
  EXPECT_FALSE(m.nm.RestoreNetworkWithProfile(profileOf(kNetworkConfigStatic)));
  EXPECT_FALSE(m.nm.RestoreNetworkWithRetry(3));
  EXPECT_FALSE(m.nm.RestoreNetworkMinimalCleanup());
  EXPECT_TRUE(table->calls().empty());

  // The same manager and journal now do withdraw the route, which shows that the setting alone
  // held the three calls above back. The journal file goes with its last route.
  m.config.SetDefaultRoute = true;
  EXPECT_FALSE(m.nm.RestoreNetworkMinimalCleanup());
  EXPECT_TRUE(table->routes().empty());
  EXPECT_FALSE(stateFilePresent(m.nm.routeJournalFile()));
}

TEST_F(Restore, RetryingRestoreRunsEveryAttemptWhenTheDNSBackupIsMissing) {
  m.config.BackupDNS = true;
  m.config.RestoreOnExit = true;
  m.config.SetDefaultRoute = true;
  m.nm.tunName = "utun4";
  Error err = m.nm.RestoreNetwork();
  // The number covers one attempt: three attempts that each fail in restoreDNS still give "1
  // errors", not 3.
  EXPECT_EQ(err.message(), "Network restore partially failed with 1 errors");
  // 4 s before the second attempt and 6 s before the third, each followed
  // by a readiness check that gives up after 10 s of half-second polls.
  Strings waits;
  // Pauses under a second are the readiness polls and are left out, so what remains is the delay
  // between attempts.
  for (auto d : m.pauses())
    if (d >= std::chrono::seconds(1)) waits.push_back(std::to_string(d / std::chrono::seconds(1)) + "s");
  EXPECT_EQ(waits, (Strings{"4s", "6s"}));
  // Three attempts have two gaps, hence two checks.
  EXPECT_EQ(log.with("Network ready check timed out after 10s").size(), 2u);
  EXPECT_EQ(log.with("Network restore failed after 3 retries").size(), 1u);
  EXPECT_EQ(log.with("  [1] restoreDNS: ").size(), 1u);
  // The tunnel name is cleared even when the restore gives up.
  EXPECT_EQ(m.nm.tunName, "");
}

TEST_F(Restore, RetryingRestoreSucceedsAtOnceWithoutTheDNSReplay) {
  m.config.BackupDNS = true;
  m.config.RestoreOnExit = false;
  m.config.SetDefaultRoute = true;
  // No DNS backup exists here either. Skipping the replay is what lets the first attempt succeed,
  // so there is nothing to wait for.
  ASSERT_FALSE(m.nm.RestoreNetworkWithRetry(3));
  EXPECT_TRUE(m.pauses().empty());
  EXPECT_EQ(log.with("Skipping DNS restore (RestoreOnExit=false, BackupDNS=true)").size(), 1u);
}

TEST_F(Restore, RouteRemovalRetriesOnceAfterASecond) {
  ownedRoute vpn = owned(R("0.0.0.0/0", "", "utun4", 12), 0x40000001);
  table->set({vpn});
  seedJournal({routeIntent{vpn, "vpn", std::nullopt}});
  int deletes = 0;
  table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    // The counter moves only on deletions, because && stops at the first false operand. The first
    // deletion fails and the second passes.
    if (op == "delete" && ++deletes == 1) return Error::New("resource busy");
    return std::nullopt;
  });
  ASSERT_FALSE(m.nm.removeVPNRoutesWithRetry());
  // Comparing the whole list proves there was one wait and that it lasted a second.
  EXPECT_EQ(m.pauses(), std::vector<Duration>{std::chrono::seconds(1)});
  EXPECT_TRUE(table->routes().empty());

  // Two failures: the second one is returned.
  table->set({vpn});
  // The journal has to be written again because the successful removal above used it up.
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
  // The sum of the waits, so how a recovery divides them is left open.
  Duration paused;
};
// Makes a failed case show its name instead of a dump of its bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

// Restore is already a test fixture, so the parameter comes from WithParamInterface. TestWithParam
// would bring in a second Test base.
class Classify : public Restore, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classify, ActsOnTheFirstMatchingGroup) {
  const auto& c = GetParam();
  m.nm.attemptNetworkRecovery({Error::New(c.error)});
  EXPECT_EQ(log.with("Attempting to recover from network errors").size(), 1u);
  if (!c.logged.empty()) {
    EXPECT_EQ(log.with(c.logged).size(), 1u);
  }
  // The opening line alone makes 1, and a matched group adds its own line for 2. The unreachable
  // group logs two more, for 4. A second matching group would push the count past these numbers.
  EXPECT_EQ(log.lines->size(), c.logged.empty() ? 1u : c.logged.starts_with("Network unreachable") ? 4u : 2u);
  Duration total{};
  for (auto d : m.pauses()) total += d;
  EXPECT_EQ(total, c.paused);
}

// "no route to host; not found" carries two phrases, but the 15 s wait and four log lines show
// that just the unreachable group acted. "Permission Denied" matches nothing because of its
// capitals, so it neither logs a group line nor waits. An empty duration means zero.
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
