// What the controller keeps of a start and of a password: a typed password
// is remembered only once the server has accepted it and a refused one is
// forgotten; the recovery of an earlier run's leftovers runs on the command
// loop as the window starts, and the card says how it went.
#include <gtest/gtest.h>

#include <mutex>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "base/process_state.h"
#include "platform/host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_negotiation.h"

namespace tessaro {
namespace {

using apptest::eventually;
using apptest::FakeSession;

class GUIAppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    guiDataDirectoryOverride = dir.path();
    // The evidence of an earlier run is looked for here, and the host the
    // recovery compares is a Mac of the test's own.
    setLockFilePath(dir.path() + "/state/harborline.lock");
    GUIAppOptions options;
    options.Host = host;
    options.SessionFactory = [this](const Config& config) -> Result<GUISessionPtr> {
      std::lock_guard lock(mu);
      auto s = std::make_shared<FakeSession>();
      s->connectErr = connectErr;
      s->connectEvents = connectEvents;
      s->prepareErr = prepareErr;
      s->onPrepare = onPrepare;
      passwords.push_back(config.Password);
      sessions.push_back(s);
      return GUISessionPtr(s);
    };
    app = NewGUIAppWithOptions(options);
    profile = DefaultGUIProfile();
    profile.Server = "vpn.example.test";
    profile.Username = "alice";
    profile.RememberPassword = true;
    ASSERT_TRUE(app->SaveProfile(profile));
  }
  void TearDown() override {
    app.reset();
    guiDataDirectoryOverride.clear();
    setLockFilePath("");
  }

  // Connects with `password` (empty: the remembered one) and waits for the
  // attempt's end; the status it ended in.
  std::string connect(const std::string& password) {
    GUIConnectRequest r;
    r.Profile = profile;
    r.Password = password;
    r.RememberPassword = true;
    const size_t before = sessionCount();
    if (Error err = app->Connect(r)) return "refused: " + err.message();
    EXPECT_TRUE(eventually([&] {
      const std::string st = app->GetState().Status;
      return sessionCount() > before && (st == "connected" || st == "error");
    }));
    const std::string status = app->GetState().Status;
    if (status == "connected") {
      EXPECT_FALSE(app->Disconnect());
      EXPECT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
    }
    return status;
  }
  bool remembered() {
    auto p = app->GetProfile(profile.ID);
    return p && p->CredentialAvailable;
  }
  size_t sessionCount() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
  std::vector<std::string> sentPasswords() {
    std::lock_guard lock(mu);
    return passwords;
  }
  std::shared_ptr<FakeSession> session(size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }

  apptest::Scratch dir;
  HostPtr host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::string> passwords;
  Error connectErr;
  Error prepareErr;
  std::function<void()> onPrepare;
  std::vector<CoreEvent> connectEvents;
  GUIProfile profile;
  GUIAppPtr app;
};

const CoreEvent kPastAuthentication{"state", "", "Configuring VPN network", "configuring_network", {}};

TEST_F(GUIAppStart, APasswordIsRememberedOnlyOnceTheServerAcceptedIt) {
  // Refused: not kept, and the card says why.
  connectErr = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  EXPECT_EQ(connect("wrong-pass"), "error");
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed");
  EXPECT_FALSE(remembered()) << "a refused password is not remembered";
  EXPECT_EQ(connect("").rfind("refused: load saved credential: credential not found", 0), 0u)
      << "the next Connect asks instead of sending it again";

  // Accepted (past authentication), though the set-up then failed: kept.
  connectEvents = {kPastAuthentication};
  connectErr = Error::New("configure VPN network: injected failure");
  EXPECT_EQ(connect("right-pass"), "error");
  EXPECT_TRUE(remembered());

  // Connected: kept, and the remembered one is what the next Connect sends.
  connectEvents.clear();
  connectErr = {};
  EXPECT_EQ(connect("right-pass"), "connected");
  EXPECT_EQ(connect(""), "connected");
  EXPECT_EQ(sentPasswords().back(), "right-pass");

  // A wrong one typed over it is not kept either: the accepted one stays.
  connectErr = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  EXPECT_EQ(connect("typo-pass"), "error");
  EXPECT_TRUE(remembered());
  connectErr = {};
  EXPECT_EQ(connect(""), "connected");
  EXPECT_EQ(sentPasswords().back(), "right-pass");

  // The remembered password itself refused (changed on the server): forgotten.
  connectErr = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  EXPECT_EQ(connect(""), "error");
  EXPECT_FALSE(remembered());
}

TEST_F(GUIAppStart, APasswordRefusedOnAReconnectIsForgotten) {
  GUIConnectRequest r;
  r.Profile = profile;
  r.Password = "right-pass";
  r.RememberPassword = true;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  ASSERT_TRUE(remembered());

  // Changed on the server while connected: every reconnect attempt is
  // refused, and the session gives up on the last one's class.
  session(0)->endRun(Error::WithCauses(
      "Gave up reconnecting after 5 failed attempts: PPP authentication failed: CHAP authentication failed",
      {Errorf("PPP authentication failed: %w", errCHAPAuthenticationFailed), errReconnectGaveUp}));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed");
  EXPECT_FALSE(remembered()) << "the refused password is not offered again";
  EXPECT_EQ(connect("").rfind("refused: load saved credential: credential not found", 0), 0u);

  // A session that ends for another reason keeps the password.
  ASSERT_EQ(connect("new-pass"), "connected");
  r.Password = "new-pass";
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  session(sessionCount() - 1)->endRun(Error::New("message loop: connection reset by peer"));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
  EXPECT_TRUE(remembered());
}

TEST_F(GUIAppStart, TheStartUpRecoveryRunsAtOnceAndTheCardSaysHowItWent) {
  // Nothing of an earlier run: nothing happens.
  app->recoverNetworkAtStart(false);
  EXPECT_EQ(app->GetState().Status, "disconnected");
  EXPECT_EQ(sessionCount(), 0u);

  // A failed repair: the card says what the user has to do, and the first
  // Connect prepares again.
  prepareErr = Error::New("restore DNS: injected failure");
  app->recoverNetworkAtStart(true);
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
  GUIState s = app->GetState();
  EXPECT_EQ(s.ErrorCode, "network_recovery");
  EXPECT_EQ(s.Error, "startup network recovery: restore DNS: injected failure");
  EXPECT_EQ(session(0)->callList(), std::vector<std::string>{"prepare"}) << "it never connects";
  prepareErr = {};
  EXPECT_EQ(connect("right-pass"), "connected");
  EXPECT_EQ(session(1)->callList().front(), "prepare");

  // Recovered once: the next start's recovery runs on the loop again, and
  // a connect after it does not repeat it.
  app->recoverNetworkAtStart(true);
  ASSERT_TRUE(eventually([&] { return sessionCount() == 3 && app->GetState().Status == "disconnected"; }));
  EXPECT_EQ(session(2)->callList(), std::vector<std::string>{"prepare"});
  EXPECT_EQ(connect(""), "connected");
  EXPECT_EQ(session(3)->callList().front(), "connect");
}

// The card names what the repair gave back: the routes and DNS override a
// killed run left on the Mac.
TEST_F(GUIAppStart, TheStartUpRecoveryNamesTheSettingsItGaveBack) {
  ASSERT_FALSE(host->mac()->update([](machost::State& st) {
    st.extraRoutes.push_back({"203.0.113.7", "192.168.1.1", "UGHS1", "en0", 1234567890});
    st.globalDNS = {"10.8.0.53"};
    return true;
  }));
  onPrepare = [this] {
    (void)host->mac()->update([](machost::State& st) {
      st.extraRoutes.clear();
      st.globalDNS.clear();
      return true;
    });
  };
  app->recoverNetworkAtStart(true);
  ASSERT_TRUE(eventually([&] { return sessionCount() == 1 && app->GetState().Status == "disconnected"; }));
  EXPECT_EQ(app->GetState().Restored, (std::vector<std::string>{"dns", "routes"}));
}

}  // namespace
}  // namespace tessaro
