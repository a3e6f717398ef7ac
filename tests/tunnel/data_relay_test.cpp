/*
 * Runs the relay that carries packets from the TUN device to the SSTP connection, with a framed
 * fake device on one side and a scripted connection on the other. A test writes a utun frame at
 * the device's peer end, the relay's thread reads and reframes it, and the test inspects the bytes
 * that reach the connection. Log lines and reconnect requests are recorded under one mutex because
 * they can come from the relay's thread. Configuration, gateway and write failures are set before
 * the relay starts, and shutdown goes Stop, Close, join.
 */
#include "tunnel/dataplane/data_relay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "fakes/fake_session_gateway.h"
#include "fakes/session_steps.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/framed_tun.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::FramedTun;
using testing::SessionHarness;

// Builds a packet whose content depends on the seed, so two packets of equal size can be told
// apart: seed 1 gives 14, 27 and so on after the first byte, seed 2 gives 15, 28. The first byte
// is then set to 0x45, IPv4 with a 20-byte header. The size must be at least 1.
Bytes packetOf(size_t size, uint8_t seed = 1) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  p[0] = 0x45;
  return p;
}

// Puts the four-byte address family in front of the packet, as a utun device does: 2 for IPv4, in
// network byte order.
Bytes utunFrame(const Bytes& packet) {
  Bytes f = {0, 0, 0, 2};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// What the connection must carry for one relayed packet: the SSTP data
// header, the PPP address and control fields, the protocol number of IPv4,
// the packet.
Bytes sstpDataPacket(const Bytes& packet) {
  // The length counts the 4-byte SSTP header itself as well as the 4 PPP bytes. A 40-byte packet
  // gives 48, sent as 00 30; a 1500-byte one gives 1508, sent as 05 E4.
  const size_t len = packet.size() + 4 + 4;
  Bytes out = {0x10, 0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0xFF, 0x03, 0x00, 0x21};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each promote() gives the session a new live connection. Tests call it a second time to stand
    // for a reconnect.
    conn = h.promote();
    h.markConnected();
    ASSERT_TRUE(t.tun->Create().ok());
  }
  void TearDown() override {
    if (relay) {
      // Stop comes first so that the failing read counts as a wanted end, Close then wakes a
      // thread blocked in that read, and only after that can join return. Many tests have already
      // done some of these steps, so each must bear being repeated, and the result of Close is
      // ignored.
      relay->Stop();
      (void)t.tun->Close();
      relay->join();
    }
    if (conn) conn->closeRaw();
  }
  // Kept out of SetUp so that a test can change the config or the gateway first. With verbose set,
  // the relay also logs a line for each packet.
  void makeRelay(bool verbose = false) {
    relay = NewDataRelay(t.tun, *h.session, verbose, [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    });
  }
  // Counts the lines that contain the text, not its occurrences, so the start of a line is enough
  // to match it.
  int count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // Polls every 5 ms for up to 3 seconds until at least the given number of lines match. count()
  // takes the mutex on its own, so the caller must not hold it.
  bool waitFor(const std::string& text, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + 3000ms;
    while (std::chrono::steady_clock::now() < until) {
      if (count(text) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The reconnect requests, recorded instead of carried out.
  std::vector<std::string> reconnectReasons() {
    std::lock_guard lock(mu);
    return reasons;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> reasons;
  // Must stay above the session harness, whose initializer already uses it: members are
  // initialized in the order of their declaration.
  std::shared_ptr<fakes::ScriptedReconnectWorker> reconnects = [this] {
    auto w = std::make_shared<fakes::ScriptedReconnectWorker>();
    w->onStart = [this](Harborline&, const std::string& reason) {
      std::lock_guard lock(mu);
      reasons.push_back(reason);
    };
    return w;
  }();
  testing::EventLog events;  // the session's lines; outlives the session
  SessionHarness h{SessionDeps{.reconnectWorker = reconnects}};
  FramedTun t;
  std::shared_ptr<fakes::ScriptedConn> conn;
  // Declared last and so destroyed first, while the device and the session it works with still
  // exist.
  std::shared_ptr<DataRelay> relay;
};

struct RelayCase {
  const char* name;
  size_t packetSize;
  bool zeroCopy;
  // Buffers resting in the pool once the thread has ended: 1 if it borrowed one, 0 if the pool was
  // not used.
  size_t pooledAfter;
};

class RelayFrames : public RelayFixture, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayFrames, EachPacketGoesOutAsOnePPPFrameBehindFF030021) {
  const auto& c = GetParam();
  h.config.EnableZeroCopy = c.zeroCopy;
  makeRelay(true);
  ASSERT_TRUE(relay->Start().ok());
  const Bytes first = packetOf(c.packetSize, 1), second = packetOf(c.packetSize, 2);
  t.peerWrite(utunFrame(first));
  t.peerWrite(utunFrame(second));
  // Both writes must have arrived before the list is copied, since the second element is read
  // below.
  ASSERT_TRUE(conn->waitWrites(2, 3000ms));
  auto writes = conn->writes();
  EXPECT_EQ(writes[0], sstpDataPacket(first));
  EXPECT_EQ(writes[1], sstpDataPacket(second)) << "a reused buffer must not mix packets";
  // The logged size is that of the packet alone, without the 8 bytes put in front of it.
  EXPECT_TRUE(waitFor(Sprintf("TUN -> SSTP (direct): %d bytes", c.packetSize), 2));
  // Every packet is framed in the one buffer the thread holds; it goes
  // back to the pool when the thread ends.
  EXPECT_EQ(relay->pool().pooled(), 0u);
  relay->Stop();
  (void)t.tun->Close();
  relay->join();
  // Valid only after join(), because the thread gives its buffer back as it ends.
  EXPECT_EQ(relay->pool().pooled(), c.pooledAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RelayFrames,
    ::testing::Values(RelayCase{"FullMtuPacketPooled", 1500, true, 1},
                      RelayCase{"LargestPacketFitsAPooledBuffer", 1516, true, 1},
                      RelayCase{"SmallPacketPooled", 20, true, 1},
                      RelayCase{"WithoutZeroCopyThePoolIsNeverTouched", 1500, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayFixture, StartTwiceFailsWithTheKeyText) {
  makeRelay();
  ASSERT_TRUE(relay->Start().ok());
  // The error carries the message key, not a translated text. The single start line checked below
  // shows that the refused call did not announce a second start.
  EXPECT_EQ(relay->Start().message(), "tun.data_relay_already_running");
  EXPECT_EQ(count("Starting simplified PPP data relay (TUN->SSTP unidirectional forwarding)..."), 1);
}

TEST_F(RelayFixture, StopThenCloseEndsTheThreadWithoutAReadErrorLine) {
  makeRelay();
  ASSERT_TRUE(relay->Start().ok());
  // Lets the relay get as far as announcing its read buffer, so that Stop and Close meet a thread
  // that is really under way.
  ASSERT_TRUE(waitFor("TUN read buffer: 1520 bytes (simplified direct transmission)"));
  relay->Stop();
  ASSERT_TRUE(t.tun->Close().ok());
  relay->join();
  EXPECT_EQ(count("Failed to read data from TUN"), 0);
  EXPECT_EQ(count("PPP data relay stopped"), 1);
  EXPECT_EQ(count("TUN -> SSTP data transmission stopped"), 1);
  EXPECT_FALSE(relay->isRunning());
}

TEST_F(RelayFixture, DroppingARunningRelayEndsItsBlockedReadInsteadOfHanging) {
  makeRelay();
  ASSERT_TRUE(relay->Start().ok());
  ASSERT_TRUE(waitFor("TUN read buffer: 1520 bytes"));
  relay.reset();  // no Stop, no Close: the destructor must still return
  // The line is already there without waiting, because the destructor returns only after the
  // thread has ended. It also closes the device, hence the descriptor of -1.
  EXPECT_EQ(count("TUN -> SSTP data transmission stopped"), 1);
  EXPECT_EQ(t.tun->GetFileDescriptor(), -1);
}

TEST_F(RelayFixture, AReadErrorIsLoggedAndTheRelayGoesOn) {
  makeRelay();
  ASSERT_TRUE(relay->Start().ok());
  // Two bytes cannot hold the four-byte family header, so this read fails. The next frame must
  // still arrive whole, which shows that the relay neither ended nor lost its place between
  // frames.
  t.peerWrite({0, 0});  // shorter than the header
  const Bytes packet = packetOf(60);
  t.peerWrite(utunFrame(packet));
  ASSERT_TRUE(conn->waitWrites(1, 3000ms));
  EXPECT_EQ(conn->writes()[0], sstpDataPacket(packet));
  EXPECT_EQ(count("Failed to read data from TUN: unexpected EOF"), 1);
}

TEST_F(RelayFixture, TheFirstSendErrorEndsTheThreadAndARestartIsRefused) {
  makeRelay();
  conn->failWrites(Error::New("broken pipe"));
  ASSERT_TRUE(relay->Start().ok());
  t.peerWrite(utunFrame(packetOf(60)));
  ASSERT_TRUE(waitFor("Failed to send data via SSTP: broken pipe"));
  relay->join();  // ended by itself, the device still open
  EXPECT_TRUE(relay->isRunning()) << "`running` stays set after a send error";
  EXPECT_EQ(relay->Start().message(), "tun.data_relay_already_running");
}

TEST_F(RelayFixture, OutsideTheServiceModesFramesFollowTheLiveConnectionAcrossAReconnect) {
  auto gw = std::make_shared<fakes::FakeSessionGateway>("nat");
  h.session->gateway = gw;
  makeRelay();
  ASSERT_TRUE(relay->Start().ok());
  t.peerWrite(utunFrame(packetOf(40, 1)));
  // Waits for the first packet to leave before the connection is replaced; otherwise it could go
  // out on the new one.
  ASSERT_TRUE(conn->waitWrites(1, 3000ms));
  auto next = h.promote();
  t.peerWrite(utunFrame(packetOf(40, 2)));
  ASSERT_TRUE(next->waitWrites(1, 3000ms));
  EXPECT_EQ(next->writes()[0], sstpDataPacket(packetOf(40, 2)));
  // In plain "nat" mode the gateway's reply filter is not consulted at all.
  EXPECT_EQ(gw->replyCalls.load(), 0);
  next->closeRaw();
}

TEST_F(RelayFixture, InAServiceModeFramesPassTheReplyFilterAndEndAtTheFirstAfterAReconnect) {
  auto gw = std::make_shared<fakes::FakeSessionGateway>("nat_services");
  h.session->gateway = gw;
  makeRelay();
  ASSERT_TRUE(relay->Start().ok());
  t.peerWrite(utunFrame(packetOf(40, 1)));
  ASSERT_TRUE(conn->waitWrites(1, 3000ms));
  EXPECT_EQ(conn->writes()[0], sstpDataPacket(packetOf(40, 1)));
  EXPECT_EQ(gw->replyCalls.load(), 1);

  gw->admitReplies = false;  // a refused reply is dropped without ending the relay
  t.peerWrite(utunFrame(packetOf(40, 2)));
  // A dropped frame produces no write to wait for, so the number of filter calls tells when the
  // relay has handled it.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (gw->replyCalls.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(conn->writeCount(), 1u);

  auto next = h.promote();
  t.peerWrite(utunFrame(packetOf(40, 3)));
  // The gateway is still refusing replies at this point, yet the relay ends with an error: a
  // replaced connection is not mistaken for one more filtered frame.
  ASSERT_TRUE(waitFor("Failed to send data via SSTP: connection is closing"));
  relay->join();
  EXPECT_EQ(next->writeCount(), 0u) << "the bound generation is gone; nothing goes to the new one";
  next->closeRaw();
}

// A relay that ends on a failed send while the link still counts as up
// leaves outgoing traffic stopped for good: the session reconnects and says
// why, in the service modes (whose writes give up after a 2 s stall) as
// outside them. A relay ended by the user's disconnect asks for nothing.
struct RelayEndCase {
  const char* name;
  const char* mode;
  Error err;
  // Whether the session still counts as connected when the write fails; false stands for a
  // disconnect by the user.
  bool connected;
  bool reconnects;
};

class RelayEnd : public RelayFixture, public ::testing::WithParamInterface<RelayEndCase> {};

TEST_P(RelayEnd, LeadsToAReconnectWithAReasonWhileConnected) {
  const auto& row = GetParam();
  h.session->gateway = std::make_shared<fakes::FakeSessionGateway>(row.mode);
  events.attach(*h.session);
  if (!row.connected) {
    // The flag belongs to the session's mutex. The lock is released at the end of this block,
    // before the relay starts and may need it.
    std::unique_lock lock(h.session->mutex);
    h.session->connected = false;
  }
  makeRelay();
  conn->failWrites(row.err);
  ASSERT_TRUE(relay->Start().ok());
  t.peerWrite(utunFrame(packetOf(60)));
  ASSERT_TRUE(waitFor("Failed to send data via SSTP: " + row.err.message()));
  // Joining makes the checks below final. In the row that expects no request, looking earlier
  // could pass merely because none had been made yet.
  relay->join();

  const std::string why = "Failed to send data via SSTP: " + row.err.message();
  // The whole list is compared, so a second request for the same failure would fail the test too.
  EXPECT_EQ(reconnectReasons(), row.reconnects ? std::vector<std::string>{why} : std::vector<std::string>{});
  EXPECT_EQ(events.lines("TUN -> SSTP data transmission stopped: " + why), row.reconnects ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayEnd,
    ::testing::ValuesIn(std::vector<RelayEndCase>{
        {"AWriteStallInAServiceModeReconnects", "nat_services", ErrIOTimeout, true, true},
        {"AStallInThePairedServiceModeReconnects", "paired_services", ErrIOTimeout, true, true},
        {"ATemporaryErrorOnTheLiveConnectionReconnects", "", Error::FromErrno(EAGAIN, "write"), true, true},
        {"AfterTheUserDisconnectedNothingIsAsked", "nat_services", ErrIOTimeout, false, false},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
