// The reconnect worker: back-off, cooldown, suppression and duplicates, the
// clean-up that waits for the physical network, giving up, and the bounded
// gateway wait on an injected clock.
#include <gtest/gtest.h>

#include <future>

#include "fakes/session_steps.h"
#include "fakes/stepping_clock.h"
#include "hostnet/route_journal.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::CallJournal;
using testing::EventLog;
using testing::FakeNetworkHost;
using testing::SessionHarness;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives reconnect runs with scripted steps and checks their waits, attempts, states and endings.
// A test sets the worker's callbacks, calls start() to build the session, and mostly calls
// handleReconnect directly, so that the whole run happens on its own thread. Unless replaced, the
// connect fails while the network wait and the health check succeed. Connects and the fake host's
// calls are counted in the shared journal, waits are read from the stepping clock, and log lines
// and states from events.
struct ReconnectFixture : ::testing::Test {
  ReconnectFixture() {
    worker->onConnect = [this](Harborline&) {
      journal->add("connect");
      return Error::New("server unreachable");
    };
    worker->onWaitForNetworkReady = [](Harborline&, const std::shared_ptr<Channel<Error>>&) { return Error{}; };
    worker->onCheckHealth = [](Harborline&) { return true; };
  }
  // The session under test: the fixture's clock and worker, `host` when
  // given (else the program's host network over an in-memory Mac), and the
  // configuration as `configure` leaves it.
  void start(std::shared_ptr<FakeNetworkHost> host = nullptr, const std::function<void(Config&)>& configure = {}) {
    // The clock, worker and resolver are handed over here, so a test that replaces one of the
    // pointers must do it before calling start().
    h = std::make_unique<SessionHarness>(
        SessionDeps{.clock = clock, .networkHost = host, .reconnectWorker = worker, .systemResolver = resolver},
        configure);
    events.attach(*h->session);
    h->session->replaceConnectLifecycle(Background());
  }
  static std::function<void(Config&)> tries(int64_t n) {
    return [n](Config& c) { c.MaxReconnectTries = n; };
  }
  void TearDown() override {
    // h is null when a test ended before start().
    if (!h) return;
    h->session->cancelConnectLifecycle();
    h.reset();
  }
  // The back-off waits: every recorded sleep except the fixed pauses.
  std::vector<Duration> backoffs() {
    // A back-off of exactly 2 s would be dropped as well; the shortest one expected by these tests
    // is 10 s.
    std::vector<Duration> out;
    for (auto d : stepping->sleeps())
      if (d != milliseconds(500) && d != seconds(2)) out.push_back(d);
    return out;
  }
  int64_t attempts() {
    std::shared_lock lock(h->session->mutex);
    return h->session->reconnectAttempts;
  }

  // Sleeps pass at once and are recorded; a test that must block in a
  // sleep uses a plain manual clock instead.
  std::shared_ptr<fakes::SteppingClock> stepping = std::make_shared<fakes::SteppingClock>();
  // The same object as stepping unless a test replaces it. After that stepping records nothing,
  // and backoffs() would be empty.
  std::shared_ptr<ManualClock> clock = stepping;
  std::shared_ptr<fakes::ScriptedReconnectWorker> worker = std::make_shared<fakes::ScriptedReconnectWorker>();
  std::shared_ptr<SystemResolver> resolver;  // null: the system's (only names that are addresses reach it)
  std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
  EventLog events;
  std::unique_ptr<SessionHarness> h;
};

struct BackoffCase {
  std::string name;
  int64_t delaySeconds;
  int64_t tries;
  // One entry fewer than tries, since no back-off comes before the first attempt.
  std::vector<int> waits;  // seconds before attempts 2, 3, ...
};

struct ReconnectBackoff : ReconnectFixture, ::testing::WithParamInterface<BackoffCase> {};

// The delay is doubled before its first use: with 5 s, attempts 2, 3 and 4 wait 10, 20 and 40 s,
// and the 80 s due before attempt 5 is cut to 60. With 40 s the very first wait would be 80 and is
// cut at once.
TEST_P(ReconnectBackoff, DoublesFromTheDelayUpToSixtySecondsThenGivesUp) {
  const auto& c = GetParam();
  auto host = std::make_shared<FakeNetworkHost>(journal);
  // A gateway is present, so the attempts reach the connect instead of waiting for the physical
  // network.
  host->gateway = std::pair<std::string, std::string>{"192.0.2.1", "en0"};
  start(host, [&c](Config& config) {
    config.ReconnectDelay = c.delaySeconds;
    config.MaxReconnectTries = c.tries;
  });

  h->session->handleReconnect("link lost");

  std::vector<Duration> expected;
  for (int w : c.waits) expected.push_back(seconds(w));
  EXPECT_EQ(backoffs(), expected);
  EXPECT_EQ(journal->count("connect"), c.tries);
  EXPECT_EQ(attempts(), c.tries);
  EXPECT_TRUE(h->session->ShouldExit()) << "the budget is spent: the session ends";
  EXPECT_EQ(journal->count("repair(final)"), 1) << "the default route is forced back once";
  EXPECT_FALSE(h->session->isReconnectRunning());
  EXPECT_FALSE(h->session->requestReconnect("again")) << "no reconnect after the exit was decided";
}

INSTANTIATE_TEST_SUITE_P(Waits, ReconnectBackoff,
                         ::testing::ValuesIn(std::vector<BackoffCase>{
                             {"DefaultFiveTries", 5, 5, {10, 20, 40, 60}},
                             {"LongDelayHitsTheCapAtOnce", 40, 2, {60}},
                             {"ManyTriesStayAtTheCap", 5, 7, {10, 20, 40, 60, 60, 60}},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST_F(ReconnectFixture, CooldownAfterALocalDisconnectIsTheRemainder) {
  start(nullptr, tries(1));
  {
    std::unique_lock lock(h->session->mutex);
    h->session->lastDisconnectWasLocal = true;
    // Taken from the same monotonic clock the session uses, so the advance below is exactly the
    // time since the disconnect.
    h->session->lastDisconnectTime = clock->monotonicNow();
  }
  clock->advance(milliseconds(500));
  h->session->handleReconnect("link lost");
  const auto sleeps = stepping->sleeps();
  ASSERT_FALSE(sleeps.empty());
  // The cooldown comes before anything else the run sleeps for. 500 ms have passed and 1 s is
  // left, so the whole cooldown is 1.5 s; a run that ignored the elapsed time would sleep the full
  // length.
  EXPECT_EQ(sleeps.front(), seconds(1));
}

TEST_F(ReconnectFixture, RequestsDuringALocalShutdownStartNothing) {
  start();
  {
    std::unique_lock lock(h->session->mutex);
    h->session->localShutdown = true;
  }
  // The refusal is told by the return value as well as the log, and no worker is started.
  EXPECT_FALSE(h->session->requestReconnect("keepalive timeout"));
  EXPECT_EQ(events.lines("Suppressing reconnect request during local shutdown/exit: keepalive timeout"), 1);
  EXPECT_EQ(journal->count("connect"), 0);
}

TEST_F(ReconnectFixture, ASecondRequestWhileOneRunsOnlyLogsTheDuplicate) {
  // entered tells the test that the first run is inside its connect, and leave holds it there, so
  // the second request surely meets a running one.
  std::promise<void> entered, leave;
  // A shared future can be copied into the callback, which std::function requires of what it
  // stores.
  auto leaveFuture = leave.get_future().share();
  worker->onConnect = [&, leaveFuture](Harborline&) {
    entered.set_value();
    leaveFuture.wait();
    return Error::New("server unreachable");
  };
  // One try only: a second connect would set entered again, and a promise throws when it is set
  // twice.
  start(nullptr, tries(1));
  ASSERT_TRUE(h->session->requestReconnect("first"));
  entered.get_future().wait();
  // A duplicate still returns true, because a reconnect is under way; only the log shows that it
  // started nothing.
  EXPECT_TRUE(h->session->requestReconnect("second"));
  EXPECT_TRUE(events.waitLine("Reconnection already in progress, skipping duplicate attempt"));
  leave.set_value();
  // The callback refers to promises on this stack frame, so the run must be over before the test
  // returns. It also makes the count below final.
  h->session->joinBackgroundThreads();
  EXPECT_EQ(events.lines("Starting reconnect process, reason: "), 1);
}

TEST_F(ReconnectFixture, CleanupWaitingForThePhysicalNetworkSpendsNoAttempt) {
  auto host = std::make_shared<FakeNetworkHost>(journal);
  host->active = false;
  host->gateway = std::pair<std::string, std::string>{"192.0.2.1", "en0"};
  const Error unreachable = Error::New("route delete failed: network is unreachable");
  // Used up one for each clean-up: three fail and the fourth succeeds. The list being empty at the
  // end proves that all three were met.
  host->nextClearErrs = {unreachable, unreachable, unreachable};
  start(host, tries(2));
  {
    // An earlier set-up changed the host, so the clean-up has work to do.
    std::unique_lock lock(h->session->mutex);
    h->session->networkConfigured = true;
  }
  h->session->handleReconnect("link lost");
  EXPECT_TRUE(host->nextClearErrs.empty());
  EXPECT_EQ(journal->count("gateway"), 5)
      << "the physical gateway is awaited after each of the 3 failed clean-ups and before each of the 2 attempts";
  EXPECT_EQ(journal->count("connect"), 2) << "every attempt still reached the connect";
  EXPECT_EQ(events.lines("Network cleanup is waiting for the physical network"), 3);
  // Only the pause between the two attempts counts as back-off. The three failed clean-ups neither
  // add one nor lengthen it: it is the 10 s of a first back-off.
  EXPECT_EQ(backoffs(), std::vector<Duration>{seconds(10)});
}

TEST_F(ReconnectFixture, HealthFailureRetriesWithoutCountingAndSuccessSignals) {
  int probes = 0;
  // The first probe fails and the second passes, so the run needs two connects although neither
  // connect fails.
  worker->onCheckHealth = [&](Harborline&) { return ++probes > 1; };
  worker->onConnect = [this](Harborline&) {
    journal->add("connect");
    h->markConnected();
    return Error{};
  };
  start();
  h->session->handleReconnect("link lost");
  EXPECT_EQ(journal->count("connect"), 2);
  // Zero after the run although two connects were made: the success leaves no used attempts for a
  // later run to inherit.
  EXPECT_EQ(attempts(), 0);
  // A failed health check is still followed by the usual back-off, so the retry does not hammer
  // the server.
  EXPECT_EQ(backoffs(), std::vector<Duration>{seconds(10)});
  EXPECT_EQ(events.lines("Health check failed after reconnect, retrying reconnect"), 1);
  // The run leaves a signal in reconnectCh on success, which whoever waits for the new link can
  // receive.
  EXPECT_EQ(h->session->reconnectCh->tryReceive().status, RecvStatus::Ok);
  EXPECT_FALSE(h->session->ShouldExit());
}

struct ShortLivedCase {
  std::string name;
  Duration lived;  // how long each link lasts after the reconnect that brought it up
  bool budgetEnds;
};

struct ShortLivedLink : ReconnectFixture, ::testing::WithParamInterface<ShortLivedCase> {};

// Traced for a budget of 2 and links of 10 s: run 1 connects; run 2 finds the link younger than a
// minute, counts it as failed and connects as attempt 2; run 3 counts again, finds the budget
// spent and gives up without connecting. That makes two connects and two log lines. At exactly 60
// s the link no longer counts as short-lived, so all three runs connect.
TEST_P(ShortLivedLink, ALinkThatEndsWithinAMinuteOfItsReconnectCountsAsAFailedAttempt) {
  const auto& c = GetParam();
  worker->onConnect = [this](Harborline&) {
    journal->add("connect");
    h->markConnected();
    return Error{};
  };
  start(nullptr, tries(2));
  // Every reconnect succeeds; every link it brings up ends after `lived`.
  for (int run = 0; run < 3 && !h->session->ShouldExit(); ++run) {
    h->session->handleReconnect("Server ended the link: \"bye\"");
    // Moved after the run has returned, so this is the age of the link when the next run begins.
    // The loop also stops once the session has decided to exit.
    clock->advance(c.lived);
  }
  if (c.budgetEnds) {
    EXPECT_EQ(journal->count("connect"), 2) << "attempts 1 and 2; the third run starts past the budget";
    EXPECT_TRUE(h->session->ShouldExit());
    EXPECT_EQ(events.lines("counting it as failed"), 2);
    std::shared_lock lock(h->session->mutex);
    // No connect failed in this test, so the reason given for the lost link has to serve as the
    // last error.
    EXPECT_EQ(h->session->lastReconnectError.message(), "Server ended the link: \"bye\"");
  } else {
    EXPECT_EQ(journal->count("connect"), 3) << "each run starts anew";
    EXPECT_FALSE(h->session->ShouldExit());
    EXPECT_EQ(events.lines("counting it as failed"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, ShortLivedLink,
                         ::testing::ValuesIn(std::vector<ShortLivedCase>{
                             {"EndedAfterTenSeconds", seconds(10), true},
                             {"EndedJustBeforeAMinute", seconds(59), true},
                             {"LivedAMinute", seconds(60), false},
                         }),
                         [](const auto& info) { return info.param.name; });

// What the window is told: every step of the run is "reconnecting" with the
// attempt, the budget, the wait and why the last attempt failed; the
// connect's own states and the set-up's "connected" are steps of it, and
// "connected" comes once, after the health check passed.
TEST_F(ReconnectFixture, TheRunReportsItsStepsAndIsConnectedOnlyAfterTheHealthCheck) {
  int probes = 0;
  std::vector<CoreSnapshot> seenByProbe;
  worker->onCheckHealth = [&](Harborline&) {
    // Taken from inside the health check, to see what a window would show at that very moment.
    seenByProbe.push_back(h->session->CoreSnapshot());
    return ++probes > 1;
  };
  worker->onConnect = [this](Harborline&) {
    // States set during the run, as a real connect would set them. They must come out as steps of
    // it, with the status staying reconnecting.
    h->session->setCoreState("connecting", "Connecting to SSTP server");
    h->session->setCoreState("authenticating", "Negotiating PPP authentication");
    h->markConnected();
    h->session->setCoreState("connected", "VPN network ready");
    return Error{};
  };
  start(nullptr, tries(3));
  h->session->handleReconnect("link lost");

  std::vector<CoreEvent> states;
  {
    // events may be appended to by other threads, so the states are copied out under its lock.
    std::lock_guard lock(events.mu);
    for (const auto& e : events.events)
      if (e.Kind == "state") states.push_back(e);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().Status, "connected");
  EXPECT_TRUE(states.back().Reconnect.empty());
  EXPECT_EQ(events.states("connected"), 1) << "the set-up's connected was a step of the run";
  bool waited = false;
  // Leaves out the last state, which is the one allowed to be connected. Writing i + 1 < size
  // avoids the wrap-around of size() - 1 on an empty list.
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    const CoreEvent& e = states[i];
    ASSERT_EQ(e.Status, "reconnecting") << i;
    EXPECT_EQ(e.Message, "link lost");
    EXPECT_EQ(e.Reconnect.Limit, 3);
    EXPECT_EQ(e.Reconnect.ReasonKind, "link_lost");
    if (e.Reconnect.Step == "waiting") {
      waited = true;
      // Attempt 1 starts without a back-off, so the one wait in this run belongs to attempt 2, and
      // its last error is the failed health check of attempt 1.
      EXPECT_EQ(e.Reconnect.Attempt, 2);
      EXPECT_EQ(e.Reconnect.NextAttemptAt, e.Timestamp + seconds(10)) << "the wait begins as it is told";
      EXPECT_TRUE(e.Reconnect.LastError.sameAs(errReconnectHealthCheckFailed)) << e.Reconnect.LastError.message();
    } else {
      // An empty time means no attempt is being waited for; a leftover value would keep a
      // countdown showing during other steps.
      EXPECT_EQ(e.Reconnect.NextAttemptAt, WallTime{});
    }
  }
  EXPECT_TRUE(waited);
  ASSERT_EQ(seenByProbe.size(), 2u);
  for (const auto& snap : seenByProbe) {
    EXPECT_EQ(snap.Status, "reconnecting");
    EXPECT_EQ(snap.Reconnect.Step, "verifying");
    EXPECT_EQ(snap.ConnectedAt, WallTime{}) << "the timer does not run before the check";
  }
  EXPECT_EQ(seenByProbe[1].Reconnect.Attempt, 2);
  const CoreSnapshot after = h->session->CoreSnapshot();
  EXPECT_EQ(after.Status, "connected");
  // The clock moves only through the run's own sleeps and none follows the passed check, so the
  // link's start equals the present time.
  EXPECT_EQ(after.ConnectedAt, clock->now());
  EXPECT_TRUE(after.Reconnect.empty());
  // Once the run is over the session's states are its own again.
  h->session->setCoreState("disconnected", "Disconnected");
  EXPECT_EQ(h->session->CoreSnapshot().Status, "disconnected");
}

TEST(ReconnectReasonKind, TellsTheSessionsOwnReasonsApartInBothLanguages) {
  for (const char* language : {"en", "zh"}) {
    SessionHarness h;
    // The rows below are built with this same translator. The kind is told from the reason's
    // translated text, so each language has to be tried.
    h.session->translator.SetLanguage(language);
    const Translator& t = h.session->translator;
    struct Row {
      std::string reason;
      std::string kind;
    };
    // A failed heartbeat send is link_lost and not server_silent: only the missing answer speaks
    // of the server. Text that matches none of the known reasons falls back to link_lost.
    const std::vector<Row> rows = {
        {t.Translate("heartbeat_timeout_reconnect"), "server_silent"},
        {t.Translate("route_monitor.network_changed_reason", "192.0.2.1", "198.51.100.1"), "network_changed"},
        {t.Translate("route_monitor.reconnect_reason"), "network_changed"},
        {t.Translate("heartbeat_send_failed_reconnect"), "link_lost"},
        {t.Translate("net.network_write_error", Error::New("broken pipe")), "link_lost"},
        {"something else", "link_lost"},
    };
    for (const auto& r : rows) EXPECT_EQ(h.session->reconnectReasonKind(r.reason), r.kind) << language << ": " << r.reason;
  }
}

TEST_F(ReconnectFixture, GivingUpWhileTheUserCancelsLeavesNoExitBehind) {
  auto host = std::make_shared<FakeNetworkHost>(journal);
  host->gateway = std::pair<std::string, std::string>{"192.0.2.1", ""};
  worker->onConnect = [this](Harborline&) {
    // The cancel arrives during the only attempt, so the spent budget and the user's wish meet.
    // The cancel must win: no exit flag, no forced route repair and no message about giving up.
    h->session->cancelConnectLifecycle();
    return Error::New("cancelled");
  };
  start(host, tries(1));
  h->session->handleReconnect("link lost");
  EXPECT_FALSE(h->session->ShouldExit());
  EXPECT_EQ(journal->count("repair(final)"), 0);
  EXPECT_EQ(events.lines("Maximum reconnection attempts reached"), 0);
}

// A run that does not bring the link back ends in a state of its own once it
// is over: the clean-ups inside it were only steps of the run, and the
// session's last word must not stay "reconnecting".
struct RunEndCase {
  std::string name;
  bool userCancels;  // the user disconnects during the first attempt
  std::string status;
  std::string message;
};

struct ReconnectRunEnd : ReconnectFixture, ::testing::WithParamInterface<RunEndCase> {};

TEST_P(ReconnectRunEnd, TheLastStateAfterTheRunIsHowItEnded) {
  const auto& c = GetParam();
  worker->onConnect = [this, &c](Harborline&) {
    journal->add("connect");
    h->markConnected();  // the clean-up after this attempt has a link to take down
    // The user's disconnect runs on the window's thread while the run is on.
    if (c.userCancels) std::async(std::launch::async, [this] { return h->session->Disconnect(false); }).wait();
    return Error::New("server unreachable");
  };
  start(nullptr, tries(2));
  // The session starts out with a link, as it would when a real one is lost.
  h->markConnected();
  h->session->handleReconnect("link lost");

  CoreEvent last;
  {
    std::lock_guard lock(events.mu);
    // Overwritten at every state event, so the last one stays.
    for (const auto& e : events.events)
      if (e.Kind == "state") last = e;
  }
  EXPECT_EQ(last.Status, c.status);
  EXPECT_EQ(last.Message, c.message);
  EXPECT_TRUE(last.Reconnect.empty());
  const CoreSnapshot snap = h->session->CoreSnapshot();
  EXPECT_EQ(snap.Status, c.status);
  EXPECT_EQ(snap.Message, c.message);
  // Error is filled only for the error ending; after the user's own disconnect it must be empty.
  EXPECT_EQ(snap.Error, c.status == "error" ? c.message : "");
  EXPECT_TRUE(snap.Reconnect.empty());
  // The cancel stops the run before its second attempt, while the other ending uses up both.
  EXPECT_EQ(journal->count("connect"), c.userCancels ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ReconnectRunEnd,
    ::testing::ValuesIn(std::vector<RunEndCase>{
        {"BudgetSpent", false, "error", "Gave up reconnecting after 2 failed attempts: server unreachable"},
        {"UserCancelsDuringTheRun", true, "disconnected", "Disconnected"},
    }),
    [](const auto& info) { return info.param.name; });

// A refusal no later attempt can change ends the run at the attempt that
// met it, with the refusal as the run's cause: the server refused the
// password, or the profile needs more routes than the route journal holds
// (found before the dial, or by the journal itself at the set-up).
struct FinalRefusalCase {
  std::string name;
  bool atConnect;  // else in the set-up's result
  std::function<Error()> refusal;
  // Points at the error value the refusal wraps, which errorIs looks for through the added text.
  const Error* kind;
  std::string ended;  // how the run's error begins
};

struct FinalRefusal : ReconnectFixture, ::testing::WithParamInterface<FinalRefusalCase> {};

TEST_P(FinalRefusal, EndsTheRunAtTheAttemptThatMetIt) {
  const auto& c = GetParam();
  int attempt = 0;
  worker->onConnect = [&](Harborline&) {
    journal->add("connect");
    // The first failure is an ordinary one, which shows that the run does retry. The refusal then
    // comes at attempt 2 of 5, with three attempts left that must not be used.
    if (++attempt == 1) return Error::New("server unreachable");
    // For a refusal at the set-up the connect succeeds here, so that the run goes on to the
    // network wait below, which returns the refusal.
    return c.atConnect ? c.refusal() : Error{};
  };
  worker->onWaitForNetworkReady = [&](Harborline&, const std::shared_ptr<Channel<Error>>&) { return c.refusal(); };
  start(nullptr, tries(5));
  h->session->handleReconnect("link lost");

  EXPECT_EQ(journal->count("connect"), 2) << "no attempt after the refusal";
  EXPECT_TRUE(h->session->ShouldExit());
  const Error ended = h->session->reconnectGaveUpError();
  // The run's error adds its own beginning but must keep the refusal inside it, so that callers
  // can still tell the kind.
  EXPECT_TRUE(errorIs(ended, *c.kind)) << ended.message();
  EXPECT_TRUE(ended.message().starts_with(c.ended)) << ended.message();
  EXPECT_EQ(h->session->CoreSnapshot().Error, ended.message());
}

// Builds the refusal with its full English text and ErrRoutePlanTooLarge inside. The two counts
// come back in the first row's expected message.
Error tooManyRoutes() {
  return Translator("en").errorf("network.route_plan_too_large", {ErrRoutePlanTooLarge}, 130004, 109654);
}

// Two of the rows put a set-up prefix around the refusal, so it has to be recognised beneath
// another error and not by how the message begins.
INSTANTIATE_TEST_SUITE_P(
    Refusals, FinalRefusal,
    ::testing::ValuesIn(std::vector<FinalRefusalCase>{
        {"TooManyRoutesBeforeTheDial", true, tooManyRoutes, &ErrRoutePlanTooLarge,
         "Stopped reconnecting: attempt 2 needs more routes than the route journal holds: Too many routes: this "
         "connection needs 130004 routes, but the route journal holds at most 109654."},
        {"TooManyRoutesAtTheSetUp", false, [] { return Errorf("Failed to setup routes: %w", tooManyRoutes()); },
         &ErrRoutePlanTooLarge,
         "Stopped reconnecting: attempt 2 needs more routes than the route journal holds: Failed to setup routes: Too "
         "many routes"},
        {"PasswordRefused", false, [] { return Errorf("PPP authentication failed: %w", errCHAPAuthenticationFailed); },
         &errCHAPAuthenticationFailed, "Stopped reconnecting: the server refused the password at attempt 2: "},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ReconnectFixture, CancelledSleepStopsTheWorker) {
  // A plain manual clock keeps the sleeper asleep until time is moved, which never happens here;
  // only the cancel can wake it. It is replaced before start(), which hands it to the session.
  clock = std::make_shared<ManualClock>();
  start(nullptr, tries(3));
  auto run = std::async(std::launch::async, [this] { h->session->handleReconnect("link lost"); });
  // Cancelling before the run sleeps would test a different path. This sleep comes ahead of the
  // first connect, which is why the count below is 0.
  ASSERT_TRUE(clock->waitForSleepers(1));
  h->session->cancelConnectLifecycle();
  ASSERT_EQ(run.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(journal->count("connect"), 0);
  EXPECT_FALSE(h->session->isReconnectRunning());
}

struct DNSCase {
  std::string name;
  std::string server;
  bool resolves;
  int lookups;
  int flushes;
  bool pause;  // the 2 s pause after a failed lookup
};

struct DNSReadiness : ReconnectFixture, ::testing::WithParamInterface<DNSCase> {};

// A name costs one lookup and one flush of the DNS cache. A failed lookup adds a second flush and
// a 2 s pause, after which the call returns all the same. A server given as an address needs
// neither lookup nor flush.
TEST_P(DNSReadiness, ChecksTheServerNameBeforeTheAttemptWithoutEverBlockingIt) {
  const auto& c = GetParam();
  auto host = std::make_shared<FakeNetworkHost>(journal);
  // Set before start(), which passes it to the session. It journals the name asked for, so the
  // count also proves that the configured server was looked up.
  resolver = fakes::systemResolverBy([this, &c](const std::string& name) -> Result<std::vector<std::string>> {
    journal->add("lookup " + name);
    if (c.resolves) return std::vector<std::string>{"192.0.2.7"};
    return Fail(Error::New("lookup vpn.example: no such host"));
  });
  start(host, [&c](Config& config) { config.ServerHost = c.server; });
  h->session->ensureDNSReadyForReconnect();
  EXPECT_EQ(journal->count("lookup " + c.server), c.lookups);
  EXPECT_EQ(journal->count("flushDNSCache"), c.flushes);
  const auto sleeps = stepping->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), seconds(2)), c.pause ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Names, DNSReadiness,
                         ::testing::ValuesIn(std::vector<DNSCase>{
                             {"AddressSkipsTheCheck", "192.0.2.7", true, 0, 0, false},
                             {"ResolvingName", "vpn.example", true, 1, 1, false},
                             {"UnresolvableNameFlushesAgainAndPauses", "vpn.example", false, 1, 2, true},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---- the bounded gateway wait, on the manual clock ----

struct GatewayWaitCase {
  std::string name;
  bool active;
  int repairs;
};

struct GatewayWait : ReconnectFixture, ::testing::WithParamInterface<GatewayWaitCase> {};

// A repair is due at 0, 2, 4 and so on up to 14 s, which makes 8 within the 15 s limit. Without an
// active interface none is tried, yet the wait lasts just as long.
TEST_P(GatewayWait, RepairsAtMostEveryTwoSecondsAndTimesOutAfterFifteen) {
  auto host = std::make_shared<FakeNetworkHost>(journal);
  host->active = GetParam().active;
  clock = std::make_shared<ManualClock>();
  start(host);
  const MonoTime begin = clock->monotonicNow();
  // Runs on a second thread because it blocks in the clock's sleeps, which this thread has to end
  // by moving the time.
  auto wait = std::async(std::launch::async, [this] { return h->session->ensurePhysicalDefaultGatewayReadyForReconnect(); });
  // Moves the clock to each sleeper's deadline once it is asleep.
  while (wait.wait_for(milliseconds(0)) != std::future_status::ready) {
    auto next = clock->nextDeadline();
    // Advances exactly to the deadline and no further, so that the total can be compared with 15 s
    // precisely. When nobody sleeps, or a woken sleeper has yet to run, it gives the other thread
    // a moment instead.
    if (next && *next > clock->monotonicNow()) clock->advance(*next - clock->monotonicNow());
    else std::this_thread::sleep_for(milliseconds(1));
  }
  Error err = wait.get();
  EXPECT_EQ(err.message(), "no default gateway");
  EXPECT_EQ(clock->monotonicNow() - begin, seconds(15));
  EXPECT_EQ(journal->count("repair(final)"), GetParam().repairs);
  EXPECT_EQ(events.lines("Timed out waiting 15s for the physical default gateway before reconnect: no default gateway"),
            1);
}

INSTANTIATE_TEST_SUITE_P(Activity, GatewayWait,
                         ::testing::ValuesIn(std::vector<GatewayWaitCase>{{"ActiveInterface", true, 8},
                                                                          {"NoActiveInterface", false, 0}}),
                         [](const auto& info) { return info.param.name; });

// ---- does a failed clean-up wait for the physical network? ----

struct CleanupCase {
  std::string name;
  bool active;
  std::optional<std::pair<std::string, std::string>> profile;  // interface, router
  // nullopt means there is no listing at all, which is a different case from a listing without a
  // default route.
  std::optional<std::vector<std::string>> routes;             // the journal backend's listing
  bool waits;
};

struct CleanupNeedsNetwork : ::testing::TestWithParam<CleanupCase> {};

// Without an active interface the answer is to wait, whatever else is known. With a profile, its
// interface name and router decide; without one, the listed routes do.
TEST_P(CleanupNeedsNetwork, DecidesFromInterfaceProfileAndRoutes) {
  const auto& c = GetParam();
  auto host = std::make_shared<FakeNetworkHost>();
  host->active = c.active;
  if (c.profile) {
    PhysicalNetworkProfile p;
    p.InterfaceName = c.profile->first;
    p.Router = c.profile->second;
    host->managed = p;
  }
  // Left alone when the row has no listing. Assigning an empty list instead would turn the unknown
  // routes into a known lack of a default route, for which the answer is the opposite.
  if (c.routes) host->routes = *c.routes;
  SessionHarness h(SessionDeps{.networkHost = host});
  EXPECT_EQ(h.session->reconnectCleanupNeedsPhysicalNetwork(), c.waits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupNeedsNetwork,
    ::testing::ValuesIn(std::vector<CleanupCase>{
        {"NoActiveInterface", false, std::nullopt, std::nullopt, true},
        {"ProfileWithRouter", true, std::pair<std::string, std::string>{"en0", "192.0.2.1"}, std::nullopt, false},
        {"ProfileWithoutInterface", true, std::pair<std::string, std::string>{"", "192.0.2.1"}, std::nullopt, true},
        {"ProfileWithUnparsableRouter", true, std::pair<std::string, std::string>{"en0", "router"}, std::nullopt, true},
        {"ProfileWithUnspecifiedRouter", true, std::pair<std::string, std::string>{"en0", "0.0.0.0"}, std::nullopt,
         true},
        {"NoProfileNoBackend", true, std::nullopt, std::nullopt, false},
        {"NoProfileDefaultRouteListed", true, std::nullopt, std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0"}, false},
        {"NoProfileNoDefaultRoute", true, std::nullopt, std::vector<std::string>{"10.0.0.0/8"}, true},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
