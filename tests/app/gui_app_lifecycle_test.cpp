// The controller's connection lifecycle over a fake session: the events the
// page receives, disconnect during a connect, a session that ends by itself,
// quit with a failing restore, and the session's lines passed on as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/ppp_session.h"

namespace tessaro {
namespace {

using apptest::eventually;
using apptest::FakeSession;

// Runs the controller through connecting, reconnecting, failing and quitting against fake
// sessions, and checks the states and log lines that come out. The factory copies the fixture's
// settings into each session as it makes it, so a test sets blockConnect, failDisconnects,
// connectErr or connectEvents before the Connect they are meant for. From then on the test steers
// the running session through session(i) and reads results either from the controller itself or
// from the emitted copies collected under mu. Connecting and emitting go on outside the test's
// thread, which is why most checks poll with eventually.
class GUIAppLifecycle : public ::testing::Test {
 protected:
  // The data directory is redirected first, so that the activity log opened on the next line and
  // the app's files land in the scratch directory.
  void SetUp() override {
    guiDataDirectoryOverride = dir.path();
    ASSERT_FALSE(initializeGUIActivityLogging());
    GUIAppOptions options;
    options.SessionFactory = [this](const Config& config) -> Result<GUISessionPtr> {
      // The factory runs on the app's thread while the test reads configs and sessions, so both
      // sides take mu.
      std::lock_guard lock(mu);
      configs.push_back(config);
      auto s = std::make_shared<FakeSession>();
      s->blockConnect = blockConnect;
      s->failDisconnects = failDisconnects;
      s->connectErr = connectErr;
      s->connectEvents = connectEvents;
      // Stored before it is returned, so the index passed to session(i) is the order of creation:
      // 0 for the first attempt that got as far as a session, 1 for the next.
      sessions.push_back(s);
      return GUISessionPtr(s);
    };
    // A canned success: when app->RepairNetwork is refused in this fixture, the refusal comes from
    // the controller and not from the repair.
    options.RepairNetwork = [](bool dry) -> Result<GUIRepairResult> {
      return GUIRepairResult{true, dry, "Network repair preview completed", {"step"}, {}, {}};
    };
    app = NewGUIAppWithOptions(options);
    // The emitters write into the fixture through this, so the app has to be gone before the
    // fixture's fields are.
    app->setStateEmitter([this](const GUIState& s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    });
    app->setLogEmitter([this](const GUILogEntry& e) {
      std::lock_guard lock(mu);
      logs.push_back(e);
    });
    // Only counts. The process goes on after a quit, so a test can still question the controller.
    app->setExitHandler([this] { ++exits; });
  }
  void TearDown() override {
    // The app goes first, while its data directory is still the scratch one and the vectors its
    // emitters fill still exist.
    app.reset();
    guiDataDirectoryOverride.clear();
  }

  GUIConnectRequest request(const std::string& password = "s3cret-pass", bool remember = true) {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.Server = "vpn.example.test";
    r.Profile.Username = "alice";
    r.Password = password;
    r.RememberPassword = remember;
    return r;
  }
  // Gives null while the factory has not made that session yet, so a test can poll for it before
  // using it.
  std::shared_ptr<FakeSession> session(size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  // Folds neighbouring states of equal status into one, since a status may be emitted again with
  // another message: connecting, connecting, connected gives connecting, connected. A status that
  // returns later is listed again.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : states)
      if (out.empty() || out.back() != s.Status) out.push_back(s.Status);
    return out;
  }
  // Compares whole messages, and looks in the controller's own recent log rather than in the
  // emitted entries in logs.
  bool logged(const std::string& text) {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message == text) return true;
    return false;
  }
  // Asks the controller directly. It can be true before the matching state event has reached the
  // emitter, so checks on states need a wait of their own.
  bool statusIs(const std::string& status) { return app->GetState().Status == status; }
  // The configurations the session factory was given (it runs on the app's thread).
  std::vector<Config> madeConfigs() {
    std::lock_guard lock(mu);
    return configs;
  }

  apptest::Scratch dir;
  std::mutex mu;
  std::vector<Config> configs;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<GUIState> states;
  std::vector<GUILogEntry> logs;
  std::vector<CoreEvent> connectEvents;
  std::atomic<int> exits{0};
  bool blockConnect = false;
  // Copied into a session when it is made. With 1, the quit test sees the first restore fail and
  // the retry succeed.
  int failDisconnects = 0;
  // An empty error lets the connect succeed.
  Error connectErr;
  GUIAppPtr app;
};

TEST_F(GUIAppLifecycle, ConnectReportsEachStepThenDisconnectReturnsToIdle) {
  // The fake plays these during its connect. The first has to show up as a status between
  // connecting and connected, the second as a log line.
  connectEvents = {{"state", "", "Negotiating PPP authentication", "authenticating", {}},
                   {"log", "info", "Please check your username and password", "", {}}};
  // The password is deliberately a word that also occurs in the log line above, so any masking of
  // the password in the log would show.
  ASSERT_FALSE(app->Connect(request("password")));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  GUIState s = app->GetState();
  EXPECT_EQ(s.Server, "vpn.example.test:443");
  EXPECT_EQ(s.AssignedIP, "10.0.0.9");
  EXPECT_EQ(s.Message, "Secure tunnel active");
  EXPECT_FALSE(s.ConnectedAt.empty());
  // GetState already says connected, but the events arrive later through the emitter, so the list
  // is compared only once four distinct steps are in.
  ASSERT_TRUE(eventually([&] { return statuses().size() >= 4; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"disconnected", "connecting", "authenticating", "connected"}));
  EXPECT_EQ(madeConfigs().at(0).Password, "password");
  EXPECT_EQ(session(0)->callList().front(), "prepare") << "the first connection prepares the host";

  // Refused without touching the running session, so session(0) is still the one the Disconnect
  // below ends.
  EXPECT_EQ(app->Connect(request()).message(), "VPN connection is already active or in progress");
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return statusIs("disconnected"); }));
  EXPECT_TRUE(eventually([&] { return logged("VPN disconnected"); }));
  EXPECT_FALSE(app->Disconnect()) << "nothing to stop is no error";
  auto calls = session(0)->callList();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnect"), calls.end());

  // The session's lines reach the window's log and the activity log as they
  // were written: a password that is a common word garbles nothing.
  ASSERT_TRUE(eventually([&] { return logged("Please check your username and password"); }));
  for (const auto& e : app->GetRecentLogs()) EXPECT_EQ(e.Message.find("[redacted]"), std::string::npos) << e.Message;
  // Read from the file itself, where a line carries its level in brackets, unlike the bare Message
  // of a log entry.
  const std::string file = apptest::slurp(guiActivityLogPath());
  EXPECT_NE(file.find("[info] Connecting to vpn.example.test:443"), std::string::npos);
  EXPECT_NE(file.find("Please check your username and password"), std::string::npos) << file;
}

TEST_F(GUIAppLifecycle, RememberedPasswordIsUsedAndAMissingOneIsAClassifiedFailure) {
  ASSERT_TRUE(app->SaveProfile(request().Profile));
  // An empty password together with remember asks the controller for the stored one, and none has
  // been stored yet: saving the profile does not create it.
  GUIConnectRequest r = request("", true);
  Error err = app->Connect(r);
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test. The rest of the credential key is left open.
  EXPECT_EQ(err.message().rfind("load saved credential: credential not found: profile/default/", 0), 0u)
      << err.message();
  // The card explains it by its class; the key stays in the details.
  GUIState s = app->GetState();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.ErrorCode, "credential_missing");
  EXPECT_EQ(s.Error, err.message());
  EXPECT_EQ(s.Server, "vpn.example.test:443");
  EXPECT_TRUE(madeConfigs().empty()) << "nothing was started";

  // A connect with a typed password and remember set is what stores the password. It also shows
  // that the error state above does not block a new attempt.
  ASSERT_FALSE(app->Connect(request("first-pass", true)));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  EXPECT_EQ(app->GetState().ErrorCode, "");
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return statusIs("disconnected"); }));
  ASSERT_FALSE(app->Connect(request("", true)));
  // The failed attempt made no configuration, so the typed connect is number 0 and the one with
  // the stored password number 1.
  ASSERT_TRUE(eventually([&] { return madeConfigs().size() == 2; }));
  EXPECT_EQ(madeConfigs()[1].Password, "first-pass");
  auto loaded = app->LoadProfile();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->CredentialAvailable);

  GUIConnectRequest bad = request();
  // One below the lowest accepted value, 576.
  bad.Profile.MTU = 575;
  // The attempt before is taken to connected and back to idle first, so that the answer to the bad
  // profile cannot be the one for a connection already in progress.
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return statusIs("disconnected"); }));
  // Unlike the missing credential, which puts the card into error, a value out of range is only
  // returned to the caller.
  EXPECT_EQ(app->Connect(bad).message(), "MTU must be between 576 and 65535");
  EXPECT_EQ(app->GetState().Status, "disconnected") << "a refused configuration changes nothing";
}

// A remembered password belongs to one server, port and user name: after an
// edit of any of them the profile has none, and a connect that counts on it
// is a failure of its own class, never the credential store's words alone.
TEST_F(GUIAppLifecycle, AfterAnEditOfServerPortOrUserNameTheSavedPasswordIsGoneAndConnectSaysSo) {
  // Each edit changes just one part of the identity, so a part the controller forgot to compare
  // would fail under its own name.
  const std::vector<std::pair<std::string, std::function<void(GUIProfile&)>>> edits = {
      {"server", [](GUIProfile& p) { p.Server = "vpn2.example.test"; }},
      {"port", [](GUIProfile& p) { p.Port = 8443; }},
      {"user name", [](GUIProfile& p) { p.Username = "bob"; }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    GUIProfile original = request().Profile;
    original.RememberPassword = true;
    ASSERT_TRUE(app->SaveProfile(original));
    // Every round has to store the password anew, because the round before ended with it dropped.
    // That round also left the status at error, from which Connect is allowed.
    ASSERT_FALSE(app->Connect(request("first-pass", true)));
    ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(eventually([&] { return statusIs("disconnected"); }));
    auto saved = app->GetProfile("default");
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->CredentialAvailable);

    // The copy still carries CredentialAvailable as true. The false expected after the save
    // therefore has to be worked out by the controller and not echoed from the input.
    GUIProfile edited = *saved;
    edit(edited);
    auto stored = app->SaveProfile(edited);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->CredentialAvailable) << "the password of the old identity is dropped";
    GUIConnectRequest r;
    r.Profile = *stored;
    // No password is typed, so this connect depends on the stored one that the edit has just
    // removed.
    r.RememberPassword = true;
    Error err = app->Connect(r);
    ASSERT_TRUE(err);
    GUIState s = app->GetState();
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.ErrorCode, "credential_missing");
  }
}

// The card's figures after the session: the last ones it carried, not the
// copy taken when it connected; while it ends, those it showed.
TEST_F(GUIAppLifecycle, TheFiguresAfterTheSessionAreItsLastLiveOnesNotThoseOfTheConnect) {
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  // No event goes with the new figures. GetState shows 15700 at once because it reads the running
  // session's metrics.
  session(0)->setMetrics({"10.0.0.9", 15700, 9100});
  EXPECT_EQ(app->GetState().BytesIn, 15700u);
  // The error is wrapped, and the class server_ended has to be found through the wrapping.
  session(0)->endRun(Errorf("message loop: %w", errServerRequestedDisconnect));
  ASSERT_TRUE(eventually([&] { return statusIs("error"); }));
  GUIState s = app->GetState();
  EXPECT_EQ(s.ErrorCode, "server_ended");
  // The connect itself never saw these figures, so they can only come from the last live reading
  // before the session was let go.
  EXPECT_EQ(std::make_pair(s.BytesIn, s.BytesOut), std::make_pair(uint64_t{15700}, uint64_t{9100}));
  EXPECT_EQ(s.AssignedIP, "") << "the address went with the session";
  EXPECT_EQ(s.ConnectedAt, "");

  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected") && session(1) != nullptr; }));
  session(1)->setMetrics({"10.0.0.9", 5000, 6000});
  // Holds the session's disconnect open until the test lets it go, so that the disconnecting state
  // can be looked at without a race.
  std::promise<void> release;
  // A shared future can be copied, which the function object holding this lambda needs. If an
  // assertion leaves the test early, the promise's destructor also ends the wait.
  std::shared_future<void> released = release.get_future().share();
  session(1)->onDisconnect = [released] { released.wait(); };
  // Returns while the session's disconnect is still waiting, so the teardown must run on another
  // thread than the caller's.
  ASSERT_FALSE(app->Disconnect());
  s = app->GetState();
  EXPECT_EQ(s.Status, "disconnecting");
  EXPECT_EQ(std::make_pair(s.BytesIn, s.BytesOut), std::make_pair(uint64_t{5000}, uint64_t{6000}));
  EXPECT_EQ(s.AssignedIP, "10.0.0.9");
  release.set_value();
  ASSERT_TRUE(eventually([&] { return statusIs("disconnected"); }));
  s = app->GetState();
  // A disconnect the user asked for ends with zeroed figures, whereas the session that ended by
  // itself above kept its last ones.
  EXPECT_EQ(std::make_tuple(s.AssignedIP, s.BytesIn, s.BytesOut), std::make_tuple(std::string(), uint64_t{0}, uint64_t{0}));
}

TEST_F(GUIAppLifecycle, DisconnectDuringConnectCancelsTheAttempt) {
  // Keeps the fake's connect from finishing until it is cancelled, and must be set before Connect
  // because the factory copies it.
  blockConnect = true;
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return session(0) != nullptr; }));
  // Waiting for the session alone is not enough: only once connect is on its call list does the
  // Disconnect below hit an attempt under way.
  ASSERT_TRUE(eventually([&] {
    auto c = session(0)->callList();
    return std::find(c.begin(), c.end(), "connect") != c.end();
  }));
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return statusIs("disconnected"); }));
  EXPECT_TRUE(eventually([&] { return logged("Connection stopped before completion: connect cancelled"); }));
  EXPECT_TRUE(eventually([&] { return logged("VPN disconnected"); }));
  // A cancel by the user is logged as a stop, not as a failure. Checked last, when the closing
  // line is already in the log.
  EXPECT_FALSE(logged("Connection failed: connect cancelled"));
}

TEST_F(GUIAppLifecycle, ASessionEndingByItselfIsReported) {
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  // Ends the session's run from its own side, with no Disconnect from the test.
  session(0)->endRun(Error::New("server closed the call"));
  ASSERT_TRUE(eventually([&] { return statusIs("error"); }));
  GUIState s = app->GetState();
  EXPECT_EQ(s.Message, "VPN session ended unexpectedly");
  EXPECT_EQ(s.Error, "server closed the call");
  EXPECT_FALSE(s.CleanupRequired);
  auto calls = session(0)->callList();
  // The controller still takes the session down after it ended, and marks that call as abnormal.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnect(abnormal)"), calls.end());
  // CleanupRequired is what decides here: it is false, so the error state accepts a connect. In
  // the quit test it is true and Connect is refused.
  ASSERT_FALSE(app->Connect(request())) << "error without a held session accepts a new connect";
}

TEST_F(GUIAppLifecycle, QuitRestoresFirstAndKeepsRunningWhenTheRestoreFails) {
  failDisconnects = 1;
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  // Quit waits for the restore and hands its error back, so the checks below need no polling.
  Error err = app->Quit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "restore network: injected failure");
  EXPECT_EQ(exits.load(), 0);
  GUIState s = app->GetState();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Message, "Exit cancelled: network cleanup needs retry");
  EXPECT_EQ(s.ErrorCode, "quit_cancelled") << "the card says the quit was cancelled";
  EXPECT_TRUE(s.CleanupRequired);
  EXPECT_EQ(app->Connect(request()).message(), "VPN cleanup must be retried before connecting");
  // Even a dry run is refused while a session is still held for cleanup.
  EXPECT_EQ(app->RepairNetwork(true).error().message(), "VPN cleanup must be retried before connecting");

  // Quit is itself the retry. The single injected failure is used up, so the restore succeeds and
  // the exit handler runs for the first time.
  ASSERT_FALSE(app->Quit());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(app->GetState().Status, "disconnected");
  EXPECT_EQ(app->Connect(request()).message(), "GUI controller is shut down");
  EXPECT_EQ(app->Disconnect().message(), "GUI controller is shut down");
  ASSERT_FALSE(app->Quit()) << "a second quit returns the stored shutdown result";
  // The exit handler is called again by the repeated quit, taking the count from 1 to 2.
  EXPECT_EQ(exits.load(), 2);
}

// The session's reconnect reaches the window with where it stands: the
// attempt, the budget, the time of the next attempt, why it reconnects and
// why the last attempt failed, each failure by its class.
TEST_F(GUIAppLifecycle, AReconnectIsShownWithItsProgressUntilConnectedAgain) {
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  ReconnectProgress p;
  p.Attempt = 3;
  p.Limit = 5;
  p.Step = "waiting";
  // Seconds since 1970 in UTC. 344 days, 14 hours, 40 minutes and 40 seconds into 2026, which is
  // the 2026-12-11T14:40:40Z expected in the JSON below.
  p.NextAttemptAt = WallTime(std::chrono::seconds(1797000040));
  p.Reason = "Heartbeat response timeout, triggering reconnect";
  p.ReasonKind = "server_silent";
  // The typed error gives the class health_check, and the text beside it is what the card shows.
  p.LastError = errReconnectHealthCheckFailed;
  p.LastErrorText = "health check failed after reconnect";
  session(0)->emit(CoreEvent{"state", "", p.Reason, "reconnecting", {}, p});

  // Read without polling: the controller has taken in the event by the time emit returns.
  GUIState s = app->GetState();
  EXPECT_EQ(s.Status, "reconnecting");
  EXPECT_EQ(s.ConnectedAt, "") << "no timer runs while reconnecting";
  GUIReconnectState want;
  want.Attempt = 3;
  want.Limit = 5;
  want.Step = "waiting";
  want.NextAttemptAt = formatGUITime(p.NextAttemptAt);
  want.Reason = "Heartbeat response timeout, triggering reconnect";
  want.ReasonCode = "server_silent";
  want.LastError = "health check failed after reconnect";
  want.LastErrorCode = "health_check";
  // No catalogue text in it: the same in both languages.
  want.LastErrorDetails = {"health check failed after reconnect", "health check failed after reconnect",
                           "health check failed after reconnect"};
  EXPECT_EQ(s.Reconnect, want);
  // The emitted copy takes longer than GetState, so this one polls, and takes mu because the
  // emitter appends to states meanwhile.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().Reconnect == want;
  })) << "the page hears it with the state event";
  EXPECT_EQ(s.toJson()["reconnect"]["nextAttemptAt"], "2026-12-11T14:40:40Z");

  // Carries an empty progress. After it the whole Reconnect part must be back at its defaults,
  // with nothing left from the third attempt.
  session(0)->emit(CoreEvent{"state", "", "VPN network ready", "connected", {}, {}});
  s = app->GetState();
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.Reconnect, GUIReconnectState{});
}

// A session that also answers the status snapshot, as the program's does.
class SnapshotSession : public FakeSession, public GUICoreSnapshotSource {
 public:
  // Takes the mutex inherited from FakeSession, the same one the test holds while it fills in the
  // snapshot.
  CoreSnapshot GUICoreSnapshot() override {
    std::lock_guard lock(mu);
    return snapshot;
  }
  // Left at its defaults during the connect, and the controller still reports connected, so an
  // unfilled snapshot does not displace the controller's own status.
  CoreSnapshot snapshot;
};

TEST(GUIAppSnapshot, GetStateReadsTheReconnectProgressFromTheSessionsSnapshot) {
  auto made = std::make_shared<SnapshotSession>();
  GUIAppOptions options;
  // Hands out the same object on each call, so the test holds the very session the controller
  // asks. This suits a single connect only.
  options.SessionFactory = [made](const Config&) -> Result<GUISessionPtr> { return GUISessionPtr(made); };
  auto app = NewGUIAppWithOptions(options);
  GUIConnectRequest r;
  r.Profile = DefaultGUIProfile();
  r.Profile.Server = "vpn.example.test";
  r.Profile.Username = "alice";
  r.Password = "pw";
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  {
    // The lock must end with this block: GetState leads to GUICoreSnapshot, which waits for the
    // same mutex.
    std::lock_guard lock(made->mu);
    made->snapshot.Status = "reconnecting";
    made->snapshot.Message = "Message loop connection error";
    made->snapshot.Reconnect.Attempt = 2;
    made->snapshot.Reconnect.Limit = 5;
    made->snapshot.Reconnect.Step = "verifying";
    made->snapshot.Reconnect.ReasonKind = "link_lost";
    // A system error number is classified too: ECONNREFUSED comes out as refused.
    made->snapshot.Reconnect.LastError = Error::FromErrno(ECONNREFUSED, "connect");
  }
  // No event was emitted, so everything seen here was fetched from the snapshot during the call.
  GUIState s = app->GetState();
  EXPECT_EQ(s.Status, "reconnecting");
  EXPECT_EQ(s.Reconnect.Attempt, 2);
  EXPECT_EQ(s.Reconnect.Step, "verifying");
  EXPECT_EQ(s.Reconnect.ReasonCode, "link_lost");
  EXPECT_EQ(s.Reconnect.LastErrorCode, "refused");
  {
    std::lock_guard lock(made->mu);
    // Replaced as a whole, so that no field of the reconnect stays behind under the new status.
    made->snapshot = CoreSnapshot{};
    made->snapshot.Status = "connected";
  }
  EXPECT_EQ(app->GetState().Reconnect, GUIReconnectState{});
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
}

TEST_F(GUIAppLifecycle, EveryErrorStateCarriesTheClassOfItsError) {
  // The cause sits below two layers of text. The class must come from the wrapped error.
  connectErr = Errorf("complete PPP and network configuration: PPP authentication failed: %w",
                      errCHAPAuthenticationFailed);
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("error"); }));
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed");

  // Cleared before Connect, since the next session copies it when it is made.
  connectErr = {};
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  EXPECT_EQ(app->GetState().ErrorCode, "") << "a new connect clears the class with the error";
  // Number 1, because the attempt that failed to authenticate had made session 0.
  session(1)->endRun(Errorf("message loop: %w", errServerRequestedDisconnect));
  ASSERT_TRUE(eventually([&] { return statusIs("error"); }));
  EXPECT_EQ(app->GetState().ErrorCode, "server_ended");

  // Set after session 1 was made, so it reaches only the third session.
  failDisconnects = 1;
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return statusIs("connected"); }));
  // Disconnect reports that it was accepted. The failing restore appears later, in the state.
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return statusIs("error"); }));
  EXPECT_EQ(app->GetState().ErrorCode, "cleanup_failed");
  EXPECT_TRUE(app->GetState().CleanupRequired);
}

TEST_F(GUIAppLifecycle, EventsAreNumberedAndTheLastTwoHundredKept) {
  for (int i = 0; i < 250; ++i) app->emitLog("info", "line " + std::to_string(i));
  auto logs = app->GetRecentLogs();
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front().Sequence, 51u);
  EXPECT_EQ(logs.back().Sequence, 250u);
  EXPECT_EQ(logs.back().Message, "line 249");
  // The emission queue drops what does not fit: let the pump take what the
  // loop above queued (a mark gets through once there is room) before the
  // next emitter.
  ASSERT_TRUE(eventually([&] {
    // A new mark on every poll, since an earlier one may have been dropped by a full queue.
    app->emitLog("info", "mark");
    std::lock_guard lock(mu);
    // The local logs hides the fixture's vector of the same name, hence this->logs for what the
    // emitter received.
    return std::any_of(this->logs.begin(), this->logs.end(), [](const GUILogEntry& e) { return e.Message == "mark"; });
  }));
  // A throwing emitter loses its emission and the pump goes on. (The
  // controller's own lines may reach the emitter too.)
  // What the emitter saw outlives this test's frame: the app keeps it.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  auto seen = std::make_shared<Seen>();
  app->setLogEmitter([seen](const GUILogEntry& e) {
    if (e.Message == "boom") throw std::runtime_error("emitter failed");
    std::lock_guard lock(seen->mu);
    seen->messages.push_back(e.Message);
  });
  // Queued ahead of the next line, so that the arrival of after proves the pump outlived the
  // exception.
  app->emitLog("info", "boom");
  app->emitLog("info", "after");
  auto afterCount = [seen] {
    std::lock_guard lock(seen->mu);
    return std::count(seen->messages.begin(), seen->messages.end(), "after");
  };
  EXPECT_TRUE(eventually([&] { return afterCount() > 0; }));
  // Exactly one: the exception before it causes no repeated delivery.
  EXPECT_EQ(afterCount(), 1);
}

}  // namespace
}  // namespace tessaro
