// What the controller keeps of a start and of a password: a typed password
// is held for the next attempt until a server answers it, remembered only
// once the server has accepted it and forgotten once refused; the recovery
// of an earlier run's leftovers runs on the command loop as the window
// starts, and the card says how it went.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
    options.Host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
    options.SessionFactory = [this](const Config& config) -> Result<GUISessionPtr> {
      std::lock_guard lock(mu);
      auto s = std::make_shared<FakeSession>();
      s->connectErr = connectErr;
      s->connectEvents = connectEvents;
      s->prepareErr = prepareErr;
      s->unrestored = unrestored;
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
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::string> passwords;
  Error connectErr;
  Error prepareErr;
  std::vector<std::string> unrestored;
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

  // A wrong one typed over it is not kept either: the accepted one stays,
  // and the card says that a Connect with the field empty uses it.
  connectErr = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  EXPECT_EQ(connect("typo-pass"), "error");
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed_saved_kept");
  EXPECT_TRUE(remembered());
  connectErr = {};
  EXPECT_EQ(connect(""), "connected");
  EXPECT_EQ(sentPasswords().back(), "right-pass");

  // One typed for an attempt that never reached the sign-in is held for
  // the next, before the remembered one; once refused, it goes.
  connectErr = Errorf("dial tcp: %w", Error::FromErrno(ECONNREFUSED, "connect"));
  EXPECT_EQ(connect("newer-pass"), "error");
  connectErr = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  EXPECT_EQ(connect(""), "error");
  EXPECT_EQ(sentPasswords().back(), "newer-pass");
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed_saved_kept");
  connectErr = {};
  EXPECT_EQ(connect(""), "connected");
  EXPECT_EQ(sentPasswords().back(), "right-pass");

  // The remembered password itself refused (changed on the server): forgotten.
  connectErr = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  EXPECT_EQ(connect(""), "error");
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed");
  EXPECT_FALSE(remembered());

  // Not to be remembered: nothing typed is held either.
  connectErr = Errorf("dial tcp: %w", Error::FromErrno(ECONNREFUSED, "connect"));
  GUIConnectRequest unticked;
  unticked.Profile = profile;
  unticked.Password = "unkept-pass";
  ASSERT_FALSE(app->Connect(unticked));
  EXPECT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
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

// The start found nothing to repair, or its repair failed: the first
// Connect repairs, and what it could not restore is on the cards of that
// connection as it would have been on the idle card, not only in the log.
TEST_F(GUIAppStart, WhatARepairInsideAConnectCouldNotRestoreIsOnItsCards) {
  unrestored = {"routes"};
  GUIConnectRequest r;
  r.Profile = profile;
  r.Password = "right-pass";
  r.RememberPassword = true;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  EXPECT_EQ(session(0)->callList().front(), "prepare");
  EXPECT_EQ(app->GetState().Unrestored, std::vector<std::string>{"routes"});
  EXPECT_TRUE(app->GetState().Restored.empty());
  const auto logs = app->GetRecentLogs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const GUILogEntry& e) {
    return e.Level == "warn" &&
           e.Message == "Network settings left by an earlier run not restored, their record unreadable: routes";
  }));
  // It goes with the connection.
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
  EXPECT_TRUE(app->GetState().Unrestored.empty());

  // Evidence of a later run met by a Connect that then fails: the error
  // card says it too.
  ASSERT_FALSE(markStartupRecoveryRequired());
  connectErr = Errorf("dial tcp: %w", Error::FromErrno(ECONNREFUSED, "connect"));
  EXPECT_EQ(connect(""), "error");
  EXPECT_EQ(session(1)->callList().front(), "prepare");
  EXPECT_EQ(app->GetState().Unrestored, std::vector<std::string>{"routes"});

  // A repair that kept nothing aside (the marker is still there) says nothing.
  unrestored.clear();
  connectErr = {};
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  EXPECT_EQ(session(2)->callList().front(), "prepare");
  EXPECT_TRUE(app->GetState().Unrestored.empty());
}

}  // namespace
}  // namespace tessaro
