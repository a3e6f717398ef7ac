// Route synchronisation's crash table: a child process brings up a tunnel
// on the simulated Mac, starts a managed-route session, applies a snapshot
// of two granted routes, withdraws one with the next snapshot and stops, and
// is killed at one of those host changes, just before it is kept or just
// after. The kernel then takes the dead process's tunnel and its routes; the
// next start recovers the route journal, and the Mac and its state files
// must be exactly as they were before the child started.
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/route_sync_manager.h"
#include "fakes/kill_point_table.h"
#include "fakes/test_host.h"

namespace tessaro {
namespace {

std::string journalPath(const std::string& dir) { return dir + "/routes/dev-1.json"; }

std::unique_ptr<RouteSyncManager> routeSync(const std::string& dir, std::shared_ptr<MacHostSimulator> mac) {
  RouteSyncConfig section{true, "https://ctl.example.test", journalPath(dir)};
  return std::make_unique<RouteSyncManager>(
      section, "dev-1", RouteSyncManagerDeps{.host = fakes::hostOver(std::move(mac)), .privileged = true});
}

enum ChildExit {
  kCompleted = 0,
  kTunnelFailed = 3,
  kStartFailed = 4,
  kApplyFailed = 5,
  kWithdrawFailed = 6,
  kStopFailed = 7,
};

TEST(RouteSyncCrashTable, EveryKillPointIsRecoveredToTheBaselineByTheNextStart) {
  fakes::KillTable table;
  table.seed = [](const std::string& dir) { return fakes::seedMacFile(dir, "wifi-dhcp"); };
  table.lifecycle = [](const std::string& dir, const MacHostSimulator::ChangeObserver& killer) {
    auto mac = fakes::openMac(dir);
    mac->setChangeObserver(killer);
    // The session's utun comes up first.
    const ProcessIdentity self = mac->machine()->self();
    if (mac->update([&](machost::State& st) { return fakes::addTunnel(st, "utun4", 17, "10.0.0.5", "10.0.0.1", self); }))
      return int(kTunnelFailed);
    auto m = routeSync(dir, mac);
    if (m->Start("utun4", "10.0.0.5", {"203.0.113.9"})) return int(kStartFailed);
    if (m->Apply(Background(), {"10.123.0.0/16", "10.124.0.0/16"})) return int(kApplyFailed);
    if (m->Apply(Background(), {"10.123.0.0/16"})) return int(kWithdrawFailed);
    if (m->Stop()) return int(kStopFailed);
    return int(kCompleted);
  };
  fakes::KillTableRuns runs = fakes::runKillTable(table);
  ASSERT_TRUE(runs.ok);
  EXPECT_EQ(fakes::comparableMac(*fakes::macAfter(runs.completed)->state()), runs.completed.baseline)
      << "a stopped session gives everything back";

  std::vector<std::pair<std::string, bool>> rows;
  bool sawAdd = false, sawWithdraw = false;
  for (const auto& run : runs.killed) {
    const std::string& dir = run.dir->path();
    sawAdd = sawAdd || run.where.find(" add -net ") != std::string::npos;
    sawWithdraw = sawWithdraw || run.where.find(" delete -net ") != std::string::npos;

    Error recovered = routeSync(dir, fakes::macAfter(run))->Recover();
    rows.push_back(fakes::recoveredRow(run, recovered, ::access(journalPath(dir).c_str(), F_OK) != 0));
  }
  fakes::printKillTable("route sync crash table", rows);
  EXPECT_TRUE(sawAdd && sawWithdraw) << "every route added and withdrawn is a kill point";
}

}  // namespace
}  // namespace tessaro
