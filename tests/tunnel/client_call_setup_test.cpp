// The call set-up's hand-over to the PPP engine and the PPP-and-set-up
// thread, with a fake engine on a scripted connection.
#include <gtest/gtest.h>

#include "fakes/fake_ppp_engine.h"
#include "fakes/session_steps.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::hexBytes;
using testing::hexText;

// Each test feeds the server's reply, runs the handshake, and then releases the fake engine to let
// the negotiation finish. The outcome arrives on the results channel. Tests differ in whether they
// commit the session before the release and in what the negotiation or the set-up returns.
struct CallSetup : public ::testing::Test {
  // Members are initialised in declaration order, so engine, host and setup exist before h, whose
  // dependencies use them.
  CallSetup()
      : engine(std::make_shared<fakes::FakePppEngine>()),
        h(SessionDeps{.pppFactory = [this](Harborline&, const std::string&, const std::string&) { return engine; },
                      .networkHost = host,
                      .networkSetup = fakes::networkSetupBy([this](Harborline&, const PppEnginePtr& e) {
                        // setup is read when the engine's turn comes, not at construction, so a
                        // test can assign it after the harness has been built.
                        return setup ? setup(*e) : Error{};
                      })}) {
    conn = h.promote();
    // The channel is prepared before any handshake starts, so a result has somewhere to go however
    // early it comes.
    results = h.session->prepareNetworkConfigResultChannel();
  }
  // The engine is stopped in the destructor body, while h, conn and the setup callback still
  // exist; members are destroyed only afterwards.
  ~CallSetup() override { engine->Stop(); }

  std::shared_ptr<fakes::FakePppEngine> engine;
  std::shared_ptr<testing::FakeNetworkHost> host = std::make_shared<testing::FakeNetworkHost>();
  std::function<Error(PppEngine&)> setup;  // the network set-up; none: it succeeds
  testing::SessionHarness h;
  std::shared_ptr<fakes::ScriptedConn> conn;
  std::shared_ptr<Channel<Error>> results;
};

TEST_F(CallSetup, HandsTheGenerationToTheEngineAndDeliversTheSetUpResult) {
  conn->feed(hexBytes("10 01 00 08 00 02 00 00"));  // Call Connect Ack
  int setups = 0;
  setup = [&](PppEngine& e) {
    EXPECT_EQ(&e, engine.get());
    ++setups;
    return Error{};
  };
  const auto session = h.session->currentConnSession();
  ASSERT_FALSE(h.session->performSstpHandshakeForSession(session));
  // Two eight-byte messages: type 1, Call Connect Request, and after the fed acknowledgement type
  // 4, Call Connected.
  EXPECT_EQ(hexText(conn->written()), "10 01 00 08 00 01 00 00 10 01 00 08 00 04 00 00");
  EXPECT_EQ(h.session->CoreSnapshot().Status, "authenticating");
  {
    // The engine records what it was prepared with under its own mutex, so the test takes it
    // before reading.
    std::lock_guard lock(engine->mu_);
    EXPECT_EQ(engine->prepared.conn, session.conn);
    EXPECT_EQ(engine->prepared.generation, session.generation);
    EXPECT_EQ(engine->preparedDone, h.session->advancedSessionDone());
  }
  // The commit has to come before release(): a negotiation that finishes on an uncommitted session
  // ends with errConnectionClosing and skips the set-up.
  ASSERT_FALSE(h.session->commitConnectedSession(Background(), session));
  engine->release();
  auto r = results->receiveFor(2s);
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_FALSE(*r.value);
  // Read only after the result has been received, by which time the set-up has run and no longer
  // touches the counter.
  EXPECT_EQ(setups, 1);
  h.session->stopSstpEchoKeepAlive();
}

TEST_F(CallSetup, AFailedNegotiationIsDeliveredAndNoSetUpRuns) {
  conn->feed(hexBytes("10 01 00 08 00 02 00 00"));
  bool setupRan = false;
  setup = [&](PppEngine&) {
    setupRan = true;
    return Error{};
  };
  ASSERT_FALSE(h.session->performSstpHandshakeForSession(h.session->currentConnSession()));
  engine->release(Error::New("PPP authentication failed: CHAP authentication failed"));
  auto r = results->receiveFor(2s);
  ASSERT_EQ(r.status, RecvStatus::Ok);
  // The negotiation's error reaches the channel unchanged, with no prefix added.
  EXPECT_EQ(r.value->message(), "PPP authentication failed: CHAP authentication failed");
  EXPECT_FALSE(setupRan);
  h.session->stopSstpEchoKeepAlive();
}

TEST_F(CallSetup, AFailedSetUpTearsTheSessionDownForAReconnect) {
  conn->feed(hexBytes("10 01 00 08 00 02 00 00"));
  auto life = h.session->replaceConnectLifecycle(Background()).first;
  setup = [](PppEngine&) { return Error::New("Failed to setup routes: busy"); };
  // Makes the recovery after the failed set-up fail as well, so the delivered message must join
  // both errors, separated by a newline.
  host->clearErr = Error::New("baseline busy");
  const auto session = h.session->currentConnSession();
  ASSERT_FALSE(h.session->performSstpHandshakeForSession(session));
  ASSERT_FALSE(h.session->commitConnectedSession(Background(), session));
  // Counted after the handshake's own writes, so the later comparison covers only what the
  // teardown sends.
  const size_t sent = conn->writeCount();
  engine->release();
  auto r = results->receiveFor(2s);
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(r.value->message(),
            "Failed to setup routes: busy\nrestore network after setup failure: finalize network recovery: baseline busy");
  EXPECT_FALSE(h.session->IsConnected());
  EXPECT_TRUE(conn->closedRaw());
  EXPECT_EQ(conn->writeCount(), sent) << "an abnormal end sends no Call Disconnect";
  EXPECT_FALSE(life->isDone()) << "the lifecycle stays alive for the reconnect";
}

TEST_F(CallSetup, SetUpIsSkippedWhenTheSessionWasNeverCommitted) {
  conn->feed(hexBytes("10 01 00 08 00 02 00 00"));
  bool setupRan = false;
  setup = [&](PppEngine&) {
    setupRan = true;
    return Error{};
  };
  ASSERT_FALSE(h.session->performSstpHandshakeForSession(h.session->currentConnSession()));
  engine->release();
  auto r = results->receiveFor(2s);
  ASSERT_EQ(r.status, RecvStatus::Ok);
  // The engine was released without an error, so this error comes from the missing commit and not
  // from the negotiation.
  EXPECT_TRUE(errorIs(*r.value, errConnectionClosing));
  EXPECT_FALSE(setupRan);
  h.session->stopSstpEchoKeepAlive();
}

TEST_F(CallSetup, AStaleGenerationIsRefusedBeforeAnythingIsSent) {
  // Taken before the second promote(), which makes this generation outdated. conn still refers to
  // the first connection, so the write count below is that of the stale one.
  const auto old = h.session->currentConnSession();
  h.promote();
  EXPECT_TRUE(errorIs(h.session->performSstpHandshakeForSession(old), errConnectionClosing));
  EXPECT_EQ(conn->writeCount(), 0u);
  EXPECT_EQ(engine->prepareCalls, 0);
}

TEST(MessageDispatch, SeesWhatTheHealthProbeReadsWithItsGeneration) {
  // Declared before the harness because the dispatcher writes to it by reference and must not
  // outlive it.
  std::vector<uint16_t> seen;
  testing::SessionHarness h(
      SessionDeps{.messageDispatch = fakes::messageDispatchBy(
                      [&](Harborline& s, const sstpConnSession& generation, uint16_t type, std::span<const uint8_t>) {
                        EXPECT_TRUE(s.isConnSessionCurrent(generation));
                        seen.push_back(type);
                        return Error{};
                      })});
  h.promote();
  EXPECT_FALSE(h.session->handleMessageForSession(h.session->currentConnSession(), 8, {}));
  // The exact comparison proves that the message reached the dispatcher once, with its type
  // intact.
  EXPECT_EQ(seen, std::vector<uint16_t>{8});
}

}  // namespace
}  // namespace tessaro
