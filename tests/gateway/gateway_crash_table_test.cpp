// The gateway's crash table: a child process brings up a tunnel on the
// simulated Mac, starts a LAN gateway in "nat" mode that owns forwarding
// (journal, return routes, PF anchor, forwarding switch) and stops it again,
// and is killed at one of those host changes, just before it is kept or
// just after. The kernel then takes the dead process's tunnel; the next
// start recovers the gateway's journal, and the Mac and its state files must
// be exactly as they were before the child started.
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/kill_point_table.h"
#include "fakes/test_host.h"
#include "gateway/gateway_manager.h"

namespace tessaro {
namespace {

GatewayConfig natConfig(const std::string& dir) {
  GatewayConfig c;
  c.enabled = true;
  c.id = "home";
  c.lan_interface = "en0";
  c.published_cidrs = {"192.168.1.0/24"};
  c.allowed_sources = {"10.8.0.0/24", "10.9.0.0/24"};
  c.state_file = dir + "/gateway/home.json";
  c.manage_forwarding = true;
  return c;
}

std::unique_ptr<GatewayManager> gateway(const std::string& dir, std::shared_ptr<MacHostSimulator> mac) {
  return std::make_unique<GatewayManager>(
      natConfig(dir), GatewayManagerDeps{.host = fakes::hostOver(std::move(mac)),
                                         .privileged = true,
                                         .forwardingLockPath = dir + "/forwarding.lock"});
}

enum ChildExit { kCompleted = 0, kTunnelFailed = 3, kStartFailed = 4, kStopFailed = 5 };

TEST(GatewayCrashTable, EveryKillPointIsRecoveredToTheBaselineByTheNextStart) {
  fakes::KillTable table;
  table.seed = [](const std::string& dir) { return fakes::seedMacFile(dir, "wifi-dhcp"); };
  table.lifecycle = [](const std::string& dir, const MacHostSimulator::ChangeObserver& killer) {
    auto mac = fakes::openMac(dir);
    mac->setChangeObserver(killer);
    // The session's utun comes up first.
    const ProcessIdentity self = mac->machine()->self();
    if (mac->update([&](machost::State& st) { return fakes::addTunnel(st, "utun4", 17, "10.8.0.2", "10.8.0.1", self); }))
      return int(kTunnelFailed);
    auto m = gateway(dir, mac);
    if (m->Start("utun4", "10.8.0.2")) return int(kStartFailed);
    if (m->Stop()) return int(kStopFailed);
    return int(kCompleted);
  };
  fakes::KillTableRuns runs = fakes::runKillTable(table);
  ASSERT_TRUE(runs.ok);
  EXPECT_EQ(fakes::comparableMac(*fakes::macAfter(runs.completed)->state()), runs.completed.baseline)
      << "a gateway stopped gives everything back";

  std::vector<std::pair<std::string, bool>> rows;
  bool sawAnchor = false, sawForwarding = false, sawRoutes = false;
  for (const auto& run : runs.killed) {
    const std::string& dir = run.dir->path();
    sawAnchor = sawAnchor || run.where.find("pfctl -a com.apple/harborline-") != std::string::npos;
    sawForwarding = sawForwarding || run.where.find("net.inet.ip.forwarding=") != std::string::npos;
    sawRoutes = sawRoutes || run.where.find("route -n add -net") != std::string::npos;

    Error recovered = gateway(dir, fakes::macAfter(run))->Recover();
    rows.push_back(fakes::recoveredRow(run, recovered, ::access(natConfig(dir).state_file.c_str(), F_OK) != 0));
  }
  fakes::printKillTable("gateway crash table", rows);
  EXPECT_TRUE(sawAnchor && sawForwarding && sawRoutes) << "the anchor, forwarding and route changes are kill points";
}

}  // namespace
}  // namespace tessaro
