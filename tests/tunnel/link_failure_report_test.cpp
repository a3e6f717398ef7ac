// Why the link was judged dead and why the session gave up: the reasons
// the user reads in the log and in the run's final error.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "fakes/session_steps.h"
#include "fakes/short_waits_clock.h"
#include "fakes/sstp_test_server.h"
#include "fakes/stepping_clock.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

struct LinkFailureReport : ::testing::Test {
  // The reconnect's waits pass at once on the stepping clock; the test moves
  // it by hand for the keepalive.
  LinkFailureReport()
      : clock(std::make_shared<fakes::SteppingClock>(WallTime(std::chrono::seconds(1797000000)))),
        h(clock,
          SessionDeps{.networkHost = host, .reconnectWorker = reconnects, .keepaliveWakeCap = 1ms},
          [](Config& c) { c.MaxReconnectTries = 2; }) {
    events.attach(*h.session);
    h.session->replaceConnectLifecycle(Background());
    conn = h.promote();
    h.markConnected();
  }
  ~LinkFailureReport() override {
    h.session->cancelConnectLifecycle();
    h.session.reset();
  }
  bool waitReading() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::shared_lock lock(h.session->connMutex);
        if (h.session->frameReader) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> stateMessages(const std::string& status) {
    std::lock_guard lock(events.mu);
    std::vector<std::string> out;
    for (const auto& e : events.events)
      if (e.Kind == "state" && e.Status == status) out.push_back(e.Message);
    return out;
  }
  int linesAt(const std::string& level, const std::string& text) {
    std::lock_guard lock(events.mu);
    int n = 0;
    for (const auto& e : events.events)
      if (e.Kind == "log" && e.Level == level && e.Message.find(text) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<fakes::SteppingClock> clock;
  std::shared_ptr<testing::FakeNetworkHost> host = [] {
    auto fake = std::make_shared<testing::FakeNetworkHost>();
    fake->gateway = std::pair<std::string, std::string>{"192.0.2.1", "en0"};
    return fake;
  }();
  std::shared_ptr<fakes::ScriptedReconnectWorker> reconnects = std::make_shared<fakes::ScriptedReconnectWorker>();
  testing::EventLog events;
  testing::SessionHarness h;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(LinkFailureReport, SilentServerIsReportedAsHeartbeatTimeoutAndTheSpentBudgetAsASentence) {
  // A real attempt takes seconds, in which the message loop leaves the
  // closed link and finds the reconnect running; the waits here take no
  // time, so the attempt waits (bounded) for the loop to have done so.
  reconnects->onConnect = [this](Harborline&) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (events.lines("Reconnection already in progress, skipping duplicate attempt") +
               events.lines("Message loop exited due to async reconnect") ==
           0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the message loop never left the closed link";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return Error::New("dial tcp 127.0.0.1:443: connection refused");
  };
  h.session->startSstpEchoKeepAlive();
  auto run = std::async(std::launch::async, [this] { return h.session->RunContext(nullptr); });
  ASSERT_TRUE(waitReading());
  for (auto t = 10s; t <= 130s; t += 10s) {
    clock->advance(10s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  Error err = run.get();
  EXPECT_EQ(err.message(), "Gave up reconnecting after 2 failed attempts: dial tcp 127.0.0.1:443: connection refused");

  // Why the link was judged dead is in the log and in the reconnecting state.
  EXPECT_EQ(linesAt("warn", "Heartbeat response timeout, triggering reconnect"), 1);
  // Every progress report of the run carries it.
  const auto reconnecting = stateMessages("reconnecting");
  ASSERT_FALSE(reconnecting.empty());
  for (const auto& message : reconnecting) EXPECT_EQ(message, "Heartbeat response timeout, triggering reconnect");
  EXPECT_EQ(events.lines("Message loop error"), 0) << "the closed connection is the keepalive's doing, not a new error";
  // No contradictory pair at the end.
  EXPECT_EQ(events.lines("will continue trying"), 0);
  EXPECT_EQ(linesAt("error", "All 2 reconnect attempts failed, last error: dial tcp 127.0.0.1:443: connection refused"),
            1);
}

// A server that drops every reconnected link (its close, or its reset,
// without a goodbye) before the link is checked: the check fails, and the
// give-up says the server dropped the links, whichever reader of a link
// took its end first: the check itself, or the message loop, which had
// taken the new link before the check got to it; also when the check's
// probe could not even be sent any more.
struct DroppedLinkRow {
  std::string name;
  Error end;
  bool loopReadsFirst;
  Error writes = {};  // what every write meets (empty: it goes out)
};

void PrintTo(const DroppedLinkRow& row, std::ostream* os) { *os << row.name; }

class ReconnectedLinkDropped : public LinkFailureReport, public ::testing::WithParamInterface<DroppedLinkRow> {};

TEST_P(ReconnectedLinkDropped, TheGiveUpNamesTheServerWhoeverReadTheEndFirst) {
  const DroppedLinkRow& row = GetParam();
  reconnects->onConnect = [&](Harborline&) {
    auto link = h.promote();
    h.markConnected();
    link->feedError(row.end);
    link->failWrites(row.writes);
    return Error{};
  };
  reconnects->onWaitForNetworkReady = [&](Harborline& s, const std::shared_ptr<Channel<Error>>&) -> Error {
    if (!row.loopReadsFirst) return {};
    auto reader = s.acquireConnReader();
    if (!reader) return reader.error();
    ProtocolErrorAccount account;
    Error read = messageLoopFromReader(s, *reader, account);
    EXPECT_TRUE(isServerHangUp(read)) << read.message();
    return {};
  };
  h.session->handleReconnect("link lost");
  const Error err = h.session->reconnectGaveUpError();
  EXPECT_EQ(err.message(),
            "Gave up reconnecting after 2 failed attempts: health check failed after reconnect: the server closed the "
            "connection");
  EXPECT_TRUE(errorIs(err, errServerClosedConnection));
  EXPECT_TRUE(errorIs(err, errReconnectHealthCheckFailed));
  EXPECT_EQ(linesAt("warn", "Health check failed after reconnect"), 2) << "each link was judged by its check";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReconnectedLinkDropped,
    ::testing::Values(DroppedLinkRow{"ClosedTheCheckReads", ErrEOF, false},
                      DroppedLinkRow{"ClosedTheLoopReads", ErrEOF, true},
                      DroppedLinkRow{"ResetTheCheckReads", Error::FromErrno(ECONNRESET, "read"), false},
                      DroppedLinkRow{"ResetTheLoopReads", Error::FromErrno(ECONNRESET, "read"), true},
                      DroppedLinkRow{"ClosedBeforeTheProbe", ErrEOF, false, Error::FromErrno(EPIPE, "write")},
                      DroppedLinkRow{"ClosedBeforeTheProbeTheLoopReads", ErrEOF, true, Error::FromErrno(EPIPE, "write")}),
    [](const auto& info) { return info.param.name; });

// A server that ends every link with an LCP Terminate-Request soon after
// its set-up (once it has answered the first echo on it): each reconnect
// and its health check succeed, but a link that ends so soon counts as a
// failed attempt, so the budget ends the loop; the user is told the server
// ended the link, with its reason. The waits between attempts are skipped
// and the first echo of the keepalive comes early (the same logic).
TEST(ServerEndsEveryLink, TheBudgetEndsTheLoopAndTheServersReasonIsShown) {
  fakes::ScriptedSstpCallServer behaviour(fakes::Misbehaviour::TerminateAfterSetup);
  fakes::SstpTestServer server(behaviour.script());
  testing::EventLog events;
  testing::SessionHarness h(std::make_shared<fakes::ShortWaitsClock>(),
                            SessionDeps{.pppFactory = pppEngineFactory(),
                                        .networkHost = testing::networkHostWithGateway(),
                                        .networkSetup = fakes::noNetworkSetup(),
                                        .echoInterval = 200ms},
                            [&server](Config& c) {
                              c.ServerHost = "127.0.0.1";
                              c.ServerPort = server.port();
                              c.CACertFile = server.certPath();
                              c.VerifyCert = true;
                              c.Timeout = 10;
                              c.LogLevel = "info";
                              c.MaxReconnectTries = 3;
                            });
  events.attach(*h.session);

  auto results = h.session->prepareNetworkConfigurationResult();
  ASSERT_FALSE(h.session->Connect());
  ASSERT_FALSE(h.session->waitForReconnectNetworkReady(results));
  auto run = std::async(std::launch::async, [&] { return h.session->RunContext(nullptr); });
  struct EndsTheRun {
    Harborline& s;
    ~EndsTheRun() { s.cancelConnectLifecycle(); }
  } endsTheRun{*h.session};
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the client reconnects without end";
  Error err = run.get();

  const std::string said = "Server ended the link: \"Account disabled by the administrator\"";
  EXPECT_EQ(err.message(), "Gave up reconnecting after 3 failed attempts: " + said);
  EXPECT_TRUE(errorIs(err, errPeerTerminatedPPP));
  EXPECT_EQ(server.accepted(), 4) << "the first link and one per attempt";
  EXPECT_EQ(events.lines("Health check failed"), 0) << "the links were healthy until the server ended them";
  std::lock_guard lock(events.mu);
  int terminates = 0, errorLines = 0;
  std::vector<std::string> reconnecting;
  for (const auto& e : events.events) {
    if (e.Kind == "state" && e.Status == "reconnecting") reconnecting.push_back(e.Message);
    if (e.Kind == "log" && e.Message.find("LCP Terminate-Request ID=66: peer terminated PPP negotiation: "
                                          "\"Account disabled by the administrator\"") != std::string::npos)
      ++terminates;
    if (e.Kind == "log" && e.Level == "error") {
      EXPECT_NE(e.Message.find(said), std::string::npos) << "an error line that does not state the cause: " << e.Message;
      ++errorLines;
    }
    EXPECT_EQ(e.Message.find("connection is closing"), std::string::npos) << e.Message;
  }
  EXPECT_GE(terminates, 2) << "the server's Terminate and its text are logged";
  EXPECT_GE(errorLines, 1) << "an error line says the server ended the link";
  ASSERT_FALSE(reconnecting.empty());
  EXPECT_EQ(reconnecting.front(), said) << "why the client reconnects";
}

// A server that ends each link with an SSTP Call Disconnect or Call Abort as
// soon as it is probed: the give-up names the server's end of the call, which
// the teardown it caused must not have erased before the attempt was judged.
struct CallEndRow {
  std::string name;
  fakes::Misbehaviour how;
  std::string cause;
  const Error* sentinel;
};

void PrintTo(const CallEndRow& row, std::ostream* os) { *os << row.name; }

class ServerEndsEveryCall : public ::testing::TestWithParam<CallEndRow> {};

TEST_P(ServerEndsEveryCall, TheGiveUpNamesTheServersEndOfTheCall) {
  fakes::ScriptedSstpCallServer behaviour(GetParam().how);
  fakes::SstpTestServer server(behaviour.script());
  testing::SessionHarness h(std::make_shared<fakes::ShortWaitsClock>(),
                            SessionDeps{.pppFactory = pppEngineFactory(),
                                        .networkHost = testing::networkHostWithGateway(),
                                        .networkSetup = fakes::noNetworkSetup(),
                                        .echoInterval = 200ms},
                            [&server](Config& c) {
                              server.pointAt(c);
                              c.Timeout = 10;
                              c.LogLevel = "info";
                              c.MaxReconnectTries = 3;
                            });
  auto results = h.session->prepareNetworkConfigurationResult();
  ASSERT_FALSE(h.session->Connect());
  ASSERT_FALSE(h.session->waitForReconnectNetworkReady(results));
  auto run = std::async(std::launch::async, [&] { return h.session->RunContext(nullptr); });
  struct EndsTheRun {
    Harborline& s;
    ~EndsTheRun() { s.cancelConnectLifecycle(); }
  } endsTheRun{*h.session};
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the client reconnects without end";
  Error err = run.get();
  const std::string said = err.message();
  EXPECT_TRUE(said.starts_with("Gave up reconnecting after 3 failed attempts: ")) << said;
  EXPECT_TRUE(said.ends_with(": " + GetParam().cause)) << said;
  EXPECT_TRUE(errorIs(err, *GetParam().sentinel)) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ServerEndsEveryCall,
    ::testing::Values(CallEndRow{"CallDisconnect", fakes::Misbehaviour::CallDisconnectAfterSetup,
                                 "server requested disconnect", &errServerRequestedDisconnect},
                      CallEndRow{"CallAbort", fakes::Misbehaviour::CallAbortAfterSetup, "server aborted the call",
                                 &errServerAbortedCall}),
    [](const auto& info) { return info.param.name; });

TEST(ReconnectBudgetText, IsASentenceInBothLanguages) {
  for (const char* language : {"en", "zh"}) {
    Translator t(language);
    const std::string text = t.Translate("program_exit_max_reconnect_attempts_reached", 5, Error::New("x"));
    EXPECT_EQ(text.find("program_exit"), std::string::npos) << language << ": " << text;
    EXPECT_NE(text.find('5'), std::string::npos) << language << ": " << text;
    EXPECT_NE(text.find('x'), std::string::npos) << language << ": " << text;
  }
}

}  // namespace
}  // namespace tessaro
