/*
 * Runs SetupDNS and the recovery that undoes it over a simulated Mac, from inputs that must change
 * nothing to whole sessions. A session captures a baseline, sets the DNS servers, turns IPv6 off
 * if that is managed, and later restores both from what was recorded. In the later tests one rig
 * leaves its changes behind, twice by way of a forked child that exits without restoring, and a
 * second rig on the same directory repairs them. That directory, with the state files and the
 * Mac's state, is all the two share.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "recovery_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using testing_hostnet::hasLine;
using testing_hostnet::RecoveryRig;
using Strings = std::vector<std::string>;

const char kSetWifiProxy[] = "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi 127.0.0.1";
// "empty" is the word networksetup takes to clear the list, after which the servers from DHCP
// apply again.
const char kSetWifiEmpty[] = "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi empty";
// Has no -n, unlike the DNS writes. The text must match the command exactly as it is run, because
// a case below uses it as the key for a scripted failure.
const char kV6Off[] = "/usr/bin/sudo /usr/sbin/networksetup -setv6off Wi-Fi";

// Finds the first line that contains the text. If there is none it returns the size of the list,
// so check the result against that before comparing positions: a missing command would otherwise
// seem to come last.
size_t indexOf(const Strings& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(line) != std::string::npos) return i;
  return lines.size();
}

// ---------------------------------------------------------------- set-up without a write

TEST(SetupDNS, EmptyListSkipsWithoutAnyCommand) {
  RecoveryRig rig("wifi-dhcp");
  rig.config.DNS = {};
  EXPECT_FALSE(rig.nm.SetupDNS());
  EXPECT_TRUE(rig.runner->lines().empty());
  EXPECT_TRUE(rig.managerLogged("[DEBUG] [NET  ] Skip DNS setup")) << ::testing::PrintToString(*rig.managerLog);
}

TEST(SetupDNS, InvalidAddressFailsBeforeTheBaselineIsRead) {
  RecoveryRig rig("wifi-dhcp");
  rig.writeBaseline("Wi-Fi", "en0");
  // One bad entry refuses the whole list, even after a good one. The baseline above is in place,
  // so the address is the only reason left for the failure.
  rig.config.DNS = {"127.0.0.1", "10.0.0.300"};
  EXPECT_EQ(rig.nm.SetupDNS().message(), "invalid DNS server \"10.0.0.300\"");
  EXPECT_TRUE(rig.runner->lines().empty());
}

// ---------------------------------------------------------------- the IPv6 step

struct IPv6Case {
  std::string name;
  bool manageIPv6;
  std::string failing;  // a command line that fails once
  std::string ipv6After;
  bool warned;
  std::string logged;  // a part of some manager log line
};
void PrintTo(const IPv6Case& c, std::ostream* os) { *os << c.name; }
class SetupDNSIPv6 : public ::testing::TestWithParam<IPv6Case> {};

TEST_P(SetupDNSIPv6, DNSChangeStandsWhateverTheIPv6StepDoes) {
  const auto& c = GetParam();
  RecoveryRig rig("wifi-dhcp");
  rig.writeBaseline("Wi-Fi", "en0");
  rig.config.ManageIPv6 = c.manageIPv6;
  // The scripted failure is used once; other commands still reach the simulated Mac, so the DNS
  // write before the IPv6 step succeeds.
  if (!c.failing.empty()) rig.runner->once(c.failing, Reply::exit(1));

  EXPECT_FALSE(rig.nm.SetupDNS());
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), Strings{"127.0.0.1"});
  EXPECT_EQ(rig.state().findService("Wi-Fi")->ipv6Mode, c.ipv6After);
  EXPECT_EQ(rig.managerLogged("[WARN ] [NET  ] Failed to disable IPv6: exit status 1"), c.warned);
  EXPECT_TRUE(rig.managerLogged(c.logged)) << ::testing::PrintToString(*rig.managerLog);
}

// The two failures are reported differently. If the services cannot be listed, the IPv6 step fails
// as a whole and SetupDNS logs a warning. If the command for one service fails, only a debug line
// is written. Either way IPv6 stays automatic, the DNS servers stay set and SetupDNS reports
// success.
INSTANTIATE_TEST_SUITE_P(Table, SetupDNSIPv6,
                         ::testing::ValuesIn(std::vector<IPv6Case>{
                             {"NotManagedLeavesIPv6", false, "", "automatic", false,
                              "skip disable IPv6 for DNS: manage_ipv6 is disabled"},
                             {"ManagedTurnsItOffOnThePrimaryService", true, "", "off", false,
                              "Disabled IPv6 for service Wi-Fi successfully"},
                             {"ListingFailureIsOnlyAWarning", true, "/usr/sbin/networksetup -listallnetworkservices",
                              "automatic", true, "Failed to disable IPv6"},
                             {"ServiceCommandFailureIsOnlyADebugLine", true, kV6Off, "automatic", false,
                              "[DEBUG] [NET  ] Failed to disable IPv6 for service Wi-Fi"},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the simulated Mac end to end

TEST(SetupDNSOnSimulatedMac, SetsAndRestoresTheServiceWithEvidenceInBetween) {
  RecoveryRig rig("wifi-dhcp");
  rig.config.ManageIPv6 = true;
  NetworkRecoveryManager recovery(&rig.client);

  // Has to come before SetupDNS, which changes nothing without a baseline on disk to hold its
  // record.
  ASSERT_FALSE(recovery.CaptureBaseline());
  EXPECT_TRUE(stateFilePresent(rig.nm.baselinePath())) << "capture and set-up share one baseline file";
  ASSERT_FALSE(rig.nm.SetupDNS());

  machost::State during = rig.state();
  EXPECT_EQ(during.findService("Wi-Fi")->dns, Strings{"127.0.0.1"});
  EXPECT_EQ(during.findService("Wi-Fi")->ipv6Mode, "off");
  EXPECT_EQ(during.findService("Ethernet")->dns, Strings{}) << "only the baseline service is changed";
  auto evidence = rig.readBaseline();
  ASSERT_TRUE(evidence && evidence->DNSOverride);
  EXPECT_EQ(*evidence->DNSOverride, (OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}}));
  EXPECT_EQ(evidence->Profile.Router, "192.168.1.1");
  EXPECT_EQ(evidence->Profile.SSID, "HomeNet");

  // Read after set-up, so that the check below counts only the restore, which must flush the cache
  // exactly once.
  const int64_t flushesBefore = during.counters.dnsCacheFlushes;
  ASSERT_FALSE(recovery.RestoreStartupDNS());
  machost::State after = rig.state();
  EXPECT_EQ(after.findService("Wi-Fi")->dns, Strings{});
  EXPECT_EQ(after.findService("Wi-Fi")->ipv6Mode, "automatic");
  EXPECT_EQ(after.counters.dnsCacheFlushes, flushesBefore + 1);

  // The simulator saw the write, the IPv6 step, then the restore, in order.
  const Strings calls = rig.sim->calls();
  size_t set = indexOf(calls, kSetWifiProxy);
  size_t v6 = indexOf(calls, kV6Off);
  size_t clear = indexOf(calls, kSetWifiEmpty);
  // All three commands must have been found before their order means anything, as indexOf gives
  // the list size for a missing one.
  ASSERT_LT(set, calls.size());
  ASSERT_LT(v6, calls.size());
  ASSERT_LT(clear, calls.size());
  EXPECT_LT(set, v6);
  EXPECT_LT(v6, clear);
}

// A process sets the service's DNS and dies without restoring it; a later
// process finds the record and the changed service through the state files
// and puts the service back.
TEST(SetupDNSOnSimulatedMac, LaterProcessRestoresWhatACrashedOneLeft) {
  // Created before the fork so that both processes use the same directory. The child leaves
  // through _exit, which runs no destructors, so its copy of this object does not clean up what
  // the parent still needs.
  TempDir shared;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed check in the child would not reach the parent's test result, so the exit code
    // carries it: 2 unless both the capture and the set-up succeed.
    int status = 2;
    {
      RecoveryRig rig("wifi-dhcp", shared.path());
      rig.config.ManageIPv6 = true;
      NetworkRecoveryManager recovery(&rig.client);
      if (!recovery.CaptureBaseline() && !rig.nm.SetupDNS()) status = 0;
    }
    ::_exit(status);  // no restore, no clean-up: a crash as far as the host can tell
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The scenario name does not reset the Mac here: the state the child left in the directory is
  // picked up, as the next two checks show.
  RecoveryRig later("wifi-dhcp", shared.path());
  later.config.ManageIPv6 = true;
  EXPECT_EQ(later.serviceDNS("Wi-Fi"), Strings{"127.0.0.1"}) << "the crashed run's change is on the simulated Mac";
  EXPECT_EQ(later.state().findService("Wi-Fi")->ipv6Mode, "off");
  NetworkRecoveryManager recovery(&later.client);
  // The argument says that no stale lock was found, so the files on disk alone must call for the
  // repair.
  EXPECT_TRUE(recovery.ShouldRecoverBeforeConfigLoad(false));
  EXPECT_EQ(recovery.CaptureBaseline().message(),
            "unresolved network snapshot; startup recovery is required before reconnecting");

  // The repair reads the simulated Mac's own table and the real journal location.
  ASSERT_FALSE(recovery.RepairResidualState());
  EXPECT_EQ(later.serviceDNS("Wi-Fi"), Strings{});
  EXPECT_EQ(later.state().findService("Wi-Fi")->ipv6Mode, "automatic") << "IPv6 stayed off after the crash";
  EXPECT_FALSE(stateFilePresent(later.snapshotPath()));
  EXPECT_TRUE(hasLine(later.sim->calls(), kSetWifiEmpty));
  EXPECT_FALSE(recovery.CaptureBaseline()) << "after the repair a new baseline may be taken";
}

// A user who had IPv6 off or manual before the crashed run keeps that mode:
// the crashed run did not own it, so the repair has nothing to give back.
TEST(SetupDNSOnSimulatedMac, LaterProcessLeavesIPv6ItNeverOwnedAlone) {
  for (const std::string mode : {"off", "manual"}) {
    TempDir shared;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 2;
      {
        RecoveryRig rig("wifi-dhcp", shared.path());
        rig.config.ManageIPv6 = true;
        machost::State st = rig.state();
        // Set before the baseline is captured, so the mode counts as the user's own and not as a
        // change made by the run.
        st.findService("Wi-Fi")->ipv6Mode = mode;
        if (!rig.sim->setState(st)) {
          NetworkRecoveryManager recovery(&rig.client);
          if (!recovery.CaptureBaseline() && !rig.nm.SetupDNS()) status = 0;
        }
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;

    RecoveryRig later("wifi-dhcp", shared.path());
    later.config.ManageIPv6 = true;
    // With IPv6 already off or manual the run had nothing to turn off, so it must not have written
    // an ownership file.
    EXPECT_FALSE(stateFilePresent(later.root + "/owned-ipv6-v1.json")) << mode;
    NetworkRecoveryManager recovery(&later.client);
    ASSERT_FALSE(recovery.RepairResidualState()) << mode;
    EXPECT_EQ(later.state().findService("Wi-Fi")->ipv6Mode, mode);
    // The shortened text matches every networksetup command that sets an IPv6 mode, whichever mode
    // it sets.
    EXPECT_FALSE(hasLine(later.sim->calls(), "-setv6")) << mode;
  }
}

// IPv6 off on record while DNS was never changed: the repair still gives
// IPv6 back from its own record.
TEST(SetupDNSOnSimulatedMac, IPv6OnRecordIsGivenBackWithoutADNSRecord) {
  TempDir shared;
  {
    RecoveryRig first("wifi-dhcp", shared.path());
    first.config.ManageIPv6 = true;
    NetworkRecoveryManager recovery(&first.client);
    ASSERT_FALSE(recovery.CaptureBaseline());
    // Calls the IPv6 step directly, without SetupDNS, so IPv6 is on record as changed while the
    // snapshot holds no DNS override.
    ASSERT_FALSE(first.nm.disableIPv6ForDNS());
    ASSERT_EQ(first.state().findService("Wi-Fi")->ipv6Mode, "off");
  }
  RecoveryRig later("wifi-dhcp", shared.path());
  later.config.ManageIPv6 = false;  // no longer managed: the record still proves the change
  NetworkRecoveryManager recovery(&later.client);
  EXPECT_TRUE(recovery.ShouldRecoverBeforeConfigLoad(false));
  ASSERT_FALSE(recovery.RepairResidualState());
  EXPECT_EQ(later.state().findService("Wi-Fi")->ipv6Mode, "automatic");
  EXPECT_FALSE(stateFilePresent(later.root + "/owned-ipv6-v1.json"));
}

TEST(SetupDNSOnSimulatedMac, LaterProcessLeavesForeignDNSAlone) {
  TempDir shared;
  {
    RecoveryRig first("wifi-dhcp", shared.path());
    NetworkRecoveryManager recovery(&first.client);
    ASSERT_FALSE(recovery.CaptureBaseline());
    ASSERT_FALSE(first.nm.SetupDNS());
    // The user picks a resolver of their own while the evidence is on disk.
    first.setServiceDNS("Wi-Fi", {"9.9.9.9"});
  }
  RecoveryRig later("wifi-dhcp", shared.path());
  NetworkRecoveryManager recovery(&later.client);
  // Finding someone else's servers is not an error: the repair succeeds and leaves them as they
  // are.
  ASSERT_FALSE(recovery.RepairResidualState());
  EXPECT_EQ(later.serviceDNS("Wi-Fi"), Strings{"9.9.9.9"});
  // This list belongs to the second rig's own simulator, so the write made by the first run is not
  // in it.
  EXPECT_FALSE(hasLine(later.sim->calls(), "-setdnsservers"));
  EXPECT_TRUE(later.managerLogged("Service DNS has changed since this client's write; preserving Wi-Fi"));
}

}  // namespace
}  // namespace tessaro
