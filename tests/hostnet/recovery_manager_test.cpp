/*
 * Runs the network recovery manager against a simulated Mac and a private state directory, and
 * checks what it returns, what it leaves on disk and which steps it takes. A rig supplies the
 * host, the network manager and a recovery client; the recovery manager under test gets only the
 * client and reaches the rest through it. The baseline snapshot and the route journal are the
 * shared state: a baseline is captured, read back at start-up, used by the repair, and given up
 * only once the routes are dealt with. The repair tests swap the journal and the session
 * operations for scripted ones that append to one step list, so their relative order can be
 * compared. The last test leaves the recovery manager out and calls the client's own default route
 * operation.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_route_backend.h"
#include "fakes/test_host.h"
#include "recovery_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::hasLine;
using testing_hostnet::RecoveryRig;
using testing_hostnet::ScriptedRecoveryRoutes;
using Strings = std::vector<std::string>;
using Routes = std::vector<ownedRoute>;

PhysicalNetworkProfile profile(std::string service, std::string device, std::string dnsMode, Strings dns = {}) {
  PhysicalNetworkProfile p;
  p.ServiceName = std::move(service);
  p.InterfaceName = std::move(device);
  p.IPMode = "dhcp";
  p.DNSMode = std::move(dnsMode);
  p.DNSServers = std::move(dns);
  p.Router = p.InterfaceName.empty() && p.ServiceName.empty() ? "" : "192.168.1.1";
  return p;
}

// ---------------------------------------------------------------- capture

struct CaptureCase {
  // The name doubles as the test's suffix in the instantiation below, so it has to be unique in
  // its table and made of characters GoogleTest accepts.
  std::string name;
  std::string failing;  // a command line that fails on the simulated Mac ("" none)
  bool userspace;
  bool earlierSnapshot;
  std::string error;
  // True when a fresh Wi-Fi baseline has to be on disk afterwards. When false, the disk must hold
  // the earlier snapshot if there was one, and no file otherwise.
  bool written;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the case type. Without it a failure would print the struct's raw bytes.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }
class BaselineCapture : public ::testing::TestWithParam<CaptureCase> {};

// Each row is judged by three things together: the returned error, the snapshot on disk and the
// command lines that ran. The error alone is not enough, because both the successful capture and
// the userspace routing row return none.
TEST_P(BaselineCapture, WritesOnlyAUsableBaselineAndNeverOverwritesOne) {
  const auto& c = GetParam();
  RecoveryRig rig("wifi-dhcp");
  // Setting this after the rig is built still works, since the network manager was handed a
  // pointer to the rig's configuration and not a copy.
  rig.config.UserspaceRouting = c.userspace;
  // The failure stands for all calls of the line, so a second attempt at reading would not get the
  // simulator's good answer.
  if (!c.failing.empty()) rig.runner->always(c.failing, FakeCommandRunner::Reply::exit(1));
  // The simulated Mac would be detected as Wi-Fi on en0, so an Ethernet baseline makes an
  // overwrite visible in the service name.
  if (c.earlierSnapshot) rig.writeBaseline("Ethernet", "en5");
  NetworkRecoveryManager recovery(&rig.client);

  Error err = recovery.CaptureBaseline();
  EXPECT_EQ(err.message(), c.error);
  auto onDisk = rig.readBaseline();
  if (c.written) {
    ASSERT_TRUE(onDisk.has_value());
    // A fresh baseline says that DNS ownership is tracked but carries no override record, because
    // at capture time nothing has been overridden yet.
    EXPECT_TRUE(onDisk->DNSOwnershipTracked);
    EXPECT_FALSE(onDisk->DNSOverride.has_value());
    EXPECT_EQ(onDisk->Profile.ServiceName, "Wi-Fi");
    EXPECT_EQ(onDisk->Profile.InterfaceName, "en0");
    EXPECT_TRUE(rig.client.logged("Saved network baseline snapshot for Wi-Fi (en0)"));
  } else if (c.earlierSnapshot) {
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->Profile.ServiceName, "Ethernet") << "the earlier baseline was overwritten";
  } else {
    EXPECT_FALSE(stateFilePresent(rig.snapshotPath()));
  }
  // The runner records a line before it decides who answers it, so failed commands are searched as
  // well. This holds for all rows, including the one that writes a baseline.
  EXPECT_FALSE(hasLine(rig.runner->lines(), "sudo")) << "capture changed the host";
}

// The DNS row shows how the error is built up: the runner's "exit status 1" is wrapped as "read
// DNS for Wi-Fi" and then as "detect DNS configuration for Wi-Fi". The earlier snapshot row fails
// although detection would succeed, which makes an existing snapshot a reason to refuse the
// capture.
INSTANTIATE_TEST_SUITE_P(
    Table, BaselineCapture,
    ::testing::ValuesIn(std::vector<CaptureCase>{
        {"DetectedOnTheSimulatedMac", "", false, false, "", true},
        {"UserspaceRoutingWritesNothing", "", true, false, "", false},
        {"UnreadableServiceDNSIsNoBaseline", "/usr/sbin/networksetup -getdnsservers Wi-Fi", false, false,
         "detect DNS configuration for Wi-Fi: read DNS for Wi-Fi: exit status 1", false},
        {"EarlierSnapshotIsNeverOverwritten", "", false, true,
         "unresolved network snapshot; startup recovery is required before reconnecting", false},
    }),
    [](const auto& info) { return info.param.name; });

// The message is compared whole, so a prefix added by the capture would fail here, unlike the DNS
// error in the table above, which does carry one.
TEST(BaselineCaptureFailures, DetectionErrorIsReturnedUnchanged) {
  RecoveryRig rig("no-network");
  NetworkRecoveryManager recovery(&rig.client);
  EXPECT_EQ(recovery.CaptureBaseline().message(), "no active macOS physical network profile detected");
  EXPECT_FALSE(stateFilePresent(rig.snapshotPath()));
}

// ---------------------------------------------------------------- clear and load

TEST(BaselineClear, OutlivesEveryOwnedRoute) {
  // The three calls to clear go through the states in turn: no snapshot, snapshot with a journal,
  // snapshot without a journal. Only the last may remove the file, as the baseline is still needed
  // while routes are waiting to be withdrawn.
  RecoveryRig rig("wifi-dhcp");
  NetworkRecoveryManager recovery(&rig.client);
  EXPECT_FALSE(recovery.ClearBaseline()) << "no snapshot is no error";

  rig.writeBaseline("Wi-Fi", "en0");
  // A journal with no more than a version number is enough to hold the baseline back.
  ASSERT_FALSE(writeNetworkState(rig.nm.routeJournalFile(), Json{{"version", 1}}));
  EXPECT_EQ(recovery.ClearBaseline().message(), "route recovery is incomplete; retaining network baseline");
  EXPECT_TRUE(stateFilePresent(rig.snapshotPath()));

  ASSERT_FALSE(removeNetworkState(rig.nm.routeJournalFile()));
  EXPECT_FALSE(recovery.ClearBaseline());
  EXPECT_FALSE(stateFilePresent(rig.snapshotPath()));
  EXPECT_TRUE(rig.client.logged("Removed network baseline snapshot: " + rig.snapshotPath()));
}

// The older location is the bare file name in the working directory.
struct InWorkingDirectory {
  // The member initialiser runs before the constructor body, so this holds the directory from
  // before the change. The working directory belongs to the whole process. Declare the guard after
  // the temporary directory it enters, so that it is destroyed first and the process has left that
  // directory by then.
  std::filesystem::path previous = std::filesystem::current_path();
  explicit InWorkingDirectory(const std::string& dir) { std::filesystem::current_path(dir); }
  ~InWorkingDirectory() { std::filesystem::current_path(previous); }
};

// The bare file name resolves inside the temporary directory only while the guard is alive, so the
// guard comes before the write.
TEST(BaselineLoad, MovesASnapshotFromTheOlderLocation) {
  RecoveryRig rig("wifi-dhcp");  // the baseline at its default location
  TempDir cwd;
  InWorkingDirectory inside(cwd.path());
  NetworkBaselineSnapshot old;
  old.Profile = profile("Wi-Fi", "en0", "dhcp");
  ASSERT_FALSE(writeBaselineSnapshot("harborline-network-snapshot.json", old));
  NetworkRecoveryManager recovery(&rig.client);
  // This has to be asked before the load, because the load moves the file away from the older
  // location that is being tested here.
  EXPECT_TRUE(recovery.ShouldRecoverBeforeConfigLoad(false));

  auto loaded = recovery.loadBaselineSnapshot();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The result has two layers: the outer one says whether reading worked, the inner one whether a
  // snapshot was found. Both are checked before the profile is reached.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->Profile.ServiceName, "Wi-Fi");
  EXPECT_FALSE(stateFilePresent(cwd.path() + "/harborline-network-snapshot.json"));
  EXPECT_TRUE(stateFilePresent(rig.snapshotPath()));
}

// With a configured baseline path the load reports success with nothing found, and the file in the
// working directory is left alone. Moving it would mix a snapshot from the default setup into a
// custom one.
TEST(BaselineLoad, OlderLocationIsIgnoredForACustomPath) {
  TempDir custom;
  RecoveryRig rig("wifi-dhcp", std::nullopt, {.baselinePath = custom.path() + "/custom.json"});
  TempDir cwd;
  InWorkingDirectory inside(cwd.path());
  NetworkBaselineSnapshot old;
  old.Profile = profile("Wi-Fi", "en0", "dhcp");
  ASSERT_FALSE(writeBaselineSnapshot("harborline-network-snapshot.json", old));
  NetworkRecoveryManager recovery(&rig.client);
  auto loaded = recovery.loadBaselineSnapshot();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(stateFilePresent(cwd.path() + "/harborline-network-snapshot.json"));
}

TEST(BaselineLoad, DamagedSnapshotIsAnErrorNotAnAbsence) {
  RecoveryRig rig("wifi-dhcp");
  {
    // The inner block closes the stream, so the cut-off JSON is flushed to disk before the manager
    // reads it.
    std::ofstream f(rig.snapshotPath());
    f << "{\"profile\":";
  }
  ::chmod(rig.snapshotPath().c_str(), 0600);
  NetworkRecoveryManager recovery(&rig.client);
  // The failure is in the outer layer. An empty inner value would mean that there is nothing to
  // restore, and the damaged evidence would then be passed over.
  EXPECT_FALSE(recovery.loadBaselineSnapshot().has_value());
  EXPECT_TRUE(recovery.RestoreStartupDNS()) << "a restore must not act on a snapshot it cannot read";
}

// ---------------------------------------------------------------- start-up decision

enum class Evidence { None, StaleLock, Marker, Snapshot, Journal, OlderSnapshot, NoDefaultRoute, UnreadableRoute };

struct DecisionCase {
  std::string name;
  Evidence evidence;
  bool recover;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
class StartupDecision : public ::testing::TestWithParam<DecisionCase> {};

// Each row plants one piece of evidence and leaves the rest of the host healthy, so a row that
// asks for recovery does so for that reason alone. The clean host row guards against a decision
// that is simply always yes.
TEST_P(StartupDecision, AnyEvidenceOrAMissingDefaultRouteAsksForRecovery) {
  const auto& c = GetParam();
  RecoveryRig rig("wifi-dhcp");
  TempDir cwd;
  InWorkingDirectory inside(cwd.path());
  // The scripted default route on en0 takes the route out of the decision; the two route rows
  // replace it below.
  rig.client.defaultRouteDevice = Result<std::string>("en0");
  switch (c.evidence) {
    case Evidence::None:
    // A stale lock leaves nothing on disk here; it reaches the decision as the argument of the
    // call at the end.
    case Evidence::StaleLock: break;
    case Evidence::Marker: ASSERT_FALSE(markStartupRecoveryRequired()); break;
    case Evidence::Snapshot: rig.writeBaseline("Wi-Fi", "en0"); break;
    case Evidence::Journal:
      ASSERT_FALSE(writeNetworkState(rig.nm.routeJournalFile(), Json{{"version", 1}}));
      break;
    case Evidence::OlderSnapshot:
      // An empty profile is enough, since the decision rests on the snapshot being there. The
      // relative name puts it in the temporary working directory.
      ASSERT_FALSE(writeBaselineSnapshot("harborline-network-snapshot.json", NetworkBaselineSnapshot{}));
      break;
    // An empty name is a successful answer meaning no default route, while the next case is a
    // failed read. Both must lead to recovery.
    case Evidence::NoDefaultRoute: rig.client.defaultRouteDevice = Result<std::string>(""); break;
    case Evidence::UnreadableRoute:
      rig.client.defaultRouteDevice = Result<std::string>(std::unexpected(Error::New("not in table")));
      break;
  }
  NetworkRecoveryManager recovery(&rig.client);
  EXPECT_EQ(recovery.ShouldRecoverBeforeConfigLoad(c.evidence == Evidence::StaleLock), c.recover);
}

INSTANTIATE_TEST_SUITE_P(Table, StartupDecision,
                         ::testing::ValuesIn(std::vector<DecisionCase>{
                             {"CleanHost", Evidence::None, false},
                             {"StaleLock", Evidence::StaleLock, true},
                             {"RecoveryMarker", Evidence::Marker, true},
                             {"Snapshot", Evidence::Snapshot, true},
                             {"RouteJournal", Evidence::Journal, true},
                             {"SnapshotAtTheOlderLocation", Evidence::OlderSnapshot, true},
                             {"NoDefaultRoute", Evidence::NoDefaultRoute, true},
                             {"UnreadableDefaultRoute", Evidence::UnreadableRoute, true},
                         }),
                         [](const auto& info) { return info.param.name; });

// No default route is scripted here, so the client's ordinary lookup runs against the simulated
// Mac, which the table above bypasses.
TEST(StartupDecisionOnSimulatedMac, HostWithoutDefaultRouteNeedsRepair) {
  RecoveryRig rig("no-network");
  NetworkRecoveryManager recovery(&rig.client);
  EXPECT_TRUE(recovery.ShouldRecoverBeforeConfigLoad(false));
  // The second rig moves the lock path, and with it the default state locations, to its own
  // directory. The first manager has to be finished by then. Destruction in reverse order puts the
  // paths back one after the other.
  RecoveryRig online("wifi-dhcp");
  NetworkRecoveryManager healthy(&online.client);
  EXPECT_FALSE(healthy.ShouldRecoverBeforeConfigLoad(false));
}

// ---------------------------------------------------------------- residual repair

const ownedRoute kTunnelDefault{"0.0.0.0/0", "10.8.0.1", "utun4", 20, false, 0x5a5a0001, true};
// It is untagged and has marker zero, whereas the tunnel route above is tagged and carries a
// marker. The ownership cases turn on those two fields.
const ownedRoute kPhysicalDefault{"0.0.0.0/0", "192.168.1.1", "en0", 6, false, 0, false};

// A repair whose every step is scripted and recorded in the order it ran:
// the journal's steps ("routes", "legacy", "ownership") and the session's
// ("dns", "add <gateway>").
struct RepairRig : RecoveryRig {
  // The rig and the network manager share this object, so a test may change its fields after
  // construction. The base class is built first and takes its copy of the pointer before the
  // member initialiser moves it.
  std::shared_ptr<ScriptedRecoveryRoutes> routes;
  Error dnsErr;
  Strings defaultDevices{"en0"};  // answers in turn; the last one repeats; "!" is a read error

  // By default the host is healthy: a baseline on disk, the physical default route live, and a
  // gateway that matches it. The callbacks capture this object's address, so a rig must not be
  // copied or moved.
  explicit RepairRig(Strings devices = {"en0"},
                     std::shared_ptr<ScriptedRecoveryRoutes> scripted = std::make_shared<ScriptedRecoveryRoutes>())
      : RecoveryRig("wifi-dhcp", std::nullopt, {.recoveryRoutes = scripted}),
        routes(std::move(scripted)),
        defaultDevices(std::move(devices)) {
    writeBaseline("Wi-Fi", "en0");
    routes->live = Routes{kPhysicalDefault};
    client.defaultRouteFn = [this] { return nextDevice(); };
    client.dnsRecovery = [this] {
      routes->steps.push_back("dns");
      return dnsErr;
    };
    client.gateway = PhysicalGateway{"192.168.1.1", "en0"};
    // Adding the route also changes what later reads see: the device becomes en0 and the physical
    // route appears in the table. Without that, the check that follows the addition would still
    // find no default route.
    client.addRoute = [this](const std::string& gw) {
      routes->steps.push_back("add " + gw);
      defaultDevices = {"en0"};
      routes->live = Routes{kPhysicalDefault};
      return Error{};
    };
  }
  // With {"en0", "tap0"} the first read gives en0 and all later ones tap0, which lets the default
  // route change in the middle of a repair. The list must not be empty, as the front is read
  // without a check.
  Result<std::string> nextDevice() {
    std::string d = defaultDevices.front();
    if (defaultDevices.size() > 1) defaultDevices.erase(defaultDevices.begin());
    if (d == "!") return std::unexpected(Error::New("route: not in table"));
    return d;
  }
  const Strings& steps() const { return routes->steps; }
};

// The first group of fields sets up the host and its failures, the group from finalize on gives
// the call's argument and what it must leave behind.
struct RepairCase {
  std::string name;
  Strings devices;
  PhysicalGateway gateway;
  bool routeFails;
  bool legacyFails;
  bool dnsFails;
  // What the journal claims to own, compared with the live routes only in the ownership step.
  std::vector<RecoveryRouteEntry> journal;
  Routes live;
  bool finalize;
  std::string error;
  // The exact sequence, so a step that is missing, repeated or out of place fails the row. A short
  // list shows where the repair stopped.
  Strings steps;
  bool baselineKept;
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }
class ResidualRepair : public ::testing::TestWithParam<RepairCase> {};

// A baseline that is still on disk after a refusal is what lets a later start try again. It goes
// away only in rows that finalise and return no error.
TEST_P(ResidualRepair, RunsInItsFixedOrderAndKeepsEvidenceOnEveryRefusal) {
  const auto& c = GetParam();
  RepairRig rig(c.devices);
  // These assignments replace the healthy defaults of the rig's constructor and have to come
  // before the repair starts.
  rig.routes->live = c.live;
  rig.routes->journal = c.journal;
  rig.client.gateway = c.gateway;
  if (c.routeFails) rig.routes->recoverErr = Error::New("owned route remains after delete: 0.0.0.0/0");
  if (c.legacyFails) rig.routes->legacyErr = Error::New("legacy route conflict");
  if (c.dnsFails) rig.dnsErr = Error::New("DNS recovery readback differs");
  NetworkRecoveryManager recovery(&rig.client);

  Error err = recovery.repairResidualState(c.finalize);
  EXPECT_EQ(err.message(), c.error);
  EXPECT_EQ(rig.steps(), c.steps);
  EXPECT_EQ(stateFilePresent(rig.snapshotPath()), c.baselineKept);
  // The expectation is derived from the row's steps, so the warning must be logged when the route
  // is added and must be absent when it is not.
  const bool added = std::find(c.steps.begin(), c.steps.end(), "add 192.168.1.1") != c.steps.end();
  EXPECT_EQ(rig.client.logged("WARN NET Restoring physical default route via 192.168.1.1 on en0"), added);
}

const std::vector<RecoveryRouteEntry> kOwnsTunnelDefault{{"vpn", kTunnelDefault}};
// The route is taken by value, so the shared constant keeps its own marker for the other rows.
ownedRoute withMarker(ownedRoute r, uint32_t marker) {
  r.Marker = marker;
  return r;
}
ownedRoute untagged(ownedRoute r) {
  r.Tagged = false;
  return r;
}

// The ownership step runs only when withdrawing routes failed and there was no legacy conflict. If
// the live utun4 route matches the journal, DNS is still restored and the route error is returned;
// with marker 7 instead of 0x5a5a0001, or without the tag, DNS is left alone and a second error
// line is joined on. In the row with en0 then tap0, the check before DNS passes and the one after
// it refuses. Where DNS fails, the missing default route is not added, so the step list ends at
// "dns".
INSTANTIATE_TEST_SUITE_P(
    Table, ResidualRepair,
    ::testing::ValuesIn(std::vector<RepairCase>{
        {"HealthyHostFinalises", {"en0"}, {"192.168.1.1", "en0"}, false, false, false, {}, {kPhysicalDefault}, true, "",
         {"routes", "legacy", "dns"}, false},
        {"WithoutFinalisingTheBaselineStays", {"en0"}, {"192.168.1.1", "en0"}, false, false, false, {},
         {kPhysicalDefault}, false, "", {"routes", "legacy", "dns"}, true},
        {"MissingDefaultRouteIsAddedAndVerified", {""}, {"192.168.1.1", "en0"}, false, false, false, {}, {}, true, "",
         {"routes", "legacy", "dns", "add 192.168.1.1"}, false},
        {"UnreadableDefaultRouteIsAddedToo", {"!"}, {"192.168.1.1", "en0"}, false, false, false, {}, {}, true, "",
         {"routes", "legacy", "dns", "add 192.168.1.1"}, false},
        {"TunnelDefaultWithoutRouteErrorBlocksBeforeDNS", {"utun4"}, {"192.168.1.1", "en0"}, false, false, false, {},
         {kTunnelDefault}, true, "unowned VPN default route on utun4; cannot safely repair this network",
         {"routes", "legacy"}, true},
        {"LegacyConflictJoinsTheRouteError", {"en0"}, {"192.168.1.1", "en0"}, true, true, false, {},
         {kPhysicalDefault}, true, "owned route remains after delete: 0.0.0.0/0\nlegacy route conflict",
         {"routes", "legacy"}, true},
        {"RouteErrorWithOwnedTunnelDefaultStillRestoresDNS", {"utun4"}, {"192.168.1.1", "en0"}, true, false, false,
         kOwnsTunnelDefault, {kTunnelDefault}, true, "owned route remains after delete: 0.0.0.0/0",
         {"routes", "legacy", "ownership", "dns"}, true},
        {"RouteErrorWithForeignMarkerKeepsDNS", {"utun4"}, {"192.168.1.1", "en0"}, true, false, false,
         kOwnsTunnelDefault, {withMarker(kTunnelDefault, 7)}, true,
         "owned route remains after delete: 0.0.0.0/0\nunowned VPN default route on utun4; cannot safely repair DNS",
         {"routes", "legacy", "ownership"}, true},
        {"RouteErrorWithUntaggedTunnelDefaultKeepsDNS", {"utun4"}, {"192.168.1.1", "en0"}, true, false, false,
         kOwnsTunnelDefault, {untagged(kTunnelDefault)}, true,
         "owned route remains after delete: 0.0.0.0/0\nunowned VPN default route on utun4; cannot safely repair DNS",
         {"routes", "legacy", "ownership"}, true},
        {"DNSFailureStopsBeforeTheDefaultRoute", {""}, {"192.168.1.1", "en0"}, false, false, true, {}, {}, true,
         "DNS recovery readback differs", {"routes", "legacy", "dns"}, true},
        {"IPv6GatewayIsUnavailable", {"en0"}, {"fe80::1", "en0"}, false, false, false, {}, {kPhysicalDefault}, true,
         "physical gateway unavailable; recovery remains pending", {"routes", "legacy", "dns"}, true},
        {"GatewayWithoutDeviceIsUnavailable", {"en0"}, {"192.168.1.1", ""}, false, false, false, {},
         {kPhysicalDefault}, true, "physical gateway unavailable; recovery remains pending",
         {"routes", "legacy", "dns"}, true},
        {"TunnelDefaultAfterDNSIsNotRemoved", {"en0", "tap0"}, {"192.168.1.1", "en0"}, false, false, false, {},
         {kPhysicalDefault}, true, "unowned VPN default route on tap0; cannot safely remove it",
         {"routes", "legacy", "dns"}, true},
        {"DefaultViaAnotherGatewayIsAConflict", {"en0"}, {"192.168.1.1", "en0"}, false, false, false, {},
         {{"0.0.0.0/0", "192.168.1.254", "en0", 6}}, true,
         "unowned default route conflict: current 192.168.1.254 on en0, physical network expects 192.168.1.1 on en0; "
         "recovery remains pending",
         {"routes", "legacy", "dns"}, true},
    }),
    [](const auto& info) { return info.param.name; });

// The scripted journal is empty throughout, so no tunnel route here could be proven as owned. A
// scoped tunnel route passes because it is not counted, two unscoped defaults are refused as
// ambiguous, and an empty table passes because no tunnel holds the default.
TEST(ResidualRepairOwnership, AmbiguousOrScopedDefaultRoutes) {
  RepairRig rig;
  NetworkRecoveryManager recovery(&rig.client);
  ownedRoute scoped = kTunnelDefault;
  scoped.Scoped = true;
  rig.routes->live = Routes{scoped, kPhysicalDefault};
  EXPECT_FALSE(recovery.verifyDNSRecoveryRouteOwnership()) << "a scoped tunnel route is not the default route";
  rig.routes->live = Routes{kPhysicalDefault, kTunnelDefault};
  EXPECT_EQ(recovery.verifyDNSRecoveryRouteOwnership().message(),
            "ambiguous routes for 0.0.0.0/0; refusing to modify them");
  rig.routes->live = Routes{};
  EXPECT_FALSE(recovery.verifyDNSRecoveryRouteOwnership());
}

// A route table that cannot be listed.
std::shared_ptr<FakeRouteBackend> unlistableRoutes(const std::string& why) {
  // The reason is captured by value, since the callback outlives this function. Only the list
  // operation is given an error.
  auto table = std::make_shared<FakeRouteTable>();
  table->setIntercept([why](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    if (op == "list") return Error::New(why);
    return std::nullopt;
  });
  return std::make_shared<FakeRouteBackend>(table);
}

TEST(ResidualRepairOwnership, TheManagersOwnJournalProvesNothingWithoutTheRouteTable) {
  // Only the route backend is replaced, not the journal steps, so the manager's own ownership
  // check runs and the backend's error comes back without a prefix.
  RecoveryRig rig("wifi-dhcp", std::nullopt, {.routes = unlistableRoutes("unreadable")});
  NetworkRecoveryManager recovery(&rig.client);
  EXPECT_EQ(recovery.verifyDNSRecoveryRouteOwnership().message(), "unreadable")
      << "without the route table nothing can be proven";
}

TEST(ResidualRepairOwnership, PhysicalDefaultRouteNeedsTheRouteBackend) {
  // The manager's own backend is asked: the runner stands in front of the
  // simulated Mac, whose own table is read.
  RecoveryRig rig("wifi-dhcp");
  NetworkRecoveryManager recovery(&rig.client);
  EXPECT_FALSE(recovery.verifyPhysicalDefaultRoute("192.168.1.1", "en0"));
  // The device matches and only the gateway differs, which is already enough for a conflict: the
  // same interface does not prove the same route.
  EXPECT_EQ(recovery.verifyPhysicalDefaultRoute("192.168.1.254", "en0").message(),
            "unowned default route conflict: current 192.168.1.1 on en0, physical network expects 192.168.1.254 on "
            "en0; recovery remains pending");

  // A failed listing is reported as a read error, with its own prefix, and not as a conflict or a
  // missing route.
  RecoveryRig truncated("wifi-dhcp", std::nullopt, {.routes = unlistableRoutes("truncated")});
  NetworkRecoveryManager blind(&truncated.client);
  EXPECT_EQ(blind.verifyPhysicalDefaultRoute("192.168.1.1", "en0").message(),
            "read default route gateway: truncated");
}

// The error text is left open, because what matters is that the repair fails, the baseline
// survives it, and a later clear is still refused on account of the journal.
TEST(ResidualRepairOwnership, AJournalThatCannotBeWithdrawnIsNeverTakenForClean) {
  RecoveryRig rig("wifi-dhcp");
  rig.writeBaseline("Wi-Fi", "en0");
  ASSERT_FALSE(writeNetworkState(rig.nm.routeJournalFile(), Json{{"version", 1}}));
  NetworkRecoveryManager recovery(&rig.client);
  Error err = recovery.RepairResidualState();
  EXPECT_TRUE(err) << "a journal nothing can withdraw was declared repaired";
  EXPECT_TRUE(stateFilePresent(rig.snapshotPath()));
  EXPECT_EQ(recovery.ClearBaseline().message(), "route recovery is incomplete; retaining network baseline");
}

// A record that can never be read is kept aside, and the preview and the
// repair go on without it; a record that reads but does not validate is
// its owner's to refuse and stays where it is.
TEST(ResidualRepairEvidence, AnUnreadableRecordIsKeptAsideAndTheRestStaysForTheRepair) {
  RecoveryRig rig("wifi-dhcp");
  const std::string journal = rig.nm.routeJournalFile();
  {
    // The text breaks off inside the entries array, so it fails as JSON. The second record below
    // is complete JSON with an extra key, which puts the two kinds of bad record side by side.
    std::ofstream f(journal);
    f << "{\"version\":1,\"marker\":1073741825,\"entries\":[";
  }
  ::chmod(journal.c_str(), 0600);
  ASSERT_FALSE(writeNetworkState(rig.nm.ipv6RecordPath(), Json{{"services", Json::array()}, {"extra", 1}}));
  // The same reason has to appear in the preview, in the returned evidence and in the log, so it
  // is built once here.
  const std::string why = "read recovery state " + journal + ": unexpected end of JSON input";

  NetworkRecoveryManager recovery(&rig.client);
  // The preview comes first, while the journal is still in place, and the check after it shows
  // that announcing the move does not carry it out.
  auto preview = recovery.PreviewResidualRepair();
  ASSERT_FALSE(preview.lines.empty()) << preview.err.message();
  EXPECT_EQ(preview.lines[0], "Keep the unreadable owned-route journal aside (" + why +
                                  "); the routes it recorded cannot be restored");
  EXPECT_TRUE(stateFilePresent(journal)) << "the preview changes nothing";

  auto kept = recovery.keepUnreadableEvidenceAside();
  ASSERT_TRUE(kept) << kept.error().message();
  // One entry means that the journal was set aside and the IPv6 record was not counted.
  ASSERT_EQ(kept->size(), 1u);
  const UnreadableEvidence& e = kept->front();
  EXPECT_EQ(e.setting, "routes");
  EXPECT_EQ(e.path, journal);
  // Searching backwards from position zero can match only at the start, so this is a prefix test.
  // The rest of the name is left open, and the new name is read from the result where it is
  // needed.
  EXPECT_EQ(e.keptAs.rfind(journal + ".unreadable-", 0), 0u) << e.keptAs;
  EXPECT_EQ(e.why.message(), why);
  EXPECT_FALSE(stateFilePresent(journal));
  EXPECT_TRUE(stateFilePresent(e.keptAs));
  EXPECT_TRUE(stateFilePresent(rig.nm.ipv6RecordPath())) << "a record its decoder refuses is not unreadable";
  EXPECT_TRUE(hasLine(rig.client.log, "WARN NET Recovery file " + journal + " could not be read (" + why +
                                          "); kept as " + e.keptAs +
                                          ". The routes it recorded are not restored: check them by hand"))
      << ::testing::PrintToString(rig.client.log);
  // A second pass finds nothing, so neither the renamed file nor the refused IPv6 record is picked
  // up again.
  EXPECT_TRUE(recovery.keepUnreadableEvidenceAside()->empty()) << "nothing unreadable is left";
}

// ---------------------------------------------------------------- the session's default route step

TEST(StartupDefaultRoute, AddsThroughSudoAndReportsTheToolsOutput) {
  using Reply = FakeCommandRunner::Reply;
  // Replies are matched on the whole command line, so this text also fixes the options. The first
  // -n keeps sudo from asking for a password, which nobody could answer during start-up; the
  // second keeps route from looking up names.
  const char kAdd[] = "/usr/bin/sudo -n /sbin/route -n add default 192.168.1.1";
  auto fake = std::make_shared<FakeCommandRunner>();
  Translator en = NewTranslator("en");
  NetworkManager nm({.host = fakes::hostWithTools(fake)});
  // No replacement operation is set on the client, so the call falls through to the session's
  // default implementation, which is what is tested here.
  testing_hostnet::TestRecoveryClient client;
  client.nm = &nm;
  client.translator = &en;

  fake->once(kAdd, Reply::ok("add net default: gateway 192.168.1.1\n"));
  EXPECT_FALSE(client.addStartupDefaultRoute("192.168.1.1"));
  fake->once(kAdd, Reply::exit(1, "route: writing to routing socket: File exists\n"));
  Error err = client.addStartupDefaultRoute("192.168.1.1");
  // The tool's output is passed on as it came, including its final newline.
  EXPECT_EQ(err.message(),
            "Adding default route during startup recovery failed: exit status 1, output: route: writing to routing "
            "socket: File exists\n");
  // One call for the success and one for the failure: the failed command is not tried again.
  EXPECT_EQ(fake->callCount(kAdd), 2u);
}

}  // namespace
}  // namespace tessaro
