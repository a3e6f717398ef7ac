// Why the link was judged dead and why the session gave up: the reasons
// the user reads in the log and in the run's final error.
#include <gtest/gtest.h>

#include <future>

#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

struct LinkFailureReport : ::testing::Test {
  LinkFailureReport() : clock(std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797000000)))), h(clock) {
    events.attach(*h.session);
    installPPPMessageHandler(*h.session);
    h.session->replaceConnectLifecycle(Background());
    h.session->keepaliveWakeCap = 1ms;
    h.session->reconnectSleepFn = [](Duration) {};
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

  std::shared_ptr<ManualClock> clock;
  testing::EventLog events;
  testing::SessionHarness h;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(LinkFailureReport, SilentServerIsReportedAsHeartbeatTimeoutAndTheSpentBudgetAsASentence) {
  h.session->maxReconnectTries = 2;
  h.session->reconnectConnectFn = [] { return Error::New("dial tcp 127.0.0.1:443: connection refused"); };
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
