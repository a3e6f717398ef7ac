// Bytes on the wire for every message the client sends, the data-packet
// limits and send buffer, and the gateway's reply path.
#include <gtest/gtest.h>

#include "fakes/session_steps.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

using testing::hexBytes;
using testing::hexText;
using testing::SessionHarness;

// 2026-12-13 and a bit: 0x69 3d 9d 80 .. as whole seconds.
constexpr int64_t kNowSeconds = 1797000000;

struct WireRow {
  // Becomes the test's name suffix, so it must be unique in the table and made of characters
  // GoogleTest accepts in a name.
  std::string name;
  // Gets the session and the generation current at the time of the call; rows for senders that
  // take no generation ignore the second argument. A set Error fails the test.
  std::function<Error(Harborline&, const sstpConnSession&)> send;
  std::string expected;
};

class ClientMessageBytes : public ::testing::TestWithParam<WireRow> {};

TEST_P(ClientMessageBytes, EqualTheProtocolTable) {
  // A clock fixed at 1797000000 s (0x6b1c0b40) makes the echo request's timestamp predictable: it
  // ends the row's expected bytes as eight big-endian bytes, the upper four zero.
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::seconds(kNowSeconds)));
  SessionHarness h(clock);
  auto conn = h.promote();
  h.markConnected();
  ASSERT_FALSE(GetParam().send(*h.session, h.session->currentConnSession()));
  // Compares the joined byte stream, so a row holds whether the sender used one write or several.
  // Passing the expected text through hexBytes and hexText gives both sides the same spacing and
  // letter case.
  EXPECT_EQ(hexText(conn->written()), hexText(hexBytes(GetParam().expected)));
}

std::vector<uint8_t> repeatByte(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

INSTANTIATE_TEST_SUITE_P(
    Table, ClientMessageBytes,
    ::testing::Values(
        WireRow{"CallConnectRequest",
                [](Harborline& s, const sstpConnSession& g) { return s.sendSstpMessageForSession(g, 1); },
                "10 01 00 08 00 01 00 00"},
        WireRow{"CallConnected",
                [](Harborline& s, const sstpConnSession& g) { return s.sendSstpMessageForSession(g, 4); },
                "10 01 00 08 00 04 00 00"},
        WireRow{"CallDisconnect", [](Harborline& s, const sstpConnSession&) { return s.sendSstpMessage(6); },
                "10 01 00 08 00 06 00 00"},
        WireRow{"CallDisconnectAck", [](Harborline& s, const sstpConnSession&) { return s.sendSstpMessage(7); },
                "10 01 00 08 00 07 00 00"},
        WireRow{"EchoRequestCarriesTheClockInWholeSeconds",
                [](Harborline& s, const sstpConnSession& g) { return s.sendEchoForSession(Background(), g); },
                "10 01 00 10 00 08 00 00 00 00 00 00 6b 1c 0b 40"},
        WireRow{"EchoResponseEchoesTheRequestBody",
                [](Harborline& s, const sstpConnSession& g) {
                  // The same eight bytes the echo request row expects, here handed in by the
                  // caller: 8 header bytes plus 8 of body give the length 0x10.
                  auto body = hexBytes("00 00 00 00 6b 1c 0b 40");
                  return s.sendSstpMessageForSession(g, 9, body);
                },
                "10 01 00 10 00 09 00 00 00 00 00 00 6b 1c 0b 40"},
        WireRow{"CallConnectRequestRetryCarriesThePppProtocolAttribute",
                [](Harborline& s, const sstpConnSession& g) {
                  // This message arrives ready framed, so it bypasses sendSstpMessageForSession,
                  // which would add its own header. Its length 0x0e is 8 header bytes plus one
                  // 6-byte attribute, and the attribute count is 1. The span borrows msg, which
                  // therefore has to stay alive through the write.
                  auto msg = sstpCallConnectRequestWithProtocol();
                  const std::span<const uint8_t> parts[1] = {msg};
                  return s.writeConnSessionBuffers(g, parts);
                },
                "10 01 00 0e 00 01 00 01 00 01 00 06 00 01"},
        WireRow{"DataPacket",
                [](Harborline& s, const sstpConnSession&) {
                  // A data packet has a 4-byte header and a zero second byte where control
                  // messages have 01. The 8-byte PPP frame, address and control fields included,
                  // follows unchanged: 4 + 8 = 0x0c.
                  return s.sendSstpDataPacket(hexBytes("ff 03 c0 21 01 01 00 04"));
                },
                "10 00 00 0c ff 03 c0 21 01 01 00 04"},
        WireRow{"DataPacketForAGeneration",
                [](Harborline& s, const sstpConnSession& g) {
                  // With a null gateway the frame is written directly, without asking for
                  // admission: 4 + 3 = 7 bytes.
                  return s.sendSstpDataPacketForSessionWithGateway(g, hexBytes("00 21 45"), nullptr);
                },
                "10 00 00 07 00 21 45"}),
    [](const auto& info) { return info.param.name; });

// The length covers the 8-byte header too: 300 + 8 = 308 = 0x0134. The attribute count stays 0
// although a body follows, since the sender treats the body as opaque bytes.
TEST(SstpControlMessage, With300ByteBodyHasLength0134AndNoAttributes) {
  SessionHarness h;
  auto conn = h.promote();
  ASSERT_FALSE(h.session->sendSstpMessage(9, repeatByte(0xAB, 300)));
  auto writes = conn->writes();
  ASSERT_EQ(writes.size(), 2u);  // header and body, never interleaved under the send lock
  EXPECT_EQ(hexText(writes[0]), "10 01 01 34 00 09 00 00");
  EXPECT_EQ(writes[1].size(), 300u);
}

// The length field has 12 bits (the top four are reserved): a packet of
// 4,096 bytes would be misframed by the server, so no writer emits one.
TEST(SstpDataPacket, RefusesEmptyFramesAndPacketsOver4095BytesBeforeWriting) {
  SessionHarness h;
  auto conn = h.promote();
  EXPECT_EQ(h.session->sendSstpDataPacket({}).message(), "Packet is empty");
  // The error reports the frame size without the header: 4092 + 4 = 4096 is one byte over the
  // limit. The generation-bound sender has to apply the same limit.
  EXPECT_EQ(h.session->sendSstpDataPacket(repeatByte(1, 4092)).message(), "SSTP data packet too large: 4092");
  auto g = h.session->currentConnSession();
  EXPECT_EQ(h.session->sendSstpDataPacketForSessionWithGateway(g, repeatByte(1, 4092), nullptr).message(),
            "SSTP data packet too large: 4092");
  // Zero writes after three refusals shows that the size is checked before a header goes out; a
  // header without its frame would leave the stream out of step.
  EXPECT_EQ(conn->writeCount(), 0u);

  ASSERT_FALSE(h.session->sendSstpDataPacket(repeatByte(1, 4091)));
  auto writes = conn->writes();
  ASSERT_EQ(writes.size(), 1u);  // one TLS write per data packet
  EXPECT_EQ(writes[0].size(), 4095u);
  // The largest frame, 4091 + 4 = 4095 = 0x0fff, fills all 12 length bits and leaves the top four
  // zero.
  EXPECT_EQ(hexText({writes[0].begin(), writes[0].begin() + 4}), "10 00 0f ff");
  // The byte counter includes the 4-byte header, so it matches what went on the wire.
  EXPECT_EQ(h.session->sendStats->bytesSent(), 4095u);
  ASSERT_FALSE(h.session->sendSstpDataPacketForSessionWithGateway(g, repeatByte(1, 4091), nullptr));
  EXPECT_EQ(conn->writeCount(), 2u);
}

TEST(SstpControlMessage, RefusesAMessageOver4095BytesBeforeWriting) {
  SessionHarness h;
  auto conn = h.promote();
  // Unlike the data-packet error, this one reports the whole packet: 4088 + 8 header bytes = 4096.
  // One body byte less gives 4095, which is accepted below.
  EXPECT_EQ(h.session->sendSstpMessage(9, repeatByte(0xAB, 4088)).message(), "SSTP packet too large: 4096 bytes");
  auto g = h.session->currentConnSession();
  EXPECT_EQ(h.session->sendSstpMessageForSession(g, 9, repeatByte(0xAB, 4088)).message(),
            "SSTP packet too large: 4096 bytes");
  EXPECT_EQ(conn->writeCount(), 0u);

  ASSERT_FALSE(h.session->sendSstpMessage(9, repeatByte(0xAB, 4087)));
  auto writes = conn->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(hexText(writes[0]), "10 01 0f ff 00 09 00 00");
  EXPECT_EQ(writes[1].size(), 4087u);
}

TEST(SstpDataPacket, GrowsTheSendBufferOnceAndReusesIt) {
  SessionHarness h;
  h.promote();
  EXPECT_EQ(h.session->sendBuffer.size(), 1472u);
  // 1468 + 4 header bytes fill the initial 1472 bytes exactly, so the buffer must not grow yet;
  // the next send needs 1473 and forces it to.
  ASSERT_FALSE(h.session->sendSstpDataPacket(repeatByte(2, 1468)));
  EXPECT_EQ(h.session->sendBuffer.size(), 1472u);
  ASSERT_FALSE(h.session->sendSstpDataPacket(repeatByte(2, 1469)));
  // Sets a lower bound, leaving the exact growth step free; the later 100-byte send then checks
  // that the buffer does not shrink back.
  EXPECT_GE(h.session->sendBuffer.size(), 2048u);
  auto grown = h.session->sendBuffer.size();
  ASSERT_FALSE(h.session->sendSstpDataPacket(repeatByte(2, 100)));
  EXPECT_EQ(h.session->sendBuffer.size(), grown);
}

TEST(SstpDataPacket, FailedWriteCountsADropAndReportsTheError) {
  // Declared before the harness because the worker's callback holds a reference to it: locals are
  // destroyed in reverse order, so the list outlives h.
  std::vector<std::string> reconnectReasons;
  auto reconnects = std::make_shared<fakes::ScriptedReconnectWorker>();
  reconnects->onStart = [&](Harborline&, const std::string& reason) { reconnectReasons.push_back(reason); };
  SessionHarness h(SessionDeps{.reconnectWorker = reconnects});
  auto conn = h.promote();
  h.markConnected();
  conn->failWrites(Error::FromErrno(EPIPE, "write"));
  Error err = h.session->sendSstpDataPacket(hexBytes("00 21 45 00"));
  EXPECT_EQ(err.message(), "write: broken pipe");
  // The write-error handler saw it: a broken pipe on the live link reconnects.
  ASSERT_EQ(reconnectReasons.size(), 1u);
  // Searches for the error text instead of comparing the whole reason, so wording around it may
  // change.
  EXPECT_NE(reconnectReasons[0].find("write: broken pipe"), std::string::npos) << reconnectReasons[0];
  EXPECT_EQ(h.session->sendStats->PacketsDropped, 1u);
}

class RecordingGate : public ServiceReplyGate {
 public:
  explicit RecordingGate(bool admit) : admit_(admit) {}
  Outcome writeServiceReply(std::span<const uint8_t> packet, const std::function<Error()>& write,
                            const std::function<bool()>& current) override {
    ++calls;
    // Copied because the span is a view of the sender's bytes, and tests read `seen` after the
    // send has returned.
    seen.assign(packet.begin(), packet.end());
    // Asked before the decision, so a refusing gate records it too.
    wasCurrent = current();
    // Refusal leaves the write callback uncalled and carries no error; the sender in turn reports
    // success for it.
    if (!admit_) return {false, {}};
    return {true, write()};
  }
  int calls = 0;
  bool wasCurrent = false;
  std::vector<uint8_t> seen;

 private:
  bool admit_;
};

TEST(SstpDataPacketThroughGateway, DropsNonIPv4FramesSilently) {
  SessionHarness h;
  auto conn = h.promote();
  // The gate would admit anything, so zero calls proves that the sender itself filtered the
  // frames. "00 21" names IPv4 but has no packet after it, and c0 21 is LCP. Neither counts as
  // sent or dropped.
  RecordingGate gate(true);
  auto g = h.session->currentConnSession();
  EXPECT_FALSE(h.session->sendSstpDataPacketForSessionWithGateway(g, hexBytes("00 21"), &gate));
  EXPECT_FALSE(h.session->sendSstpDataPacketForSessionWithGateway(g, hexBytes("ff 03 c0 21 09 01 00 08"), &gate));
  EXPECT_EQ(gate.calls, 0);
  EXPECT_EQ(conn->writeCount(), 0u);
  EXPECT_EQ(h.session->sendStats->PacketsSent, 0u);
  EXPECT_EQ(h.session->sendStats->PacketsDropped, 0u);
}

TEST(SstpDataPacketThroughGateway, WritesOnlyWhatTheGatewayAdmits) {
  SessionHarness h;
  auto conn = h.promote();
  auto g = h.session->currentConnSession();
  RecordingGate refuse(false);
  EXPECT_FALSE(h.session->sendSstpDataPacketForSessionWithGateway(g, hexBytes("00 21 45 00 00 14"), &refuse));
  // The gate sees the packet without the two protocol bytes, though an admitted frame keeps them
  // on the wire.
  EXPECT_EQ(hexText(refuse.seen), "45 00 00 14");
  EXPECT_EQ(conn->writeCount(), 0u);

  RecordingGate admit(true);
  EXPECT_FALSE(h.session->sendSstpDataPacketForSessionWithGateway(g, hexBytes("00 21 45 00 00 14"), &admit));
  // The sender's `current` callback reports true because g is still the session's live generation.
  EXPECT_TRUE(admit.wasCurrent);
  EXPECT_EQ(hexText(conn->written()), "10 00 00 0a 00 21 45 00 00 14");
  EXPECT_FALSE(conn->writeDeadline().has_value());  // the 2 s deadline is cleared again

  // The relay's frames carry the address and control fields; the gateway
  // still sees the bare IPv4 packet and the frame goes out whole.
  RecordingGate full(true);
  EXPECT_FALSE(h.session->sendSstpDataPacketForSessionWithGateway(g, hexBytes("ff 03 00 21 45 00 00 14"), &full));
  EXPECT_EQ(hexText(full.seen), "45 00 00 14");
  // Takes the last write alone, since the connection still holds the earlier admitted packet. The
  // length is 4 + 8 = 0x0c, with ff 03 kept.
  EXPECT_EQ(hexText(conn->writes().back()), "10 00 00 0c ff 03 00 21 45 00 00 14");
}

}  // namespace
}  // namespace tessaro
