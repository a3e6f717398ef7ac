/*
 * Checks how DNS recovery behaves against a simulated Mac, in three stages: deciding whether two
 * network profiles are the same network, restoring DNS at start-up, and previewing a repair. The
 * tests are mostly tables. Each row sets up a RecoveryRig, calls NetworkRecoveryManager on the
 * rig's client, then compares the returned error, the simulated state and the command lines the
 * runner recorded. Faults are scripted into the runner or the route fake before the call under
 * test, so the order of set-up lines matters. Several rows expect a refusal, and there the
 * existing DNS and the saved snapshot must be left as they were.
 */
#include <gtest/gtest.h>

#include "fakes/chinese_text.h"
#include "hostnet/ipv6_ownership.h"
#include "recovery_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::hasLine;
using testing_hostnet::RecoveryRig;
using testing_hostnet::ScriptedRecoveryRoutes;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- same network

PhysicalNetworkProfile net(std::string service, std::string device, std::string ssid, std::string router,
                           std::string ipMode = "dhcp", std::string ip = "", std::string mask = "") {
  PhysicalNetworkProfile p;
  p.ServiceName = std::move(service);
  p.InterfaceName = std::move(device);
  p.SSID = std::move(ssid);
  p.Router = std::move(router);
  p.IPMode = std::move(ipMode);
  p.IPAddress = std::move(ip);
  p.SubnetMask = std::move(mask);
  // Fixed for every profile built here. A snapshot that is applied therefore leads back to
  // DHCP-supplied DNS, which is why the row restoring from this network's snapshot expects an
  // empty server list.
  p.DNSMode = "dhcp";
  return p;
}

struct SameNetworkCase {
  std::string name;
  PhysicalNetworkProfile current, snapshot;
  bool same;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const SameNetworkCase& c, std::ostream* os) { *os << c.name; }
class SameNetwork : public ::testing::TestWithParam<SameNetworkCase> {};

// An empty field is unknown and is skipped, but a profile with neither service nor device matches
// nothing, as the NoIdentity row shows.
TEST_P(SameNetwork, OnlyKnownValuesThatDifferCountAgainst) {
  const auto& c = GetParam();
  EXPECT_EQ(profilesReferToSameNetwork(c.current, c.snapshot), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameNetwork,
    ::testing::ValuesIn(std::vector<SameNetworkCase>{
        {"Identical", net("Wi-Fi", "en0", "HomeNet", "192.168.1.1"), net("Wi-Fi", "en0", "HomeNet", "192.168.1.1"),
         true},
        {"UnknownSSIDDoesNotCount", net("Wi-Fi", "en0", "", "192.168.1.1"),
         net("Wi-Fi", "en0", "HomeNet", "192.168.1.1"), true},
        {"OtherSSID", net("Wi-Fi", "en0", "Cafe", "192.168.1.1"), net("Wi-Fi", "en0", "HomeNet", "192.168.1.1"),
         false},
        {"OtherRouter", net("Wi-Fi", "en0", "HomeNet", "10.0.0.1"), net("Wi-Fi", "en0", "HomeNet", "192.168.1.1"),
         false},
        {"OtherDevice", net("Wi-Fi", "en1", "", ""), net("Wi-Fi", "en0", "", ""), false},
        {"NoIdentity", net("", "", "", ""), net("Wi-Fi", "en0", "", ""), false},
        {"BothStaticOtherAddress", net("Ethernet", "en5", "", "10.0.0.1", "static", "10.0.0.5", "255.255.255.0"),
         net("Ethernet", "en5", "", "10.0.0.1", "static", "10.0.0.6", "255.255.255.0"), false},
        {"OneDhcpOtherAddressCountsNot", net("Ethernet", "en5", "", "10.0.0.1", "dhcp", "10.0.0.5"),
         net("Ethernet", "en5", "", "10.0.0.1", "static", "10.0.0.6", "255.255.255.0"), true},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- start-up DNS restore

enum class Snap { None, Tracked, Record, UntrackedOtherSSID, UntrackedOtherRouter, UntrackedThisNetwork };

// Rows fill this by position, so a new field in the middle shifts every later value in the table.
struct RestoreCase {
  std::string name;
  std::string scenario;
  std::string service;
  Snap snapshot;
  std::optional<Strings> serviceNow;  // set on the service before the restore
  bool manageIPv6;
  bool ipv6OnRecord;  // the service's IPv6 was turned off by this client
  bool detectionFails;  // the service order cannot be read
  // Compared with the whole message; empty means the restore must succeed.
  std::string error;
  // Servers set on the service itself afterwards; an empty list means none are set by hand.
  Strings serviceAfter;
  Strings steps;        // what reached the Mac: global (override removed), ipv6 (given back), flush
  std::string logLine;  // expected in the client's log; empty: none checked
};

// The restore's steps in the order they reached the Mac.
Strings restoreSteps(const Strings& lines) {
  // Commands outside the three steps are dropped, including -setdnsservers and the responder
  // reload, so those need checks of their own.
  Strings out;
  for (const auto& l : lines) {
    // Matched as a whole line, because scutil without arguments takes its commands on standard
    // input. A plain read such as "scutil --dns" must not count as a removal.
    if (l == "/usr/bin/sudo -n /usr/sbin/scutil") out.push_back("global");
    else if (l.find("-setv6automatic") != std::string::npos) out.push_back("ipv6");
    else if (l.find("dscacheutil -flushcache") != std::string::npos) out.push_back("flush");
  }
  return out;
}
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
class StartupDNSRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(StartupDNSRestore, RestoresOnlyToATargetItCanTrust) {
  const auto& c = GetParam();
  // The simulated state is shaped first, then the snapshot is written, and only then does the
  // restore run.
  RecoveryRig rig(c.scenario);
  rig.config.ManageIPv6 = c.manageIPv6;
  if (c.serviceNow) rig.setServiceDNS(c.service, *c.serviceNow);
  if (c.ipv6OnRecord) {
    // The record and the simulated state must agree: the record says IPv6 was automatic before,
    // and the state says it is off now. The device is fixed to en0, so rows that set this flag
    // must use the Wi-Fi service.
    ASSERT_FALSE(writeOwnedIPv6Record(rig.nm.ipv6RecordPath(), {{{c.service, "en0", "automatic"}}}));
    ASSERT_FALSE(rig.sim->update([&](machost::State& st) {
      // The lookup result is used unchecked, so the row's service has to exist in its scenario.
      st.findService(c.service)->ipv6Mode = "off";
      return true;
    }));
  }
  if (c.detectionFails) rig.runner->always("/usr/sbin/networksetup -listnetworkserviceorder", FakeCommandRunner::Reply::exit(1));

  NetworkBaselineSnapshot s;
  // Starting profile for each kind of snapshot; the untracked kinds change just the part that
  // should make it match or not.
  s.Profile = net("Wi-Fi", "en0", "HomeNet", "192.168.1.1");
  switch (c.snapshot) {
    case Snap::None: break;
    case Snap::Tracked: s.DNSOwnershipTracked = true; break;
    case Snap::Record:
      s.DNSOwnershipTracked = true;
      // Describes a Wi-Fi service that used DHCP with no servers of its own and was then given
      // 127.0.0.1. Undoing it must leave the list empty.
      s.DNSOverride = OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}};
      break;
    case Snap::UntrackedOtherSSID: s.Profile.SSID = "Cafe"; break;
    case Snap::UntrackedOtherRouter: s.Profile = net("Ethernet", "en5", "", "10.0.0.1"); break;
    case Snap::UntrackedThisNetwork: break;
  }
  // With no snapshot the file is not written at all, so the restore meets a missing file rather
  // than an empty one.
  if (c.snapshot != Snap::None) {
    ASSERT_FALSE(writeBaselineSnapshot(rig.snapshotPath(), s));
  }
  // Taken after all set-up, so a later difference can only come from the restore.
  const machost::State before = rig.state();

  NetworkRecoveryManager recovery(&rig.client);
  Error err = recovery.RestoreStartupDNS();
  EXPECT_EQ(err.message(), c.error);
  EXPECT_EQ(rig.serviceDNS(c.service), c.serviceAfter);
  EXPECT_EQ(restoreSteps(rig.runner->lines()), c.steps);
  if (!c.logLine.empty()) {
    EXPECT_TRUE(rig.client.logged(c.logLine)) << ::testing::PrintToString(rig.client.log);
  }
  // Where no later step ran, no service was written either.
  if (c.steps.empty()) {
    // restoreSteps does not report DNS writes, so an empty step list alone would not prove that
    // the service was left untouched.
    EXPECT_FALSE(hasLine(rig.runner->lines(), "-setdnsservers"));
  }
  // Services other than the one under test must keep their DNS, whether the restore succeeds or
  // refuses.
  for (const auto& other : rig.state().services) {
    if (other.name == c.service) continue;
    EXPECT_EQ(other.dns, before.findService(other.name)->dns) << other.name;
  }
  // Presence must equal what set-up did: a written snapshot survives both success and failure, and
  // none is created where there was none.
  EXPECT_TRUE(stateFilePresent(rig.snapshotPath()) == (c.snapshot != Snap::None)) << "the restore touched the evidence";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupDNSRestore,
    ::testing::ValuesIn(std::vector<RestoreCase>{
        {"TrackedBaselineWithoutRecordRunsNothing", "wifi-dhcp", "Wi-Fi", Snap::Tracked, Strings{"10.1.1.1"}, true,
         false, false, "", {"10.1.1.1"}, {}, ""},
        {"TrackedBaselineGivesBackOnlyARecordedIPv6Change", "wifi-dhcp", "Wi-Fi", Snap::Tracked, Strings{"10.1.1.1"},
         false, true, false, "", {"10.1.1.1"}, {"ipv6"}, ""},
        {"RecordStillInPlaceIsUndoneThenIPv6AndFlush", "wifi-dhcp", "Wi-Fi", Snap::Record, Strings{"127.0.0.1"}, true,
         true, false, "", {}, {"ipv6", "flush"}, ""},
        {"RecordWithoutIPv6ManagementSkipsThatStep", "wifi-dhcp", "Wi-Fi", Snap::Record, Strings{"127.0.0.1"}, false,
         false, false, "", {}, {"flush"}, "DEBUG NET Skip startup IPv6 restore: manage_ipv6 is disabled"},
        {"RecordOnAMovedServiceStopsEarly", "lookalikes", "Wi-Fi", Snap::Record, Strings{"127.0.0.1"}, true, false,
         false, "DNS service Wi-Fi no longer maps to interface en0; retaining recovery evidence", {"127.0.0.1"}, {}, ""},
        {"NoBaselineOnADhcpNetworkPreserves", "wifi-dhcp", "Wi-Fi", Snap::None, std::nullopt, true, false, false, "",
         {}, {}, "DEBUG NET No DNS baseline; preserving current DNS configuration on Wi-Fi"},
        {"NoBaselineOnAStaticNetworkPreserves", "ethernet-static", "Ethernet", Snap::None, std::nullopt, true, false,
         false, "", {"10.20.28.53", "10.20.28.54"}, {},
         "DEBUG NET No DNS baseline; preserving current DNS configuration on Ethernet"},
        {"UntrackedBaselineOfAnotherSSIDFallsBackToCurrentDhcp", "wifi-dhcp", "Wi-Fi", Snap::UntrackedOtherSSID,
         std::nullopt, true, true, false, "", {}, {"global", "ipv6", "flush"},
         "DEBUG NET Startup DNS restore applied current-dhcp profile for service Wi-Fi"},
        {"UntrackedBaselineOfAnotherRouterOnStaticDNSRefuses", "ethernet-static", "Ethernet",
         Snap::UntrackedOtherRouter, std::nullopt, true, false, false,
         "no reliable DNS restore target for current network; retaining recovery state",
         {"10.20.28.53", "10.20.28.54"}, {}, ""},
        {"UntrackedBaselineOfThisNetworkClearsAnOlderClientsDNS", "wifi-dhcp", "Wi-Fi", Snap::UntrackedThisNetwork,
         Strings{"127.0.0.1"}, false, false, false, "", {}, {"global", "flush"},
         "DEBUG NET Startup DNS restore applied snapshot profile for service Wi-Fi"},
        {"DetectionFailure", "wifi-dhcp", "Wi-Fi", Snap::None, std::nullopt, true, false, true,
         "detect current network before DNS recovery: exit status 1", {}, {}, ""},
    }),
    [](const auto& info) { return info.param.name; });

TEST(StartupDNSRestoreSteps, ARestoredRecordFlushesTheCacheAndReloadsTheResponder) {
  RecoveryRig rig("wifi-dhcp");
  rig.writeBaseline("Wi-Fi", "en0", OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}});
  rig.setServiceDNS("Wi-Fi", {"127.0.0.1"});
  // The test compares growth from this value, so flushes made during set-up do not matter.
  const int64_t flushes = rig.state().counters.dnsCacheFlushes;
  NetworkRecoveryManager recovery(&rig.client);
  ASSERT_FALSE(recovery.RestoreStartupDNS());
  EXPECT_EQ(rig.state().counters.dnsCacheFlushes, flushes + 1);
  // The table above cannot see this command, since restoreSteps ignores it.
  EXPECT_TRUE(hasLine(rig.runner->lines(), "/usr/bin/sudo -n /usr/bin/killall -HUP mDNSResponder"));
}

// ---------------------------------------------------------------- repair preview

const std::vector<RecoveryRouteEntry> kJournal{
    {"vpn", {"0.0.0.0/0", "10.8.0.1", "utun4", 20, false, 7, true}},
    {"server", {"203.0.113.10/32", "192.168.1.1", "en0", 6, false, 7, true}},
};
// Text expected for the first journal entry. Only its role, destination, gateway and interface
// appear; the other recorded values do not.
const char kCheckVpn[] =
    "Check owned vpn route 0.0.0.0/0 via 10.8.0.1 on utun4; delete only if its recorded marker and interface still "
    "match";
const char kCheckServer[] =
    "Check owned server route 203.0.113.10/32 via 192.168.1.1 on en0; delete only if its recorded marker and "
    "interface still match";
const char kCleanup[] =
    "Would repair DNS residue on macOS: clear global overrides, clear per-service DNS overrides, restore normal "
    "resolver state, and flush DNS cache";

struct PreviewCase {
  std::string name;
  // Has three forms: an interface name, an empty string for no default route, and an error when
  // the route cannot be read.
  Result<std::string> device;
  // Changes only the presence flag; the two entries are still listed when it is false. It decides
  // whether a default route on utun4 may be replaced or must be reported as unowned.
  bool journalPresent;
  PhysicalGateway gateway;
  std::string liveGateway;
  Strings tail;  // the lines after the two DNS lines
  // In this table a row has either tail lines or an error, not both. Lines gathered before an
  // error are still returned with it.
  std::string error;
};
void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }
class RepairPreview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(RepairPreview, ListsWhatARepairWouldDoAndChangesNothing) {
  const auto& c = GetParam();
  // Shared with the rig, so values set here are what the recovery code reads.
  auto routes = std::make_shared<ScriptedRecoveryRoutes>();
  routes->journal = kJournal;
  routes->present = c.journalPresent;
  // Only the gateway varies; the interface here stays en0 even in the tunnel rows, whose utun4
  // comes from defaultRouteDevice.
  routes->live = std::vector<ownedRoute>{{"0.0.0.0/0", c.liveGateway, "en0", 6}};
  RecoveryRig rig("wifi-dhcp", std::nullopt, {.recoveryRoutes = routes});
  rig.client.defaultRouteDevice = c.device;
  rig.client.gateway = c.gateway;
  // A good read primes the per-network cache; the preview's own read fails.
  ASSERT_EQ(rig.nm.GetCurrentSystemDNSWithSource().source, "live");
  // Has to follow the good read above. Swapped, there would be nothing cached, and the expected
  // "(cached)" line could not appear.
  rig.runner->always("/usr/sbin/scutil --dns", FakeCommandRunner::Reply::exit(1));
  // Marks where set-up ends, so the sudo check below covers the preview's commands alone.
  const size_t commandsBefore = rig.runner->lines().size();

  NetworkRecoveryManager recovery(&rig.client);
  auto preview = recovery.PreviewResidualRepair();
  // Order is part of the contract: owned routes in journal order, current DNS, DNS clean-up, then
  // the default route outcome.
  Strings expected{kCheckVpn, kCheckServer, "Current system DNS (cached): [192.168.1.1]", kCleanup};
  expected.insert(expected.end(), c.tail.begin(), c.tail.end());
  EXPECT_EQ(preview.lines, expected);
  EXPECT_EQ(preview.err.message(), c.error);
  // The window gets each line in each of its languages, the session's
  // English lines as they are.
  ASSERT_EQ(preview.texts.size(), preview.lines.size());
  for (size_t i = 0; i < preview.lines.size(); ++i) {
    EXPECT_EQ(preview.texts[i].English, preview.lines[i]);
    EXPECT_TRUE(testing::hasChinese(preview.texts[i].Chinese)) << preview.texts[i].Chinese;
  }
  EXPECT_EQ(preview.texts[0].Chinese,
            "检查自有 vpn 路由 0.0.0.0/0 (经由 10.8.0.1, 接口 utun4); 仅当其记录的标记和接口仍然匹配时才删除")
      << "the owned-route line keeps its English in the log, and reads in Chinese in the window";
  // A preview may run commands to read state, but none through sudo, which the restore's changing
  // commands use.
  for (size_t i = commandsBefore; i < rig.runner->lines().size(); ++i)
    EXPECT_EQ(rig.runner->lines()[i].find("sudo"), std::string::npos) << rig.runner->lines()[i];
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepairPreview,
    ::testing::ValuesIn(std::vector<PreviewCase>{
        {"HealthyPhysicalDefaultRoute", Result<std::string>("en0"), true, {"192.168.1.1", "en0"}, "192.168.1.1",
         {"Default route is already healthy on interface en0, no route repair needed"}, ""},
        {"PhysicalDefaultViaAnotherGateway", Result<std::string>("en0"), true, {"192.168.1.1", "en0"}, "192.168.1.254",
         {},
         "unowned default route conflict: current 192.168.1.254 on en0, physical network expects 192.168.1.1 on en0; "
         "recovery remains pending"},
        {"PhysicalDefaultWithoutGateway", Result<std::string>("en0"), true, {"", "en0"}, "192.168.1.1", {},
         "physical gateway unavailable; cannot verify default route"},
        {"TunnelDefaultWithoutJournal", Result<std::string>("utun4"), false, {"192.168.1.1", "en0"}, "10.8.0.1", {},
         "unowned VPN default route on utun4; automatic deletion is unsafe"},
        {"TunnelDefaultWithJournal", Result<std::string>("utun4"), true, {"192.168.1.1", "en0"}, "10.8.0.1",
         {"Would restore default route via gateway 192.168.1.1 on interface en0"}, ""},
        {"UnreadableDefaultRoute", Result<std::string>(std::unexpected(Error::New("not in table"))), true,
         {"192.168.1.1", "en0"}, "",
         {"Unable to confirm current default route state: not in table",
          "Would restore default route via gateway 192.168.1.1 on interface en0"},
         ""},
        {"NoDefaultRouteAndNoGateway", Result<std::string>(""), true, {"", ""}, "", {},
         "Could not detect a physical gateway during startup recovery"},
    }),
    [](const auto& info) { return info.param.name; });

// The point of failure shows in the lines: an unreadable journal yields none, while a legacy
// conflict comes after the two owned-route lines and before any DNS line.
TEST(RepairPreviewFailures, JournalErrorsEndThePreviewWithWhatWasGathered) {
  auto routes = std::make_shared<ScriptedRecoveryRoutes>();
  RecoveryRig rig("wifi-dhcp", std::nullopt, {.recoveryRoutes = routes});
  NetworkRecoveryManager recovery(&rig.client);
  routes->journal = std::unexpected(Error::New("invalid route journal: x"));
  auto unreadable = recovery.PreviewResidualRepair();
  EXPECT_TRUE(unreadable.lines.empty());
  EXPECT_EQ(unreadable.err.message(), "invalid route journal: x");

  // Makes the journal readable again, so the second failure can come only from the legacy error.
  routes->journal = kJournal;
  routes->legacyErr = Error::New("legacy route conflict");
  auto conflict = recovery.PreviewResidualRepair();
  EXPECT_EQ(conflict.lines, (Strings{kCheckVpn, kCheckServer}));
  EXPECT_EQ(conflict.err.message(), "legacy route conflict");
}

// Unlike journal errors, DNS trouble does not end the preview. No journal entries are set here, so
// the DNS line comes first.
TEST(RepairPreviewFailures, EmptyOrUnreadableDNSIsSaidSo) {
  auto routes = std::make_shared<ScriptedRecoveryRoutes>();
  routes->live = std::vector<ownedRoute>{{"0.0.0.0/0", "192.168.1.1", "en0", 6}};
  RecoveryRig rig("wifi-dhcp", std::nullopt, {.recoveryRoutes = routes});
  rig.client.defaultRouteDevice = Result<std::string>("en0");
  rig.client.gateway = PhysicalGateway{"192.168.1.1", "en0"};
  NetworkRecoveryManager recovery(&rig.client);

  // The service points at the local proxy: every address is loopback.
  rig.setServiceDNS("Wi-Fi", {"127.0.0.1"});
  auto empty = recovery.PreviewResidualRepair();
  ASSERT_FALSE(empty.lines.empty());
  EXPECT_EQ(empty.lines[0], "Current system DNS is empty or unavailable");

  // No earlier read gave a usable address, as loopback was left out, so the failure is reported
  // rather than a cached value.
  rig.runner->always("/usr/sbin/scutil --dns", FakeCommandRunner::Reply::exit(1));
  auto unknown = recovery.PreviewResidualRepair();
  ASSERT_FALSE(unknown.lines.empty());
  EXPECT_EQ(unknown.lines[0], "Unable to read current system DNS: exit status 1");
  // The last line shows that the route check still ran after the failed DNS read.
  EXPECT_EQ(unknown.lines.back(), "Default route is already healthy on interface en0, no route repair needed");
}

}  // namespace
}  // namespace tessaro
