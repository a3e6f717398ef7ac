// Real packets through the whole tunnel: after PPP with the test server, a
// TUN device in a private namespace carries an ICMP echo to the server's
// virtual host (the PPP peer address) through the relay, and its reply comes
// back through the message loop, the frame dispatch and the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "e2e/sstp_peer_helper.h"
#include "fakes/netns.h"
#include "platform/mac_host_sim.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/ppp_session.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {
namespace {

uint16_t inetChecksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
  if (b.size() % 2) sum += b.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Sends one echo request to `to` and waits up to 5 s for its reply; the
// reply's payload, empty when none came.
std::string ping(IPv4Addr to, const std::string& payload) {
  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) return {};
  std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};
  echo.insert(echo.end(), payload.begin(), payload.end());
  const uint16_t sum = inetChecksum(echo);
  echo[2] = static_cast<uint8_t>(sum >> 8);
  echo[3] = static_cast<uint8_t>(sum);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(to.value);
  std::string got;
  for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
    ::sendto(s, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.empty() && std::chrono::steady_clock::now() < until) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      uint8_t buf[512];
      ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n < 28) continue;
      const size_t ihl = (buf[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < ihl + 8) continue;
      const uint8_t* icmp = buf + ihl;
      if (icmp[0] == 0 && icmp[4] == 0x12 && icmp[5] == 0x34) got.assign(reinterpret_cast<const char*>(icmp + 8), reinterpret_cast<const char*>(buf + n));
    }
  }
  ::close(s);
  return got;
}

class DataPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.dataplane.*): the peer's settings are not in the environment";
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
  std::optional<IPv4Addr> local, remote;
};

TEST_F(DataPlane, PingsTheServersVirtualHostThroughTheTunDevice) {
  Config config = e2e::peerConfig(peer, peer.frontPort);
  config.LogLevel = "info";
  SessionDeps deps;
  deps.pppFactory = pppEngineFactory();
  auto s = NewHarborlineFromConfig(config, deps);
  s->serverIdentityWord = peer.identity;
  s->SetEventSink([this](const CoreEvent& e) {
    std::lock_guard lock(mu);
    lines.push_back(e.Message);
  });
  installPPPMessageHandler(*s);
  s->networkSetupFn = [this](PppEngine& engine) {
    auto* ppp = pppManagerOf(std::shared_ptr<PppEngine>(&engine, [](PppEngine*) {}));
    std::lock_guard lock(mu);
    if (ppp != nullptr) {
      local = ppp->GetLocalIP();
      remote = ppp->GetRemoteIP();
    }
    return Error{};
  };
  auto results = s->prepareNetworkConfigResultChannel();
  ASSERT_FALSE(s->Connect());
  auto loopCtx = WithCancel(Background());
  Error loopErr;
  std::thread loop([&] { loopErr = runMessageLoop(*s, loopCtx.ctx); });
  auto r = results->receiveFor(std::chrono::seconds(60));
  ASSERT_EQ(r.status, RecvStatus::Ok);
  ASSERT_FALSE(*r.value) << r.value->message();
  ASSERT_TRUE(local && remote);

  std::string reply;
  Error nsErr = testing::runInPrivateNetns([&] {
    auto engine = s->getPPPManager();
    auto tun = std::make_shared<TunInterface>("utun");
    tun->commandRunner = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
    ASSERT_TRUE(tun->Create().ok());
    ASSERT_TRUE(tun->Configure(*local, *remote, 1400).ok());
    ASSERT_TRUE(testing::addDeviceRoute(IPv4Prefix{*remote, 32}, tun->GetName()).ok());
    s->publishConfiguredTUN(engine, tun);
    auto relay = NewDataRelay(tun, *s, false, nullptr);
    ASSERT_TRUE(relay->Start().ok());
    reply = ping(*remote, "through the tessaro tunnel");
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

  loopCtx.cancel();
  s->getPPPManager()->Stop();
  s->closeSessionIO(s->currentConnSession());
  loop.join();
  if (nsErr) GTEST_SKIP() << "needs a private network namespace: " << nsErr.message();
}

}  // namespace
}  // namespace tessaro
