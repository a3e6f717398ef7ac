// The echo keepalive with a hand-moved clock, the echo send limit and the
// health probe.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/fake_ppp_engine.h"
#include "fakes/session_steps.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::hexBytes;
using testing::SessionHarness;

// A hand-moved clock that counts, per thread, the reads of its monotonic
// time since it was last moved. The keepalive thread reads it a few times
// on every turn of its loop (at most 1 ms apart), so a thread that has read
// it several times since the move has acted on the new time.
class LookedAtClock : public ManualClock {
 public:
  using ManualClock::ManualClock;
  MonoTime monotonicNow() const override {
    {
      std::lock_guard lock(mu_);
      ++reads_[std::this_thread::get_id()];
    }
    return ManualClock::monotonicNow();
  }
  void advance(Duration d) {
    {
      std::lock_guard lock(mu_);
      reads_.clear();
    }
    ManualClock::advance(d);
  }
  // Some thread other than the caller's has read the time `turns` times
  // since the last move.
  bool lookedAt(int turns) const {
    std::lock_guard lock(mu_);
    for (const auto& [thread, n] : reads_)
      if (thread != std::this_thread::get_id() && n >= turns) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::thread::id, int> reads_;
};

class Keepalive : public ::testing::Test {
 protected:
  explicit Keepalive(Duration echoWriteTimeout = Duration(0))
      : clock(std::make_shared<LookedAtClock>(WallTime(std::chrono::seconds(1797000000)))),
        h(clock, SessionDeps{.reconnectWorker = reconnects,
                             .keepaliveWakeCap = 1ms,
                             .echoWriteTimeout = echoWriteTimeout}) {
    reconnects->onStart = [this](Harborline&, const std::string& reason) { reasons.trySend(reason); };
    conn = h.promote();
    h.markConnected();
  }
  ~Keepalive() override { h.session->stopSstpEchoKeepAlive(); }

  // Moves the clock and waits (bounded) until the keepalive thread has
  // acted on the new time, or has ended.
  void advanceTo(Duration sinceStart) {
    clock->advance(sinceStart - moved);
    moved = sinceStart;
    ASSERT_TRUE(fakes::eventually([&] { return clock->lookedAt(5) || keepaliveEnded(); }))
        << "the keepalive never looked at the clock";
  }
  // How often the keepalive's wake-up has been signalled (a finished echo
  // send signals it).
  uint64_t wakeVersion() {
    std::lock_guard lock(h.session->heartbeatMutex);
    return h.session->sstpEchoTimer ? h.session->sstpEchoTimer->version() : 0;
  }
  bool keepaliveEnded() {
    std::lock_guard lock(h.session->heartbeatMutex);
    return !h.session->sstpEchoDone || h.session->sstpEchoDone->closed();
  }
  std::optional<std::string> reconnectReason(std::chrono::milliseconds wait) {
    auto r = reasons.receiveFor(wait);
    return r.value;
  }

  std::shared_ptr<LookedAtClock> clock;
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
  const uint64_t beforeEcho = wakeVersion();
  advanceTo(60s);
  ASSERT_TRUE(conn->waitWrites(2, 2000ms));  // header and time stamp
  EXPECT_EQ(testing::hexText(conn->writes()[0]), "10 01 00 10 00 08 00 00");
  // Only an echo whose send has reported its end lets the next tick send
  // another: wait for that report before moving on.
  ASSERT_TRUE(fakes::eventually([&] { return wakeVersion() > beforeEcho; })) << "the echo's send never reported";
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

struct ProofRow {
  std::string name;
  std::string packet;  // what the server sends every 50 s (hex); it never answers an echo
  bool provesLife;
};

void PrintTo(const ProofRow& row, std::ostream* os) { *os << row.name; }

// The session's message loop reads the generation while the keepalive runs.
class KeepaliveProof : public Keepalive, public ::testing::WithParamInterface<ProofRow> {
 protected:
  KeepaliveProof() {
    events.attach(*h.session);
    reader = *h.session->acquireConnReader();
    loop = std::async(std::launch::async, [this] { return messageLoopFromReader(*h.session, reader, account); });
  }
  ~KeepaliveProof() override {
    h.session->stopSstpEchoKeepAlive();
    conn->closeRaw();
    loop.wait();
  }
  // Feeds the packet at the clock's present time and waits until it has
  // been read (or refused as a bad header).
  bool serverSends(const std::string& hex) {
    const std::optional<MonoTime> before = reader->lastPacketAt();
    const int refused = events.lines("Received invalid SSTP packet");
    conn->feed(hexBytes(hex));
    for (int i = 0; i < 400; ++i) {
      if (reader->lastPacketAt() != before || events.lines("Received invalid SSTP packet") > refused) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  testing::EventLog events;
  sstpConnReaderPtr reader;
  ProtocolErrorAccount account;
  std::future<Error> loop;
};

TEST_P(KeepaliveProof, EveryValidPacketOfTheServerProvesTheLinkLivesUntilItFallsSilent) {
  const auto& row = GetParam();
  h.session->startSstpEchoKeepAlive();
  for (auto t = 50s; t <= (row.provesLife ? 200s : 100s); t += 50s) {
    advanceTo(t);
    ASSERT_TRUE(serverSends(row.packet)) << "at " << t.count() << " s";
  }
  if (!row.provesLife) {
    advanceTo(121s);
    auto reason = reconnectReason(2000ms);
    ASSERT_TRUE(reason) << "packets that prove nothing leave the 120 s limit in force";
    EXPECT_EQ(*reason, "Heartbeat response timeout, triggering reconnect");
    return;
  }
  advanceTo(320s);  // 120 s after the last packet: not more than the limit
  EXPECT_FALSE(reconnectReason(100ms)) << "the server's own traffic kept the link alive";
  EXPECT_GE(conn->writeCount(), 2u) << "our Echo Requests still go out";
  advanceTo(321s);
  auto reason = reconnectReason(2000ms);
  ASSERT_TRUE(reason) << "a server that falls silent is still declared dead";
  EXPECT_EQ(*reason, "Heartbeat response timeout, triggering reconnect");
}

INSTANTIATE_TEST_SUITE_P(
    ServerTraffic, KeepaliveProof,
    ::testing::Values(ProofRow{"ItsOwnEchoRequests", "10 01 00 10 00 08 00 00 00 00 00 00 00 00 00 01", true},
                      ProofRow{"AnLcpEchoReplyInADataPacket", "10 00 00 10 FF 03 C0 21 0A 01 00 08 00 00 00 00", true},
                      ProofRow{"AnUnexpectedControlMessage", "10 01 00 08 00 07 00 00", true},
                      ProofRow{"HeadersWithTheWrongVersion", "11 01 00 08 00 08 00 00", false}),
    [](const auto& info) { return info.param.name; });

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

struct LcpAnswerRow {
  std::string name;
  std::string answer;  // what the server sends after the probe (hex)
  bool healthy;
};

void PrintTo(const LcpAnswerRow& row, std::ostream* os) { *os << row.name; }

// With LCP open the probe also sends an LCP Echo-Request, and its reply
// counts when the server does not answer the SSTP echo.
class HealthProbeWithLcp : public ::testing::TestWithParam<LcpAnswerRow> {
 protected:
  HealthProbeWithLcp() : h(nullptr, depsWithEngine()) {
    conn = h.promote();
    h.markConnected();
  }
  SessionDeps depsWithEngine() {
    SessionDeps deps;
    deps.connectionHealthTimeout = 500ms;
    deps.pppFactory = [this](Harborline&, const std::string&, const std::string&) {
      auto e = std::make_shared<fakes::FakePppEngine>();
      e->lcpEcho = PppEngine::LinkEcho{hexBytes("FF 03 C0 21 09 2A 00 08 00 00 00 00"), 0x2A};
      return e;
    };
    return deps;
  }
  SessionHarness h;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_P(HealthProbeWithLcp, TheLcpEchoReplyWithTheProbesIdentifierProvesTheLink) {
  std::thread answer([this] {
    // The SSTP echo (header, time stamp), then the LCP echo (header, frame).
    if (conn->waitWrites(4, 2000ms)) conn->feed(hexBytes(GetParam().answer));
  });
  const bool healthy = h.session->verifyConnectionHealth();
  answer.join();
  EXPECT_EQ(healthy, GetParam().healthy);
  ASSERT_GE(conn->writeCount(), 4u);
  EXPECT_EQ(testing::hexText(conn->writes()[2]), "10 00 00 10");
  EXPECT_EQ(testing::hexText(conn->writes()[3]), "ff 03 c0 21 09 2a 00 08 00 00 00 00");
  EXPECT_EQ(conn->closedRaw(), !GetParam().healthy);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HealthProbeWithLcp,
    ::testing::Values(LcpAnswerRow{"ReplyToTheProbe", "10 00 00 10 FF 03 C0 21 0A 2A 00 08 00 00 00 00", true},
                      LcpAnswerRow{"ReplyToAnotherRequest", "10 00 00 10 FF 03 C0 21 0A 2B 00 08 00 00 00 00", false},
                      LcpAnswerRow{"TheServersOwnEchoRequest", "10 00 00 10 FF 03 C0 21 09 2A 00 08 00 00 00 00",
                                   false},
                      LcpAnswerRow{"TheSstpEchoResponse", "10 01 00 08 00 09 00 00", true}),
    [](const auto& info) { return info.param.name; });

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
