// Why the link was judged dead and why the session gave up: the reasons
// the user reads in the log and in the run's final error.
#include <gtest/gtest.h>

#include <future>

#include "fakes/session_steps.h"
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
