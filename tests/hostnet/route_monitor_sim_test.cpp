// The route monitor with its built-in steps over the simulated Mac: the
// route check reads the Mac's table, and the repair is the host network
// manager's own rebuild of its managed routes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "hostnet/route_monitor.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing_hostnet::defaultRouteInterface;
using testing_hostnet::TunnelRig;

struct Session : RouteMonitorClient {
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reconnects;
  bool holdEchoes = false;
  int echoesStarted = 0;
  int echoesInFlight = 0;
  int mostInFlight = 0;
  bool IsConnected() override { return connected; }
  void requestReconnect(const std::string& reason) override {
    std::lock_guard lock(mu);
    reconnects.push_back(reason);
  }
  Error sendSstpEchoRequest() override {
    std::unique_lock lock(mu);
    ++echoesStarted;
    mostInFlight = std::max(mostInFlight, ++echoesInFlight);
    cv.notify_all();
    cv.wait(lock, [&] { return !holdEchoes; });
    --echoesInFlight;
    cv.notify_all();
    return {};
  }
  void release() {
    std::lock_guard lock(mu);
    holdEchoes = false;
    cv.notify_all();
  }
  bool waitEchoes(int n, Duration limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return echoesStarted >= n; });
  }
};

struct MonitorOverSim : ::testing::Test {
  TunnelRig rig;
  Session session;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<RouteMonitor> monitor;

  void SetUp() override {
    rig.config.VerifyAfterRecovery = false;
    ASSERT_FALSE(rig.nm.SetupRoutes());
    ASSERT_EQ(defaultRouteInterface(*rig.sim), "utun4");
    monitor = std::make_unique<RouteMonitor>(&rig.config, &rig.nm, &session, rig.logger, &rig.english, clock);
    monitor->UpdateSavedGateway("192.168.1.1", "en0");
  }
};

TEST_F(MonitorOverSim, RestoresADeletedTunnelDefaultRouteWithTheManagersRebuild) {
  rig.deleteTunnelDefault();
  // The physical default was displaced by the tunnel's: no default route is left.
  ASSERT_EQ(defaultRouteInterface(*rig.sim), "");

  monitor->checkAndRecoverRoutes();

  EXPECT_EQ(defaultRouteInterface(*rig.sim), "utun4");
  EXPECT_EQ(rig.with("Failed to check route status"),
            std::vector<std::string>{"Failed to check route status: exit status 1"});
  EXPECT_EQ(rig.with("*** VPN default route lost"),
            std::vector<std::string>{"*** VPN default route lost, starting recovery ***"});
  EXPECT_EQ(rig.with("Gateway unchanged"),
            std::vector<std::string>{"Gateway unchanged, performing simple route recovery"});
  EXPECT_EQ(rig.with("*** VPN route recovery"), std::vector<std::string>{"*** VPN route recovery successful ***"});
  EXPECT_TRUE(rig.with("Route recovery failed").empty());
  EXPECT_TRUE(session.reconnects.empty());
  // Rebuilt under the journal: the tunnel routes carry the journal's marker.
  auto journal = rig.nm.journal().load();
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_EQ(journal->Entries.size(), 4u);
  auto live = rig.nm.effectiveRouteBackend()->List();
  ASSERT_TRUE(live);
  int tagged = 0;
  for (const auto& r : *live) tagged += r.Tagged && r.Marker == journal->Marker;
  EXPECT_EQ(tagged, 4);

  // The next pass finds the route in place and repairs nothing.
  rig.lines->clear();
  clock->advance(15s);
  monitor->checkAndRecoverRoutes();
  EXPECT_EQ(rig.with("VPN route OK"), std::vector<std::string>{"VPN route OK, interface: utun4"});
  EXPECT_TRUE(rig.with("starting recovery").empty());
}

TEST_F(MonitorOverSim, TakesTheDefaultRouteBackFromAnotherProgram) {
  rig.deleteTunnelDefault();
  CommandSpec add{"/sbin/route", {"-n", "add", "default", "192.168.1.1"}, std::nullopt, std::nullopt, true};
  ASSERT_FALSE(rig.sim->run(add).err);
  ASSERT_EQ(defaultRouteInterface(*rig.sim), "en0");

  monitor->checkAndRecoverRoutes();

  EXPECT_EQ(rig.with("Default route not pointing to VPN"),
            std::vector<std::string>{"Default route not pointing to VPN: current=en0, expected=utun4"});
  EXPECT_EQ(rig.with("*** VPN route recovery"), std::vector<std::string>{"*** VPN route recovery successful ***"});
  EXPECT_EQ(defaultRouteInterface(*rig.sim), "utun4");
}

TEST_F(MonitorOverSim, ARebuildThatCannotWorkCountsUpAndEndsInAReconnect) {
  rig.deleteTunnelDefault();
  // The tunnel interface is gone: every rebuild fails at its lookup.
  ASSERT_FALSE(rig.sim->update([](machost::State& st) {
    std::erase_if(st.interfaces, [](const machost::Interface& i) { return i.name == "utun4"; });
    return true;
  }));
  for (int i = 0; i < 3; ++i) monitor->checkAndRecoverRoutes();
  auto failed = rig.with("Route recovery failed: ");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_TRUE(failed[2].ends_with("(consecutive failures: 3)")) << failed[2];
  EXPECT_EQ(rig.with("Route recovery failed 3 times consecutively").size(), 1u);
  EXPECT_EQ(session.reconnects, std::vector<std::string>{"Route recovery failed, need to re-establish VPN"});
}

// Connectivity checks after repairs never pile up: while one waits for its
// echo, later repairs start none; once it ends the next repair starts one,
// and the monitor's end joins it.
TEST_F(MonitorOverSim, ConnectivityChecksRunOneAtATimeAndAreJoined) {
  rig.config.VerifyAfterRecovery = true;
  // Every pass finds the tunnel's default route gone and repairs it.
  auto lostPass = [&] {
    rig.deleteTunnelDefault();
    monitor->checkAndRecoverRoutes();
  };
  session.holdEchoes = true;
  lostPass();
  ASSERT_TRUE(session.waitEchoes(1));
  for (int i = 0; i < 4; ++i) {
    clock->advance(6s);  // past the cooldown
    lostPass();
  }
  EXPECT_EQ(rig.with("*** VPN route recovery successful ***").size(), 5u);
  EXPECT_EQ(session.echoesStarted, 1);
  session.release();
  // Once the first check has ended (on its own thread), a repair starts the next.
  for (int i = 0; i < 200 && !session.waitEchoes(2, 10ms); ++i) {
    clock->advance(6s);
    lostPass();
  }
  // The loop's last repair may have started one more check once the second
  // ended (its thread may not have begun yet); what matters is one at a
  // time, and every check started has ended when the monitor has.
  monitor.reset();  // joins the check
  const int started = session.echoesStarted;
  ASSERT_GE(started, 2);
  EXPECT_EQ(session.mostInFlight, 1);
  EXPECT_EQ(rig.with("VPN connectivity verified after route recovery").size(), static_cast<size_t>(started));
}

// The Mac's tools, except that while held the listing of every interface
// ("ifconfig" alone, the local-network detection of a rebuild) waits: a
// rebuild is caught half done, its owned routes removed and not yet
// planned again.
struct HeldInterfaceListing : CommandRunner {
  CommandResult run(const CommandSpec& spec) override {
    if (spec.program.ends_with("/ifconfig") && spec.args.empty()) {
      std::unique_lock lock(mu);
      ++listings;
      mostAtOnce = std::max(mostAtOnce, ++inFlight);
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      --inFlight;
    }
    return mac->run(spec);
  }
  bool waitListings(int n, Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return listings >= n; });
  }
  void hold(bool on) {
    std::lock_guard lock(mu);
    held = on;
    cv.notify_all();
  }
  std::shared_ptr<MacHostSimulator> mac;  // set once, before the first command
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int listings = 0;
  int inFlight = 0;
  int mostAtOnce = 0;
};

TEST(RouteRebuilds, TheMonitorsRepairAndTheSessionsRecoveryRunOneAtATime) {
  auto tools = std::make_shared<HeldInterfaceListing>();
  TunnelRig rig("wifi-dhcp", std::nullopt, tools);
  tools->mac = rig.sim;
  rig.config.ProtectLocalNetwork = true;
  rig.config.AutoDetectLocal = true;
  rig.config.VerifyAfterRecovery = false;
  ASSERT_FALSE(rig.nm.SetupRoutes());
  ASSERT_EQ(tools->listings, 1);
  Session session;
  RouteMonitor monitor(&rig.config, &rig.nm, &session, rig.logger, &rig.english, std::make_shared<ManualClock>());
  monitor.UpdateSavedGateway("192.168.1.1", "en0");

  rig.deleteTunnelDefault();
  tools->hold(true);
  std::thread pass([&] { monitor.checkAndRecoverRoutes(); });
  ASSERT_TRUE(tools->waitListings(2, 5s)) << "the monitor's repair is half done";
  Error recovered;
  std::thread recovery([&] { recovered = rig.nm.CheckAndRestoreRoutes(); });
  EXPECT_FALSE(tools->waitListings(3, 300ms)) << "a second rebuild began while the first was half done";
  tools->hold(false);
  pass.join();
  recovery.join();

  EXPECT_FALSE(recovered) << recovered.message();
  EXPECT_EQ(tools->mostAtOnce, 1);
  EXPECT_EQ(tools->listings, 2) << "the recovery found the routes the repair had rebuilt";
  EXPECT_EQ(defaultRouteInterface(*rig.sim), "utun4");
}

}  // namespace
}  // namespace tessaro
