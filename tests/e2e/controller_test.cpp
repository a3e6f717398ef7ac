// The desktop controller against the real SSTP server: a saved profile with
// a remembered password is connected through the page's calls, the page's
// events arrive in order up to "connected" with the PPP address, a
// disconnect returns to idle, and a quit while connected restores first and
// keeps the program running when the restore fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "runtime/ipv4.h"
#include "tunnel/ppp_session.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

// Forwards to the production session; while `failRestores` is above zero a
// disconnect reports a failed network restore and leaves the tunnel up, as
// a restore refused by the host would.
class RestoreFailingSession : public GUISession,
                              public GUIConnectCanceler,
                              public GUIStartupPreparer,
                              public GUISessionMetrics,
                              public GUICoreSnapshotSource,
                              public GUIEventSinkTarget {
 public:
  RestoreFailingSession(std::shared_ptr<sstpGUISession> inner, std::shared_ptr<std::atomic<int>> failRestores)
      : inner_(std::move(inner)), failRestores_(std::move(failRestores)) {}
  Error Connect() override { return inner_->Connect(); }
  Error Disconnect(bool abnormal) override {
    if (failRestores_->load() > 0) {
      --*failRestores_;
      return Error::New("restore network settings: refused by the host");
    }
    return inner_->Disconnect(abnormal);
  }
  Error Run() override { return inner_->Run(); }
  void CancelConnect() override { inner_->CancelConnect(); }
  Error PrepareGUIStartup() override { return inner_->PrepareGUIStartup(); }
  GUIMetricsValue GUIMetrics() override { return inner_->GUIMetrics(); }
  CoreSnapshot GUICoreSnapshot() override { return inner_->GUICoreSnapshot(); }
  void SetGUIEventSink(CoreEventSink sink) override { inner_->SetGUIEventSink(std::move(sink)); }

 private:
  std::shared_ptr<sstpGUISession> inner_;
  std::shared_ptr<std::atomic<int>> failRestores_;
};

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.controller.*): the peer's settings are not in the environment";
    char pattern[] = "/tmp/tessaro-e2e-controller-XXXXXX";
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
      return GUISessionPtr(std::make_shared<RestoreFailingSession>(*inner, failRestores));
    };
    app = NewGUIAppWithOptions(options);
    app->setStateEmitter([this](const GUIState& s) {
      std::lock_guard lock(mu);
      events.push_back(s);
    });
    app->setExitHandler([this] { ++exits; });
  }
  void TearDown() override {
    app.reset();
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  GUIProfile savedProfile() {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "lab";
    p.Name = "Lab";
    p.Server = "127.0.0.1";
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.CACertFile = peer.certPath;
    p.VerifyCertificate = true;
    p.SetDefaultRoute = false;
    p.LogLevel = "debug";
    p.RememberPassword = true;
    p.AutoReconnect = false;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    auto loaded = app->GetProfile("lab");
    EXPECT_TRUE(loaded && loaded->CredentialAvailable);
    return loaded ? *loaded : p;
  }
  Error connectRemembered(const GUIProfile& p) {
    GUIConnectRequest r;
    r.Profile = p;
    r.RememberPassword = true;  // empty password: the remembered one
    return app->Connect(r);
  }
  std::vector<GUIState> received() {
    std::lock_guard lock(mu);
    return events;
  }
  bool sawStatus(const std::string& status) {
    for (const auto& s : received())
      if (s.Status == status) return true;
    return false;
  }

  e2e::SstpPeerSettings peer;
  std::string dir;
  std::shared_ptr<MemoryCredentialStore> credentials;
  std::shared_ptr<std::atomic<int>> failRestores = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;
  std::vector<GUIState> events;
  std::atomic<int> exits{0};
  GUIAppPtr app;
};

TEST_F(Controller, ConnectsASavedProfileReportsTheStepsAndDisconnects) {
  const GUIProfile profile = savedProfile();
  ASSERT_FALSE(connectRemembered(profile));
  // The session reports "connected" as soon as its set-up is done; the
  // controller's own "connected" with the address follows. Wait for that one.
  auto connectedWithAddress = [&] {
    for (const auto& s : received())
      if (s.Status == "connected" && !s.AssignedIP.empty()) return true;
    return false;
  };
  ASSERT_TRUE(e2e::eventually([&] { return connectedWithAddress() || sawStatus("error"); }, seconds(60)));
  ASSERT_FALSE(sawStatus("error")) << app->GetState().Error;

  // The page's events, in order, with repeats of one status folded.
  std::vector<std::string> order;
  GUIState connected;
  for (const auto& s : received()) {
    if (order.empty() || order.back() != s.Status) order.push_back(s.Status);
    if (s.Status == "connected" && !s.AssignedIP.empty()) connected = s;
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "disconnected");
  EXPECT_EQ(order[1], "connecting");
  EXPECT_EQ(order.back(), "connected");
  EXPECT_NE(std::find(order.begin(), order.end(), "authenticating"), order.end());
  EXPECT_TRUE(IPv4Addr::parse(connected.AssignedIP).has_value()) << "PPP address: " << connected.AssignedIP;
  EXPECT_EQ(connected.Server, "127.0.0.1:" + std::to_string(peer.frontPort));
  EXPECT_EQ(connected.Message, "Secure tunnel active");
  GUIState now = app->GetState();
  EXPECT_EQ(now.Status, "connected");
  EXPECT_EQ(now.AssignedIP, connected.AssignedIP);

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, seconds(30)));
  // The event pump delivers on its own thread: wait for the last event too.
  EXPECT_TRUE(e2e::eventually([&] {
    auto all = received();
    return !all.empty() && all.back().Status == "disconnected";
  }, seconds(10)));
  EXPECT_TRUE(sawStatus("disconnecting"));

  // Neither the window's log nor the activity log holds the password.
  for (const auto& e : app->GetRecentLogs()) EXPECT_EQ(e.Message.find(peer.password), std::string::npos) << e.Message;
  std::ifstream in(guiActivityLogPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("VPN connected"), std::string::npos);
  EXPECT_EQ(text.str().find(peer.password), std::string::npos);
}

TEST_F(Controller, QuitWhileConnectedRestoresFirstAndStaysWhenTheRestoreFails) {
  const GUIProfile profile = savedProfile();
  ASSERT_FALSE(connectRemembered(profile));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected" || sawStatus("error"); }, seconds(60)));
  ASSERT_EQ(app->GetState().Status, "connected") << app->GetState().Error;

  failRestores->store(1);
  Error err = app->Quit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "restore network settings: refused by the host");
  EXPECT_EQ(exits.load(), 0) << "the program keeps running";
  GUIState s = app->GetState();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Message, "Exit cancelled: network cleanup needs retry");
  EXPECT_TRUE(s.CleanupRequired);

  ASSERT_FALSE(app->Quit());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

}  // namespace
}  // namespace tessaro
