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

std::string macPath(const std::string& dir) { return dir + "/simulated-mac.json"; }
std::string journalPath(const std::string& dir) { return dir + "/routes/dev-1.json"; }

std::unique_ptr<RouteSyncManager> routeSync(const std::string& dir, std::shared_ptr<MacHostSimulator> mac) {
  RouteSyncConfig section{true, "https://ctl.example.test", journalPath(dir)};
  return std::make_unique<RouteSyncManager>(
      section, "dev-1", RouteSyncManagerDeps{.host = fakes::hostOver(std::move(mac)), .privileged = true});
}

// The session's utun as it comes up: utun4, index 17, 10.0.0.5 -> 10.0.0.1.
bool addTunnel(machost::State& st) {
  machost::Interface utun;
  utun.name = "utun4";
  utun.index = 17;
  utun.pointToPoint = true;
  utun.mtu = 1400;
  utun.addresses = {{"10.0.0.5", "255.255.255.255", "10.0.0.1"}};
  st.interfaces.push_back(utun);
  return true;
}

enum ChildExit { kCompleted = 0, kTunnelFailed = 3, kStartFailed = 4, kApplyFailed = 5, kWithdrawFailed = 6, kStopFailed = 7 };

TEST(RouteSyncCrashTable, EveryKillPointIsRecoveredToTheBaselineByTheNextStart) {
  fakes::KillTable table;
  table.seed = [](const std::string& dir) {
    auto st = machost::seedScenario("wifi-dhcp");
    EXPECT_TRUE(st.has_value());
    MacHostSimulator mac(macPath(dir), *st);  // writes the state file
    return fakes::comparableMac(*mac.state());
  };
  table.lifecycle = [](const std::string& dir, const MacHostSimulator::ChangeObserver& killer) {
    auto mac = std::make_shared<MacHostSimulator>(macPath(dir), machost::State{});
    mac->setChangeObserver(killer);
    if (mac->update(addTunnel)) return int(kTunnelFailed);
    auto m = routeSync(dir, mac);
    if (m->Start("utun4", "10.0.0.5", {"203.0.113.9"})) return int(kStartFailed);
    if (m->Apply(Background(), {"10.123.0.0/16", "10.124.0.0/16"})) return int(kApplyFailed);
    if (m->Apply(Background(), {"10.123.0.0/16"})) return int(kWithdrawFailed);
    if (m->Stop()) return int(kStopFailed);
    return int(kCompleted);
  };
  fakes::KillTableRuns runs = fakes::runKillTable(table);
  ASSERT_TRUE(runs.ok);
  {
    MacHostSimulator mac(macPath(runs.completed.dir->path()), machost::State{});
    fakes::reapDeadTunnels(mac);
    EXPECT_EQ(fakes::comparableMac(*mac.state()), runs.completed.baseline) << "a stopped session gives everything back";
  }

  std::vector<std::pair<std::string, bool>> rows;
  bool sawAdd = false, sawWithdraw = false;
  for (const auto& run : runs.killed) {
    const std::string& dir = run.dir->path();
    sawAdd = sawAdd || run.where.find(" add -net ") != std::string::npos;
    sawWithdraw = sawWithdraw || run.where.find(" delete -net ") != std::string::npos;

    auto mac = std::make_shared<MacHostSimulator>(macPath(dir), machost::State{});
    fakes::reapDeadTunnels(*mac);
    Error recovered = routeSync(dir, mac)->Recover();
    const bool same = fakes::comparableMac(*mac->state()) == run.baseline;
    const bool clean = ::access(journalPath(dir).c_str(), F_OK) != 0;
    EXPECT_FALSE(recovered) << run.where << ": " << recovered.message();
    EXPECT_TRUE(same) << run.where << "\n" << encodeJsonIndent(fakes::comparableMac(*mac->state()));
    EXPECT_TRUE(clean) << run.where;
    rows.emplace_back(run.where, !recovered && same && clean);
  }
  fakes::printKillTable("route sync crash table", rows);
  EXPECT_TRUE(sawAdd && sawWithdraw) << "every route added and withdrawn is a kill point";
}

}  // namespace
}  // namespace tessaro
