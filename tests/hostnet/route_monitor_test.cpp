/*
 * Tests a RouteMonitor in three layers: the probes that read the default route and the physical
 * gateway, whole check passes with repair, cooldown and reconnect, and the start and stop of its
 * background loop. Harness scripts what the command-line tools print, while PassHarness runs over
 * a simulated Mac whose table a repair really changes. Both use a ManualClock, so intervals and
 * cooldowns pass only when a test advances it, and both collect the log, where many outcomes show.
 * A test that runs the loop waits until it sleeps on the clock before advancing, and stops it
 * before checking what it left behind.
 */
#include "hostnet/route_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/fake_command_runner.h"
#include "fakes/test_host.h"
#include "manager_fixture.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Collects log lines under a lock, since the monitor's loop logs from its own thread while the
// test reads.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  void add(const std::string& l) {
    std::lock_guard lock(mu);
    all.push_back(l);
  }
  // Counts lines, not occurrences: a comparison adds 0 or 1, so a line that contains the part
  // twice still counts once.
  size_t count(const std::string& part) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : all) n += l.find(part) != std::string::npos;
    return n;
  }
  // Each result starts at the match, which cuts off whatever the logger puts in front of the
  // message. Tests can then compare the rest of the line exactly.
  std::vector<std::string> with(const std::string& part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : all)
      if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find(part)));
    return out;
  }
};

// The monitor may call this from its loop or from the background connectivity check, so the
// counters are atomic and the list is guarded by the lock.
struct FakeSession : RouteMonitorClient {
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<std::string> reconnects;
  std::atomic<int> echoes{0};
  std::function<void()> onReconnect;  // what the session does on a request, after recording it
  bool IsConnected() override { return connected; }
  // The lock is released before the callback runs. The callback may restart the monitor, and
  // holding the lock through that could block another request. It runs on the caller's thread,
  // which lets a test restart the monitor from inside its own pass.
  void requestReconnect(const std::string& reason) override {
    {
      std::lock_guard lock(mu);
      reconnects.push_back(reason);
    }
    if (onReconnect) onReconnect();
  }
  // An empty Error means success, so a connectivity check passes at its first echo.
  Error sendSstpEchoRequest() override {
    ++echoes;
    return {};
  }
};

// A monitor over a scripted runner and a manual clock, logging in English.
struct Harness {
  TempDir dir;
  Config config = DefaultConfig();
  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
  // Built from the runner, the address of config and the directory, so these three have to be
  // declared above it.
  NetworkManager nm{testing_hostnet::privateStateFiles({.host = fakes::hostWithTools(runner), .config = &config},
                                                       dir.path())};
  FakeSession session;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Translator english{"en"};
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  LoggerPtr logger;
  // Declared last so that it is destroyed first, while the objects whose addresses it was given
  // still exist.
  std::unique_ptr<RouteMonitor> monitor;

  // A test that leaves an argument at 0 gets the monitor's own default. The settings go into
  // config before the monitor is built, because its durations and limit are already worked out
  // when construction ends.
  Harness(int64_t interval = 0, int64_t cooldown = 0, int64_t maxFail = 0) {
    config.RouteMonitorInterval = interval;
    config.RouteRecoveryCooldown = cooldown;
    config.MaxRouteRecoveryFail = maxFail;
    config.VerifyAfterRecovery = false;
    // No routes are set up here, so the tunnel's name is set by hand; without one a pass does
    // nothing.
    nm.tunName = "utun4";
    runner->allowUnexpected();
    logger = *NewLogger("/dev/null", LevelDebug);
    // The sink holds its own shared pointer, so the list stays valid for as long as the logger can
    // write to it, even past the end of the harness.
    auto sink = lines;
    logger->SetSink([sink](const std::string&, const std::string& line, const BilingualText&) { sink->add(line); });
    monitor = std::make_unique<RouteMonitor>(&config, &nm, &session, logger, &english, clock);
  }
};

// Zero and negative settings both mean "not set". Interval and cooldown are given in whole
// seconds, so 7 and 9 become 7s and 9s.
TEST(RouteMonitorConfig, ZeroOrLessTakesTheDefaults) {
  Harness zero(0, -1, 0);
  EXPECT_EQ(zero.monitor->checkInterval, 15s);
  EXPECT_EQ(zero.monitor->cooldownDuration, 5s);
  EXPECT_EQ(zero.monitor->maxRecoveryFail, 3);
  Harness set(7, 9, 2);
  EXPECT_EQ(set.monitor->checkInterval, 7s);
  EXPECT_EQ(set.monitor->cooldownDuration, 9s);
  EXPECT_EQ(set.monitor->maxRecoveryFail, 2);
}

// ---------------------------------------------------------------- the probes

TEST(RouteMonitorProbes, TheDefaultRouteCountsWhenItPointsIntoAnyUtun) {
  // The probe looks only for a utun interface in the output, not for the tunnel's own name. Output
  // without an interface line and a failing command both count as a lost route.
  struct Row {
    std::string output;
    int exit;
    bool active;
  };
  for (const Row& r : std::vector<Row>{
           {"   route to: default\n  interface: utun4\n", 0, true},
           {"  interface: utun9\n", 0, true},  // another VPN's tunnel counts too
           {"  interface: en0\n", 0, false},
           {"destination: default\n", 0, false},
           {"", 1, false},
       }) {
    // A fresh harness for each row keeps the scripted reply of one row from answering the next.
    Harness h;
    h.runner->on("route -n get default", FakeCommandRunner::Reply::exit(r.exit, r.output));
    EXPECT_EQ(h.monitor->isVPNRouteActive(), r.active) << r.output;
  }
  Harness h;
  h.runner->on("route -n get default", FakeCommandRunner::Reply::ok("  interface: en0\n"));
  // Called only for the line it logs; its result was checked by the table above.
  h.monitor->isVPNRouteActive();
  EXPECT_EQ(h.lines->with("Default route not pointing"),
            std::vector<std::string>{"Default route not pointing to VPN: current=en0, expected=utun4"});
}

TEST(RouteMonitorProbes, PhysicalGatewayComesFromNetstatElseFromIpconfig) {
  Harness h;
  // The first default route leads into a tunnel and the second has a link instead of an address as
  // its gateway, so both are passed over and the third one is taken.
  h.runner->on("netstat -rn -f inet",
               FakeCommandRunner::Reply::ok("Routing tables\n\nInternet:\nDestination Gateway Flags Refs Use Netif Expire\n"
                                            "default 10.8.0.1 UGSc 0 0 utun4\n"
                                            "default link#6 UCSI 0 0 en0\n"
                                            "default 192.168.1.1 UGScI 0 0 en0\n"));
  auto gw = h.monitor->getCurrentPhysicalGateway();
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(gw->gateway, "192.168.1.1");
  EXPECT_EQ(gw->iface, "en0");

  // netstat with the short modern columns: the fallback walks en0, en1, en2, bridge0.
  Harness f;
  // This line has four columns where the one above has six, so netstat yields no gateway even
  // though the command succeeded.
  f.runner->on("netstat -rn -f inet", FakeCommandRunner::Reply::ok("default 192.168.1.1 UGScg en0\n"));
  f.runner->on("ipconfig getifaddr en0", FakeCommandRunner::Reply::exit(1));
  f.runner->on("ipconfig getifaddr en1", FakeCommandRunner::Reply::ok("10.0.0.5\n"));
  // en1 has an address but its router option is not one, so the walk has to go on to en2 instead
  // of stopping at the first interface with an address.
  f.runner->on("ipconfig getoption en1 router", FakeCommandRunner::Reply::ok("garbage\n"));
  f.runner->on("ipconfig getifaddr en2", FakeCommandRunner::Reply::ok("10.1.0.5\n"));
  f.runner->on("ipconfig getoption en2 router", FakeCommandRunner::Reply::ok("10.1.0.1\n"));
  auto fb = f.monitor->getCurrentPhysicalGateway();
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->gateway, "10.1.0.1");
  EXPECT_EQ(fb->iface, "en2");

  // The fallback is for output that names no gateway. When netstat itself fails, the error is
  // returned at once and ipconfig is not asked.
  Harness none;
  none.runner->on("netstat -rn -f inet", FakeCommandRunner::Reply::exit(1));
  auto failed = none.monitor->getCurrentPhysicalGateway();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "netstat failed: exit status 1");
  EXPECT_EQ(none.runner->callCount("ipconfig getifaddr en0"), 0u);
}

struct ChangeCase {
  std::string name;
  std::string savedGateway, savedIface, gateway, iface;
  bool changed;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class RouteMonitorGatewayChange : public ::testing::TestWithParam<ChangeCase> {};

// The saved gateway is set directly, then a single default route is offered as the current one. A
// difference in either the address or the interface makes a change.
TEST_P(RouteMonitorGatewayChange, ComparesAddressAndInterface) {
  const auto& c = GetParam();
  Harness h;
  h.monitor->UpdateSavedGateway(c.savedGateway, c.savedIface);
  h.runner->on("netstat -rn -f inet",
               FakeCommandRunner::Reply::ok("default " + c.gateway + " UGSc 0 0 " + c.iface + "\n"));
  auto got = h.monitor->hasGatewayChanged();
  EXPECT_EQ(got.changed, c.changed);
  EXPECT_EQ(got.gateway, c.gateway);
  // The first sighting is saved; otherwise the saved gateway stays.
  EXPECT_EQ(h.monitor->GetSavedGateway().first, c.savedGateway.empty() ? c.gateway : c.savedGateway);
}

// An empty saved interface is not compared, so moving from an unknown one to en1 is no change
// while the address stays. An empty saved gateway means nothing has been seen yet, and then the
// current one is stored.
INSTANTIATE_TEST_SUITE_P(Table, RouteMonitorGatewayChange,
                         ::testing::Values(ChangeCase{"Same", "192.168.1.1", "en0", "192.168.1.1", "en0", false},
                                           ChangeCase{"NewAddress", "192.168.1.1", "en0", "10.0.0.1", "en0", true},
                                           ChangeCase{"SameAddressOtherInterface", "192.168.1.1", "en0", "192.168.1.1",
                                                      "en1", true},
                                           ChangeCase{"SavedInterfaceUnknown", "192.168.1.1", "", "192.168.1.1", "en1",
                                                      false},
                                           ChangeCase{"FirstSightingIsSavedNotAChange", "", "", "192.168.1.1", "en0",
                                                      false}));

// Behind one router the gateway and the interface's name stay when the
// interface gets another address (it stands for another device, or has a
// new lease): the connection's source address is gone all the same.
TEST(RouteMonitorAttachment, AnotherAddressBehindTheSameGatewayIsAChange) {
  struct Row {
    const char* name;
    std::string before, after;
    bool changed;
  };
  // An empty address stands for an interface without one, for which ipconfig exits with 1 instead
  // of printing a line.
  auto reply = [](const std::string& address) {
    return address.empty() ? FakeCommandRunner::Reply::exit(1) : FakeCommandRunner::Reply::ok(address + "\n");
  };
  for (const Row& r : std::vector<Row>{
           {"the same address", "192.168.1.20", "192.168.1.20", false},
           {"another address", "192.168.1.20", "192.168.1.21", true},
           {"no address now (a lease pending)", "192.168.1.20", "", false},
           {"no address known before", "", "192.168.1.21", false},
       }) {
    Harness h;
    h.runner->on("netstat -rn -f inet", FakeCommandRunner::Reply::ok("default 192.168.1.1 UGSc 0 0 en0\n"));
    // The one-time reply answers the first sighting and the lasting one every later question. This
    // relies on each call asking for the address once; a second question in the first call would
    // already get the later address.
    h.runner->once("ipconfig getifaddr en0", reply(r.before));
    h.runner->on("ipconfig getifaddr en0", reply(r.after));
    EXPECT_FALSE(h.monitor->hasGatewayChanged().changed) << r.name << ": the first sighting";
    // The second call compares with the address remembered from the first. Only two known
    // addresses that differ make a change: a missing one on either side may just be a lease still
    // pending, and a reconnect for that would be needless.
    const auto got = h.monitor->hasGatewayChanged();
    EXPECT_EQ(got.changed, r.changed) << r.name;
    EXPECT_EQ(got.address, r.after) << r.name;
  }
}

// ---------------------------------------------------------------- check passes

// A monitor over the simulated Mac with the tunnel's routes set up: the
// probes read the Mac's table and a repair is the manager's own rebuild.
struct PassHarness {
  testing_hostnet::TunnelRig rig;
  FakeSession session;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Last again, so that the monitor ends before the session and the rig it works on.
  std::unique_ptr<RouteMonitor> monitor;

  // The routes are set up first, so every test starts from a working tunnel. The saved gateway
  // matches the simulated network, so the first pass compares with it instead of just storing what
  // it sees. Setup uses EXPECT because the fatal assertions cannot be used in a constructor, and
  // the log is cleared at the end so that counts cover the passes only.
  explicit PassHarness(int64_t maxFail = 3, int64_t cooldown = 5) {
    rig.config.MaxRouteRecoveryFail = maxFail;
    rig.config.RouteRecoveryCooldown = cooldown;
    rig.config.VerifyAfterRecovery = false;
    EXPECT_FALSE(rig.nm.SetupRoutes());
    monitor = std::make_unique<RouteMonitor>(&rig.config, &rig.nm, &session, rig.logger, &rig.english, clock);
    monitor->UpdateSavedGateway("192.168.1.1", "en0");
    rig.lines->clear();
  }
  // Another program takes the tunnel's default route away.
  void loseRoute() { rig.deleteTunnelDefault(); }
  // The tunnel interface is gone: every rebuild fails at its lookup.
  void breakRebuilds() {
    ASSERT_FALSE(rig.sim->update([](machost::State& st) {
      std::erase_if(st.interfaces, [](const machost::Interface& i) { return i.name == "utun4"; });
      return true;
    }));
  }
  // Counts the line logged for a lost route behind an unchanged gateway, so a pass that only asks
  // for a reconnect is not counted.
  size_t repairs() const { return rig.with("Gateway unchanged, performing simple route recovery").size(); }
  bool tunnelDefault() { return testing_hostnet::defaultRouteInterface(*rig.sim) == "utun4"; }
};

// The loop is started only to show that reaching the limit stops it. The clock never moves, so the
// passes are just the ones called here. All three fail at the same instant, which also shows that
// a failed repair starts no cooldown.
TEST(RouteMonitorPass, FailedRepairsCountUpToTheLimitThenStopAndReconnect) {
  PassHarness h(3);
  h.loseRoute();
  h.breakRebuilds();
  h.monitor->Start();
  for (int i = 0; i < 3; ++i) h.monitor->checkAndRecoverRoutes();
  auto failed = h.rig.with("Route recovery failed: ");
  ASSERT_EQ(failed.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(failed[i].ends_with("(consecutive failures: " + std::to_string(i + 1) + ")")) << failed[i];
  EXPECT_EQ(h.rig.with("Route recovery failed 3 times consecutively, triggering VPN reconnect").size(), 1u);
  EXPECT_FALSE(h.monitor->IsRunning());
  EXPECT_EQ(h.session.reconnects, std::vector<std::string>{"Route recovery failed, need to re-establish VPN"});
  // The counter starts again from zero.
  h.monitor->checkAndRecoverRoutes();
  failed = h.rig.with("Route recovery failed: ");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_TRUE(failed[3].ends_with("(consecutive failures: 1)")) << failed[3];
}

// The repair happens at 0s. At 2s the route is lost again, but 3s of the 5s cooldown remain and
// the pass leaves it alone. At exactly 5s the cooldown is over and the next pass repairs.
TEST(RouteMonitorPass, ASuccessfulRepairStartsACooldown) {
  PassHarness h(3, 5);
  h.loseRoute();
  h.monitor->checkAndRecoverRoutes();
  EXPECT_EQ(h.repairs(), 1u);
  EXPECT_TRUE(h.tunnelDefault());
  EXPECT_EQ(h.rig.with("*** VPN route recovery successful ***").size(), 1u);
  h.clock->advance(2s);
  h.loseRoute();
  h.monitor->checkAndRecoverRoutes();
  // Still one repair: the lost route was seen but not touched.
  EXPECT_EQ(h.repairs(), 1u);
  EXPECT_FALSE(h.tunnelDefault());
  EXPECT_EQ(h.rig.with("Route recovery in cooldown"),
            std::vector<std::string>{"Route recovery in cooldown period, remaining: 3s"});
  h.clock->advance(3s);
  h.monitor->checkAndRecoverRoutes();
  EXPECT_EQ(h.repairs(), 2u);
  EXPECT_TRUE(h.tunnelDefault());
  EXPECT_EQ(h.session.echoes, 0) << "verify_after_recovery is off";
}

// Both faults exist at once. Rebuilding routes for the old router would be wasted work, so the
// pass asks for a full reconnect and leaves the tunnel's route missing.
TEST(RouteMonitorPass, AGatewayChangeWinsOverALostRouteAndOnlyReconnects) {
  PassHarness h;
  h.monitor->Start();
  h.loseRoute();
  // The Wi-Fi network now has another router.
  ASSERT_FALSE(h.rig.sim->update([](machost::State& st) {
    // Only the router's address changes; the interface stays en0, so the address alone must be
    // enough.
    st.findService("Wi-Fi")->lease.router = "192.168.1.254";
    return true;
  }));
  h.monitor->checkAndRecoverRoutes();
  EXPECT_EQ(h.repairs(), 0u);
  EXPECT_FALSE(h.tunnelDefault());
  EXPECT_EQ(h.rig.with("*** Network changed: gateway 192.168.1.1 -> 192.168.1.254 (interface: en0), triggering full "
                       "reconnect ***")
                .size(),
            1u);
  EXPECT_EQ(h.session.reconnects, std::vector<std::string>{"Network changed (gateway 192.168.1.1 -> 192.168.1.254), "
                                                           "re-establishing VPN connection"});
  // The new gateway is already stored, so a later pass would not report the same change again.
  EXPECT_EQ(h.monitor->GetSavedGateway(), (std::pair<std::string, std::string>{"192.168.1.254", "en0"}));
  EXPECT_FALSE(h.monitor->IsRunning());
}

// The two conditions are tried one at a time: first disconnected with a tunnel name, then
// connected without one. The route is lost in both passes, so the empty log shows that each
// condition ends the pass before any probe reports it.
TEST(RouteMonitorPass, NothingHappensWhileDisconnectedOrWithoutATunnel) {
  PassHarness h;
  h.loseRoute();
  h.session.connected = false;
  h.monitor->checkAndRecoverRoutes();
  h.session.connected = true;
  h.rig.nm.tunName.clear();
  h.monitor->checkAndRecoverRoutes();
  EXPECT_FALSE(h.tunnelDefault());
  EXPECT_TRUE(h.rig.lines->empty());
}

TEST(RouteMonitorPass, VerifyAfterRecoverySendsOneEcho) {
  PassHarness h;
  // Set after the monitor was built and still obeyed, unlike the interval, cooldown and limit,
  // which are fixed at construction.
  h.rig.config.VerifyAfterRecovery = true;
  h.loseRoute();
  h.monitor->checkAndRecoverRoutes();
  h.monitor.reset();  // joins the background check
  EXPECT_EQ(h.session.echoes, 1);
  EXPECT_EQ(h.rig.with("VPN connectivity verified after route recovery").size(), 1u);
}

// ---------------------------------------------------------------- lifecycle

TEST(RouteMonitorLifecycle, StopBeforeStartReturnsAtOnceAndASecondStartOnlyLogs) {
  Harness h;
  h.monitor->Stop();
  EXPECT_EQ(h.monitor->signalStop(), nullptr);
  h.runner->on("netstat -rn -f inet", FakeCommandRunner::Reply::ok("default 192.168.1.1 UGSc 0 0 en0\n"));
  h.monitor->Start();
  h.monitor->Start();
  EXPECT_EQ(h.lines->count("Route monitor is already running"), 1u);
  EXPECT_EQ(h.lines->with("Route monitor started"),
            std::vector<std::string>{"Route monitor started, saved gateway: 192.168.1.1 (interface: en0), check "
                                     "interval: 15s"});
  // Waits for the loop to reach its sleep before counting. A second loop from the second Start
  // would show up as a second sleeper.
  ASSERT_TRUE(h.clock->waitForSleepers(1));
  EXPECT_EQ(h.clock->sleepers(), 1u) << "one loop only";
  h.monitor->Stop();
  EXPECT_FALSE(h.monitor->IsRunning());
  EXPECT_EQ(h.lines->count("Route monitor loop exiting"), 1u);
  EXPECT_TRUE(h.monitor->signalStop()->fired());
}

// The reconnect request comes from the loop's own thread and calls Start on it. If Start joined
// the old loop there, the thread would wait for itself forever.
TEST(RouteMonitorLifecycle, AReconnectThatRestartsTheMonitorFromItsOwnPassDoesNotDeadlock) {
  Harness h;
  // The route stays in the tunnel; the gateway changes after the start.
  h.runner->on("route -n get default", FakeCommandRunner::Reply::ok("  interface: utun4\n"));
  h.runner->once("netstat -rn -f inet", FakeCommandRunner::Reply::ok("default 192.168.1.1 UGSc 0 0 en0\n"));
  h.runner->on("netstat -rn -f inet", FakeCommandRunner::Reply::ok("default 10.0.0.1 UGSc 0 0 en1\n"));
  std::atomic<int> restarts{0};
  h.session.onReconnect = [&] {
    ++restarts;
    h.monitor->Start();
  };
  h.monitor->Start();
  ASSERT_TRUE(h.clock->waitForSleepers(1));
  h.clock->advance(15s);
  // The pass runs on a real thread, so the test polls for its effect for about two seconds at most
  // instead of relying on the manual clock.
  for (int i = 0; i < 400 && restarts == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(restarts.load(), 1);
  ASSERT_TRUE(h.clock->waitForSleepers(1));
  EXPECT_TRUE(h.monitor->IsRunning());
  // The loop must end before the test returns: the callback refers to restarts, which is destroyed
  // before the harness.
  h.monitor->Stop();
  EXPECT_FALSE(h.monitor->IsRunning());
}

// With an interval of 10s, 9s bring no pass and one second more brings the first. The gateway is
// unknown at the start, so the pass has to treat it as a first sighting and not as a change of
// network.
TEST(RouteMonitorLifecycle, TheFirstPassComesOneIntervalAfterStartAndSavesALateGateway) {
  Harness h(10);
  // Each pass asks for the default route first.
  auto passes = [&] { return h.runner->callCount("route -n get default"); };
  h.runner->on("route -n get default", FakeCommandRunner::Reply::ok("  interface: utun4\n"));
  h.runner->once("netstat -rn -f inet", FakeCommandRunner::Reply::exit(1));
  h.monitor->Start();
  EXPECT_EQ(h.lines->count("Route monitor started but could not get current gateway: netstat failed: exit status 1"),
            1u);
  ASSERT_TRUE(h.clock->waitForSleepers(1));
  h.clock->advance(9s);
  // The loop is still in its first sleep here, with a second left to go, so no pass can have
  // begun.
  ASSERT_TRUE(h.clock->waitForSleepers(1));
  EXPECT_EQ(passes(), 0u);

  // The gateway appears: the pass saves it and does not reconnect.
  h.runner->on("netstat -rn -f inet", FakeCommandRunner::Reply::ok("default 192.168.1.1 UGSc 0 0 en0\n"));
  h.clock->advance(1s);
  for (int i = 0; i < 200 && passes() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop sleeping again means the pass has run to its end, so the checks below see its final
  // result.
  ASSERT_TRUE(h.clock->waitForSleepers(1));
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(h.monitor->GetSavedGateway().first, "192.168.1.1");
  EXPECT_TRUE(h.session.reconnects.empty());
  EXPECT_TRUE(h.monitor->IsRunning());
  h.monitor->Stop();
}

}  // namespace
}  // namespace tessaro
