// Real packets through the whole tunnel: after PPP with the test server, a
// TUN device in a private namespace carries an ICMP echo to the server's
// virtual host (the PPP peer address) through the relay, and its reply comes
// back through the message loop, the frame dispatch and the device.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "e2e/icmp_ping_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/netns.h"
#include "fakes/session_steps.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/ppp_session.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {
namespace {

// The network-setup callback writes local and remote under mu; the test body reads them only after
// the configuration result has arrived.
class DataPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.dataplane.*): the peer's settings are not in the environment";
  }
  e2e::SstpPeerSettings peer;
  std::mutex mu;
  e2e::EventLines events;
  std::optional<IPv4Addr> local, remote;
};

TEST_F(DataPlane, PingsTheServersVirtualHostThroughTheTunDevice) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  config.LogLevel = "info";
  // Stands in for the host's network set-up: it only records the negotiated addresses and reports
  // success with an empty Error, leaving the device and its route to the test body.
  auto setup = fakes::networkSetupBy([this](Harborline&, const PppEnginePtr& engine) {
    auto* ppp = pppManagerOf(engine);
    std::lock_guard lock(mu);
    if (ppp != nullptr) {
      local = ppp->GetLocalIP();
      remote = ppp->GetRemoteIP();
    }
    return Error{};
  });
  auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(SessionDeps{.networkSetup = setup}));
  events.record(*s);
  auto results = s->prepareNetworkConfigResultChannel();
  ASSERT_FALSE(s->Connect());
  auto loopCtx = WithCancel(Background());
  Error loopErr;
  // The loop needs its own thread because this one blocks, first waiting for the result and later
  // for the echo reply that the loop delivers.
  std::thread loop([&] { loopErr = runMessageLoop(*s, loopCtx.ctx); });
  auto r = results->receiveFor(std::chrono::seconds(60));
  ASSERT_EQ(r.status, RecvStatus::Ok);
  ASSERT_FALSE(*r.value) << r.value->message();
  ASSERT_TRUE(local && remote);

  std::string reply;
  // The session connected outside this namespace, and a Linux socket stays in the namespace it was
  // created in, so the server link survives. A failed ASSERT here leaves only the lambda, so the
  // shutdown below still runs.
  Error nsErr = testing::runInPrivateNetns([&] {
    auto engine = s->getPPPManager();
    HostPtr host = fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
    auto tun = std::make_shared<TunInterface>("utun", 1450, nullptr, TunInterfaceDeps{.host = host});
    ASSERT_TRUE(tun->Create().ok());
    const std::string device = host->realDevice(tun->GetName()).value_or("");
    ASSERT_TRUE(tun->Configure(*local, *remote, 1400).ok());
    // The /32 covers just the peer's address, so the ping to it goes into the device.
    ASSERT_TRUE(testing::addDeviceRoute(IPv4Prefix{*remote, 32}, device).ok());
    s->publishConfiguredTUN(engine, tun);
    auto relay = NewDataRelay(tun, *s, false, nullptr);
    ASSERT_TRUE(relay->Start().ok());
    reply = e2e::ping(*remote, "through the tessaro tunnel");
    // Withdrawn before the relay stops and the device closes, so the session no longer publishes a
    // device that is going away.
    s->publishConfiguredTUN(engine, nullptr);
    relay->Stop();
    EXPECT_TRUE(tun->Close().ok());
    relay->join();
  });
  if (!nsErr) {
    EXPECT_EQ(reply, "through the tessaro tunnel");
  }
  EXPECT_TRUE(s->IsConnected());
  EXPECT_GT(s->sendStats->bytesSent(), 0u);

  // Everything the loop depends on is ended before the join, which waits until it returns.
  loopCtx.cancel();
  s->getPPPManager()->Stop();
  s->closeSessionIO(s->currentConnSession());
  loop.join();
  // The skip returns from the test, so it comes after the join: destroying a joinable std::thread
  // terminates the process.
  if (nsErr) GTEST_SKIP() << "needs a private network namespace: " << nsErr.message();
}

}  // namespace
}  // namespace tessaro
