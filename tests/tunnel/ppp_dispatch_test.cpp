/*
 * Feeds raw PPP frames to the dispatcher and observes where each one ends up: delivered as IPv4,
 * answered with a reject, queued for the engine or dropped. A recording sink plays the session and
 * captures deliveries, replies and log lines, while a real but never started engine supplies
 * message identifiers and the packet queue. Leaving the sink's engine pointer null gives the case
 * of a session without an engine.
 */
#include "tunnel/ppp/ppp_dispatch.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "tunnel/ppp_scenario.h"

namespace tessaro {
namespace {

using ppptest::hex;
using ppptest::normHex;
using ppptest::toHex;

// A sentinel, so the test can recognise by identity that the dispatcher passed on the sink's own
// error.
const Error kClosing = Error::Sentinel("connection is closing");

// Records what the dispatcher asks of the session. The translator is counted because a request for
// it shows that log text is being built, even if nothing is logged afterwards; the counter is
// mutable since that accessor is const.
struct FakeSink : PPPFrameSink {
  int level = LevelDebug;
  PPPManager* ppp = nullptr;
  mutable int translations = 0;
  Translator tr{"en"};
  std::vector<std::pair<int, std::string>> logs;
  std::vector<BilingualText> texts;
  std::vector<std::string> sent;
  std::vector<std::string> delivered;

  bool frameLogEnabled(int l) const override { return l <= level; }
  // Both lists grow together, so the same index in each belongs to one log call.
  void frameLog(int l, std::string_view, const std::string& text, const BilingualText& t) override {
    logs.emplace_back(l, text);
    texts.push_back(t);
  }
  const Translator& frameTranslator() const override {
    ++translations;
    return tr;
  }
  PPPManager* currentPPP() override { return ppp; }
  Error deliverIPv4(std::span<const uint8_t> d, PPPManager*) override {
    delivered.push_back(toHex({d.begin(), d.end()}));
    return {};
  }
  Error sendFrame(std::span<const uint8_t> f) override {
    sent.push_back(toHex({f.begin(), f.end()}));
    return {};
  }
  Error closingError() const override { return kClosing; }
};

struct NullHost : PPPHost {
  bool pppLogEnabled(int) const override { return false; }
  void pppLog(int, std::string_view, const std::string&, const BilingualText&) override {}
  Error sendPPPFrame(std::span<const uint8_t>) override { return {}; }
  void closePPPConnection() override {}
  Duration pppConfiguredTimeout() const override { return {}; }
};

struct Row {
  std::string name;
  std::string frame;
  std::vector<std::string> sent;
  std::vector<std::string> delivered;
  size_t queued = 0;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kDatagram = "45000014 00000000 40110000 C0A81E01 C0A81E0A";

class FrameDispatch : public testing::TestWithParam<Row> {};

TEST_P(FrameDispatch, AnswersOrRoutesEachFrame) {
  const auto& row = GetParam();
  NullHost host;
  PPPManager ppp(&host, "u", "p");
  FakeSink sink;
  sink.ppp = &ppp;
  auto frame = hex(row.frame);
  EXPECT_TRUE(dispatchPPPFrame(frame, sink).ok());
  std::vector<std::string> want;
  for (auto& s : row.sent) want.push_back(normHex(s));
  EXPECT_EQ(sink.sent, want);
  std::vector<std::string> wantDelivered;
  for (auto& s : row.delivered) wantDelivered.push_back(normHex(s));
  EXPECT_EQ(sink.delivered, wantDelivered);
  // The engine is not running, so nothing drains its queue. Filling it until it refuses counts the
  // free slots; the rest were taken by the dispatcher. With ten slots, nine accepted offers mean
  // one queued packet.
  size_t queued = 0;
  while (ppp.offerPacket(PPPPacket{})) ++queued;
  EXPECT_EQ(PPPManager::pppChanSize - queued, row.queued);
}

// Rejects carry identifier 0x64, the first one (100) a fresh engine hands out. Their LCP length
// counts 4 header bytes, 2 protocol bytes and the rejected data: 6 bytes of IPv6 give 0x000C. A
// compressed protocol such as FD is widened to 00FD. An IPV6CP request with options gets them back
// under its own identifier 07; one without has nothing to list, so the whole protocol is rejected.
INSTANTIATE_TEST_SUITE_P(
    Rows, FrameDispatch,
    testing::ValuesIn(std::vector<Row>{
        {"OneByteFrameIsIgnored", "FF", {}, {}, 0},
        {"DeliversIPv4", "FF03 0021" + kDatagram, {}, {kDatagram}, 0},
        {"DeliversIPv4WithoutAddressAndControl", "0021" + kDatagram, {}, {kDatagram}, 0},
        {"DeliversIPv4WithCompressedProtocol", "21" + kDatagram, {}, {kDatagram}, 0},
        {"RejectsIPv6WithNextIdentifier", "FF03 0057 60000000 0000", {"FF03C021 0864000C 0057 60000000 0000"}, {}, 0},
        {"RejectsIPV6CPRequestOptions", "FF03 8057 0107000E 010A 0011 2233 4455 6677",
         {"FF03 8057 0407000E 010A 0011 2233 4455 6677"}, {}, 0},
        {"ProtocolRejectsEmptyIPV6CPRequest", "FF03 8057 01070004", {"FF03C021 0864000A 8057 01070004"}, {}, 0},
        {"IgnoresIPV6CPReject", "FF03 8057 0407000E 010A 0011 2233 4455 6677", {}, {}, 0},
        {"IgnoresIPV6CPAck", "FF03 8057 02070004", {}, {}, 0},
        {"ProtocolRejectsPAP", "FF03 C023 01010006 0000", {"FF03C021 0864000C C023 01010006 0000"}, {}, 0},
        {"ProtocolRejectsCompressedUnknownProtocol", "FD 0102", {"FF03C021 08640008 00FD 0102"}, {}, 0},
        {"IgnoresProtocolZero", "FF03 0000 0102", {}, {}, 0},
        {"QueuesLCP", "FF03 C021 09010008 00000000", {}, {}, 1},
        {"QueuesCHAPAndIPCP", "C223 01010004", {}, {}, 1},
        {"DropsControlPacketWithLengthBeyondData", "FF03 C021 09010010 00000000", {}, {}, 0},
    }),
    [](const auto& info) { return info.param.name; });

// A reject drops the frame's two address and control bytes but puts eight in front, so it would be
// six bytes longer than the frame it quotes. At the maximum size the quoted data must be cut.
TEST(FrameDispatch, TruncatesProtocolRejectOfNearMaximumFrame) {
  NullHost host;
  PPPManager ppp(&host, "u", "p");
  FakeSink sink;
  sink.ppp = &ppp;
  std::vector<uint8_t> frame = {0xFF, 0x03, 0x40, 0x01};
  frame.resize(kMaxPPPFrameInSSTP, 0xAB);
  ASSERT_TRUE(dispatchPPPFrame(frame, sink).ok());
  ASSERT_EQ(sink.sent.size(), 1u);
  auto reject = hex(sink.sent[0]);
  EXPECT_EQ(reject.size(), kMaxPPPFrameInSSTP);
  // Offset 6 follows address, control, protocol, code and identifier. The LCP length leaves out
  // the first four bytes of the frame; the rejected protocol starts at offset 8.
  EXPECT_EQ(readBE16(reject, 6), reject.size() - 4) << "the LCP length matches what was sent";
  EXPECT_EQ(readBE16(reject, 8), 0x4001);
}

// A reject needs an identifier from the engine. Without one nothing is sent and the sink's closing
// error is returned, whereas a control packet is dropped and still counts as success.
TEST(FrameDispatch, RejectWithoutEngineReportsClosing) {
  FakeSink sink;
  Error err = dispatchPPPFrame(hex("FF03 0057 60000000"), sink);
  EXPECT_TRUE(errorIs(err, kClosing));
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_TRUE(dispatchPPPFrame(hex("FF03 C021 09010008 00000000"), sink).ok()) << "control packets without engine are dropped";
}

// Data frames come once per packet, so the level must be checked before any text is built, not
// just before it is logged.
TEST(FrameDispatch, FormatsNothingForDataFramesBelowDebug) {
  FakeSink sink;
  sink.level = LevelInfo;
  ASSERT_TRUE(dispatchPPPFrame(hex("FF03 0021" + kDatagram), sink).ok());
  EXPECT_EQ(sink.translations, 0);
  EXPECT_TRUE(sink.logs.empty());
}

// The two frames differ only in their protocol, so the one missing line can only be the dump. The
// search for the payload bytes also catches them in any other CHAP line.
TEST(FrameDispatch, LeavesAuthenticationFramesOutOfTheRawDump) {
  NullHost host;
  PPPManager ppp(&host, "u", "p");
  FakeSink chap, lcp;
  chap.ppp = lcp.ppp = &ppp;
  ASSERT_TRUE(dispatchPPPFrame(hex("FF03 C223 0201000C DEADBEEF 00000000"), chap).ok());
  ASSERT_TRUE(dispatchPPPFrame(hex("FF03 C021 0201000C DEADBEEF 00000000"), lcp).ok());
  EXPECT_EQ(chap.logs.size() + 1, lcp.logs.size()) << "one raw dump line fewer for CHAP";
  for (const auto& [level, text] : chap.logs) EXPECT_EQ(text.find("de ad be ef"), std::string::npos) << text;
}

// A frame of a protocol the client does not speak: its warning reaches the
// session in the session's language and in each of the window's.
TEST(FrameDispatch, ItsCatalogueLinesComeInEachLanguageOfTheWindow) {
  FakeSink sink;
  // At this level no debug line can come first, so the front entry is the warning.
  sink.level = LevelWarn;
  (void)dispatchPPPFrame(hex("FF03 1235 01020304"), sink);  // no engine to reject it: the reject fails
  ASSERT_FALSE(sink.logs.empty());
  EXPECT_EQ(sink.texts.front().English, sink.logs.front().second) << "the session here writes English";
  // The 8 is the whole frame, with address, control and protocol bytes: 2 + 2 + 4.
  EXPECT_EQ(sink.texts.front().Chinese, TranslateGlobal("ppp.unsupported_protocol_length", 0x1235, 8));
  EXPECT_NE(sink.texts.front().Chinese, sink.texts.front().English);
}

}  // namespace
}  // namespace tessaro
