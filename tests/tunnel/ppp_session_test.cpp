// The message loop and its dispatch on a session over a scripted connection.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fakes/fake_ppp_engine.h"
#include "fakes/stepping_clock.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

using testing::SessionHarness;
using testing::hexBytes;
using testing::hexText;

struct LoopFixture : ::testing::Test {
  // The program's PPP engine and dispatch, unless a fixture says otherwise.
  virtual SessionDeps sessionDeps() { return SessionDeps{.pppFactory = pppEngineFactory()}; }
  void SetUp() override {
    // The pauses after runs of protocol errors pass at once and are counted.
    SessionDeps deps = sessionDeps();
    deps.clock = clock;
    h = std::make_unique<SessionHarness>(deps);
    h->session->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
    conn = h->promote();
    h->markConnected();
  }
  void TearDown() override {
    if (conn) conn->closeRaw();
  }

  Error runLoop() {
    auto reader = h->session->acquireConnReader();
    if (!reader) return reader.error();
    return messageLoopFromReader(*h->session, *reader, account);
  }
  int count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void feedRepeated(const std::string& hex, int times) {
    for (int i = 0; i < times; ++i) conn->feed(hexBytes(hex));
  }

  // The event sink writes into these from the session's threads, so they
  // must outlive the harness, which joins those threads when destroyed.
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<SessionHarness> h;
  std::shared_ptr<fakes::ScriptedConn> conn;
  int pauses() const {
    const auto sleeps = clock->sleeps();
    return static_cast<int>(std::count(sleeps.begin(), sleeps.end(), ProtocolErrorAccount::kPause));
  }
  std::shared_ptr<fakes::SteppingClock> clock = std::make_shared<fakes::SteppingClock>();
  ProtocolErrorAccount account;
};

const std::string kReservedKind = "10 02 00 04";  // a header with an unsupported reserved field
const std::string kEchoRequest = "10 01 00 08 00 08 00 00";

TEST_F(LoopFixture, ProtocolErrorsAreCountedWithoutEndingTheLoop) {
  feedRepeated(kReservedKind, 201);
  conn->feed(hexBytes(kEchoRequest));
  conn->feedError(Error::New("scripted end"));
  Error err = runLoop();
  EXPECT_NE(err.message().rfind("PROTOCOL_ERROR:", 0), 0u) << "only the closing read error ends the loop: " << err.message();
  EXPECT_EQ(count("Too many protocol errors (201) but connection still usable"), 1);
  EXPECT_EQ(pauses(), 18) << "one pause per eleven consecutive errors";
  EXPECT_EQ(count("Too many consecutive protocol errors, pausing 100ms"), 18);
  EXPECT_EQ(account.errors(), 100);
  EXPECT_NE(hexText(conn->written()).find("10 01 00 08 00 09 00 00"), std::string::npos)
      << "the Echo Request after the errors is still answered";
}

TEST_F(LoopFixture, TwentyGoodMessagesHalveTheCount) {
  feedRepeated(kReservedKind, 7);
  feedRepeated(kEchoRequest, 20);
  conn->feedError(Error::New("scripted end"));
  (void)runLoop();
  EXPECT_EQ(count("Processed 20 messages successfully, protocol error count decreased from 7 to 3"), 1);
  EXPECT_EQ(account.errors(), 3);
}

TEST_F(LoopFixture, EchoRequestIsAnsweredWithItsPayload) {
  conn->feed(hexBytes("10 01 00 10 00 08 00 00 01 02 03 04 05 06 07 08"));
  conn->feedError(Error::New("scripted end"));
  (void)runLoop();
  EXPECT_NE(hexText(conn->written()).find("10 01 00 10 00 09 00 00 01 02 03 04 05 06 07 08"), std::string::npos);
}

TEST_F(LoopFixture, CallDisconnectIsAcknowledgedAndEndsTheGeneration) {
  conn->feed(hexBytes("10 01 00 08 00 06 00 00"));
  Error err = runLoop();
  EXPECT_TRUE(errorIs(err, errServerRequestedDisconnect)) << err.message();
  EXPECT_NE(hexText(conn->written()).find("10 01 00 08 00 07 00 00"), std::string::npos);
  EXPECT_TRUE(conn->closedRaw() || conn->closedTls());
}

TEST_F(LoopFixture, UnexpectedControlMessageIsOnlyLogged) {
  conn->feed(hexBytes("10 01 00 08 00 07 00 00"));
  conn->feedError(Error::New("scripted end"));
  (void)runLoop();
  EXPECT_EQ(count("Unhandled SSTP message type: 0x0007, data length: 0"), 1);
  EXPECT_TRUE(conn->written().empty());
}

TEST_F(LoopFixture, IPv6IsRefusedAndEarlyIPv4Ignored) {
  conn->feed(hexBytes("10 00 00 0E FF 03 00 57 60 00 00 00 00 00"));
  conn->feed(hexBytes("10 00 00 1C FF 03 00 21 45 00 00 14 00 00 00 00 40 11 00 00 C0 A8 1E 01 C0 A8 1E 0A"));
  conn->feedError(Error::New("scripted end"));
  (void)runLoop();
  EXPECT_NE(hexText(conn->written()).find("10 00 00 14 ff 03 c0 21 08 64 00 0c 00 57 60 00 00 00 00 00"),
            std::string::npos)
      << hexText(conn->written());
  EXPECT_EQ(count("Received IP packet outside data phase (current: 0, required: 5) - ignoring"), 1);
}

TEST_F(LoopFixture, StaleGenerationMessagesAreDropped) {
  auto stale = h->session->currentConnSession();
  auto next = h->promote();
  Error err = handleMessageForSession(*h->session, stale, SSTP_MSG_ECHO_REQUEST, {}, nullptr);
  EXPECT_FALSE(err);
  EXPECT_TRUE(conn->written().empty());
  EXPECT_EQ(count("Dropping message from stale SSTP connection generation"), 1);
  next->closeRaw();
}


// While the loop runs, IPv4 data is delivered by the reader thread itself
// (no hand-off per packet); control messages still reach the loop, in the
// stream's order relative to each other.
struct InlineDeliveryFixture : LoopFixture {
  SessionDeps sessionDeps() override {
    return SessionDeps{.pppFactory = fakes::dataPhasePPPEngine(),
                       .messageDispatch = pppMessageDispatch([this](std::span<const uint8_t> datagram) -> Error {
                         std::lock_guard lock(mu);
                         delivered.emplace_back(datagram.begin(), datagram.end());
                         deliveredOn.push_back(std::this_thread::get_id());
                         if (!datagram.empty() && datagram.back() == 0xEE) return Error::New("tun write failed");
                         return {};
                       })};
  }
  static std::string ipv4Packet(uint8_t last) {
    return "10 00 00 1C FF 03 00 21 45 00 00 14 00 00 00 00 40 11 00 00 C0 A8 1E 01 C0 A8 1E " + hexText({last});
  }
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::thread::id> deliveredOn;
};

TEST_F(InlineDeliveryFixture, IPv4IsDeliveredOnTheReaderThreadAndControlMessagesStillReachTheLoop) {
  conn->feed(hexBytes(ipv4Packet(0x01)));
  conn->feed(hexBytes("10 01 00 10 00 08 00 00 01 02 03 04 05 06 07 08"));
  conn->feed(hexBytes(ipv4Packet(0x02)));
  conn->feed(hexBytes("10 01 00 08 00 07 00 00"));  // a control message after the last packet
  conn->feedError(Error::New("scripted end"));
  Error err = runLoop();
  EXPECT_EQ(err.message(), "scripted end");
  std::lock_guard lock(mu);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].back(), 0x01);
  EXPECT_EQ(delivered[1].back(), 0x02);
  EXPECT_EQ(delivered[0].size(), 20u) << "the IPv4 packet without the PPP header";
  for (auto id : deliveredOn) EXPECT_NE(id, std::this_thread::get_id()) << "delivered by the reader, not the loop";
  EXPECT_NE(hexText(conn->written()).find("10 01 00 10 00 09 00 00 01 02 03 04 05 06 07 08"), std::string::npos)
      << "the Echo Request between the packets is answered by the loop";
}

TEST_F(InlineDeliveryFixture, AFailedDeliveryEndsTheLoopWithItsError) {
  conn->feed(hexBytes(ipv4Packet(0xEE)));
  Error err = runLoop();
  EXPECT_EQ(err.message(), "tun write failed");
}

TEST_F(InlineDeliveryFixture, PacketsDeliveredByTheReaderCountTowardsHalvingTheErrorCount) {
  feedRepeated(kReservedKind, 7);
  for (int i = 0; i < 20; ++i) conn->feed(hexBytes(ipv4Packet(0x03)));
  conn->feed(hexBytes("10 01 00 08 00 07 00 00"));
  conn->feedError(Error::New("scripted end"));
  (void)runLoop();
  EXPECT_EQ(account.errors(), 3);
}

}  // namespace
}  // namespace tessaro
