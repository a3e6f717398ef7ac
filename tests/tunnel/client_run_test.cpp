// The session's run: cancellation by the caller, the connect lifecycle and
// the shutdown signals; the server's Call Disconnect and the reconnect the
// loop starts itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "fakes/session_steps.h"
#include "fakes/stepping_clock.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"
#include "tunnel/shutdown_signals.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

using testing::EventLog;
using testing::hexBytes;
using testing::hexText;
using testing::SessionHarness;

// The four strings differ only in their sixth byte. They are spelled the way hexText prints bytes,
// so comparing one with the whole of conn->written() also proves that nothing else was sent.
const std::string kCallDisconnect = "10 01 00 08 00 06 00 00";
const std::string kCallDisconnectAck = "10 01 00 08 00 07 00 00";
const std::string kEchoRequest = "10 01 00 08 00 08 00 00";
const std::string kEchoResponse = "10 01 00 08 00 09 00 00";

// Each test gets a connected session on a scripted connection: it feeds bytes or an error into
// conn, runs the loop, then checks what was written and which events were logged. Clock, host,
// worker and event log belong to the fixture, not the session, so hooks and errors set on them
// before or after start() reach the session in use.
struct RunFixture : ::testing::Test {
  void SetUp() override {
    host->gateway = std::pair<std::string, std::string>{"192.0.2.1", "en0"};
    start();
  }
  // `dispatch` (optional) takes the place of the program's message dispatch.
  void start(const std::function<void(Config&)>& configure = {},
             std::shared_ptr<SstpMessageDispatch> dispatch = nullptr) {
    // A test that needs another configuration or dispatch calls start() again after SetUp. The
    // earlier session is then cancelled and destroyed first, and conn is replaced by the new
    // session's connection.
    if (h) TearDown();
    // No real waits in the reconnect procedure: the clock steps through
    // them and records them.
    h = std::make_unique<SessionHarness>(
        SessionDeps{.clock = clock, .networkHost = host, .reconnectWorker = worker, .messageDispatch = dispatch},
        configure);
    events.attach(*h->session);
    // The session needs a live connect lifecycle before it has a connection. Tests end a run by
    // cancelling it, and TearDown cancels it again.
    h->session->replaceConnectLifecycle(Background());
    conn = h->promote();
    h->markConnected();
  }
  void TearDown() override {
    // Cancelled while the session still exists, so that whatever waits on the lifecycle is told to
    // end before its owner is destroyed.
    h->session->cancelConnectLifecycle();
    h.reset();
  }
  // Looks for the packet anywhere in the output, for connections that have also sent something
  // else, such as an Echo Response ahead of the Call Disconnect.
  bool written(const std::shared_ptr<fakes::ScriptedConn>& c, const std::string& hex) {
    return hexText(c->written()).find(hex) != std::string::npos;
  }
  // Polls every 5 ms for at most 5 s and returns false on timeout, so callers must assert the
  // result before they feed, cancel or raise anything.
  bool waitReading() {
    // The loop has taken the generation's reader once the reader exists.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      {
        // The lock ends with the inner block, before the sleep. Holding it through the sleep would
        // keep out the loop, which needs connMutex to install the reader being waited for.
        std::shared_lock lock(h->session->connMutex);
        if (h->session->frameReader) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<fakes::SteppingClock> clock = std::make_shared<fakes::SteppingClock>();
  std::shared_ptr<testing::FakeNetworkHost> host = std::make_shared<testing::FakeNetworkHost>();
  std::shared_ptr<fakes::ScriptedReconnectWorker> worker = std::make_shared<fakes::ScriptedReconnectWorker>();
  // One log serves every session a test starts, so a count taken after a second start() covers
  // both sessions.
  EventLog events;
  std::unique_ptr<SessionHarness> h;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(RunFixture, CancelledBeforeStartDisconnectsWithoutReading) {
  // The request lies ready before the run starts. A loop that read even once would answer it, and
  // the comparison of the written bytes below would fail.
  conn->feed(hexBytes(kEchoRequest));
  auto cancelled = WithCancel(Background());
  cancelled.cancel();
  EXPECT_FALSE(h->session->RunContext(cancelled.ctx));
  EXPECT_EQ(hexText(conn->written()), kCallDisconnect) << "no Echo Response: the loop never ran";
  EXPECT_FALSE(h->session->IsConnected());
  // Only the caller's context was cancelled, yet the run's end counts as a local one and cancels
  // the connect lifecycle too.
  EXPECT_TRUE(h->session->connectionLifecycleCancelled());
}

// With a null context the lifecycle is the only thing left to stop this run. The answered echo
// proves that the loop is working, and the 50 ms wait that it goes on after a message, so the
// later end can be put down to the cancellation.
TEST_F(RunFixture, LifecycleCancellationEndsTheRun) {
  auto run = std::async(std::launch::async, [this] { return h->session->RunContext(nullptr); });
  ASSERT_TRUE(waitReading());
  conn->feed(hexBytes(kEchoRequest));
  ASSERT_TRUE(conn->waitWrites(1, std::chrono::seconds(5)));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  h->session->cancelConnectLifecycle();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(hexText(conn->written()), kEchoResponse + " " + kCallDisconnect);
  EXPECT_EQ(events.states("disconnected"), 1);
}

TEST_F(RunFixture, LoopErrorAndCleanupErrorAreJoined) {
  // The budget is spent and the clean-up fails: both reach the caller.
  start([](Config& c) { c.MaxReconnectTries = 1; });
  // The one permitted attempt fails here, but its own clean-up then fails on clearErr as well.
  // That later failure is what the final sentence reports, not "server unreachable".
  worker->onConnect = [](Harborline&) { return Error::New("server unreachable"); };
  host->clearErr = Error::New("baseline busy");
  conn->feedError(Error::New("tls: bad record mac"));
  Error err = h->session->RunContext(nullptr);
  ASSERT_TRUE(err);
  // The sentence names the attempts and the last attempt's failure (its
  // clean-up failed).
  EXPECT_EQ(err.message().rfind("Gave up reconnecting after 1 failed attempts: finalize network recovery: baseline busy",
                                 0),
            0u)
      << err.message();
  // Joined errors are separated by a line break. The same text already stands inside the first
  // sentence after a colon, so only the search with the leading break proves that the run's
  // clean-up error was added as a second entry.
  EXPECT_NE(err.message().find("\nfinalize network recovery: baseline busy"), std::string::npos)
      << "and the run's own clean-up failed too: " << err.message();
  EXPECT_TRUE(h->session->ShouldExit());
  EXPECT_EQ(events.lines("Message loop error: tls: bad record mac"), 1);
}

TEST_F(RunFixture, ServerCallDisconnectTearsDownAbnormallyAndReconnects) {
  // Both flags start with the value the test does not expect, so it also fails if the reconnect
  // never calls the worker.
  bool wasLocalAtReconnect = true;
  bool lifecycleAliveAtReconnect = false;
  start([](Config& c) { c.MaxReconnectTries = 1; });
  worker->onConnect = [&](Harborline&) {
    // The state is sampled inside the attempt, because the run goes on to its own end afterwards
    // and may change it. Taking the mutex here works only as long as the reconnect does not hold
    // it exclusively while it calls the worker.
    std::shared_lock lock(h->session->mutex);
    wasLocalAtReconnect = h->session->lastDisconnectWasLocal;
    lifecycleAliveAtReconnect = !h->session->currentConnectLifecycle()->isDone();
    return Error::New("server unreachable");
  };
  conn->feed(hexBytes(kCallDisconnect));
  Error err = h->session->RunContext(nullptr);

  EXPECT_TRUE(err);
  EXPECT_EQ(hexText(conn->written()), kCallDisconnectAck) << "the Ack, and no Call Disconnect of our own";
  EXPECT_FALSE(wasLocalAtReconnect);
  EXPECT_TRUE(lifecycleAliveAtReconnect);
  EXPECT_EQ(events.lines("Message loop error: server requested disconnect"), 1);
  const auto sleeps = clock->sleeps();
  ASSERT_FALSE(sleeps.empty());
  // The stepping clock records waits in order, so the front entry is the first one. A cooldown
  // would stand before the 500 ms.
  EXPECT_EQ(sleeps.front(), std::chrono::milliseconds(500)) << "no post-disconnect cooldown after the server's end";
}

TEST_F(RunFixture, SuccessfulReconnectContinuesOnTheNewGeneration) {
  std::shared_ptr<fakes::ScriptedConn> next;
  // Does what a real connect would: it installs a new generation and marks it connected. It sets
  // next on the run's thread, so the test reads next only after the success line has been logged.
  worker->onConnect = [&](Harborline&) {
    next = h->promote();
    h->markConnected();
    return Error{};
  };
  worker->onWaitForNetworkReady = [](Harborline&, const std::shared_ptr<Channel<Error>>&) { return Error{}; };
  worker->onCheckHealth = [](Harborline&) { return true; };
  conn->feedError(Error::New("tls: bad record mac"));
  auto run = std::async(std::launch::async, [this] { return h->session->RunContext(nullptr); });
  ASSERT_TRUE(events.waitLine("Reconnection successful, continuing message loop"));
  ASSERT_TRUE(next);
  next->feed(hexBytes(kEchoRequest));
  ASSERT_TRUE(next->waitWrites(1, std::chrono::seconds(5)));
  EXPECT_EQ(hexText(next->written()), kEchoResponse) << "the loop reads the new generation";

  h->session->cancelConnectLifecycle();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(written(next, kCallDisconnect));
  EXPECT_FALSE(h->session->ShouldExit());
}

// The reconnect worker (started by the keepalive) ran to its end and gave
// up before the loop saw its connection go: the run ends with the spent
// budget, not as a normal exit.
TEST_F(RunFixture, AWorkerThatGaveUpBeforeTheLoopLookedEndsTheRunWithTheBudget) {
  start([](Config& c) { c.MaxReconnectTries = 2; });
  {
    // Leaves the session in the state of a worker that has finished: not connected, told to exit,
    // last error kept. The loop is called directly, so the result is its own error without one
    // from the run's clean-up.
    std::unique_lock lock(h->session->mutex);
    h->session->connected = false;
    h->session->shouldExit = true;
    h->session->lastReconnectError = Error::New("dial tcp 127.0.0.1:443: connection refused");
  }
  Error err = h->session->runMessageLoop(Background());
  // No attempt is made in this test. The 2 in the sentence comes from MaxReconnectTries, the error
  // from lastReconnectError.
  EXPECT_EQ(err.message(), "Gave up reconnecting after 2 failed attempts: dial tcp 127.0.0.1:443: connection refused");
  EXPECT_EQ(events.lines("Message loop exited normally"), 0);
}

TEST_F(RunFixture, ProtocolProblemAtTheTopEndsTheRunWithoutReconnect) {
  bool reconnected = false;
  // The hook would report success, so a reconnect started by mistake shows up in the flag instead
  // of ending in a failure that looks like the expected one.
  worker->onConnect = [&](Harborline&) {
    reconnected = true;
    return Error{};
  };
  start({}, fakes::messageDispatchBy([](Harborline&, const sstpConnSession&, uint16_t, std::span<const uint8_t>) {
          return Error::New("PROTOCOL_ERROR: unsupported reserved field");
        }));
  // The echo is only a carrier: the replaced dispatch answers whatever message arrives with the
  // protocol error. That error must come back unchanged, with no retry sentence around it.
  conn->feed(hexBytes(kEchoRequest));
  Error err = h->session->RunContext(nullptr);
  EXPECT_EQ(err.message(), "PROTOCOL_ERROR: unsupported reserved field");
  EXPECT_FALSE(reconnected);
  EXPECT_EQ(events.lines("Server protocol implementation issue, stopping reconnect"), 1);
}

TEST_F(RunFixture, CallDisconnectWithoutSessionTearsDownTheActiveConnection) {
  // Kept from before the call, so that the check below looks at this very lifecycle and not at one
  // that might have taken its place.
  auto life = h->session->currentConnectLifecycle();
  // Without a connection session the handler falls back to the active connection: it sends the Ack
  // there and then tears it down as an abnormal end, which leaves the lifecycle alive for a
  // reconnect.
  Error err = handleMessageWithSession(*h->session, SSTP_MSG_CALL_DISCONNECT, {}, std::nullopt, nullptr);
  EXPECT_TRUE(errorIs(err, errServerRequestedDisconnect));
  EXPECT_EQ(hexText(conn->written()), kCallDisconnectAck);
  EXPECT_FALSE(h->session->IsConnected());
  EXPECT_FALSE(life->isDone());
  std::shared_lock lock(h->session->mutex);
  EXPECT_FALSE(h->session->lastDisconnectWasLocal);
  EXPECT_FALSE(h->session->localShutdown);
}

// ---- the shutdown signals ----

struct SignalCase {
  std::string name;
  int sig;
};

struct ShutdownSignal : RunFixture, ::testing::WithParamInterface<SignalCase> {};

// Passing null as the new action makes sigaction only report the current one, so asking changes
// nothing.
bool handlerInstalled(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

TEST_P(ShutdownSignal, EndsTheRunWithAnOrderlyDisconnectAndPutsTheDefaultBack) {
  const int sig = GetParam().sig;
  ASSERT_FALSE(handlerInstalled(sig));
  auto run = std::async(std::launch::async, [this] { return h->session->Run(); });
  ASSERT_TRUE(waitReading());
  // This has to hold before raise(): the default action of all four signals ends the process, and
  // with it the whole test program.
  ASSERT_TRUE(handlerInstalled(sig)) << "the run has registered for the signal";
  ASSERT_EQ(raise(sig), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(hexText(conn->written()), kCallDisconnect);
  EXPECT_FALSE(h->session->IsConnected());
  EXPECT_FALSE(handlerInstalled(sig)) << "the registration lasts exactly as long as the run";
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignal,
                         ::testing::ValuesIn(std::vector<SignalCase>{
                             {"Interrupt", SIGINT}, {"Terminate", SIGTERM}, {"HangUp", SIGHUP}, {"Quit", SIGQUIT}}),
                         [](const auto& info) { return info.param.name; });

// Registrations share one handler per signal but have separate contexts. Releasing a ends only a's
// context, the handler stays for b, and the signal then cancels b. Only b's release takes the
// handler away.
TEST(ShutdownSignals, EverySignalCancelsEveryRegistrationUntilTheLastIsReleased) {
  auto a = notifyShutdownSignals(Background());
  auto b = notifyShutdownSignals(Background());
  a.release();
  EXPECT_TRUE(a.ctx->isDone());
  EXPECT_FALSE(b.ctx->isDone());
  ASSERT_TRUE(handlerInstalled(SIGTERM)) << "one registration still lives";
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(b.ctx->waitFor(std::chrono::seconds(5)));
  b.release();
  // A second release of the same registration is allowed and must change nothing.
  b.release();
  EXPECT_FALSE(handlerInstalled(SIGTERM));
}

}  // namespace
}  // namespace tessaro
