// The data packet writers: the relay's frames built in place go out byte for
// byte as the copying writers build them, and data and control messages
// written at once from several threads over a real TLS connection (with the
// reader running and the socket full) reach the server as whole packets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "fakes/sstp_test_server.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::SessionHarness;

Bytes frameOf(size_t size) {
  Bytes f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
  return f;
}

// 10 00, the 16-bit length (frame + 4), the frame.
Bytes expectedPacket(const Bytes& frame) {
  const size_t len = frame.size() + 4;
  Bytes out = {0x10, 0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// The frame behind kSstpDataHeaderLen bytes of room, as the relay holds it.
Bytes withRoom(const Bytes& frame) {
  Bytes b(kSstpDataHeaderLen, 0xCC);
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

struct FrameCase {
  const char* name;
  size_t frameSize;
  const char* refusal;  // nullptr: written
};

class InPlaceFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(InPlaceFrames, GoOutExactlyAsTheCopyingWritersBuildThem) {
  const auto& c = GetParam();
  SessionHarness h;
  auto conn = h.promote();
  const Bytes frame = frameOf(c.frameSize);
  const auto session = h.session->currentConnSession();
  Bytes room1 = withRoom(frame), room2 = withRoom(frame);
  const Error errors[4] = {
      h.session->sendSstpDataPacket(frame),
      h.session->sendSstpDataPacketInPlace(room1),
      h.session->sendSstpDataPacketForSessionWithGateway(session, frame, nullptr),
      h.session->sendSstpDataPacketInPlaceForSession(session, room2, nullptr),
  };
  if (c.refusal) {
    for (const auto& err : errors) EXPECT_EQ(err.message(), c.refusal);
    EXPECT_EQ(conn->writeCount(), 0u) << "nothing is written for a refused frame";
    return;
  }
  for (const auto& err : errors) EXPECT_FALSE(err) << err.message();
  auto writes = conn->writes();
  ASSERT_EQ(writes.size(), 4u) << "one TLS write per packet";
  for (const auto& w : writes) EXPECT_EQ(w, expectedPacket(frame));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, InPlaceFrames,
    ::testing::Values(FrameCase{"OneByteFrame", 1, nullptr},
                      FrameCase{"RelayFrameOfAFullMtuPacket", 4 + 1500, nullptr},
                      FrameCase{"LargestRelayFrame", 4 + 1516, nullptr},
                      FrameCase{"LargestFrameTheLengthFieldHolds", 4091, nullptr},
                      FrameCase{"OneByteTooLarge", 4092, "SSTP data packet too large: 4092"},
                      FrameCase{"EmptyFrame", 0, "Packet is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// Data packets from one thread and Echo Requests (header and body written
// separately) from another, while the frame reader reads the same TLS
// connection and the server at first reads nothing, so writers have to
// wait for the socket in the middle of a packet.
TEST(ConcurrentWrites, DataAndControlMessagesArriveWholeAndInOrderOverTLS) {
  constexpr uint32_t kData = 1500, kEchoes = 500, kServerPackets = 200;
  constexpr size_t kPayload = 1400;
  std::atomic<uint32_t> dataSeen{0}, echoesSeen{0};
  std::atomic<bool> framingError{false}, closeNotify{false}, serverDone{false};
  std::string failure;
  std::mutex failureMu;
  auto fail = [&](std::string why) {
    std::lock_guard lock(failureMu);
    if (failure.empty()) failure = std::move(why);
    framingError = true;
  };

  fakes::SstpTestServer server([&](fakes::SstpPeer& peer) {
    // Small socket buffers and a slow reader keep the client's writers
    // waiting for the socket in the middle of their packets.
    const int small = 64 * 1024;
    ::setsockopt(SSL_get_fd(peer.ssl()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Traffic towards the client, so that its reader runs meanwhile.
    for (uint32_t i = 0; i < kServerPackets; ++i) peer.write(fakes::SstpPeer::data({0xFF, 0x03, 0x00, 0x21, 0x45}));
    std::this_thread::sleep_for(300ms);  // let the client's socket fill up
    uint32_t nextData = 0, nextEcho = 0;
    while (nextData < kData || nextEcho < kEchoes) {
      auto p = peer.readPacket();
      if (!p) {
        fail("stream ended or could not be framed after " + std::to_string(nextData) + " data packets");
        break;
      }
      auto seqOf = [](const Bytes& b, size_t at) {
        return static_cast<uint32_t>(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
      };
      if (!p->control) {
        const Bytes& f = p->body;
        if (f.size() != 4 + kPayload || f[0] != 0xFF || f[1] != 0x03 || f[2] != 0x00 || f[3] != 0x21 ||
            seqOf(f, 4) != nextData || f.back() != static_cast<uint8_t>(nextData)) {
          fail("data packet " + std::to_string(nextData) + " damaged");
          break;
        }
        ++nextData;
      } else {
        if (p->type != SSTP_MSG_ECHO_REQUEST || p->body.size() != 8 || seqOf(p->body, 4) != nextEcho) {
          fail("control message " + std::to_string(nextEcho) + " damaged");
          break;
        }
        ++nextEcho;
      }
      dataSeen = nextData;
      echoesSeen = nextEcho;
      if ((nextData + nextEcho) % 256 == 0) std::this_thread::sleep_for(1ms);
    }
    // Whatever follows the packets is the client's close alert.
    while (peer.readPacket()) {
    }
    closeNotify = peer.closeNotifyReceived();
    serverDone = true;
  });

  SessionHarness h;
  TlsClientSettings settings;
  settings.ctx.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  settings.serverName = "127.0.0.1";
  settings.verify = false;
  auto smallSocket = [](const sockaddr* destination, int type) -> Result<int> {
    int fd = ::socket(destination->sa_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return fd;
  };
  auto dialed = dialTLS(Background(), "127.0.0.1", server.port(), settings, 5s, DialPath{smallSocket, nullptr});
  ASSERT_TRUE(dialed) << dialed.error().message();
  ConnPtr conn = *dialed;
  auto attempt = h.session->beginConnectAttempt([] {});
  ASSERT_TRUE(h.session->attachConnectingConn(attempt, conn));
  ASSERT_TRUE(h.session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn, 32768)));
  h.session->finishConnectAttempt(attempt);
  const auto session = h.session->currentConnSession();

  auto reader = h.session->acquireConnReader();
  ASSERT_TRUE(reader);
  std::atomic<uint32_t> received{0};
  std::thread consumer([&] {
    sstpReadResult result;
    while (!h.session->receiveSstpMessageInto(*reader, result)) ++received;
  });

  std::thread data([&] {
    Bytes packet(kSstpDataHeaderLen + 4 + kPayload);
    for (uint32_t i = 0; i < kData; ++i) {
      uint8_t* f = packet.data() + kSstpDataHeaderLen;
      f[0] = 0xFF, f[1] = 0x03, f[2] = 0x00, f[3] = 0x21;
      f[4] = static_cast<uint8_t>(i >> 24), f[5] = static_cast<uint8_t>(i >> 16);
      f[6] = static_cast<uint8_t>(i >> 8), f[7] = static_cast<uint8_t>(i);
      packet.back() = static_cast<uint8_t>(i);
      if (Error err = h.session->sendSstpDataPacketInPlace(packet)) {
        fail("data write: " + err.message());
        return;
      }
    }
  });
  std::thread control([&] {
    for (uint32_t i = 0; i < kEchoes; ++i) {
      const uint8_t body[8] = {0, 0, 0, 0, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      if (Error err = h.session->sendSstpMessageForSession(session, SSTP_MSG_ECHO_REQUEST, body)) {
        fail("control write: " + err.message());
        return;
      }
    }
  });
  data.join();
  control.join();

  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((dataSeen < kData || echoesSeen < kEchoes) && !framingError && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  while (received < kServerPackets && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The close alert goes out between packets, under the same lock.
  conn->close();
  while (!serverDone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  h.session->closeSessionIO(session);
  consumer.join();

  std::lock_guard lock(failureMu);
  EXPECT_FALSE(framingError) << failure;
  EXPECT_EQ(dataSeen, kData);
  EXPECT_EQ(echoesSeen, kEchoes);
  EXPECT_EQ(received, kServerPackets) << "the reader read the server's packets meanwhile";
  EXPECT_TRUE(closeNotify);
}

}  // namespace
}  // namespace tessaro
