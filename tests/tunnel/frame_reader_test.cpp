// The frame reader: header checks, resynchronisation, arrival times and how
// it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "tunnel/lifecycle_fakes.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::hexBytes;
using testing::hexText;
using testing::SessionHarness;

// Drives a session's frame reader with scripted SSTP bytes and checks what comes out: packets,
// exact error texts, arrival times, byte counts, log lines and reused body buffers. A test calls
// promote() to give the harness session a scripted connection, feeds it bytes, acquires the reader
// and receives results in stream order; tests that call nextResult() themselves call
// startReading() first. LogBurstLimiter and isExpectedConnCloseError are tested on their own, the
// one with explicit times, the other with a table of errors.
struct Expect {
  // The type field of a control packet. Data packets have no such field and are reported as 0.
  uint16_t type;
  // What is left after the header: a data packet loses 4 bytes, a control packet 8, because its
  // type sits behind the length.
  std::string body;   // hex
  std::string error;  // exact text, "" for none
};

struct ResyncRow {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<std::string> chunks;  // hex, one read each at most
  std::vector<Expect> results;
};

class FrameReaderResync : public ::testing::TestWithParam<ResyncRow> {};

// Feeds every chunk before the reader is acquired, then asks for exactly as many results as the
// row lists. No end of stream is fed, so a row must not list more results than its bytes can give.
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
    // An error row says nothing about type and body, so the 0 and "" in its columns are only
    // fillers.
    if (want.error.empty()) {
      EXPECT_EQ(type, want.type);
      // The expected hex goes through bytes and back, so spacing in the table does not matter and
      // a mismatch is printed as hex.
      EXPECT_EQ(hexText(body), hexText(hexBytes(want.body)));
    }
  }
}

std::vector<std::string> repeated(const std::string& chunk, int n) { return std::vector<std::string>(n, chunk); }

// The protocol error count has its limit between the tenth and the eleventh bad header: ten get
// the version error, the eleventh the "too many" text.
ResyncRow elevenBadHeaders() {
  ResyncRow row{"ElevenBadHeadersGiveTenVersionErrorsThenTooManyAndReadingGoesOn", repeated("00 00 00 00", 11), {}};
  for (int i = 0; i < 10; ++i) row.results.push_back({0, "", "PROTOCOL_ERROR: invalid SSTP version 0"});
  row.results.push_back({0, "", "PROTOCOL_ERROR: too many protocol errors"});
  // A good control packet after the eleventh error shows that the limit changes the error reported
  // but does not stop the reader.
  row.chunks.push_back("10 01 00 08 00 02 00 00");
  row.results.push_back({2, "", ""});
  return row;
}

// A header is read as 4 bytes. If 0x10 stands later among them, the bytes before it are dropped
// and as many new ones read: ff ee 10 00 takes 00 06 and becomes 10 00 00 06, a data packet with 2
// body bytes. Without any 0x10 all 4 are dropped. Lengths include the header, so 4 is the least
// for data and 8 for control. In the sixteen-bit row 0x1004 means 4096 body bytes; keeping only
// the low 12 bits would leave 4 and an empty body.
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
  // One whole packet, then the first 2 bytes of a header that never completes. The whole packet
  // must still be delivered before the error.
  conn->feed(hexBytes("10 00 00 05 01 10 00"));
  conn->feedError(ErrEOF);
  auto reader = *h.session->acquireConnReader();
  auto [t1, b1, e1] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_FALSE(e1);
  auto [t2, b2, e2] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_EQ(e2.message(), "unexpected EOF");
  // Waits for the reader's thread to finish first, so the third receive meets a reader that has
  // already ended and must still return an error.
  ASSERT_TRUE(reader->done->waitFor(std::chrono::seconds(2)));
  auto [t3, b3, e3] = h.session->receiveSstpMessageFromReader(reader);
  EXPECT_TRUE(errorIs(e3, errConnectionClosing));
}

// Being replaced is a normal way for a reader to end: the second promote() closes the first
// connection, and the receive must report closing rather than a read failure, with no event of
// level "error".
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
  // The sink fills the vector under this mutex and may be called from another thread, so the check
  // takes it too.
  std::lock_guard lock(mu);
  for (const auto& e : events) EXPECT_NE(e.Level, "error") << e.Message;
}

// The reader is acquired at t0 and the bytes are fed at t1, one second later, so a stamp taken at
// acquisition would show up as t0.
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
  // The second packet is already buffered. Moving the clock before it is taken shows that the time
  // of taking does not count: it keeps t1, while the third packet, fed after the move, gets t1
  // plus 5 seconds.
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

// Headers count as well: 6 bytes for the data packet and 8 for the control packet with an empty
// body make 14.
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

namespace tessaro {
namespace {

// Three lines pass at 100 s; the fourth and the one at 109.999 s are counted, giving 2. At 110 s
// exactly a new window opens, and its first line carries that 2 and uses up one of its own three
// places.
TEST(LogBurstLimiter, WritesTheBurstThenCountsTheRestUntilTheNextWindow) {
  LogBurstLimiter limiter(3, std::chrono::seconds(10));
  const MonoTime t0{std::chrono::seconds(100)};
  for (int i = 0; i < 3; ++i) {
    auto d = limiter.admit(t0);
    EXPECT_TRUE(d.write) << i;
    EXPECT_EQ(d.suppressedBefore, 0);
  }
  EXPECT_FALSE(limiter.admit(t0).write) << "the fourth line of the window is counted only";
  EXPECT_FALSE(limiter.admit(t0 + std::chrono::milliseconds(9999)).write);
  auto next = limiter.admit(t0 + std::chrono::seconds(10));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressedBefore, 2) << "the new window first reports what was left out";
  // The 2 was already handed over by admit(), so nothing is left to flush; a count is reported
  // once only.
  EXPECT_EQ(limiter.flush(), 0);
  // These two fill the window opened at 110 s, so the next line is the one suppressed.
  limiter.admit(t0 + std::chrono::seconds(11));
  limiter.admit(t0 + std::chrono::seconds(11));
  EXPECT_FALSE(limiter.admit(t0 + std::chrono::seconds(11)).write);
  EXPECT_EQ(limiter.flush(), 1) << "the end of the source reports the rest";
  EXPECT_EQ(limiter.flush(), 0);
}

// Garbage on the stream must not amplify into the log: the reader's
// protocol-error lines share one limited burst, and one line says how many
// were left out. The clock stands still, so every line falls in one window.
struct GarbageLog : ::testing::Test {
  GarbageLog() : h(std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797000000)))) {
    h.session->SetLogLevel("info");
    events.attach(*h.session);
    conn = h.promote();
  }
  // Reads `results` results and ends the reader, which reports the rest.
  void readAndEnd(size_t results) {
    // Every result must be a protocol error, so callers pass only as many as the fed headers
    // produce.
    auto reader = h.session->acquireConnReader();
    ASSERT_TRUE(reader);
    for (size_t i = 0; i < results; ++i) {
      auto [type, body, err] = h.session->receiveSstpMessageFromReader(*reader);
      ASSERT_EQ(err.message().rfind("PROTOCOL_ERROR:", 0), 0u) << i << ": " << err.message();
    }
    (*reader)->stopReading();
    // The summary is written when the reader ends, so the wait on done must come before a test
    // counts lines.
    conn->closeRaw();
    (*reader)->done->wait();
  }
  size_t logBytes() {
    std::lock_guard lock(events.mu);
    size_t n = 0;
    for (const auto& e : events.events)
      if (e.Kind == "log") n += e.Message.size();
    return n;
  }
  // Counts every log line except the summary, whatever it is about, so an unrelated line at this
  // level would also break the comparisons with the burst.
  int protocolLines() {
    std::lock_guard lock(events.mu);
    int n = 0;
    for (const auto& e : events.events)
      if (e.Kind == "log" && e.Message.find("Suppressed") == std::string::npos) ++n;
    return n;
  }
  SessionHarness h;
  testing::EventLog events;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(GarbageLog, SixteenKilobytesOfGarbageWriteLessLogThanTheyAreLong) {
  std::vector<uint8_t> garbage(16 * 1024);
  // A 0x10 would make the reader shift to it and read extra bytes. With none, each 4 bytes are one
  // dropped header, so 16384 bytes give exactly 4096 errors and 3 * 4096 = 12288 lines before
  // limiting.
  for (size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
    if (garbage[i] == 0x10) garbage[i] = 0x11;  // no version byte: every header is bad
  }
  conn->feed(garbage);
  readAndEnd(garbage.size() / 4);
  EXPECT_LT(logBytes(), garbage.size() / 4) << "the log stays far smaller than the garbage";
  EXPECT_EQ(protocolLines(), sstpConnReader::kProtocolLogBurst);
  // Three lines per bad header (an invalid-packet line, the resync attempt,
  // and the version error or, every eleventh, the ERROR line); all but the
  // burst are counted in one summary.
  EXPECT_EQ(events.lines("Suppressed "), 1);
  EXPECT_EQ(events.lines(Sprintf("Suppressed %d repeated SSTP protocol error log lines",
                                 3 * garbage.size() / 4 - sstpConnReader::kProtocolLogBurst)),
            1);
}

TEST_F(GarbageLog, TheBurstIsWrittenWholeAndOneHeaderMoreIsSummarised) {
  // Each bad header writes three lines, so this fills the burst exactly only while
  // kProtocolLogBurst is a multiple of 3.
  const size_t headers = sstpConnReader::kProtocolLogBurst / 3;
  for (size_t i = 0; i < headers; ++i) conn->feed(hexBytes("00 00 00 00"));
  readAndEnd(headers);
  EXPECT_EQ(protocolLines(), sstpConnReader::kProtocolLogBurst);
  EXPECT_EQ(events.lines("Suppressed"), 0) << "nothing was left out at the bound";
}

TEST_F(GarbageLog, OneHeaderPastTheBurstIsSummarised) {
  // One header over the bound leaves out its three lines. The clock does not move, so no new
  // window reports them; the summary comes from ending the reader.
  const size_t headers = sstpConnReader::kProtocolLogBurst / 3 + 1;
  for (size_t i = 0; i < headers; ++i) conn->feed(hexBytes("00 00 00 00"));
  readAndEnd(headers);
  EXPECT_EQ(protocolLines(), sstpConnReader::kProtocolLogBurst);
  EXPECT_EQ(events.lines("Suppressed 3 repeated SSTP protocol error log lines"), 1);
}


// A consumer that keeps passing the same result gets every body in one of a
// few buffers that go round between it and the reader: after the first
// packets, steady traffic allocates nothing.
TEST(FrameReaderBuffers, BodyBuffersAreHandedBackAndReused) {
  SessionHarness h;
  auto conn = h.promote();
  constexpr int kPackets = 40;
  for (int i = 0; i < kPackets; ++i) {
    // Length 0x0C is 12, leaving 8 body bytes, the last of them the packet's number; the shorter
    // form has length 9 and 5 body bytes.
    std::vector<uint8_t> packet = {0x10, 0x00, 0x00, 0x0C, 0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00,
                                   static_cast<uint8_t>(i)};
    // Later packets are smaller: a reused buffer keeps its storage.
    if (i >= kPackets / 2) packet = {0x10, 0x00, 0x00, 0x09, 0xFF, 0x03, 0x00, 0x21, static_cast<uint8_t>(i)};
    conn->feed(packet);
  }
  auto reader = h.session->acquireConnReader();
  ASSERT_TRUE(reader);
  // Declared outside the loop on purpose: passing the same object again is what gives the previous
  // body buffer back.
  sstpReadResult result;
  std::set<const uint8_t*> storage;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_FALSE(h.session->receiveSstpMessageInto(*reader, result)) << i;
    ASSERT_FALSE(result.data.empty());
    EXPECT_EQ(result.data.back(), static_cast<uint8_t>(i)) << "a reused buffer never mixes two packets";
    // From packet 20 on, a buffer that held 8 bytes may carry 5; the size check would catch an old
    // tail left behind.
    EXPECT_EQ(result.data.size(), i >= kPackets / 2 ? 5u : 8u);
    storage.insert(result.data.data());
  }
  EXPECT_LE(storage.size(), 4u) << "buffers go round instead of one per packet";
}

// What counts as a connection closed under a read or a write (the close of
// this side, a session leaving it, the peer's reset, a write after it) is
// decided by the error's errno or sentinel anywhere in its chain, never by
// its text, which differs between systems and languages.
struct CloseRow {
  const char* name;
  Error err;
  bool expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of CloseRow;
// failures then show the row's name.
void PrintTo(const CloseRow& r, std::ostream* os) { *os << r.name; }

class ExpectedConnClose : public ::testing::TestWithParam<CloseRow> {};

TEST_P(ExpectedConnClose, IsDecidedByErrnoOrSentinelThroughTheWrapping) {
  EXPECT_EQ(isExpectedConnCloseError(GetParam().err), GetParam().expected) << GetParam().err.message();
}

// Rows with only the text of a close must be false, and the reset under a foreign text must be
// true. In the joined row the search has to go past ETIMEDOUT to reach ECONNRESET. End of stream
// and EBADF do not count as expected closes.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpectedConnClose,
    ::testing::Values(
        CloseRow{"NoError", Error(), false},
        CloseRow{"Closing", errConnectionClosing, true},
        CloseRow{"ClosingWrapped", Errorf("leave: %w", errConnectionClosing), true},
        CloseRow{"Unavailable", errConnectionUnavailable, true},
        CloseRow{"ClosedHere", ErrNetClosed, true},
        CloseRow{"ClosedHereWrapped", Errorf("send initial IPCP request: %w", ErrNetClosed), true},
        CloseRow{"BrokenPipe", Error::FromErrno(EPIPE, "write"), true},
        CloseRow{"ResetByPeer", Error::FromErrno(ECONNRESET, "read"), true},
        CloseRow{"ResetInOtherWords", Error::WithCauses("写入失败", {Error::FromErrno(ECONNRESET)}), true},
        CloseRow{"ResetJoinedAfterAnotherErrno",
                 Error::Join({Error::FromErrno(ETIMEDOUT, "read"), Error::FromErrno(ECONNRESET, "write")}), true},
        CloseRow{"BrokenPipeTextAlone", Error::New("write: broken pipe"), false},
        CloseRow{"ResetTextAlone", Error::New("connection reset by peer"), false},
        CloseRow{"ClosedTextAlone", Error::New("use of closed network connection"), false},
        CloseRow{"EndOfStream", ErrEOF, false},
        CloseRow{"TimedOut", Error::FromErrno(ETIMEDOUT, "read"), false},
        CloseRow{"Unreachable", Errorf("read: %w", Error::FromErrno(EHOSTUNREACH)), false},
        CloseRow{"BadDescriptor", Error::FromErrno(EBADF, "write"), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
