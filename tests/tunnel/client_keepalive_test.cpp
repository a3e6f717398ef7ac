// The echo keepalive with a hand-moved clock, the echo send limit and the
// health probe.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/session_steps.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::hexBytes;
using testing::SessionHarness;

class Keepalive : public ::testing::Test {
 protected:
  explicit Keepalive(Duration echoWriteTimeout = Duration(0))
      : clock(std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797000000)))),
        h(clock, SessionDeps{.reconnectWorker = reconnects,
                             .keepaliveWakeCap = 1ms,
                             .echoWriteTimeout = echoWriteTimeout}) {
    reconnects->onStart = [this](Harborline&, const std::string& reason) { reasons.trySend(reason); };
    conn = h.promote();
    h.markConnected();
  }
  ~Keepalive() override { h.session->stopSstpEchoKeepAlive(); }

  // Moves the clock and gives the keepalive thread time to look at it.
  void advanceTo(Duration sinceStart) {
    clock->advance(sinceStart - moved);
    moved = sinceStart;
    std::this_thread::sleep_for(30ms);
  }
  std::optional<std::string> reconnectReason(std::chrono::milliseconds wait) {
    auto r = reasons.receiveFor(wait);
    return r.value;
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<fakes::ScriptedReconnectWorker> reconnects = std::make_shared<fakes::ScriptedReconnectWorker>();
  SessionHarness h;
  std::shared_ptr<fakes::ScriptedConn> conn;
  Channel<std::string> reasons{4};
  Duration moved{0};
};

TEST_F(Keepalive, SilentServerGetsAnEchoAt60sAndAReconnectAtTheFirstTickAfter120s) {
  h.session->startSstpEchoKeepAlive();
  EXPECT_TRUE(h.session->hasActiveHeartbeat());
  advanceTo(59s);
  EXPECT_EQ(conn->writeCount(), 0u);
  advanceTo(60s);
  ASSERT_TRUE(conn->waitWrites(2, 2000ms));  // header and time stamp
  EXPECT_EQ(testing::hexText(conn->writes()[0]), "10 01 00 10 00 08 00 00");
  advanceTo(120s);
  // The second echo shows the thread has looked at 120 s; 500 ms later it
  // must not count the tick it has already taken.
  ASSERT_TRUE(conn->waitWrites(4, 2000ms));
  advanceTo(120s + 500ms);
  EXPECT_FALSE(reconnectReason(0ms));
  EXPECT_FALSE(conn->closedRaw());
  advanceTo(121s);
  auto reason = reconnectReason(2000ms);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "Heartbeat response timeout, triggering reconnect");
  EXPECT_TRUE(conn->closedRaw());
}

TEST_F(Keepalive, AnEchoResponseAt61sMovesTheDeadlineTo181s) {
  h.session->startSstpEchoKeepAlive();
  advanceTo(61s);
  h.session->setLastEchoResponseTime(clock->monotonicNow());
  advanceTo(121s);
  advanceTo(181s);
  EXPECT_FALSE(reconnectReason(0ms));
  advanceTo(182s);
  auto reason = reconnectReason(2000ms);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "Heartbeat response timeout, triggering reconnect");
}

class KeepaliveWithAShortEchoLimit : public Keepalive {
 protected:
  KeepaliveWithAShortEchoLimit() : Keepalive(50ms) {}
};

TEST_F(KeepaliveWithAShortEchoLimit, AnEchoThatCannotGetTheSendLockGivesUpAndAsksForAReconnect) {
  h.session->startSstpEchoKeepAlive();
  std::unique_lock stuckWriter(h.session->sendMutex);
  advanceTo(60s);
  auto reason = reconnectReason(2000ms);
  stuckWriter.unlock();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "Heartbeat send failed multiple times, triggering reconnect");
  EXPECT_TRUE(conn->closedRaw());
  EXPECT_EQ(conn->writeCount(), 0u);
}

TEST_F(Keepalive, AnEchoTickWhileTheLastSendIsStillInFlightSendsNothing) {
  conn->holdWrites(true);
  h.session->startSstpEchoKeepAlive();
  advanceTo(60s);
  advanceTo(120s);  // second echo tick; the first send is still blocked
  conn->holdWrites(false);
  ASSERT_TRUE(conn->waitWrites(2, 2000ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(conn->writeCount(), 2u);  // one Echo Request: header and time stamp
}

TEST_F(Keepalive, StaleGenerationEndsItQuietly) {
  h.session->startSstpEchoKeepAlive();
  h.promote();
  advanceTo(200s);
  EXPECT_FALSE(reconnectReason(100ms));
  EXPECT_EQ(conn->writeCount(), 0u);
}

TEST(KeepaliveStop, WithNoneRunningReturnsAtOnce) {
  SessionHarness h;
  h.session->stopSstpEchoKeepAlive();
  EXPECT_FALSE(h.session->hasActiveHeartbeat());
}

TEST(EchoSend, ABlockedWriteIsCutByClosingTheGenerationAtTheLimit) {
  SessionHarness h(SessionDeps{.echoWriteTimeout = 50ms});
  auto conn = h.promote();
  h.markConnected();
  conn->holdWrites(true);
  Error err = h.session->sendEchoForSession(Background(), h.session->currentConnSession());
  EXPECT_TRUE(errorIs(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_TRUE(conn->closedRaw());
}

class HealthProbe : public ::testing::Test {
 protected:
  HealthProbe() {
    conn = h.promote();
    h.markConnected();
  }
  // Answers the probe's Echo Request once it has been written.
  std::thread answerAfterRequest(std::vector<uint8_t> answer) {
    return std::thread([this, answer] {
      if (conn->waitWrites(2, 2000ms)) conn->feed(answer);
    });
  }
  // Every message the session dispatches, in order; handed on to the
  // program's dispatch unless a test turns `forward` off first.
  std::vector<uint16_t> dispatched;
  bool forward = true;
  std::shared_ptr<SstpMessageDispatch> ppp = pppMessageDispatch();
  SessionHarness h{SessionDeps{
      .messageDispatch = fakes::messageDispatchBy(
          [this](Harborline& s, const sstpConnSession& generation, uint16_t type, std::span<const uint8_t> body) {
            dispatched.push_back(type);
            return forward ? ppp->dispatch(s, generation, type, body) : Error{};
          }),
      .connectionHealthTimeout = 500ms}};
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(HealthProbe, SucceedsWhenTheEchoIsAnsweredEvenAfterDataPackets) {
  forward = false;
  auto answer = answerAfterRequest(hexBytes("10 00 00 06 00 21 10 01 00 10 00 09 00 00 00 00 00 00 00 00 00 01"));
  EXPECT_TRUE(h.session->verifyConnectionHealth());
  answer.join();
  EXPECT_EQ(dispatched, (std::vector<uint16_t>{0, 9}));
  EXPECT_FALSE(conn->closedRaw());
}

TEST_F(HealthProbe, AnEchoResponseBufferedBeforeTheRequestDoesNotCount) {
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1000)));
  SessionHarness m(clock, SessionDeps{.connectionHealthTimeout = 300ms});
  auto c = m.promote();
  m.markConnected();
  // A data packet and an Echo Response arrive together, before the probe.
  c->feed(hexBytes("10 00 00 05 01 10 01 00 08 00 09 00 00"));
  auto reader = *m.session->acquireConnReader();
  auto [type, body, err] = m.session->receiveSstpMessageFromReader(reader);
  ASSERT_EQ(type, 0);
  clock->advance(1s);
  EXPECT_FALSE(m.session->verifyConnectionHealth());
  EXPECT_TRUE(c->closedRaw());
}

TEST_F(HealthProbe, NoAnswerWithinTheLimitFailsAndClosesTheGeneration) {
  EXPECT_FALSE(h.session->verifyConnectionHealth());
  EXPECT_TRUE(conn->closedRaw());
}

TEST_F(HealthProbe, FailsAtOnceWhenNotConnected) {
  {
    std::unique_lock lock(h.session->mutex);
    h.session->connected = false;
  }
  EXPECT_FALSE(h.session->verifyConnectionHealth());
  EXPECT_EQ(conn->writeCount(), 0u);
}

}  // namespace
}  // namespace tessaro
