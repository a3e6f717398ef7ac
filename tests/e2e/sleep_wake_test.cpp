// Sleep and wake of the desktop controller against the real SSTP server,
// with the program's own sleep observer on a private D-Bus with a stand-in
// logind: connected, then logind announces sleep and the tunnel comes down
// with the simulated Mac's routes and DNS given back before the inhibitor
// is released; logind announces the wake and the tunnel comes back with
// its routes once the wake check has passed on it; and a password changed
// on the server while it slept is refused on wake and forgotten. The wait
// between attempts is injected (none is needed here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_logind.h"
#include "fakes/log_file_lines.h"
#include "runtime/ipv4.h"
#include "tunnel/ppp_session.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

class SleepWake : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.sleep.*): the peer's settings are not in the environment";
    ASSERT_FALSE(logind.address().empty()) << logind.why();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    front = std::make_unique<e2e::ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    rig.reset();
    baseline = rig.comparable();

    char pattern[] = "/tmp/tessaro-e2e-sleep-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    ASSERT_FALSE(initializeGUIActivityLogging());
    credentials = NewMemoryCredentialStore();
    GUIAppOptions options;
    options.ProfileStore = NewFileGUIProfileStore(dir + "/data/gui-profiles.json");
    options.CredentialStore = credentials;
    options.SessionFactory = [this](const Config& config) -> Result<GUISessionPtr> {
      auto inner = e2e::peerGUISession(config, peer);
      if (!inner) return Fail(inner.error());
      ++sessions;
      return GUISessionPtr(*inner);
    };
    options.ResumeRetryWait = [this](const ContextPtr& ctx, Duration delay) {
      std::lock_guard lock(mu);
      retryWaits.push_back(delay);
      return ctx->err();
    };
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    if (stopPower) stopPower();
    app.reset();
    guiDataDirectoryOverride.clear();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The profile of `user` (the peer's own when empty), saved with its
  // password remembered.
  GUIProfile savedProfile(const std::string& user = "", const std::string& password = "") {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "lab";
    p.Name = "Lab";
    p.Server = e2e::ServerFront::kAddress;
    p.Port = peer.frontPort;
    p.Username = user.empty() ? peer.user : user;
    p.VerifyCertificate = false;
    p.SetDefaultRoute = true;
    p.RememberPassword = true;
    p.AutoReconnect = true;
    p.MaxReconnectTries = 2;
    p.ReconnectDelay = 3;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), password.empty() ? peer.password : password));
    return saved ? *saved : p;
  }
  bool connectedWithAddress() {
    GUIState s = app->GetState();
    return s.Status == "connected" && IPv4Addr::parse(s.AssignedIP).has_value();
  }
  bool logged(const std::string& prefix) {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The controller's traces (stages, timings), which only the activity log
  // file keeps.
  bool traced(const std::string& text) { return testing::logFileCount(guiActivityLogPath(), text) > 0; }
  // The session's traces, which only the core log file keeps.
  bool inCoreLog(const std::string& text) { return testing::logFileCount(guiCoreLogPath(), text) > 0; }

  fakes::FakeLogind logind;
  e2e::SstpPeerSettings peer;
  std::unique_ptr<e2e::ServerFront> front;
  e2e::HostRig rig;
  Json baseline;
  std::string dir;
  std::shared_ptr<MemoryCredentialStore> credentials;
  std::atomic<int> sessions{0};
  std::mutex mu;
  std::vector<Duration> retryWaits;
  StopFunction stopPower;
  GUIAppPtr app;
};

TEST_F(SleepWake, TheTunnelIsDownWithTheHostRestoredWhileAsleepAndBackAfterWake) {
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;
  ASSERT_EQ(logind.inhibitorsHeld(), 1);

  GUIConnectRequest r;
  r.Profile = savedProfile();
  r.RememberPassword = true;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(e2e::eventually([&] { return connectedWithAddress() || app->GetState().Status == "error"; }, seconds(60)));
  ASSERT_TRUE(connectedWithAddress()) << app->GetState().Error;
  ASSERT_FALSE(rig.addedRoutes().empty()) << "the tunnel's routes are on the host";
  ASSERT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"192.168.30.53"});
  ASSERT_EQ(e2e::tunDevices().size(), 1u);

  // Sleep: the machine is held until the tunnel is down and the host restored.
  logind.prepareForSleep(true);
  ASSERT_TRUE(logind.waitInhibitorsHeld(0, std::chrono::seconds(60)));
  EXPECT_EQ(rig.comparable(), baseline) << "routes and DNS are given back before the machine sleeps";
  EXPECT_TRUE(e2e::tunDevices().empty());
  GUIState asleep = app->GetState();
  EXPECT_EQ(asleep.Status, "reconnecting");
  EXPECT_EQ(asleep.Message, "Waiting to check network after system wake...");
  EXPECT_TRUE(traced("gui_system_power event=suspend epoch=1 active_intent=true"));

  // Wake: the wake reconnect opens a new session with the routes again.
  logind.prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return sessions.load() == 2 && connectedWithAddress(); }, seconds(60)))
      << app->GetState().toJson().dump();
  EXPECT_TRUE(logind.waitInhibitCalls(2, std::chrono::milliseconds(10000)));
  EXPECT_EQ(logind.inhibitorsHeld(), 1) << "ready for the next sleep";
  EXPECT_FALSE(rig.addedRoutes().empty());
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"192.168.30.53"});
  EXPECT_TRUE(e2e::eventually([&] { return traced("GUI resume timing: stage=resume_total"); }, seconds(10)));
  EXPECT_TRUE(traced("gui_system_power stage=connect attempt=1 limit=2"));
  EXPECT_TRUE(inCoreLog("Wake network check: status=passed")) << "the server answers the check's LCP echo";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(retryWaits.empty()) << "the first attempt went through";
  }

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, seconds(30)));
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(e2e::tunDevices().empty());
}

// The password changed on the server while the machine slept: the wake
// reconnect is refused and stops there, and the password is forgotten, so
// that the window no longer offers it and a Connect with the field empty
// sends nothing.
TEST_F(SleepWake, APasswordChangedWhileAsleepIsRefusedOnWakeAndForgotten) {
  const std::string user = "sleeper";
  ASSERT_TRUE(e2e::ensurePeerUser(peer, user, peer.password + "-before"));
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;

  GUIConnectRequest r;
  r.Profile = savedProfile(user, peer.password + "-before");
  r.RememberPassword = true;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(e2e::eventually([&] { return connectedWithAddress() || app->GetState().Status == "error"; }, seconds(60)));
  ASSERT_TRUE(connectedWithAddress()) << app->GetState().Error;

  logind.prepareForSleep(true);
  ASSERT_TRUE(logind.waitInhibitorsHeld(0, std::chrono::seconds(60)));
  ASSERT_TRUE(e2e::setPeerUserPassword(peer, user, peer.password + "-after"));
  logind.prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, seconds(60)))
      << app->GetState().toJson().dump();
  const GUIState s = app->GetState();
  EXPECT_EQ(s.ErrorCode, "auth_failed") << s.Error;
  EXPECT_EQ(s.Message, "System resume recovery needs retry");
  // The failure is logged just after the state is published: a sentence in
  // the window's log, the reason among the traces.
  EXPECT_TRUE(e2e::eventually([&] { return logged("Reconnecting after the wake failed: "); }, seconds(10)));
  EXPECT_TRUE(traced("gui_system_power stage=failed reason=connect_fatal"));
  EXPECT_EQ(sessions.load(), 2) << "no attempt after the refusal";
  auto shown = app->GetProfile("lab");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->CredentialAvailable) << "the window no longer offers the refused password";

  GUIConnectRequest empty = r;
  empty.Profile = *shown;
  EXPECT_TRUE(errorIs(app->Connect(empty), ErrCredentialNotFound));
  EXPECT_EQ(sessions.load(), 2) << "nothing was sent";
  EXPECT_EQ(rig.comparable(), baseline) << "the host is as before the connect";
}

}  // namespace
}  // namespace tessaro
