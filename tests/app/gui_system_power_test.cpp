// Sleep and wake over fake sessions: what a sleep notes and tears down
// before the power observer lets the machine sleep, the wake reconnect with
// its bounded attempts and retry waits (on an injected wait, never a real
// one), stale wake work, the retry table, and the observer's delivery.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/gui_system_power_native_subscription.h"
#include "app/gui_window_native_subscription.h"
#include "app/scratch_dir.h"
#include "fakes/log_file_lines.h"
#include "fakes/test_host.h"
#include "fakes/tiny_dns_server.h"
#include "platform/name_lookup.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using apptest::eventually;
using apptest::FakeSession;
using namespace std::chrono_literals;

// A connect failure of the HTTPS stage, marked as the session marks it.
Error httpsStage(Error cause) { return Error::WithCauses(cause.message(), {cause, sstpHTTPSConnectError}); }
Error refused() { return httpsStage(Error::FromErrno(ECONNREFUSED, "dial tcp 127.0.0.1:443")); }
Error badCertificate() {
  return httpsStage(Error::WithCauses("tls: failed to verify certificate: self-signed certificate", {ErrTLS}));
}

// A fake session that also offers the wake check.
class VerifyingSession : public FakeSession, public GUIResumeVerifier {
 public:
  Error VerifyResumeNetwork(const ContextPtr&) override { return verifyErr; }
  Error verifyErr;
};

// The native half of the power observer as a test drives it.
struct FakePowerNative {
  std::mutex mu;
  std::vector<uint64_t> started, stopped;
  std::vector<std::string>* order = nullptr;
  std::mutex* orderMu = nullptr;
  int refuse = 0;
  NativeSystemPowerEntryPoints entryPoints() {
    return {
        [this](uint64_t token, PowerStartRefusal* why) {
          std::lock_guard lock(mu);
          started.push_back(token);
          if (refuse > 0) {
            --refuse;
            *why = {PowerStartFailure::kNoSystemBus, "Could not connect: No such file or directory"};
            return 0;
          }
          return 1;
        },
        [this](uint64_t token) {
          std::lock_guard lock(mu);
          stopped.push_back(token);
        },
        [this](uint64_t) {
          if (!order) return;
          std::lock_guard lock(*orderMu);
          order->push_back("inhibitor released");
        },
    };
  }
  uint64_t lastToken() {
    std::lock_guard lock(mu);
    return started.empty() ? 0 : started.back();
  }
};

// Holds the one thread that passes until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
  void pass() {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool waitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    reached = open = false;
  }
};

class SystemPower : public ::testing::Test {
 protected:
  void SetUp() override {
    teardownGate.close();
    guiDataDirectoryOverride = dir.path();
    ASSERT_FALSE(initializeGUIActivityLogging());
    traceStart = testing::logFileEnd(guiActivityLogPath());
    GUIAppOptions options;
    options.SessionFactory = [this](const Config&) -> Result<GUISessionPtr> {
      std::lock_guard lock(mu);
      auto s = std::make_shared<VerifyingSession>();
      s->blockConnect = blockNextConnect;
      blockNextConnect = false;
      s->failDisconnects = failNextDisconnects;
      failNextDisconnects = 0;
      if (!connectErrs.empty()) {
        s->connectErr = connectErrs.front();
        connectErrs.pop_front();
      }
      if (!verifyErrs.empty()) {
        s->verifyErr = verifyErrs.front();
        verifyErrs.pop_front();
      }
      const bool held = holdNextTeardown;
      holdNextTeardown = false;
      s->onDisconnect = [this, held] {
        if (held) teardownGate.pass();
        // Not while the controller goes away.
        std::optional<GUIState> shown;
        if (auto live = watched.lock()) shown = live->GetState();
        std::lock_guard lock(orderMu);
        order.push_back("disconnect");
        if (shown) statesAtDisconnect.push_back(*shown);
      };
      sessions.push_back(s);
      return GUISessionPtr(s);
    };
    options.ResumeLinkReady = [this](const ContextPtr& ctx, const Config&) -> Error {
      std::lock_guard lock(orderMu);
      order.push_back("link wait");
      return ctx->err();
    };
    options.ResumeNetworkReady = [this](const ContextPtr& ctx, const Config&) -> Error {
      ++physicalWaits;
      if (blockPhysicalWait) ctx->wait();
      return ctx->err();
    };
    options.ResumeRetryWait = [this](const ContextPtr& ctx, Duration delay) -> Error {
      GUIState shown = app->GetState();
      std::lock_guard lock(mu);
      retryWaits.push_back(delay);
      statesAtRetry.push_back(shown);
      return ctx->err();
    };
    app = NewGUIAppWithOptions(options);
    watched = app;
    native.order = &order;
    native.orderMu = &orderMu;
    auto started = app->startSystemPowerObserver(&nativeEntryPoints);
    ASSERT_TRUE(started) << started.error().message();
    stopPower = *started;
    token = native.lastToken();
  }
  void TearDown() override {
    teardownGate.release();
    if (stopPower) stopPower();
    app.reset();
    guiDataDirectoryOverride.clear();
  }

  GUIConnectRequest request(bool autoReconnect = true, int64_t tries = 3) {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.Server = "vpn.example.test";
    r.Profile.Username = "alice";
    r.Profile.AutoReconnect = autoReconnect;
    r.Profile.MaxReconnectTries = tries;
    r.Profile.ReconnectDelay = 7;
    r.Password = "pw";
    return r;
  }
  void connect(bool autoReconnect = true, int64_t tries = 3) {
    ASSERT_FALSE(app->Connect(request(autoReconnect, tries)));
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  }
  bool logged(const std::string& text) {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message == text) return true;
    return false;
  }
  bool loggedPrefix(const std::string& prefix) {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The controller's traces (stages, timings): kept in the activity log
  // file, never in the window's log.
  std::vector<std::string> traces() { return testing::logFileMessages(guiActivityLogPath(), traceStart); }
  bool traced(const std::string& text) {
    const auto lines = traces();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool tracedPrefix(const std::string& prefix) {
    for (const auto& line : traces())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  size_t sessionCount() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
  // A Connect of `r` with the field empty finds no password kept, and no
  // session beyond the `sessions` made so far starts.
  void expectNoPasswordKept(const GUIConnectRequest& r, size_t sessions) {
    GUIConnectRequest empty = r;
    empty.Password.clear();
    EXPECT_TRUE(errorIs(app->Connect(empty), ErrCredentialNotFound));
    EXPECT_EQ(sessionCount(), sessions);
  }
  std::vector<std::string> ordered() {
    std::lock_guard lock(orderMu);
    return order;
  }
  void sleepAndWaitForRelease() {
    const auto before = ordered();
    const size_t releases = std::count(before.begin(), before.end(), "inhibitor released");
    sstpNativeSystemPowerChanged(token, 0);
    ASSERT_TRUE(eventually([&] {
      auto o = ordered();
      return static_cast<size_t>(std::count(o.begin(), o.end(), "inhibitor released")) > releases;
    }));
  }

  apptest::Scratch dir;
  std::mutex mu;
  std::deque<Error> connectErrs, verifyErrs;
  std::vector<std::shared_ptr<VerifyingSession>> sessions;
  std::vector<Duration> retryWaits;
  std::atomic<int> physicalWaits{0};
  std::atomic<bool> blockPhysicalWait{false};
  bool blockNextConnect = false;
  int failNextDisconnects = 0;
  bool holdNextTeardown = false;  // the next session's Disconnect waits at teardownGate
  Gate teardownGate;
  std::vector<GUIState> statesAtRetry;  // what the window showed during each retry wait
  std::mutex orderMu;
  std::vector<std::string> order;
  std::vector<GUIState> statesAtDisconnect;  // what the window showed as each session was taken down
  std::weak_ptr<GUIApp> watched;  // the controller, while it lives
  FakePowerNative native;
  NativeSystemPowerEntryPoints nativeEntryPoints = native.entryPoints();
  StopFunction stopPower;
  uint64_t token = 0;
  GUIAppPtr app;
  size_t traceStart = 0;  // where this controller's lines begin in the activity log
};

TEST_F(SystemPower, SleepTakesTheTunnelDownBeforeReleasingAndWakeReconnects) {
  connect();
  sleepAndWaitForRelease();
  EXPECT_EQ(ordered(), (std::vector<std::string>{"disconnect", "inhibitor released"}))
      << "the machine may sleep only once the tunnel is down";
  GUIState asleep = app->GetState();
  EXPECT_EQ(asleep.Status, "reconnecting");
  EXPECT_EQ(asleep.Message, "Waiting to check network after system wake...");
  EXPECT_TRUE(asleep.AssignedIP.empty());
  EXPECT_TRUE(asleep.ConnectedAt.empty());
  EXPECT_TRUE(traced("gui_system_power event=suspend epoch=1 active_intent=true"));
  // No wake has come: the card says the tunnel is being closed for the
  // sleep, then that it is closed; the wake's words come with the wake.
  {
    std::lock_guard lock(orderMu);
    ASSERT_EQ(statesAtDisconnect.size(), 1u);
    EXPECT_EQ(statesAtDisconnect[0].Reconnect.ReasonCode, "system_sleep");
    EXPECT_EQ(statesAtDisconnect[0].Reconnect.Step, "sleep");
  }
  EXPECT_EQ(asleep.Reconnect.ReasonCode, "system_sleep");
  EXPECT_EQ(asleep.Reconnect.Step, "asleep");

  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return sessionCount() == 2 && app->GetState().Status == "connected"; }));
  EXPECT_EQ(ordered(), (std::vector<std::string>{"disconnect", "inhibitor released", "link wait"}))
      << "with no session left the link is awaited before the attempt";
  EXPECT_FALSE(logged("System resumed; retiring the previous VPN lifecycle"));
  EXPECT_EQ(app->GetState().AssignedIP, "10.0.0.9");
  EXPECT_TRUE(traced("gui_system_power event=resume epoch=1 action=cleanup"));
  EXPECT_TRUE(traced("gui_system_power stage=physical_wait attempt=1 limit=3"));
  EXPECT_TRUE(traced("gui_system_power stage=connect attempt=1 limit=3"));
  EXPECT_TRUE(eventually([&] { return tracedPrefix("GUI resume timing: stage=resume_total elapsed_ms="); }));
  bool timedConnected = false;
  for (const auto& line : traces())
    if (line.rfind("GUI resume timing:", 0) == 0) timedConnected = line.ends_with(" status=connected");
  EXPECT_TRUE(timedConnected);
  // The window's log reads sentences: the traces stay in the file.
  for (const auto& e : app->GetRecentLogs()) {
    EXPECT_EQ(e.Message.find("gui_system_power"), std::string::npos) << e.Message;
    EXPECT_EQ(e.Message.find(" timing: "), std::string::npos) << e.Message;
  }
  EXPECT_TRUE(retryWaits.empty());
}

TEST_F(SystemPower, NothingToRestoreRepeatsAndStrayWakesChangeNothing) {
  sstpNativeSystemPowerChanged(token, 1);  // a wake without a sleep
  sleepAndWaitForRelease();
  sleepAndWaitForRelease();  // a second sleep without a wake
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return tracedPrefix("gui_system_power event=resume"); }));
  int suspends = 0, resumes = 0;
  for (const auto& line : traces()) {
    if (line.rfind("gui_system_power event=suspend", 0) == 0) ++suspends;
    if (line.rfind("gui_system_power event=resume", 0) == 0) ++resumes;
  }
  EXPECT_EQ(suspends, 1) << "the epoch moves once";
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(traced("gui_system_power event=suspend epoch=1 active_intent=false"));
  EXPECT_TRUE(traced("gui_system_power event=resume epoch=1 action=idle"));
  EXPECT_EQ(sessionCount(), 0u) << "no wake reconnect was queued";
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

struct WakeCase {
  std::string name;
  int64_t tries;
  std::vector<Error> connectErrs;  // one per wake attempt, then success
  std::vector<Error> verifyErrs;
  size_t attempts;
  size_t waits;
  std::string endStatus;
  std::string reason;  // after "stage=failed reason=", "" when none
  std::string said;    // how the window's log begins to tell the failure, "" when none
};

TEST_F(SystemPower, WakeReconnectIsBoundedAndRetriesOnlyWhatAChangedNetworkExplains) {
  const std::vector<WakeCase> cases = {
      {"refused every time", 3, {refused(), refused(), refused()}, {}, 3, 2, "error", "transport_exhausted",
       "Reconnect attempt 3 of 3 after the wake failed; no attempts are left: dial tcp 127.0.0.1:443: "},
      {"a single try configured", 1, {refused()}, {}, 1, 0, "error", "transport_exhausted",
       "Reconnect attempt 1 of 1 after the wake failed; no attempts are left: "},
      {"refused once, then through", 3, {refused()}, {}, 2, 1, "connected", "", ""},
      {"a certificate error ends at once", 3, {badCertificate()}, {}, 1, 0, "error", "connect_fatal",
       "Reconnecting after the wake failed: tls: failed to verify certificate"},
      {"an authentication failure ends at once", 3, {Error::New("PPP authentication failed")}, {}, 1, 0, "error",
       "connect_fatal", "Reconnecting after the wake failed: PPP authentication failed"},
      {"a failed wake check is retried", 3, {}, {Error::New("wake VPN channel failed verification")}, 2, 1,
       "connected", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(true, c.tries);
    const size_t before = sessionCount();
    {
      std::lock_guard lock(mu);
      connectErrs.assign(c.connectErrs.begin(), c.connectErrs.end());
      verifyErrs.assign(c.verifyErrs.begin(), c.verifyErrs.end());
      retryWaits.clear();
    }
    sleepAndWaitForRelease();
    sstpNativeSystemPowerChanged(token, 1);
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == c.endStatus; })) << app->GetState().toJson().dump() << [&] { std::string t; for (auto& e : app->GetRecentLogs()) t += e.Message + "\n"; return t; }();
    ASSERT_TRUE(eventually([&] { return tracedPrefix("GUI resume timing:"); }));
    EXPECT_EQ(sessionCount() - before, c.attempts);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(retryWaits.size(), c.waits);
      for (Duration d : retryWaits) EXPECT_EQ(d, std::chrono::seconds(7)) << "the profile's reconnect delay";
    }
    {
      // During each retry wait the window shows the wake reconnect's progress.
      std::lock_guard lock(mu);
      for (size_t i = 0; i < statesAtRetry.size(); ++i) {
        const GUIReconnectState& r = statesAtRetry[i].Reconnect;
        EXPECT_EQ(statesAtRetry[i].Status, "reconnecting");
        EXPECT_EQ(r.Attempt, static_cast<int64_t>(i + 2));
        EXPECT_EQ(r.Limit, c.tries);
        EXPECT_EQ(r.Step, "waiting");
        EXPECT_EQ(r.ReasonCode, "system_resume");
        EXPECT_FALSE(r.NextAttemptAt.empty());
        EXPECT_FALSE(r.LastErrorCode.empty());
      }
      statesAtRetry.clear();
    }
    // The window's log tells each failed attempt that is retried, and the
    // end, in sentences.
    int retried = 0;
    for (const auto& e : app->GetRecentLogs()) {
      if (e.Message.find(" after the wake failed; trying again: ") == std::string::npos) continue;
      ++retried;
      EXPECT_EQ(e.Level, "warn");
    }
    EXPECT_EQ(retried, static_cast<int>(c.waits));
    if (!c.reason.empty()) {
      EXPECT_TRUE(eventually([&] { return traced("gui_system_power stage=failed reason=" + c.reason); }));
      EXPECT_TRUE(eventually([&] { return loggedPrefix(c.said); })) << c.said;
      GUIState s = app->GetState();
      EXPECT_EQ(s.Message, "System resume recovery needs retry");
      EXPECT_FALSE(s.Error.empty());
      EXPECT_FALSE(s.CleanupRequired) << "each failed attempt was cleaned up";
    }
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
    // A fresh controller for the next case, so its checks see only its own lines.
    TearDown();
    SetUp();
  }
}

// The password changed on the server while the machine slept: the wake
// reconnect stops at the refusal, and the password is forgotten, also when
// the clean-up of the refused attempt fails after it.
TEST_F(SystemPower, APasswordRefusedAfterTheWakeIsForgottenWhateverFailsAfterIt) {
  for (const bool cleanupFails : {false, true}) {
    SCOPED_TRACE(cleanupFails ? "the clean-up fails after it" : "cleaned up");
    GUIConnectRequest r = request();
    r.RememberPassword = true;
    ASSERT_TRUE(app->SaveProfile(r.Profile));
    ASSERT_FALSE(app->Connect(r));
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
    auto remembered = [&] {
      auto p = app->GetProfile("default");
      return p && p->CredentialAvailable;
    };
    ASSERT_TRUE(remembered());
    const size_t before = sessionCount();
    {
      std::lock_guard lock(mu);
      connectErrs = {Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed)};
      failNextDisconnects = cleanupFails ? 1 : 0;
    }
    sleepAndWaitForRelease();
    sstpNativeSystemPowerChanged(token, 1);
    ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
    EXPECT_EQ(app->GetState().ErrorCode, cleanupFails ? "cleanup_failed" : "auth_failed");
    EXPECT_EQ(sessionCount() - before, 1u) << "no attempt after the refusal";
    EXPECT_FALSE(remembered()) << "the refused password is not offered again";
    if (!cleanupFails) expectNoPasswordKept(r, before + 1);
    TearDown();
    SetUp();
  }
}

// A refused attempt takes about a second to tear down; a Disconnect or a
// new sleep that arrives meanwhile overtakes it. The refused password is
// forgotten all the same, and the intent no longer carries it: the wake
// after the new sleep sends nothing and says why, and a Connect with the
// field empty finds no password.
struct OvertakenRefusal {
  std::string name;
  bool onWake;        // the refused attempt is a wake reconnect's, else a Connect's
  bool bySleep;       // overtaken by a new sleep, else by Disconnect
};

TEST_F(SystemPower, ARefusedPasswordOvertakenWhileTornDownIsForgottenAndTheNextWakeSendsNothing) {
  const Error refusal = Errorf("PPP negotiation failed: %w", errCHAPAuthenticationFailed);
  for (const OvertakenRefusal& row : std::vector<OvertakenRefusal>{{"wake attempt, then Disconnect", true, false},
                                                                   {"wake attempt, then a new sleep", true, true},
                                                                   {"Connect, then a sleep", false, true}}) {
    SCOPED_TRACE(row.name);
    GUIConnectRequest r = request();
    r.RememberPassword = true;
    ASSERT_TRUE(app->SaveProfile(r.Profile));
    auto remembered = [&] {
      auto p = app->GetProfile("default");
      return p && p->CredentialAvailable;
    };
    if (row.onWake) {
      ASSERT_FALSE(app->Connect(r));
      ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
      ASSERT_TRUE(remembered());
      sleepAndWaitForRelease();
    } else {
      // Remembered by an earlier sign-in; the server has refused it since.
      ASSERT_FALSE(app->Connect(r));
      ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
      ASSERT_FALSE(app->Disconnect());
      ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
      ASSERT_TRUE(remembered());
    }
    {
      std::lock_guard lock(mu);
      connectErrs = {refusal};
      holdNextTeardown = true;
    }
    const size_t before = sessionCount();
    if (row.onWake) {
      sstpNativeSystemPowerChanged(token, 1);
    } else {
      GUIConnectRequest empty = r;
      empty.Password.clear();
      ASSERT_FALSE(app->Connect(empty));
    }
    ASSERT_TRUE(teardownGate.waitReached()) << "the refused attempt is being torn down";
    if (row.bySleep) {
      sstpNativeSystemPowerChanged(token, 0);
      ASSERT_TRUE(eventually([&] { return tracedPrefix("gui_system_power event=suspend epoch=" +
                                                       std::to_string(row.onWake ? 2 : 1) + " active_intent=true"); }))
          << "the attempt still counts as an active connection";
    } else {
      ASSERT_FALSE(app->Disconnect());
    }
    const auto released = [&] {
      auto o = ordered();
      return std::count(o.begin(), o.end(), "inhibitor released");
    };
    const auto releasesBefore = released();
    teardownGate.release();
    if (row.bySleep) {
      ASSERT_TRUE(eventually([&] { return released() > releasesBefore; }));
    } else {
      ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
    }
    EXPECT_EQ(sessionCount() - before, 1u);
    EXPECT_FALSE(remembered()) << "the refused password is not offered again";

    if (row.bySleep) {
      sstpNativeSystemPowerChanged(token, 1);
      ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; })) << app->GetState().toJson().dump();
      const GUIState s = app->GetState();
      EXPECT_EQ(s.ErrorCode, "auth_failed") << s.Error;
      EXPECT_EQ(s.Message, "System resume recovery needs retry");
      // The failure is logged once the state shows it.
      EXPECT_TRUE(eventually([&] { return traced("gui_system_power stage=failed reason=connect_fatal"); }));
    }
    EXPECT_EQ(sessionCount() - before, 1u) << "nothing was sent after the refusal";
    expectNoPasswordKept(r, before + 1);
    TearDown();
    SetUp();
  }
}

TEST_F(SystemPower, WithoutAutoReconnectWakeEndsDisconnectedAndForgetsTheIntent) {
  connect(false);
  sleepAndWaitForRelease();
  // Going to sleep and asleep, the card does not promise a reconnect this
  // profile will not make: from the teardown on its phase says the wake
  // leaves the tunnel down. The connection stays wanted (and Disconnect
  // offered) until the wake decides.
  {
    std::lock_guard lock(orderMu);
    ASSERT_EQ(statesAtDisconnect.size(), 1u);
    EXPECT_EQ(statesAtDisconnect[0].Status, "reconnecting");
    EXPECT_EQ(statesAtDisconnect[0].Reconnect.Step, "sleep_no_reconnect");
    EXPECT_EQ(statesAtDisconnect[0].Reconnect.ReasonCode, "system_sleep");
  }
  EXPECT_EQ(app->GetState().Status, "reconnecting");
  EXPECT_EQ(app->GetState().Reconnect.Step, "asleep_no_reconnect");
  EXPECT_EQ(app->GetState().Reconnect.ReasonCode, "system_sleep");
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
  EXPECT_EQ(app->GetState(), GUIState{});
  EXPECT_EQ(sessionCount(), 1u);
  sleepAndWaitForRelease();
  EXPECT_TRUE(traced("gui_system_power event=suspend epoch=2 active_intent=false"));
}

TEST_F(SystemPower, DisconnectDuringThePhysicalWaitMakesTheWakeWorkStale) {
  connect();
  blockPhysicalWait = true;
  sleepAndWaitForRelease();
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return physicalWaits.load() == 1; }));
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }));
  ASSERT_TRUE(eventually([&] { return tracedPrefix("GUI resume timing:"); }));
  EXPECT_FALSE(tracedPrefix("gui_system_power stage=failed")) << "stale work logs no failure";
  EXPECT_FALSE(loggedPrefix("Reconnecting after the wake")) << "nor says one";
  EXPECT_EQ(sessionCount(), 1u);
  EXPECT_EQ(app->GetState().Status, "disconnected");
}

TEST_F(SystemPower, ASecondSleepDuringTheWakeReconnectStartsOverWithTheNewEpoch) {
  connect();
  blockPhysicalWait = true;
  sleepAndWaitForRelease();
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return physicalWaits.load() == 1; }));
  // Asleep again before the wake work finished: it ends without a trace.
  sleepAndWaitForRelease();
  EXPECT_TRUE(traced("gui_system_power event=suspend epoch=2 active_intent=true"))
      << "the pending wake reconnect counts as an active connection";
  blockPhysicalWait = false;
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  EXPECT_TRUE(traced("gui_system_power event=resume epoch=2 action=cleanup"));
  EXPECT_FALSE(tracedPrefix("gui_system_power stage=failed")) << "the stale wake work logged no failure";
  EXPECT_EQ(sessionCount(), 2u);
}

TEST_F(SystemPower, SleepDuringAConnectEndsTheAttemptBeforeReleasing) {
  {
    std::lock_guard lock(mu);
    blockNextConnect = true;
  }
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !sessions.empty() && !sessions[0]->callList().empty() && sessions[0]->callList().back() == "connect";
  }));
  sleepAndWaitForRelease();
  auto calls = sessions[0]->callList();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "cancel"), calls.end()) << "the connect was cancelled";
  EXPECT_EQ(ordered().front(), "disconnect") << "and its session taken down before the machine sleeps";
  // The sleep overtook the attempt: no failure is shown, the window waits for the wake.
  GUIState asleep = app->GetState();
  EXPECT_EQ(asleep.Status, "reconnecting");
  EXPECT_EQ(asleep.Message, "Waiting to check network after system wake...");
  EXPECT_EQ(asleep.Error, "");
  EXPECT_EQ(asleep.Reconnect.ReasonCode, "system_sleep");
  EXPECT_EQ(asleep.Reconnect.Step, "asleep");
  EXPECT_FALSE(asleep.CleanupRequired);
  // The attempt's own thread reports its end, in place of a failure.
  EXPECT_TRUE(eventually([&] { return logged("Connection stopped before completion: connect cancelled"); }));
  EXPECT_FALSE(loggedPrefix("Connection failed")) << "an attempt the sleep ended did not fail";
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }));
  EXPECT_EQ(sessionCount(), 2u);
  EXPECT_EQ(app->GetState().Error, "");
  EXPECT_FALSE(loggedPrefix("Connection failed"));
}

// A teardown that failed earlier and that the teardown before sleep then
// completed leaves nothing to clean up: the repair and profile edits are
// free again without a Disconnect.
TEST_F(SystemPower, ATeardownBeforeSleepThatSucceedsEndsTheCleanupLeftOver) {
  {
    std::lock_guard lock(mu);
    failNextDisconnects = 1;
  }
  connect();
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
  ASSERT_TRUE(app->GetState().CleanupRequired);
  EXPECT_EQ(app->requireProfileEditing().message(), ErrGUICleanupRequired.message());
  sleepAndWaitForRelease();
  GUIState s = app->GetState();
  EXPECT_EQ(s.Status, "disconnected") << "the failed teardown it reported is done";
  EXPECT_FALSE(s.CleanupRequired);
  EXPECT_FALSE(app->requireProfileEditing());
  sstpNativeSystemPowerChanged(token, 1);
  ASSERT_TRUE(eventually([&] { return traced("gui_system_power event=resume epoch=1 action=idle"); }));
  EXPECT_EQ(app->GetState().Status, "disconnected");

  // A failed connect whose session could not be taken down keeps its reason;
  // only the clean-up is done by the teardown before sleep.
  {
    std::lock_guard lock(mu);
    failNextDisconnects = 1;
    connectErrs.push_back(refused());
  }
  ASSERT_FALSE(app->Connect(request()));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }));
  ASSERT_TRUE(app->GetState().CleanupRequired);
  sleepAndWaitForRelease();
  s = app->GetState();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.ErrorCode, "refused");
  EXPECT_FALSE(s.CleanupRequired);
}

TEST_F(SystemPower, AControllerThatGoesStopsItsObserverFirst) {
  connect();
  stopPower = nullptr;  // nobody calls the stop function
  app.reset();
  sstpNativeSystemPowerChanged(token, 0);  // reaches nothing
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(native.mu);
  EXPECT_EQ(native.stopped, std::vector<uint64_t>{token});
}

TEST(GUIResumeTransportRetryable, FollowsTheTableInOrder) {
  auto live = Background();
  // The lookup's own failure when a name server answers REFUSED.
  fakes::FailingDnsServer refusing(fakes::FailingDnsServer::Answer::Refused);
  NameQuery asked;
  asked.servers = {refusing.addr()};
  const Error refusedName = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")))
                                ->names()
                                .lookup(live, "vpn.example.test", asked)
                                .error();
  ASSERT_TRUE(errorIs(refusedName, ErrNameServerRefused)) << refusedName.message();
  auto ended = WithCancel(Background());
  ended.cancel();
  struct Row {
    std::string name;
    ContextPtr ctx;
    Error err;
    bool retryable;
  };
  const std::vector<Row> rows = {
      {"refused", live, refused(), true},
      {"reset", live, httpsStage(Error::FromErrno(ECONNRESET, "read")), true},
      {"network unreachable", live, httpsStage(Error::FromErrno(ENETUNREACH, "dial")), true},
      {"host unreachable", live, httpsStage(Error::FromErrno(EHOSTUNREACH, "dial")), true},
      {"timed out", live, httpsStage(Error::FromErrno(ETIMEDOUT, "dial")), true},
      {"i/o timeout", live, httpsStage(Error::Wrap("read", ErrIOTimeout)), true},
      {"cut off stream", live, httpsStage(Error::Wrap("read response", ErrUnexpectedEOF)), true},
      {"a name server refused the name", live, httpsStage(Errorf("dial tcp: %w", refusedName)), true},
      {"wrapped once more", live, Errorf("connect: %w", refused()), true},
      {"ended context", ended.ctx, refused(), false},
      {"cancelled", live, httpsStage(Error::Wrap("dial", ErrContextCanceled)), false},
      {"closed connection", live, httpsStage(ErrNetClosed), false},
      {"closing session", live, errConnectionClosing, false},
      {"joined", live, Error::Join({refused(), Error::New("cleanup failed")}), false},
      {"not the HTTPS stage", live, Error::FromErrno(ECONNREFUSED, "dial"), false},
      {"certificate", live, badCertificate(), false},
      {"other errno", live, httpsStage(Error::FromErrno(EACCES, "dial")), false},
  };
  for (const auto& r : rows) EXPECT_EQ(guiResumeTransportRetryable(r.ctx, r.err), r.retryable) << r.name;
  EXPECT_FALSE(waitForGUIResumeRetry(live, 1ms));
  EXPECT_TRUE(errorIs(waitForGUIResumeRetry(ended.ctx, 1h), ErrContextCanceled)) << "a cancelled wait ends at once";
}

TEST(NativeSystemPowerSubscription, DeliversEveryReportInOrderAndStopsCleanly) {
  FakePowerNative native;
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> hold{true};
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mu);
    seen.push_back(what);
  };
  auto stop = startGUISystemPowerNotificationsWith(
      native.entryPoints(),
      [&] {
        record("suspend begins");
        while (hold) std::this_thread::sleep_for(1ms);
        record("suspend ends");
      },
      [&] { record("resume"); });
  ASSERT_TRUE(stop);
  const uint64_t first = native.lastToken();
  sstpNativeSystemPowerChanged(first, 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  // Two more reports while the first callback still runs: both follow, in order.
  sstpNativeSystemPowerChanged(first, 1);
  sstpNativeSystemPowerChanged(first, 0);
  sstpNativeSystemPowerChanged(first + 1000, 1);  // never handed out: ignored
  hold = false;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 5;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"suspend begins", "suspend ends", "resume", "suspend begins",
                                             "suspend ends"}));
  }

  // Stop while a callback runs: it waits for it, and what is queued is dropped.
  hold = true;
  sstpNativeSystemPowerChanged(first, 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 6;
  }));
  sstpNativeSystemPowerChanged(first, 1);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (*stop)();
    stopped = true;
  });
  // Once the native half is told to stop, the queued report is dropped.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(native.mu);
    return native.stopped == std::vector<uint64_t>{first};
  }));
  EXPECT_FALSE(stopped) << "stop waits for the running callback";
  hold = false;
  stopper.join();
  (*stop)();  // again: nothing more
  sstpNativeSystemPowerChanged(first, 0);  // after stop: ignored
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 7u) << "the queued wake report was not delivered after stop";
    EXPECT_EQ(seen.back(), "suspend ends");
  }
  {
    std::lock_guard lock(native.mu);
    EXPECT_EQ(native.stopped, std::vector<uint64_t>{first}) << "the native stop runs once";
  }

  // A refused registration: the error, no stop function, its token gone.
  native.refuse = 1;
  auto refusedStart = startGUISystemPowerNotificationsWith(native.entryPoints(), [&] { record("x"); }, nullptr);
  ASSERT_FALSE(refusedStart);
  EXPECT_EQ(refusedStart.error().message(), "logind power observer registration failed: cannot connect to the system bus");
  EXPECT_EQ(errorTextIn(refusedStart.error(), "zh"), "logind 睡眠与唤醒监听注册失败: 无法连接到系统总线");
  const uint64_t second = native.lastToken();
  sstpNativeSystemPowerChanged(second, 0);
  auto again = startGUISystemPowerNotificationsWith(native.entryPoints(), nullptr, nullptr);
  ASSERT_TRUE(again);
  const uint64_t third = native.lastToken();
  EXPECT_LT(first, second);
  EXPECT_LT(second, third) << "tokens are never reused";
  (*again)();
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 7u);
}

TEST(NativeWindowActivitySubscription, DeliversOnlyTheNewestValue) {
  std::mutex mu;
  std::vector<bool> seen;
  std::atomic<bool> hold{true};
  std::vector<uint64_t> tokens;
  NativeWindowEntryPoints native{[&](uint64_t token) {
                                   tokens.push_back(token);
                                   return 1;
                                 },
                                 [](uint64_t) {}};
  auto stop = startGUINativeWindowActivity(native, [&](bool visible) {
    {
      std::lock_guard lock(mu);
      seen.push_back(visible);
    }
    while (hold) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(stop);
  sstpNativeWindowActivityChanged(tokens[0], 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 1;
  }));
  for (int v : {1, 0, 1, 1, 0}) sstpNativeWindowActivityChanged(tokens[0], v);
  hold = false;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  // Values are delivered in order: one sent now comes after anything still
  // owed from the burst, so once it is seen nothing else can follow.
  sstpNativeWindowActivityChanged(tokens[0], 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 3 && seen.back();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true})) << "only the newest of the waiting values";
  }
  (*stop)();
  sstpNativeWindowActivityChanged(tokens[0], 1);
  NativeWindowEntryPoints noWindow{[](uint64_t) { return 0; }, [](uint64_t) {}};
  auto failed = startGUINativeWindowActivity(noWindow, [](bool) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GTK activity observer could not find the application window");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace tessaro
