// The DNS proxy's remote rules (`policies_url`) in the running session: the
// project's scripted SSTP server answers the client's echo requests, so the
// first Echo Response and the health check after a reconnect are real, and
// the rule list comes from a local HTTPS server trusted through the
// configuration's CA file. A name the list assigns to the remote group is
// then answered by the remote group's server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "control/tls_fixture.h"
#include "e2e/host_rig_helper.h"
#include "e2e/session_loop_helper.h"
#include "fakes/loopback_socket.h"
#include "fakes/sstp_test_server.h"
#include "fakes/tiny_dns_server.h"
#include "tunnel/client.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

class RemotePolicies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (tun device, DNS proxy on port 53)";
    if (!e2e::peerSettings().present) GTEST_SKIP() << "run through ctest (e2e.dns.*)";
    rig.reset();
    cert = testing::makeTestCertificate(dir.path());
    policies = std::make_unique<testing::TestHTTPSServer>(cert);
    policies->server().Get("/rules.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.set_content("# remote rules\nsuffix:video.test group=remote\n", "text/plain");
    });
    policies->start();
    front = std::make_unique<e2e::ServerFront>(server.port());
    ASSERT_TRUE(front->ok());
  }

  Config config() {
    Config c = DefaultConfig();
    c.ServerHost = e2e::ServerFront::kAddress;
    c.ServerPort = server.port();
    c.Username = "alice";
    c.Password = "s3cret-pass";
    c.VerifyCert = false;  // the SSTP server's certificate names 127.0.0.1, not the front
    c.CACertFile = cert.certPath;
    c.KeepAlive = 1;
    c.ReconnectDelay = 1;
    c.MaxReconnectTries = 10;
    c.SetDefaultRoute = true;
    c.LogLevel = "debug";
    DnsProxyConfig& p = c.DnsProxyConfig;
    p.Enabled = true;
    p.Listen = "127.0.0.1:53";
    p.DefaultGroup = "cn";
    p.RemoteUpstreams = {dnspolicy::upstream(remote.addr(), "udp", 1)};
    p.PoliciesURL = policies->base() + "/rules.txt";
    return c;
  }

  std::shared_ptr<Harborline> session(Config& c, Duration echoInterval = Duration(0)) {
    auto s = NewHarborlineFromConfig(
        c, SessionDeps{.fallbackNameServers = std::vector<std::string>{}, .echoInterval = echoInterval});
    s->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
    return s;
  }

  // The position of the first line holding `text` from `from` on; -1 if none.
  int lineOf(const std::string& text, int from = 0) {
    std::lock_guard lock(mu);
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }
  int lineCount() {
    std::lock_guard lock(mu);
    return static_cast<int>(lines.size());
  }
  // Connects a session, runs it until `ready` has passed, and gives the
  // time the user's Disconnect then takes on this thread.
  std::chrono::milliseconds timedDisconnect(const std::shared_ptr<Harborline>& s, const std::function<void()>& ready) {
    auto results = s->prepareNetworkConfigurationResult();
    EXPECT_FALSE(s->Connect());
    EXPECT_FALSE(s->waitForReconnectNetworkReady(results));
    e2e::SessionLoop loop(*s);
    ready();
    const auto start = std::chrono::steady_clock::now();
    Error err = s->Disconnect();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(err) << err.message();
    (void)loop.stop();
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  }
  testing::ScratchDir dir;
  testing::TestCertificate cert;
  std::unique_ptr<testing::TestHTTPSServer> policies;
  std::atomic<int> downloads{0};
  fakes::ScriptedSstpCallServer calls{fakes::Misbehaviour::None};
  fakes::SstpTestServer server{calls.script()};
  std::unique_ptr<e2e::ServerFront> front;
  fakes::TinyDnsServer remote{{10, 2, 2, 2}};
  e2e::HostRig rig;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RemotePolicies, DownloadedAfterTheFirstEchoResponseAndAgainAfterAHealthyReconnect) {
  Config c = config();
  auto s = session(c);
  auto results = s->prepareNetworkConfigurationResult();
  ASSERT_FALSE(s->Connect());
  ASSERT_FALSE(s->waitForReconnectNetworkReady(results));
  e2e::SessionLoop loop(*s);

  // Before the rules arrive the name goes to the default group (the
  // physical network's servers, which are not there in this namespace).
  EXPECT_NE(e2e::askA(53, "www.video.test"), "10.2.2.2");
  // The keepalive's first echo leaves a minute after the call.
  ASSERT_TRUE(e2e::eventually([&] { return lineOf("remote policies loaded after VPN health check") >= 0; }, 90s))
      << "the rule list was never downloaded";
  const int echo = lineOf("Heartbeat response received");
  ASSERT_GE(echo, 0);
  EXPECT_GT(lineOf("loading remote policies after VPN health check"), echo) << "downloaded before the first echo";
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(e2e::askA(53, "www.video.test"), "10.2.2.2") << "the remote group answers what the list assigns it";

  // The server goes away and comes back: the reconnect builds a new proxy,
  // which loads the list again once the health check passed.
  const int before = lineCount();
  front->stop();
  ASSERT_TRUE(e2e::eventually([&] { return !s->IsConnected(); }, 30s));
  ASSERT_TRUE(front->start());
  ASSERT_TRUE(e2e::eventually([&] { return lineOf("Reconnection successful", before) >= 0; }, 60s)) << "no reconnect";
  ASSERT_TRUE(e2e::eventually([&] { return lineOf("remote policies loaded after VPN health check", before) >= 0; }, 30s));
  EXPECT_EQ(downloads.load(), 2);
  EXPECT_EQ(e2e::askA(53, "www.video.test"), "10.2.2.2");

  (void)loop.stop();
  ASSERT_FALSE(s->Disconnect());
}

// The user disconnects while the download waits on a policy server that
// took the connection and never answers: the teardown stops the proxy,
// which ends the download, so the Disconnect takes no longer than one of a
// session that has no download running (the teardown's own steps, its
// 0.5 s pause after closing the tunnel device among them, take one to two
// seconds here), instead of the download's time limit of 15 s per resolver.
TEST_F(RemotePolicies, ADisconnectDuringADownloadFromASilentServerReturnsAtOnce) {
  fakes::LoopbackSocket silent = fakes::openLoopbackSocket(SOCK_STREAM);
  Config c = config();
  c.DnsProxyConfig.PoliciesURL = "http://" + silent.hostPort() + "/rules.txt";
  // No echo within the default minute, so no download.
  const auto withoutDownload = timedDisconnect(session(c), [] {});
  ASSERT_EQ(lineOf("loading remote policies"), -1);

  // The first echo leaves after a second, and the download starts.
  const auto duringDownload = timedDisconnect(session(c, 1s), [&] {
    pollfd reached{silent.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&reached, 1, 30000), 1) << "the download never reached the policy server";
  });
  ASSERT_GE(lineOf("loading remote policies after VPN health check"), 0);
  EXPECT_LT(duringDownload, withoutDownload + 1s)
      << "Disconnect took " << duringDownload.count() << " ms during the download, " << withoutDownload.count()
      << " ms without one";
  EXPECT_GE(lineOf("remote policy download abandoned: the proxy stopped"), 0);
  EXPECT_EQ(lineOf("load remote policies failed"), -1) << "a stop is no failure of the download";
}

}  // namespace
}  // namespace tessaro
