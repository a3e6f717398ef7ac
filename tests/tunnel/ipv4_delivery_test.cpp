// Received IPv4 datagrams through the PPP frame dispatch to the session's
// tun device: the data-phase check, the tun initialisation marker, write
// failures and the LAN gateway's filters.
#include <gtest/gtest.h>

#include <mutex>

#include "fakes/fake_ppp_engine.h"
#include "fakes/fake_session_gateway.h"
#include "tunnel/framed_tun.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FramedTun;
using testing::hexBytes;
using testing::SessionHarness;

// A bare IPv4 header with no payload: 0x45 gives five 32-bit words and the total length field
// 0x0014 is also 20, which is the size the delivery log line must name.
const Bytes kDatagram = hexBytes("45 00 00 14 00 00 00 00 40 11 00 00 C0 A8 1E 01 C0 A8 1E 0A");

// Serves both directions: it puts the PPP header on a frame going in, and builds the bytes
// expected at the far side of the tun device.
Bytes withPrefix(const std::string& hex, const Bytes& payload) {
  Bytes f = hexBytes(hex);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Each test starts connected, in the data phase, with a created tun device that is not yet
// published to the session. A test publishes it, or leaves that out to reach the paths without a
// device.
class Delivery : public ::testing::Test {
 protected:
  // The program's engine, in whatever phase the test sets.
  Delivery() : h(SessionDeps{.pppFactory = fakes::phasedPPPEngine([this] { return phase.load(); })}) {}
  void SetUp() override {
    h.session->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
    // promote() has to come before currentConnSession() below, so that the captured session
    // belongs to this connection.
    conn = h.promote();
    h.markConnected();
    engine = h.session->getPPPManager();
    session = h.session->currentConnSession();
    ASSERT_TRUE(t.tun->Create().ok());
  }
  // conn is still null if set-up stopped before promote().
  void TearDown() override {
    if (conn) conn->closeRaw();
  }
  // Passes the session captured in SetUp, not the current one, so after another promote() the same
  // call delivers a frame of a stale generation.
  Error receive(const Bytes& frame) { return handlePPPFrameWithSession(*h.session, frame, session, nullptr); }
  // Counts lines, not occurrences: a line that contains the text twice still adds one.
  int count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // Flips only the flag, under the session's exclusive lock; the connection and any published
  // device stay as they are.
  void setConnected(bool value) {
    std::unique_lock lock(h.session->mutex);
    h.session->connected = value;
  }

  // The sink and the engine's phase callback use mu, lines and phase. They are declared before h,
  // and so destroyed after it, because the session may still call either while it is torn down.
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<PPPPhase> phase{PPPPhaseDataTransfer};  // what the engine reports
  SessionHarness h;
  FramedTun t;
  std::shared_ptr<fakes::ScriptedConn> conn;
  PppEnginePtr engine;
  sstpConnSession session;
};

TEST_F(Delivery, ADatagramWithOrWithoutAddressAndControlReachesTheTunDevice) {
  h.session->publishConfiguredTUN(engine, t.tun);
  // FF 03 are the PPP address and control bytes, which a peer may leave out; 00 21 is the protocol
  // number of IPv4.
  for (const char* prefix : {"FF 03 00 21", "00 21"}) {
    ASSERT_TRUE(receive(withPrefix(prefix, kDatagram)).ok()) << prefix;
    // The PPP header is gone and a four-byte family word stands in its place: AF_INET, 2 in
    // network byte order, as macOS utun devices frame packets.
    EXPECT_EQ(t.peerRead(), withPrefix("00 00 00 02", kDatagram)) << prefix;
  }
  // One line per prefix. The size is the datagram's alone: 20, not 24 with the family word.
  EXPECT_EQ(count("SSTP -> TUN: 20 bytes (wrote 20 bytes)"), 2);
}

TEST_F(Delivery, ADatagramBeforeTheDataPhaseIsIgnoredWithAWarning) {
  h.session->publishConfiguredTUN(engine, t.tun);
  // The engine asks for the phase through the fixture's callback, so the change holds for the next
  // frame without a new engine.
  phase = PPPPhaseNetwork;
  EXPECT_TRUE(receive(withPrefix("FF 03 00 21", kDatagram)).ok());
  EXPECT_TRUE(t.peerHasNothing());
  EXPECT_EQ(count(Sprintf("Received IP packet outside data phase (current: %d, required: 5) - ignoring",
                          static_cast<int>(PPPPhaseNetwork))),
            1);
}

TEST_F(Delivery, AStaleGenerationOrAReplacedEngineDropsTheDatagramWithoutError) {
  h.session->publishConfiguredTUN(engine, t.tun);
  const Bytes frame = withPrefix("FF 03 00 21", kDatagram);
  // Another engine's datagram: not the session's current one.
  auto other = pppEngineFactory()(*h.session, "u", "p");
  // Enters below the frame dispatch, because receive() has no way to name an engine. The
  // generation is current here, so only the engine differs.
  EXPECT_TRUE(h.session->handleIPPacketWithSession(kDatagram, other, session).ok());
  // A second promotion makes the captured session stale while the device stays published.
  auto next = h.promote();
  EXPECT_TRUE(receive(frame).ok());
  EXPECT_TRUE(t.peerHasNothing());
  // TearDown closes only the first connection.
  next->closeRaw();
}

struct NoDeviceCase {
  const char* name;
  bool marker;
  bool connected;
  const char* line;
};

class DeliveryWithoutDevice : public Delivery, public ::testing::WithParamInterface<NoDeviceCase> {};

TEST_P(DeliveryWithoutDevice, LogsWhyTheDatagramWasDroppedAndReturnsNoError) {
  const auto& c = GetParam();
  // The marker is set while the session still counts as connected; no case publishes a device.
  if (c.marker) {
    ASSERT_NE(h.session->beginTUNInitialization(engine, session), nullptr);
  }
  setConnected(c.connected);
  EXPECT_TRUE(receive(withPrefix("FF 03 00 21", kDatagram)).ok());
  EXPECT_EQ(count(c.line), 1);
}

// The marker explains the drop in the first row; without it, the connected flag alone picks
// between the other two lines.
INSTANTIATE_TEST_SUITE_P(
    States, DeliveryWithoutDevice,
    ::testing::Values(
        NoDeviceCase{"WhileThisEnginesDeviceIsBeingCreated", true, true,
                     "Dropping IP packet while the current TUN interface is initializing"},
        NoDeviceCase{"ConnectedWithoutDeviceIsAnError", false, true, "TUN interface is nil, cannot forward IP packet"},
        NoDeviceCase{"DisconnectingWithoutDevice", false, false, "TUN interface closed, connection disconnecting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delivery, TheInitialisationMarkerBelongsToOneEngineAndOneSetUp) {
  auto marker = h.session->beginTUNInitialization(engine, session);
  ASSERT_NE(marker, nullptr);
  // Finishing a marker that is no longer the stored one leaves the new one.
  auto second = h.session->beginTUNInitialization(engine, session);
  h.session->finishTUNInitialization(marker);
  EXPECT_EQ(h.session->tunInitializing, second);
  h.session->finishTUNInitialization(second);
  EXPECT_EQ(h.session->tunInitializing, nullptr);

  auto other = pppEngineFactory()(*h.session, "u", "p");
  EXPECT_EQ(h.session->beginTUNInitialization(other, session), nullptr) << "not the session's engine";
  EXPECT_EQ(h.session->beginTUNInitialization(nullptr, session), nullptr);

  marker = h.session->beginTUNInitialization(engine, session);
  h.session->publishConfiguredTUN(other, t.tun);
  EXPECT_EQ(h.session->tunInitializing, marker) << "another engine's device leaves the marker";
  // Publishing the current engine's device clears the marker by itself, with no call to
  // finishTUNInitialization.
  h.session->publishConfiguredTUN(engine, t.tun);
  EXPECT_EQ(h.session->tunInitializing, nullptr);
  EXPECT_EQ(h.session->beginTUNInitialization(engine, session), nullptr) << "a device already exists";

  auto next = h.promote();
  EXPECT_EQ(h.session->beginTUNInitialization(engine, session), nullptr) << "stale generation";
  next->closeRaw();
}

TEST_F(Delivery, AFailedDeviceWriteEndsTheReadLoopOnlyWhileConnected) {
  h.session->publishConfiguredTUN(engine, t.tun);
  // The closed device stays published, so the datagram gets as far as the write and fails there,
  // instead of taking the path for a missing device.
  ASSERT_TRUE(t.tun->Close().ok());
  Error err = receive(withPrefix("FF 03 00 21", kDatagram));
  EXPECT_EQ(err.message(), "file already closed");
  EXPECT_EQ(count("Failed to write to TUN interface: file already closed"), 1);

  // The same failed write now returns no error and is logged under another text, since a closed
  // device is expected during a disconnect.
  setConnected(false);
  EXPECT_TRUE(receive(withPrefix("FF 03 00 21", kDatagram)).ok());
  EXPECT_EQ(count("TUN write failed during disconnect: file already closed"), 1);
}

// allow is the fake's verdict; the two counts tell which of its filters was asked.
struct GatewayCase {
  const char* name;
  const char* mode;
  bool allow;
  bool delivered;
  int allowsCalls;
  int serviceWrites;
};

class DeliveryThroughGateway : public Delivery, public ::testing::WithParamInterface<GatewayCase> {};

TEST_P(DeliveryThroughGateway, TheGatewayDecidesWhetherTheDatagramReachesTheDevice) {
  const auto& c = GetParam();
  auto gw = std::make_shared<fakes::FakeSessionGateway>(c.mode);
  gw->allowInbound = c.allow;
  h.session->gateway = gw;
  h.session->publishConfiguredTUN(engine, t.tun);
  EXPECT_TRUE(receive(withPrefix("FF 03 00 21", kDatagram)).ok());
  if (c.delivered) {
    EXPECT_EQ(t.peerRead(), withPrefix("00 00 00 02", kDatagram));
  } else {
    EXPECT_TRUE(t.peerHasNothing());
  }
  // Exact counts show that one filter was asked once and the other not at all, so a datagram is
  // never judged twice.
  EXPECT_EQ(gw->allowsCalls.load(), c.allowsCalls);
  EXPECT_EQ(gw->serviceWrites.load(), c.serviceWrites);
}

// In the service modes the filter is part of the write call, so a refused datagram still counts
// one service write though nothing reaches the device.
INSTANTIATE_TEST_SUITE_P(
    Modes, DeliveryThroughGateway,
    ::testing::Values(GatewayCase{"NatAdmits", "nat", true, true, 1, 0},
                      GatewayCase{"NatRefusesSilently", "nat", false, false, 1, 0},
                      GatewayCase{"NatServicesWritesThroughTheServiceFilter", "nat_services", true, true, 0, 1},
                      GatewayCase{"NatServicesRefusedWithoutWrite", "nat_services", false, false, 0, 1},
                      GatewayCase{"PairedServicesRefusedWithoutWrite", "paired_services", false, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Delivery, AServiceModeWriteFailureIsJudgedLikeADirectOne) {
  auto gw = std::make_shared<fakes::FakeSessionGateway>("nat_services");
  h.session->gateway = gw;
  h.session->publishConfiguredTUN(engine, t.tun);
  ASSERT_TRUE(t.tun->Close().ok());
  // The error comes back through the gateway's write unchanged, so the read loop ends just as it
  // does without a gateway.
  EXPECT_EQ(receive(withPrefix("FF 03 00 21", kDatagram)).message(), "file already closed");
  EXPECT_EQ(count("Failed to write to TUN interface: file already closed"), 1);
}

}  // namespace
}  // namespace tessaro
