// Connection generations, connect attempts, detach and commit.
#include <gtest/gtest.h>

#include <limits>

#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::hexBytes;
using testing::SessionHarness;

// The result is a view without ownership, valid as long as the vector lives and is not resized. It
// lets vectors stand in a list of spans.
std::span<const uint8_t> bytesOf(const std::vector<uint8_t>& v) { return v; }

TEST(ConnectionGeneration, WrapsPastTheLargestValueToOneNeverZero) {
  SessionHarness h;
  // The field holds the number handed out last, and a promotion advances it first. From the
  // largest value the step gives 0, which is skipped because generation 0 stands for no
  // connection; the result is 1.
  h.session->nextConnGeneration = std::numeric_limits<uint64_t>::max();
  h.promote();
  EXPECT_EQ(h.session->currentConnSession().generation, 1u);
  EXPECT_EQ(h.session->nextConnGeneration, 1u);
}

TEST(ConnectionGeneration, StaleGenerationWritesAreDroppedEvenOnTheSameConnection) {
  SessionHarness h;
  auto conn = h.promote();
  // A copy of the pair as a caller would keep it. From here on it differs from the live pair in
  // the number alone, since the connection object stays the same.
  const sstpConnSession old = h.session->currentConnSession();
  // The same connection object promoted again gets a new generation.
  auto attempt = h.session->beginConnectAttempt([] {});
  // Promotion accepts a connection that was attached to the attempt before, so this order is
  // required.
  ASSERT_TRUE(h.session->attachConnectingConn(attempt, conn));
  ASSERT_TRUE(h.session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn)));
  EXPECT_EQ(h.session->currentConnSession().generation, old.generation + 1);
  EXPECT_FALSE(h.session->isConnSessionCurrent(old));

  auto frame = hexBytes("00 21 45");
  const std::span<const uint8_t> parts[1] = {frame};
  // Each of the three send paths has to compare generations itself; a check of the connection
  // pointer would let these writes through.
  EXPECT_TRUE(errorIs(h.session->writeConnSessionBuffers(old, parts), errConnectionClosing));
  EXPECT_TRUE(errorIs(h.session->sendSstpMessageForSession(old, 4), errConnectionClosing));
  EXPECT_TRUE(errorIs(h.session->sendSstpDataPacketForSessionWithGateway(old, frame, nullptr), errConnectionClosing));
  // The refusal comes before any byte reaches the connection.
  EXPECT_EQ(conn->writeCount(), 0u);

  auto newer = h.promote();
  EXPECT_TRUE(errorIs(h.session->writeConnSessionBuffers(old, parts), errConnectionClosing));
  EXPECT_EQ(newer->writeCount(), 0u);
  // The same bytes pass with the current pair, so the refusals above were due to the generation
  // and not to the content.
  EXPECT_FALSE(h.session->writeConnSessionBuffers(h.session->currentConnSession(), parts));
  EXPECT_EQ(newer->writeCount(), 1u);
}

TEST(ConnectAttempt, ASecondAttemptCancelsTheFirstAndClosesItsConnection) {
  SessionHarness h;
  int firstCancelled = 0;
  auto first = h.session->beginConnectAttempt([&] { ++firstCancelled; });
  auto firstConn = std::make_shared<fakes::ScriptedConn>();
  ASSERT_TRUE(h.session->attachConnectingConn(first, firstConn));
  // Beginning an attempt calls the cancel function of the one it replaces and closes the
  // connection recorded there, so two connects cannot both go on to promotion.
  auto second = h.session->beginConnectAttempt([] {});
  EXPECT_EQ(firstCancelled, 1);
  EXPECT_TRUE(firstConn->closedTls());
  // The replaced attempt is dead for good: it can neither take a new connection nor promote the
  // one it had.
  EXPECT_FALSE(h.session->attachConnectingConn(first, std::make_shared<fakes::ScriptedConn>()));
  EXPECT_FALSE(h.session->promoteConnectingConn(first, firstConn, nullptr));
  // Nothing was promoted, so the session still reports generation 0.
  EXPECT_EQ(h.session->currentConnSession().generation, 0u);
}

TEST(ConnectAttempt, FinishingAReplacedAttemptLeavesTheNewOneAndStillCancelsTheOld) {
  SessionHarness h;
  int oldCancelled = 0;
  int newCancelled = 0;
  auto old = h.session->beginConnectAttempt([&] { ++oldCancelled; });
  auto fresh = h.session->beginConnectAttempt([&] { ++newCancelled; });
  // Finishing calls the attempt's own cancel function but leaves the slot alone when another
  // attempt holds it. Cancel functions must therefore tolerate a second call.
  h.session->finishConnectAttempt(old);
  EXPECT_EQ(oldCancelled, 2);  // once when replaced, once when finished
  EXPECT_EQ(newCancelled, 0);
  auto conn = std::make_shared<fakes::ScriptedConn>();
  EXPECT_TRUE(h.session->attachConnectingConn(fresh, conn));
}

TEST(ConnectAttempt, PromotionNeedsTheConnectionRecordedInTheAttempt) {
  SessionHarness h;
  auto attempt = h.session->beginConnectAttempt([] {});
  auto conn = std::make_shared<fakes::ScriptedConn>();
  // Refused because nothing has been attached yet. A refused promotion does not use up the
  // attempt: the last line succeeds with the same one.
  EXPECT_FALSE(h.session->promoteConnectingConn(attempt, conn, nullptr));
  ASSERT_TRUE(h.session->attachConnectingConn(attempt, conn));
  EXPECT_FALSE(h.session->promoteConnectingConn(attempt, std::make_shared<fakes::ScriptedConn>(), nullptr));
  EXPECT_TRUE(h.session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn)));
}

TEST(DetachForShutdown, MakesTheLivePairStaleAndAccessReportClosing) {
  SessionHarness h;
  auto conn = h.promote();
  const auto live = h.session->currentConnSession();
  // The connection is handed back to the caller, because the session no longer gives it out once
  // it is detached.
  auto detached = h.session->detachConnForShutdown();
  EXPECT_EQ(detached, conn);
  EXPECT_FALSE(h.session->isConnSessionCurrent(live));
  // The text differs from "connection is not established": the session tells a shutdown in
  // progress from never having had a connection.
  EXPECT_EQ(h.session->getConnForIO().error().message(), "connection is closing");
  auto now = h.session->currentConnSession();
  EXPECT_EQ(now.conn, nullptr);
  EXPECT_EQ(now.generation, 0u);
  EXPECT_TRUE(errorIs(h.session->acquireConnReader().error(), errConnectionClosing));
  // The teardown's own Call Disconnect still goes out on the detached connection.
  auto msg = hexBytes("10 01 00 08 00 06 00 00");
  const std::span<const uint8_t> parts[1] = {msg};
  // This call takes the connection itself and no generation, which is why it still works after
  // every pair has become stale.
  EXPECT_FALSE(h.session->writeConnBuffers(detached, parts));
  EXPECT_EQ(conn->writeCount(), 1u);
}

TEST(CancelConnectIO, WithoutAConnectionLeavesTheSlotNotClosing) {
  SessionHarness h;
  // Marking the slot as closing with nothing to close would make the next access report a shutdown
  // that is not taking place.
  h.session->cancelConnectIO();
  EXPECT_EQ(h.session->getConnForIO().error().message(), "connection is not established");
  EXPECT_TRUE(errorIs(h.session->acquireConnReader().error(), errConnectionUnavailable));
}

TEST(CancelConnectIO, WithALiveConnectionClosesItRawAndMarksClosing) {
  SessionHarness h;
  int cancelled = 0;
  auto conn = h.promote();
  // A pending attempt beside the live connection: one call has to cancel the attempt and close the
  // connection.
  auto pending = h.session->beginConnectAttempt([&] { ++cancelled; });
  h.session->cancelConnectIO();
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(conn->closedRaw());
  EXPECT_FALSE(conn->closedTls());  // no TLS close message
  EXPECT_EQ(h.session->getConnForIO().error().message(), "connection is closing");
  // The cancelled attempt is no longer accepted, so a connect that is still running cannot attach
  // a connection afterwards.
  EXPECT_FALSE(h.session->attachConnectingConn(pending, std::make_shared<fakes::ScriptedConn>()));
}

TEST(AcquireConnReader, ReturnsOneReaderPerGeneration) {
  SessionHarness h;
  h.promote();
  auto a = *h.session->acquireConnReader();
  auto b = *h.session->acquireConnReader();
  // Readers of one generation must share one buffer; with two, bytes buffered by the first would
  // be lost to the second.
  EXPECT_EQ(a, b);
  h.promote();
  auto c = *h.session->acquireConnReader();
  EXPECT_NE(a, c);
  EXPECT_EQ(c->generation, h.session->currentConnSession().generation);
  // Closing the stop signal tells whoever still holds the old reader that its generation is over.
  EXPECT_TRUE(a->stop->closed());
}

TEST(WriteConnSessionBuffers, GenerationZeroFailsWithoutTakingTheSendLock) {
  SessionHarness h;
  auto conn = h.promote();
  std::lock_guard held(h.session->sendMutex);  // would block a write that takes it
  auto msg = hexBytes("10");
  const std::span<const uint8_t> parts[1] = {msg};
  // Either half of the pair is enough to refuse: here a live connection with generation 0, below a
  // null connection with generation 5. Returning at all, with the lock held, is part of the proof.
  EXPECT_EQ(h.session->writeConnSessionBuffers({conn, 0}, parts).message(), "connection is not established");
  EXPECT_EQ(h.session->writeConnSessionBuffers({nullptr, 5}, parts).message(), "connection is not established");
}

TEST(WriteConnBuffers, SkipsEmptyBuffersAndReportsShortOrFailedWrites) {
  SessionHarness h;
  auto conn = h.promote();
  auto a = hexBytes("01 02");
  auto b = hexBytes("03");
  std::vector<uint8_t> none;
  const std::span<const uint8_t> parts[4] = {bytesOf(none), a, bytesOf(none), b};
  ASSERT_FALSE(h.session->writeActiveConnBuffers(parts));
  // Four buffers, two of them empty, give two writes: 01 02 and then 03. An empty buffer must not
  // become a write of its own.
  ASSERT_EQ(conn->writes().size(), 2u);
  EXPECT_EQ(conn->writes()[1], b);

  conn->failWrites(Error::FromErrno(ECONNRESET, "write"));
  // The system error number survives, so callers can still tell a reset connection from other
  // failures.
  EXPECT_EQ(h.session->writeActiveConnBuffers(parts).errnum(), ECONNRESET);
  EXPECT_TRUE(errorIs(h.session->writeConnBuffers(nullptr, parts), errConnectionUnavailable));
}

TEST(CommitConnectedSession, ACancelledContextWinsEvenWithALiveConnection) {
  SessionHarness h;
  h.promote();
  auto made = WithCancel(Background());
  made.cancel();
  // The pair is current, so nothing but the context can cause this refusal, and the error has to
  // say cancelled and not closing.
  EXPECT_TRUE(errorIs(h.session->commitConnectedSession(made.ctx, h.session->currentConnSession()),
                      ErrContextCanceled));
  EXPECT_FALSE(h.session->IsConnected());
}

TEST(CommitConnectedSession, RefusesAfterLocalShutdownOrReplacementAndClearsTheDeadlineOnSuccess) {
  SessionHarness h;
  auto conn = h.promote();
  const auto first = h.session->currentConnSession();
  {
    std::unique_lock lock(h.session->mutex);
    // Set directly, under the mutex that guards it, so that the flag is the one reason to refuse
    // while the pair is still current.
    h.session->localShutdown = true;
  }
  EXPECT_TRUE(errorIs(h.session->commitConnectedSession(Background(), first), errConnectionClosing));
  {
    std::unique_lock lock(h.session->mutex);
    h.session->localShutdown = false;
  }
  // With the flag cleared, the next refusal can come only from the replaced connection.
  h.promote();
  EXPECT_TRUE(errorIs(h.session->commitConnectedSession(Background(), first), errConnectionClosing));
  EXPECT_FALSE(h.session->IsConnected());

  auto live = h.session->getConnSnapshot().first;
  // Stands for a deadline left over from the set-up. If the commit kept it, writes on the
  // established connection would start to fail after 30 seconds.
  live->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(h.session->commitConnectedSession(Background(), h.session->currentConnSession()));
  EXPECT_TRUE(h.session->IsConnected());
  // The cast holds because the harness promotes scripted connections.
  EXPECT_FALSE(std::static_pointer_cast<fakes::ScriptedConn>(live)->writeDeadline().has_value());
}

TEST(ConnectLifecycle, ReplacingCancelsThePreviousAndAMissingOneReadsAsBackground) {
  SessionHarness h;
  // Before any lifecycle is set, callers get a context that is not done, so they can use it
  // without a null check.
  EXPECT_FALSE(h.session->currentConnectLifecycle()->isDone());
  auto [first, cancelFirst] = h.session->replaceConnectLifecycle(nullptr);
  auto [second, cancelSecond] = h.session->replaceConnectLifecycle(nullptr);
  EXPECT_TRUE(first->isDone());
  EXPECT_FALSE(second->isDone());
  h.session->cancelConnectLifecycle();
  EXPECT_TRUE(second->isDone());
  // Cancelling does not empty the slot: the cancelled context stays current until the next
  // replacement, so a new connect has to replace it first.
  EXPECT_EQ(h.session->currentConnectLifecycle(), second);
}

TEST(Promotion, BeginsANewAdvancedSessionAndClosesThePreviousOne) {
  SessionHarness h;
  h.promote();
  // Taken before the second promotion, because afterwards the session returns the signal of the
  // new session.
  auto firstDone = h.session->advancedSessionDone();
  ASSERT_NE(firstDone, nullptr);
  h.promote();
  EXPECT_TRUE(firstDone->closed());
  EXPECT_FALSE(h.session->advancedSessionDone()->closed());
  // Two promotions, two sessions: the count starts at 0 and grows by one each time.
  EXPECT_EQ(h.session->sessionGeneration, 2u);
}

}  // namespace
}  // namespace tessaro
