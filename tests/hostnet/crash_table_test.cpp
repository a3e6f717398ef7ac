// The crash tables of the host network: a child process changes routes,
// DNS and IPv6 over the simulated Mac and gives them back, or runs the
// start-up repair, and is killed (SIGKILL) at one step that writes to the
// host; the journals it wrote before that step sit on disk. Every step is a
// kill point: just before each change is kept, and just after. A fresh
// process then runs the start-up repair, and the Mac's state file must equal
// what it was before the child started.
#include <gtest/gtest.h>

#include "base/process_state.h"
#include "fakes/kill_point_table.h"
#include "hostnet/network_recovery.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::TunnelRig;

enum ChildExit { kCompleted = 0, kCaptureFailed = 3, kRoutesFailed = 4, kDNSFailed = 5, kTeardownFailed = 6 };

bool noEvidenceLeft() {
  return !stateFilePresent(networkStatePath(kNetworkSnapshotFile)) &&
         !stateFilePresent(networkStatePath(kOwnedRoutesFile)) && !stateFilePresent(networkStatePath(kOwnedIPv6File));
}

// What the next start does: the gate asks for a repair and the repair runs.
// With `staleLock` the start took over the dead process's lock; without it
// the evidence on disk alone must call for the repair. Returns the row of
// the kill point.
std::pair<std::string, bool> nextStartRestores(const fakes::KilledRun& run, bool staleLock) {
  TunnelRig later("wifi-dhcp", run.dir->path());
  later.config.ManageIPv6 = true;
  NetworkRecoveryManager recovery(&later.session);
  EXPECT_TRUE(recovery.ShouldRecoverBeforeConfigLoad(staleLock)) << run.where;
  Error repaired = recovery.RepairResidualState();
  return fakes::recoveredRow(run, repaired, noEvidenceLeft());
}

// The session's life in one process: baseline, routes, DNS with IPv6 and
// IPv6 forwarding off, then the teardown's repair. The Mac forwards IPv6
// before it starts, so the table proves that forwarding comes back too.
TEST(CrashTable, EveryKillPointIsRepairedToTheBaselineByTheNextProcess) {
  fakes::KillTable table;
  table.seed = [](const std::string& dir) {
    TunnelRig first("wifi-dhcp", dir);  // writes the Mac's state file
    EXPECT_FALSE(first.sim->update([](machost::State& st) {
      st.sysctl["net.inet6.ip6.forwarding"] = "1";
      return true;
    }));
    return fakes::comparableMac(*first.sim->state());
  };
  table.lifecycle = [](const std::string& dir, const MacHostSimulator::ChangeObserver& killer) {
    TunnelRig rig("wifi-dhcp", dir);
    rig.config.ManageIPv6 = true;
    rig.sim->setChangeObserver(killer);
    NetworkRecoveryManager recovery(&rig.session);
    if (recovery.CaptureBaseline()) return int(kCaptureFailed);
    if (rig.nm.SetupRoutes()) return int(kRoutesFailed);
    if (rig.nm.SetupDNS()) return int(kDNSFailed);
    if (recovery.RepairResidualState()) return int(kTeardownFailed);
    return int(kCompleted);
  };
  fakes::KillTableRuns runs = fakes::runKillTable(table);
  ASSERT_TRUE(runs.ok);
  EXPECT_EQ(fakes::comparableMac(*fakes::macAfter(runs.completed)->state()), runs.completed.baseline)
      << "an uninterrupted session gives everything back";

  std::vector<std::pair<std::string, bool>> rows;
  bool sawIPv6 = false, sawForwarding = false, sawDNS = false, sawRoutes = false;
  for (const auto& run : runs.killed) {
    sawIPv6 = sawIPv6 || run.where.find("-setv6") != std::string::npos;
    sawForwarding = sawForwarding || run.where.find("net.inet6.ip6.forwarding=") != std::string::npos;
    sawDNS = sawDNS || run.where.find("-setdnsservers") != std::string::npos;
    sawRoutes = sawRoutes || run.where.find("routing socket") != std::string::npos;
    rows.push_back(nextStartRestores(run, false));
  }
  fakes::printKillTable("crash table", rows);
  EXPECT_TRUE(sawRoutes && sawDNS && sawIPv6 && sawForwarding) << "every kind of host change has its kill points";
}

// A host that lost its default route (no journal of this client covers it)
// makes the next start repair it: the start-up repair adds the physical
// default route back. Killed at that step, the start after it must still
// leave the host as it was before the route went.
TEST(CrashTable, AStartUpRepairKilledAtItsDefaultRouteIsFinishedByTheNextStart) {
  fakes::KillTable table;
  table.seed = [](const std::string& dir) {
    TunnelRig first("wifi-dhcp", dir);
    Json baseline = fakes::comparableMac(*first.sim->state());
    CommandSpec lose{"/sbin/route", {"-n", "delete", "default"}, std::nullopt, std::nullopt, true};
    CommandResult lost = first.sim->run(lose);
    EXPECT_FALSE(lost.err) << lost.output;
    EXPECT_FALSE(first.sim->state()->defaultRoute().has_value());
    return baseline;
  };
  table.lifecycle = [](const std::string& dir, const MacHostSimulator::ChangeObserver& killer) {
    TunnelRig rig("wifi-dhcp", dir);
    rig.sim->setChangeObserver(killer);
    NetworkRecoveryManager recovery(&rig.session);
    if (!recovery.ShouldRecoverBeforeConfigLoad(false)) return int(kCaptureFailed);
    if (recovery.RepairResidualState()) return int(kTeardownFailed);
    return int(kCompleted);
  };
  fakes::KillTableRuns runs = fakes::runKillTable(table);
  ASSERT_TRUE(runs.ok);
  EXPECT_EQ(fakes::comparableMac(*fakes::macAfter(runs.completed)->state()), runs.completed.baseline)
      << "an uninterrupted start-up repair puts the default route back";

  std::vector<std::pair<std::string, bool>> rows;
  bool sawDefaultRoute = false;
  for (const auto& run : runs.killed) {
    sawDefaultRoute = sawDefaultRoute || run.where.find("route -n add default 192.168.1.1") != std::string::npos;
    // Killed after the route went back, the repair leaves nothing on disk:
    // only the dead process's lock tells the next start to look.
    rows.push_back(nextStartRestores(run, true));
  }
  fakes::printKillTable("start-up default route crash table", rows);
  EXPECT_TRUE(sawDefaultRoute) << "the start-up default route add is a kill point";
}

}  // namespace
}  // namespace tessaro
