// What a server can make the client log: a line it can cause once for every
// packet it sends is written for a burst per kind, the rest is only counted,
// and the count is reported once the burst is over.
#include <gtest/gtest.h>

#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::hexBytes;

constexpr int kFlood = 1000;

struct FloodRow {
  std::string name;
  uint16_t msgType;
  std::string body;  // hex
  std::string line;  // what the written line says
};

void PrintTo(const FloodRow& row, std::ostream* os) { *os << row.name; }

class ServerDrivenLines : public ::testing::TestWithParam<FloodRow> {
 protected:
  ServerDrivenLines() : clock(std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797000000)))) {
    SessionDeps deps;
    deps.pppFactory = pppEngineFactory();  // a fresh engine: not yet in the data phase
    deps.keepaliveWakeCap = 1ms;           // a keepalive notices the moved clock at once
    h = std::make_unique<testing::SessionHarness>(clock, deps);
    h->session->SetLogLevel("info");
    events.attach(*h->session);
    conn = h->promote();
    h->markConnected();
  }
  void flood(const FloodRow& row, int times) {
    const auto body = hexBytes(row.body);
    const auto session = h->session->currentConnSession();
    for (int i = 0; i < times; ++i) ASSERT_FALSE(h->session->handleMessageForSession(session, row.msgType, body));
  }

  // The events outlive the harness, whose destruction joins the threads
  // that write them.
  testing::EventLog events;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<testing::SessionHarness> h;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_P(ServerDrivenLines, AFloodWritesOneBurstAndThenSaysHowManyLinesWereLeftOut) {
  const auto& row = GetParam();
  flood(row, kFlood);
  EXPECT_EQ(events.lines(row.line), RepeatedLogLines::kBurst);
  EXPECT_EQ(events.lines("Suppressed"), 0) << "the burst is not over yet";

  // The keepalive's next check after the window reports the count, with
  // the last line written as its example.
  clock->advance(RepeatedLogLines::kWindow);
  h->session->reportSuppressedLines(false);
  EXPECT_EQ(events.lines(Sprintf("Suppressed %d repeated log lines like: ", kFlood - RepeatedLogLines::kBurst)), 1);
  EXPECT_EQ(events.lines("like: " + row.line), 1);

  // A new window writes a new burst; the end of the connection reports
  // what is left.
  flood(row, RepeatedLogLines::kBurst + 5);
  EXPECT_EQ(events.lines(row.line), 2 * RepeatedLogLines::kBurst + 1);
  (void)h->session->Disconnect();
  EXPECT_EQ(events.lines("Suppressed 5 repeated log lines like: "), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServerDrivenLines,
    ::testing::Values(FloodRow{"UnknownSstpMessageType", 0x00FF, "", "Unhandled SSTP message type: 0x00FF"},
                      FloodRow{"EchoResponses", 9, "00 00 00 00 00 00 00 01", "Heartbeat response received"},
                      FloodRow{"UnknownPPPProtocol", 0, "FF 03 12 35 01 02 03", "Unsupported PPP protocol: 0x1235"},
                      FloodRow{"IPv4BeforeTheDataPhase", 0, "FF 03 00 21 45 00 00 14",
                               "Received IP packet outside data phase"},
                      FloodRow{"IPv6Packets", 0, "FF 03 00 57 60 00 00 00", "Rejecting IPv6 packet"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerDrivenLines, KindsAreCountedApartAndTheKeepaliveReportsTheEndOfABurstByItself) {
  h->session->startSstpEchoKeepAlive();
  const FloodRow unknown{"", 0x00FF, "", "Unhandled SSTP message type"};
  const FloodRow echo{"", 9, "", "Heartbeat response received"};
  flood(unknown, 50);
  flood(echo, 3);
  EXPECT_EQ(events.lines(unknown.line), RepeatedLogLines::kBurst);
  EXPECT_EQ(events.lines(echo.line), 3) << "another kind has a burst of its own";
  // The responses keep the link alive; only the clock moves.
  clock->advance(RepeatedLogLines::kWindow + 1s);
  EXPECT_TRUE(events.waitLine("Suppressed 40 repeated log lines like: Unhandled SSTP message type"));
  h->session->stopSstpEchoKeepAlive();
  EXPECT_EQ(events.lines("Suppressed"), 1);
}

}  // namespace
}  // namespace tessaro
