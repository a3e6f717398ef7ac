// The SSTP call set-up against the real SSTP server, run inside its
// namespace: through the front the call comes up (the bare request is
// refused with a Nak and the resend carries the protocol attribute); straight
// to the server, whose answer lacks the identity header, the client refuses.
#include <gtest/gtest.h>

#include <mutex>

#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_ppp_engine.h"
#include "tunnel/client.h"

namespace tessaro {
namespace {

class SstpCall : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.sstp.*): the peer's settings are not in the environment";
  }
  std::shared_ptr<Harborline> session(Config& config) {
    // The SSTP call alone.
    auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(SessionDeps{.pppFactory = fakes::noPPPEngine()}));
    s->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
    return s;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  e2e::SstpPeerSettings peer;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(SstpCall, CallConnectThroughFront) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  auto s = session(config);
  Error err = s->Connect();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(s->IsConnected());
  EXPECT_EQ(s->CoreSnapshot().Status, "authenticating");
  EXPECT_TRUE(logged("Server identity verification successful, connection allowed"));
  // Bare request (8 bytes), then the resend with the attribute (14 bytes),
  // then Call Connected.
  EXPECT_TRUE(logged("Sending SSTP message type: 0x0001, length: 8"));
  EXPECT_TRUE(logged("Sending SSTP message type: 0x0001, length: 14"));
  EXPECT_TRUE(logged("Sending SSTP message type: 0x0004, length: 8"));
  // The call is up: the server's own Echo Requests arrive on the stream.
  auto reader = s->acquireConnReader();
  ASSERT_TRUE(reader);
  (*reader)->startReading();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool echoSeen = false;
  sstpReadResult result;
  while (!echoSeen && (*reader)->nextResult(result, until) == sstpConnReader::Wait::Ok) {
    ASSERT_FALSE(result.err) << result.err.message();
    echoSeen = result.msgType == 8;
  }
  EXPECT_TRUE(echoSeen);
}

TEST_F(SstpCall, RefusedWithoutIdentityHeader) {
  Config config = e2e::peerConfig(peer, peer.directPort);
  auto s = session(config);
  Error err = s->Connect();
  EXPECT_EQ(err.message(),
            "HTTPS connection failed: Connection refused: Server identity verification failed: missing server info "
            "header");
  EXPECT_FALSE(s->IsConnected());
  EXPECT_TRUE(logged("Server identity verification failed: missing server info header"));
}

}  // namespace
}  // namespace tessaro
