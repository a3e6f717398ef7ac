// The wait for the network set-up result: it pumps the connection's
// messages into the dispatch and ends with the set-up's outcome, the
// connection's end or its time limit.
#include <gtest/gtest.h>

#include <future>

#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::EventLog;
using testing::hexBytes;
using testing::hexText;
using testing::SessionHarness;

// Checks waitForReconnectNetworkReady over a scripted connection. The fixture starts a connect
// lifecycle, promotes a connection and then prepares the result channel; a test runs the wait,
// often on a second thread, and from its own thread supplies a frame, a read error, a set-up
// result or a cancel. What counts is which of these ends the wait, with which error, and whether
// the connection is closed afterwards. An Error that converts to false means success.
const std::string kEchoRequest = "10 01 00 0c 00 08 00 00 0a 0b 0c 0d";
// Differs from the request in one byte, the message type 08 turned into 09; the last four bytes
// must come back unchanged. It is compared as text with hexText's output, so the digits are lower
// case.
const std::string kEchoResponse = "10 01 00 0c 00 09 00 00 0a 0b 0c 0d";

struct ReadyFixture : ::testing::Test {
  void SetUp() override { start(); }
  void start(SessionDeps deps = {}) {
    h = std::make_unique<SessionHarness>(std::move(deps));
    events.attach(*h->session);
    h->session->replaceConnectLifecycle(Background());
    conn = h->promote();
    h->markConnected();
    results = h->session->prepareNetworkConfigurationResult();
  }
  // The connection is closed before the session is destroyed, so nothing is left reading from it.
  void TearDown() override {
    h->session->cancelConnectLifecycle();
    conn->closeRaw();
    h.reset();
  }
  // A fresh session built with `deps` in place of the fixture's.
  void restart(SessionDeps deps) {
    // gtest calls TearDown once more at the end, for the session built here; the first one has to
    // be taken down now.
    TearDown();
    start(std::move(deps));
  }
  // The future's destructor blocks until the wait returns, so a test has to end the wait in its
  // own body; TearDown would come too late.
  std::future<Error> waitAsync() {
    return std::async(std::launch::async, [this] { return h->session->waitForReconnectNetworkReady(results); });
  }
  // The wait reads once it holds the connection's frame reader (nobody else
  // takes it in this fixture).
  bool waitReading() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The waiting thread sets frameReader, hence the lock. The inner block releases it before
        // the sleep, so polling does not hold that thread up.
        std::shared_lock lock(h->session->connMutex);
        if (h->session->frameReader) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  EventLog events;
  std::unique_ptr<SessionHarness> h;
  std::shared_ptr<fakes::ScriptedConn> conn;
  std::shared_ptr<Channel<Error>> results;
};

TEST_F(ReadyFixture, ResultAlreadyThereEndsTheWaitWithoutReading) {
  // A frame is ready to be read, so an answer on the connection would show that the wait had read
  // before looking at the results.
  conn->feed(hexBytes(kEchoRequest));
  results->trySend({});
  EXPECT_FALSE(h->session->waitForReconnectNetworkReady(results));
  std::shared_lock lock(h->session->connMutex);
  EXPECT_FALSE(h->session->frameReader) << "the reader was never taken";
  EXPECT_TRUE(conn->written().empty());
}

TEST_F(ReadyFixture, MessagesArePumpedUntilTheSetUpSucceeds) {
  auto wait = waitAsync();
  conn->feed(hexBytes(kEchoRequest));
  // Header and body may be two writes: wait for the whole answer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hexText(conn->written()) != kEchoResponse && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(hexText(conn->written()), kEchoResponse);
  // Answering a message must not end the wait: it is still running 50 ms later and returns only
  // once the result is sent.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  results->trySend({});
  EXPECT_FALSE(wait.get());
  EXPECT_FALSE(conn->closedRaw()) << "a successful wait leaves the connection to the message loop";
}

TEST_F(ReadyFixture, SetUpErrorWinsOverTheReadErrorItCauses) {
  auto wait = waitAsync();
  // Without this the result could be there before the wait begins, and the test would take the
  // path that ends without reading.
  EXPECT_TRUE(waitReading());
  // Sent ahead of the read error, so that both are present when the read fails and the set-up's
  // error has to be preferred.
  results->trySend(Error::New("Failed to setup routes: busy"));
  conn->feedError(Error::New("tls: bad record mac"));
  Error err = wait.get();
  EXPECT_EQ(err.message(), "Failed to setup routes: busy");
  EXPECT_TRUE(conn->closedRaw());
}

TEST_F(ReadyFixture, ReadErrorWithoutSetUpResultIsWrapped) {
  auto wait = waitAsync();
  conn->feedError(Error::New("tls: bad record mac"));
  Error err = wait.get();
  EXPECT_EQ(err.message(), "waiting for reconnect network readiness: tls: bad record mac");
  EXPECT_TRUE(conn->closedRaw());
}

TEST_F(ReadyFixture, TimeLimitEndsTheWaitAndClosesTheConnection) {
  // SetUp has already built a session with the default limit, so a new one is needed for 150 ms.
  restart(SessionDeps{.networkReadyTimeout = std::chrono::milliseconds(150)});
  Error err = h->session->waitForReconnectNetworkReady(results);
  EXPECT_TRUE(errorIs(err, ErrDeadlineExceeded)) << err.message();
  // rfind with position 0 tests for a prefix; the result is 0 only when the message begins with
  // the text.
  EXPECT_EQ(err.message().rfind("waiting for PPP/network configuration: ", 0), 0u) << err.message();
  EXPECT_TRUE(conn->closedRaw());
}

TEST_F(ReadyFixture, UserDisconnectEndsTheWaitPromptly) {
  auto wait = waitAsync();
  EXPECT_TRUE(waitReading());
  h->session->cancelConnectLifecycle();
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  Error err = wait.get();
  EXPECT_TRUE(errorIs(err, ErrContextCanceled)) << err.message();
}

TEST_F(ReadyFixture, ReplacedGenerationEndsTheWaitUnhandled) {
  auto wait = waitAsync();
  EXPECT_TRUE(waitReading());
  auto next = h->promote();
  // Fed to the old connection after the new one took its place. The wait must notice the change
  // before dispatching, or an Echo Response would be written.
  conn->feed(hexBytes(kEchoRequest));
  EXPECT_TRUE(errorIs(wait.get(), errConnectionClosing));
  EXPECT_TRUE(conn->written().empty()) << "a frame of the replaced generation is not handled";
  // TearDown closes only conn, so the newer connection is closed here.
  next->closeRaw();
}

TEST(ReadyWait, WithoutQueueOrWithACancelledLifecycleItFailsAtOnce) {
  SessionHarness h;
  auto conn = h.promote();
  EXPECT_EQ(h.session->waitForReconnectNetworkReady(nullptr).message(),
            "network configuration result channel unavailable");
  h.session->replaceConnectLifecycle(Background());
  h.session->cancelConnectLifecycle();
  // Prepared after the cancel, so the channel itself is valid and only the ended lifecycle can
  // fail the wait.
  auto results = h.session->prepareNetworkConfigurationResult();
  EXPECT_TRUE(errorIs(h.session->waitForReconnectNetworkReady(results), errConnectionClosing));
  EXPECT_TRUE(conn->closedRaw());
}

}  // namespace
}  // namespace tessaro
