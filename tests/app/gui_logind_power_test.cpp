// The sleep observer over logind as the program runs it, against a private
// D-Bus daemon with a stand-in logind and the controller's waits over a
// simulated Mac: the delay inhibitor is held from the start, the tunnel is
// down before the inhibitor goes, the wake takes it again and the tunnel
// comes back once the link is; without a bus the registration fails and
// the program goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "fakes/fake_logind.h"
#include "fakes/log_file_lines.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using apptest::eventually;
using apptest::FakeSession;
using namespace std::chrono_literals;

class LogindPower : public ::testing::Test {
 protected:
  void SetUp() override {
    if (logind.address().empty()) GTEST_SKIP() << "no private D-Bus: " << logind.why();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    guiDataDirectoryOverride = dir.path();
    ASSERT_FALSE(initializeGUIActivityLogging());
    GUIAppOptions options;
    options.SessionFactory = [this](const Config&) -> Result<GUISessionPtr> {
      auto s = std::make_shared<FakeSession>();
      s->onDisconnect = [this] {
        // A held teardown ends once the test lets it: what happens while it
        // runs is then seen for certain, not within a delay.
        std::unique_lock lock(mu);
        ++teardownsBegun;
        teardownChanged.notify_all();
        teardownChanged.wait_for(lock, 10s, [this] { return !teardownsHeld; });
        heldDuringTeardown.push_back(logind.inhibitorsHeld());
      };
      std::lock_guard lock(mu);
      sessions.push_back(s);
      return GUISessionPtr(s);
    };
    options.Host = fakes::hostOver(mac);
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    releaseTeardowns();
    if (stop) stop();
    app.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    guiDataDirectoryOverride.clear();
  }
  // Connects with automatic reconnection on and waits until connected.
  void connect() {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.Server = "vpn.example.test";
    r.Profile.Username = "alice";
    r.Profile.AutoReconnect = true;
    r.Password = "pw";
    ASSERT_FALSE(app->Connect(r));
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  }
  bool waitTeardownsBegun(int n) {
    std::unique_lock lock(mu);
    return teardownChanged.wait_for(lock, 10s, [&] { return teardownsBegun >= n; });
  }
  // While held, each teardown waits (bounded) for the release.
  void holdTeardowns(bool hold) {
    {
      std::lock_guard lock(mu);
      teardownsHeld = hold;
    }
    teardownChanged.notify_all();
  }
  void releaseTeardowns() { holdTeardowns(false); }
  size_t sessionCount() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
  // The activity log file's lines: the window's, and the controller's
  // traces, which only the file keeps.
  std::vector<std::string> logLines() { return testing::logFileMessages(guiActivityLogPath()); }
  // Binds or drops the Wi-Fi lease of the simulated Mac's en0.
  void setWiFiLease(bool bound) {
    ASSERT_FALSE(mac->update([bound](machost::State& st) {
      for (auto& service : st.services)
        if (service.device == "en0") service.leaseBound = bound;
      return true;
    }));
  }

  fakes::FakeLogind logind;
  std::shared_ptr<MacHostSimulator> mac = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  apptest::Scratch dir;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<int> heldDuringTeardown;
  std::condition_variable teardownChanged;
  bool teardownsHeld = false;  // mu
  int teardownsBegun = 0;      // mu
  StopFunction stop;
  GUIAppPtr app;
};

TEST_F(LogindPower, TheTunnelIsDownBeforeTheInhibitorGoesAndBackAfterWake) {
  auto started = app->startSystemPowerObserver();
  ASSERT_TRUE(started) << started.error().message();
  stop = *started;
  EXPECT_EQ(logind.inhibitCalls(), 1);
  EXPECT_EQ(logind.inhibitorsHeld(), 1) << "the delay inhibitor is held from the start";

  ASSERT_NO_FATAL_FAILURE(connect());

  holdTeardowns(true);
  logind.prepareForSleep(true);
  ASSERT_TRUE(waitTeardownsBegun(1));
  EXPECT_EQ(logind.inhibitorsHeld(), 1) << "the inhibitor outlasts the report of the sleep";
  releaseTeardowns();
  ASSERT_TRUE(logind.waitInhibitorsHeld(0, 10s)) << "the inhibitor is released once the tunnel is down";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(heldDuringTeardown, std::vector<int>{1}) << "the teardown ran while the machine was held awake";
  }
  EXPECT_EQ(app->GetState().Status, "reconnecting");

  logind.prepareForSleep(false);
  ASSERT_TRUE(eventually([&] { return sessionCount() == 2 && app->GetState().Status == "connected"; }));
  EXPECT_TRUE(logind.waitInhibitCalls(2, 10s));
  EXPECT_EQ(logind.inhibitorsHeld(), 1) << "taken again for the next sleep";

  stop();
  stop = nullptr;
  EXPECT_TRUE(logind.waitInhibitorsHeld(0, 10s)) << "stopping the observer lets go of the inhibitor";
  // Once the observer has left the bus, no one is there to hear a sleep.
  ASSERT_TRUE(logind.waitOtherConnections(0, 10s)) << "the observer left the bus";
  logind.prepareForSleep(true);
  EXPECT_EQ(app->GetState().Status, "connected") << "no report after stop";
}

TEST_F(LogindPower, AWakeDuringTheTeardownStillLeavesAnInhibitorForTheNextSleep) {
  auto started = app->startSystemPowerObserver();
  ASSERT_TRUE(started) << started.error().message();
  stop = *started;
  ASSERT_NO_FATAL_FAILURE(connect());

  // logind gave up waiting (its own limit) and the machine woke before the
  // teardown finished.
  holdTeardowns(true);
  logind.prepareForSleep(true);
  ASSERT_TRUE(waitTeardownsBegun(1));
  logind.prepareForSleep(false);
  ASSERT_TRUE(logind.waitInhibitCalls(2, 10s));
  EXPECT_TRUE(logind.waitInhibitorsHeld(2, 10s)) << "the wake takes the next inhibitor while the teardown holds this one";
  releaseTeardowns();
  ASSERT_TRUE(eventually([&] { return sessionCount() == 2 && app->GetState().Status == "connected"; }));
  // The sleep's report is handled, and its inhibitor let go, before the
  // wake's report starts the second session: nothing is left to release.
  EXPECT_TRUE(logind.waitInhibitorsHeld(1, 10s)) << "the sleep's inhibitor went, the new one stays";
  EXPECT_EQ(logind.heldInhibitCalls(), std::vector<int>{2}) << "the one held is the wake's";
}

// The teardown before sleep leaves no session to retire; after the wake the
// reconnect still waits, on the controller's host, for a physical link with
// an address and a router, once, before its first attempt.
TEST_F(LogindPower, AfterWakeTheLinkIsAwaitedOnceBeforeTheFirstAttempt) {
  auto started = app->startSystemPowerObserver();
  ASSERT_TRUE(started) << started.error().message();
  stop = *started;
  ASSERT_NO_FATAL_FAILURE(connect());
  logind.prepareForSleep(true);
  ASSERT_TRUE(logind.waitInhibitorsHeld(0, 10s));

  // The machine wakes before Wi-Fi has its lease back.
  ASSERT_NO_FATAL_FAILURE(setWiFiLease(false));
  mac->clearCalls();
  logind.prepareForSleep(false);
  auto profileQueries = [&] {
    // The link wait reads the services of the physical profile; nothing
    // else on the way to the first attempt does.
    size_t n = 0;
    for (const auto& call : mac->calls()) n += call.ends_with("networksetup -listnetworkserviceorder");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return profileQueries() >= 3; })) << "the link is polled";
  EXPECT_EQ(sessionCount(), 1u) << "no attempt without a link";
  for (const auto& line : logLines()) EXPECT_EQ(line.find("stage=physical_wait"), std::string::npos) << line;

  ASSERT_NO_FATAL_FAILURE(setWiFiLease(true));
  ASSERT_TRUE(eventually([&] { return sessionCount() == 2 && app->GetState().Status == "connected"; }));
  const auto lines = logLines();
  const auto linkWait = std::find(lines.begin(), lines.end(), "gui_system_power stage=link_wait");
  const auto attempt = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("gui_system_power stage=connect attempt=1 ", 0) == 0;
  });
  ASSERT_NE(linkWait, lines.end());
  ASSERT_NE(attempt, lines.end());
  EXPECT_LT(linkWait, attempt);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "gui_system_power stage=link_wait"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "System resumed; retiring the previous VPN lifecycle"), 0)
      << "there was no session left to retire";
}

TEST_F(LogindPower, WithoutASystemBusRegistrationFailsAndNothingWaits) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
  auto started = app->startSystemPowerObserver();
  ASSERT_FALSE(started);
  // The window's warning line, in each of its languages.
  const BilingualText noBus = bilingualText("gui.power_notifications_unavailable", started.error());
  EXPECT_EQ(noBus.English,
            "System power notifications unavailable: logind power observer registration failed: cannot connect to the "
            "system bus");
  EXPECT_EQ(noBus.Chinese, "系统睡眠与唤醒通知不可用: logind 睡眠与唤醒监听注册失败: 无法连接到系统总线");
  // A bus without logind on it.
  fakes::FakeLogind bare(false);
  ASSERT_FALSE(bare.address().empty()) << bare.why();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bare.address().c_str(), 1);
  const auto before = std::chrono::steady_clock::now();
  started = app->startSystemPowerObserver();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "logind power observer registration failed: logind is not running on the system bus");
  EXPECT_EQ(errorTextIn(started.error(), "zh"), "logind 睡眠与唤醒监听注册失败: 系统总线上没有运行 logind");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "start-up is never held up for long";
  // The controller goes on as before.
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

}  // namespace
}  // namespace tessaro
