// The frame reader: header checks, resynchronisation, arrival times and how
// it ends.
#include <gtest/gtest.h>

#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::hexBytes;
using testing::hexText;
using testing::SessionHarness;

struct Expect {
  uint16_t type;
  std::string body;   // hex
  std::string error;  // exact text, "" for none
};

struct ResyncRow {
  std::string name;
  std::vector<std::string> chunks;  // hex, one read each at most
  std::vector<Expect> results;
};

class FrameReaderResync : public ::testing::TestWithParam<ResyncRow> {};

TEST_P(FrameReaderResync, ReadsTheStreamAsTheTableSays) {
  SessionHarness h;
  auto conn = h.promote();
  for (const auto& c : GetParam().chunks) conn->feed(hexBytes(c));
  auto reader = h.session->acquireConnReader();
  ASSERT_TRUE(reader);
  for (size_t i = 0; i < GetParam().results.size(); ++i) {
    const Expect& want = GetParam().results[i];
    auto [type, body, err] = h.session->receiveSstpMessageFromReader(*reader);
    SCOPED_TRACE("result " + std::to_string(i));
    EXPECT_EQ(err.message(), want.error);
    if (want.error.empty()) {
      EXPECT_EQ(type, want.type);
      EXPECT_EQ(hexText(body), hexText(hexBytes(want.body)));
    }
  }
}

std::vector<std::string> repeated(const std::string& chunk, int n) { return std::vector<std::string>(n, chunk); }

ResyncRow elevenBadHeaders() {
  ResyncRow row{"ElevenBadHeadersGiveTenVersionErrorsThenTooManyAndReadingGoesOn", repeated("00 00 00 00", 11), {}};
  for (int i = 0; i < 10; ++i) row.results.push_back({0, "", "PROTOCOL_ERROR: invalid SSTP version 0"});
  row.results.push_back({0, "", "PROTOCOL_ERROR: too many protocol errors"});
  row.chunks.push_back("10 01 00 08 00 02 00 00");
  row.results.push_back({2, "", ""});
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameReaderResync,
    ::testing::Values(
        ResyncRow{"VersionByteAtPositionOneIsFollowedByOneMoreByte",
                  {"00 10 01 00 0c 00 04 00 00 aa bb cc dd"},
                  {{4, "aa bb cc dd", ""}}},
        ResyncRow{"VersionByteAtPositionTwoTakesTwoMoreBytes",
                  {"ff ee 10 00 00 06 00 21"},
                  {{0, "00 21", ""}}},
        ResyncRow{"GarbageBetweenPacketsIsSkipped",
                  {"10 00 00 05 7e", "ff ee", "10 01 00 08 00 02 00 00"},
                  {{0, "7e", ""}, {2, "", ""}}},
        ResyncRow{"HeaderWithoutVersionByteIsDroppedWholeAndReadingContinues",
                  {"01 02 03 04 10 01 00 08 00 09 00 00"},
                  {{0, "", "PROTOCOL_ERROR: invalid SSTP version 1"}, {9, "", ""}}},
        elevenBadHeaders(),
        ResyncRow{"UnsupportedKindByte",
                  {"10 02 00 08", "10 00 00 05 01"},
                  {{0, "", "PROTOCOL_ERROR: unsupported SSTP reserved field value 2"}, {0, "01", ""}}},
        ResyncRow{"DataLengthBelowItsHeader", {"10 00 00 03"}, {{0, "", "PROTOCOL_ERROR: invalid SSTP length field 3"}}},
        ResyncRow{"ControlLengthBelowItsHeader",
                  {"10 01 00 07 00 01 00 00"},
                  {{0, "", "PROTOCOL_ERROR: invalid SSTP length field 7"}}},
        ResyncRow{"ControlLengthEightHasAnEmptyBody", {"10 01 00 08 00 07 00 00"}, {{7, "", ""}}},
        ResyncRow{"AllSixteenLengthBitsCount",
                  {"10 00 10 04", std::string(0x1000 * 2, '0')},
                  {{0, std::string(0x1000 * 2, '0'), ""}}},
        ResyncRow{"PacketSplitIntoSingleBytes",
                  {"10", "01", "00", "0a", "00", "08", "00", "00", "ab", "cd"},
                  {{8, "ab cd", ""}}}),
    [](const auto& info) { return info.param.name; });

TEST(FrameReader, EndOfStreamEndsTheThreadAndLaterReceivesReportClosing) {
  SessionHarness h;
  auto conn = h.promote();
  conn->feed(hexBytes("10 00 00 05 01 10 00"));
  conn->feedError(ErrEOF);
  auto reader = *h.session->acquireConnReader();
  auto [t1, b1, e1] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_FALSE(e1);
  auto [t2, b2, e2] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_EQ(e2.message(), "unexpected EOF");
  ASSERT_TRUE(reader->done->waitFor(std::chrono::seconds(2)));
  auto [t3, b3, e3] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_TRUE(errorIs(e3, errConnectionClosing));
}

TEST(FrameReader, ReplacedConnectionEndsTheReadAsClosingWithoutAnErrorLine) {
  SessionHarness h;
  std::vector<CoreEvent> events;
  std::mutex mu;
  h.session->SetEventSink([&](const CoreEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  auto first = h.promote();
  auto reader = *h.session->acquireConnReader();
  reader->startReading();
  h.promote();  // a reconnect replaces the generation
  EXPECT_TRUE(first->closedRaw());
  auto [type, body, err] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_TRUE(errorIs(err, errConnectionClosing));
  ASSERT_TRUE(reader->done->waitFor(std::chrono::seconds(2)));
  std::lock_guard lock(mu);
  for (const auto& e : events) EXPECT_NE(e.Level, "error") << e.Message;
}

TEST(FrameReader, ArrivalTimeOfABufferedPacketIsThatOfItsBufferFill) {
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1000)));
  SessionHarness h(clock);
  auto conn = h.promote();
  auto reader = *h.session->acquireConnReader();
  const MonoTime t0 = clock->monotonicNow();
  clock->advance(std::chrono::seconds(1));
  const MonoTime t1 = clock->monotonicNow();
  conn->feed(hexBytes("10 00 00 05 01 10 00 00 05 02"));  // two packets in one arrival
  reader->startReading();
  sstpReadResult first;
  ASSERT_EQ(reader->nextResult(first), sstpConnReader::Wait::Ok);
  EXPECT_EQ(first.receivedAt, t1);
  clock->advance(std::chrono::seconds(5));
  sstpReadResult second;
  ASSERT_EQ(reader->nextResult(second), sstpConnReader::Wait::Ok);
  EXPECT_EQ(second.receivedAt, t1);
  conn->feed(hexBytes("10 00 00 05 03"));
  sstpReadResult third;
  ASSERT_EQ(reader->nextResult(third), sstpConnReader::Wait::Ok);
  EXPECT_EQ(third.receivedAt, t1 + std::chrono::seconds(5));
  EXPECT_NE(t0, t1);
}

TEST(FrameReader, CountsReceivedPacketsByTheirLengthField) {
  SessionHarness h;
  auto conn = h.promote();
  conn->feed(hexBytes("10 00 00 06 00 21 10 01 00 08 00 09 00 00"));
  auto reader = *h.session->acquireConnReader();
  h.session->receiveSstpMessageFromReader(reader);
  h.session->receiveSstpMessageFromReader(reader);
  EXPECT_EQ(h.session->CoreSnapshot().BytesIn, 14u);
}

}  // namespace
}  // namespace tessaro
