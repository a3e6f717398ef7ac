// PPP over the real SSTP server, inside its namespace and through the front
// that adds the identity header: LCP (the server offers EAP first and
// rejects the magic number), MS-CHAPv2 with the server's proof checked, and
// IPCP (the server waits for the client's request, Naks the address and
// primary DNS, rejects the secondary DNS).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "e2e/sstp_peer_helper.h"
#include "fakes/session_steps.h"
#include "tunnel/client.h"
#include "tunnel/ppp_session.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

class PPPSession : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.ppp.*): the peer's settings are not in the environment";
  }

  std::shared_ptr<Harborline> session(Config& config) {
    auto setup = fakes::networkSetupBy([this](Harborline&, const PppEnginePtr& engine) {
      auto* ppp = pppManagerOf(engine);
      std::lock_guard lock(mu);
      if (ppp != nullptr) {
        local = ppp->GetLocalIP();
        remote = ppp->GetRemoteIP();
        dns = ppp->GetDNSServers();
        phaseAtSetup = ppp->phase();
      }
      return Error{};
    });
    auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(SessionDeps{.networkSetup = setup}));
    events.record(*s);
    return s;
  }

  // Connects, runs the message loop and returns the outcome of PPP and the
  // (recording) network set-up.
  Error connectAndNegotiate(Harborline& s) {
    auto results = s.prepareNetworkConfigResultChannel();
    if (Error err = s.Connect()) return err;
    loopCtx = WithCancel(Background());
    loop = std::thread([this, &s] { loopErr = s.runMessageLoop(loopCtx.ctx); });
    auto r = results->receiveFor(std::chrono::seconds(60));
    if (r.status != RecvStatus::Ok) return Error::New("no network set-up result within 60 s");
    return *r.value;
  }

  void endLoop(Harborline& s) {
    // Ending the lifecycle too keeps a reconnect started by the loop from
    // running on.
    s.cancelConnectLifecycle();
    loopCtx.cancel();
    s.closeSessionIO(s.currentConnSession());
    if (loop.joinable()) loop.join();
  }

  e2e::SstpPeerSettings peer;
  std::mutex mu;
  e2e::EventLines events;
  std::optional<IPv4Addr> local, remote;
  std::vector<IPv4Addr> dns;
  PPPPhase phaseAtSetup = PPPPhaseDead;
  CancelableContext loopCtx;
  std::thread loop;
  Error loopErr;
};

TEST_F(PPPSession, AuthenticatesAndGetsAddressAndDNS) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  auto s = session(config);
  Error err = connectAndNegotiate(*s);
  ASSERT_FALSE(err) << err.message();
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(local.has_value());
    // The first free address of the server's pool (192.168.30.60-200): .60
    // unless the server still holds an earlier session's lease.
    const std::string address = local->toString();
    ASSERT_EQ(address.rfind("192.168.30.", 0), 0u) << address;
    const int host = std::stoi(address.substr(std::string("192.168.30.").size()));
    EXPECT_GE(host, 60) << address;
    EXPECT_LE(host, 200) << address;
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->toString(), "192.168.30.1");
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].toString(), "192.168.30.53") << "the hub's DHCP names the LAN's name server";
    EXPECT_EQ(phaseAtSetup, PPPPhaseDataTransfer);
  }
  EXPECT_TRUE(events.contains("VPN connection fully established"));

  // The link stays up: the server's LCP and SSTP echoes are answered, and
  // its broadcasts arrive as IPv4 in the data phase.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(s->IsConnected());
  EXPECT_EQ(pppManagerOf(s->getPPPManager())->phase(), PPPPhaseDataTransfer);

  // Clean end of the call: Call Disconnect, the server's Ack, then the
  // engine stops and the connection closes.
  auto current = s->currentConnSession();
  ASSERT_FALSE(s->sendSstpMessageForSession(current, SSTP_MSG_CALL_DISCONNECT));
  // Wait for the very line checked: the Ack's receipt is logged (with its
  // type) a moment before the dispatch names it unhandled.
  const std::string ackLine = "Unhandled SSTP message type: 0x0007";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!events.contains(ackLine) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(events.contains(ackLine)) << "the server acknowledges the Call Disconnect";
  s->getPPPManager()->Stop();
  EXPECT_TRUE(s->getPPPManager()->isStopped());
  endLoop(*s);
  EXPECT_FALSE(errorIs(loopErr, errServerRequestedDisconnect));
}

TEST_F(PPPSession, WrongPasswordFailsAuthentication) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  config.Password = "not-the-password";
  auto s = session(config);
  Error err = connectAndNegotiate(*s);
  EXPECT_EQ(err.message(), "PPP authentication failed: CHAP authentication failed");
  EXPECT_TRUE(errorIs(err, errCHAPAuthenticationFailed));
  EXPECT_TRUE(s->getPPPManager()->isStopped());
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(local.has_value()) << "no network set-up after a failed authentication";
  }
  endLoop(*s);
}

// The way the program connects: the readiness wait pumps the messages and
// must end with the real reason each time, not with the connection's end
// that the failure causes.
TEST_F(PPPSession, WrongPasswordThroughTheReadinessWaitGivesTheRealReasonEveryTime) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  config.Password = "not-the-password";
  for (int i = 0; i < 5; ++i) {
    auto s = session(config);
    auto results = s->prepareNetworkConfigurationResult();
    Error err = s->Connect();
    if (!err) err = s->waitForReconnectNetworkReady(results);
    EXPECT_EQ(err.message(), "PPP authentication failed: CHAP authentication failed") << "run " << i;
    (void)s->Disconnect();
  }
}

}  // namespace
}  // namespace tessaro
