// The sleep observer over logind as the program runs it, against a private
// D-Bus daemon with a stand-in logind: the delay inhibitor is held from the
// start, the tunnel is down before the inhibitor goes, the wake takes it
// again and the tunnel comes back; without a bus the registration fails
// and the program goes on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "fakes/fake_logind.h"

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
        // Hold the teardown a moment: the inhibitor must outlast it.
        std::this_thread::sleep_for(std::chrono::milliseconds(teardownMs.load()));
        std::lock_guard lock(mu);
        heldDuringTeardown.push_back(logind.inhibitorsHeld());
      };
      std::lock_guard lock(mu);
      sessions.push_back(s);
      return GUISessionPtr(s);
    };
    options.ResumeNetworkReady = [](const ContextPtr& ctx, const Config&) { return ctx->err(); };
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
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
  size_t sessionCount() {
    std::lock_guard lock(mu);
    return sessions.size();
  }

  fakes::FakeLogind logind;
  apptest::Scratch dir;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<int> heldDuringTeardown;
  std::atomic<int> teardownMs{100};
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

  logind.prepareForSleep(true);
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
  logind.prepareForSleep(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app->GetState().Status, "connected") << "no report after stop";
}

TEST_F(LogindPower, AWakeDuringTheTeardownStillLeavesAnInhibitorForTheNextSleep) {
  auto started = app->startSystemPowerObserver();
  ASSERT_TRUE(started) << started.error().message();
  stop = *started;
  ASSERT_NO_FATAL_FAILURE(connect());

  // logind gave up waiting (its own limit) and the machine woke before the
  // teardown finished.
  teardownMs = 600;
  logind.prepareForSleep(true);
  std::this_thread::sleep_for(100ms);
  logind.prepareForSleep(false);
  ASSERT_TRUE(logind.waitInhibitCalls(2, 10s));
  ASSERT_TRUE(eventually([&] { return sessionCount() == 2 && app->GetState().Status == "connected"; }));
  EXPECT_TRUE(logind.waitInhibitorsHeld(1, 10s)) << "the sleep's inhibitor went, the new one stays";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logind.inhibitorsHeld(), 1);
}

TEST_F(LogindPower, WithoutASystemBusRegistrationFailsAndNothingWaits) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
  auto started = app->startSystemPowerObserver();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("logind power observer registration failed: system bus: ", 0), 0u)
      << started.error().message();
  // A bus without logind on it.
  fakes::FakeLogind bare(false);
  ASSERT_FALSE(bare.address().empty()) << bare.why();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bare.address().c_str(), 1);
  const auto before = std::chrono::steady_clock::now();
  started = app->startSystemPowerObserver();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("logind power observer registration failed: logind: ", 0), 0u)
      << started.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << "start-up is never held up for long";
  // The controller goes on as before.
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

}  // namespace
}  // namespace tessaro
