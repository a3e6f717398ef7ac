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

std::string macPath(const std::string& dir) { return dir + "/simulated-mac.json"; }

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

// The session's utun as it comes up: utun4, index 17, 10.8.0.2.
bool addTunnel(machost::State& st) {
  machost::Interface utun;
  utun.name = "utun4";
  utun.index = 17;
  utun.pointToPoint = true;
  utun.mtu = 1400;
  utun.addresses = {{"10.8.0.2", "255.255.255.255", "10.8.0.1"}};
  st.interfaces.push_back(utun);
  return true;
}

enum ChildExit { kCompleted = 0, kTunnelFailed = 3, kStartFailed = 4, kStopFailed = 5 };

TEST(GatewayCrashTable, EveryKillPointIsRecoveredToTheBaselineByTheNextStart) {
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
    auto m = gateway(dir, mac);
    if (m->Start("utun4", "10.8.0.2")) return int(kStartFailed);
    if (m->Stop()) return int(kStopFailed);
    return int(kCompleted);
  };
  fakes::KillTableRuns runs = fakes::runKillTable(table);
  ASSERT_TRUE(runs.ok);
  {
    MacHostSimulator mac(macPath(runs.completed.dir->path()), machost::State{});
    fakes::reapDeadTunnels(mac);
    EXPECT_EQ(fakes::comparableMac(*mac.state()), runs.completed.baseline) << "a gateway stopped gives everything back";
  }

  std::vector<std::pair<std::string, bool>> rows;
  bool sawAnchor = false, sawForwarding = false, sawRoutes = false;
  for (const auto& run : runs.killed) {
    const std::string& dir = run.dir->path();
    sawAnchor = sawAnchor || run.where.find("pfctl -a com.apple/harborline-") != std::string::npos;
    sawForwarding = sawForwarding || run.where.find("net.inet.ip.forwarding=") != std::string::npos;
    sawRoutes = sawRoutes || run.where.find("route -n add -net") != std::string::npos;

    auto mac = std::make_shared<MacHostSimulator>(macPath(dir), machost::State{});
    fakes::reapDeadTunnels(*mac);
    Error recovered = gateway(dir, mac)->Recover();
    const bool same = fakes::comparableMac(*mac->state()) == run.baseline;
    const bool clean = ::access(natConfig(dir).state_file.c_str(), F_OK) != 0;
    EXPECT_FALSE(recovered) << run.where << ": " << recovered.message();
    EXPECT_TRUE(same) << run.where << "\n" << encodeJsonIndent(fakes::comparableMac(*mac->state()));
    EXPECT_TRUE(clean) << run.where;
    rows.emplace_back(run.where, !recovered && same && clean);
  }
  fakes::printKillTable("gateway crash table", rows);
  EXPECT_TRUE(sawAnchor && sawForwarding && sawRoutes) << "the anchor, forwarding and route changes are kill points";
}

}  // namespace
}  // namespace tessaro
