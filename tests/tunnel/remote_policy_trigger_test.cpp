// The DNS proxy's remote policies are fetched once the tunnel has shown that
// it works: on an Echo Response from the server and after a healthy
// reconnect.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "dns/dns_proxy.h"
#include "fakes/session_steps.h"
#include "fakes/stepping_clock.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/ppp_session.h"
#include "tunnel/session_helper.h"
#include "tunnel/sstp/sstp_wire.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

class PolicyServer {
 public:
  PolicyServer() {
    server_.Get("/list.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++gets;
      res.set_content("suffix:video.test group=remote\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PolicyServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list.txt"; }
  bool waitForGet() const {
    for (int i = 0; i < 500 && gets.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    return gets.load() > 0;
  }

  std::atomic<int> gets{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A started proxy on loopback whose remote policies live at `url`.
std::shared_ptr<DnsProxy> startedProxy(const std::string& url) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Listen = "127.0.0.1:0";
  c.LocalUpstreams = {dnspolicy::upstream("127.0.0.1:9", "udp", 1)};
  c.RemoteUpstreams = {dnspolicy::upstream("127.0.0.1:9", "udp", 1)};
  c.PoliciesURL = url;
  auto proxy = std::make_shared<DnsProxy>(c, [](const std::string&) {});
  EXPECT_FALSE(proxy->Start());
  return proxy;
}

// What the network set-up leaves behind: the registered proxy and the host
// marked as configured.
void registerSetUp(Harborline& s, std::shared_ptr<DnsProxy> proxy) {
  std::unique_lock lock(s.mutex);
  s.dnsProxy = std::move(proxy);
  s.networkConfigured = true;
}

struct RemotePolicies : ::testing::Test {
  PolicyServer policies;
  std::shared_ptr<testing::FakeNetworkHost> host = [] {
    auto fake = std::make_shared<testing::FakeNetworkHost>();
    fake->gateway = std::pair<std::string, std::string>{"192.0.2.1", "en0"};
    return fake;
  }();
  std::shared_ptr<fakes::ScriptedReconnectWorker> worker = std::make_shared<fakes::ScriptedReconnectWorker>();
  testing::SessionHarness h{SessionDeps{.clock = std::make_shared<fakes::SteppingClock>(),
                                        .networkHost = host,
                                        .reconnectWorker = worker}};
};

TEST_F(RemotePolicies, AreFetchedWhenTheServerAnswersAnEcho) {
  h.promote();
  h.markConnected();
  registerSetUp(*h.session, startedProxy(policies.url()));
  ASSERT_FALSE(h.session->handleMessageForSession(h.session->currentConnSession(), SSTP_MSG_ECHO_RESPONSE, {}));
  EXPECT_TRUE(policies.waitForGet());
}

TEST_F(RemotePolicies, AreFetchedAfterAHealthyReconnect) {
  h.session->replaceConnectLifecycle(Background());
  // The attempt's set-up registers a fresh proxy, as the program's does.
  worker->onConnect = [this](Harborline& s) {
    h.promote();
    h.markConnected();
    registerSetUp(s, startedProxy(policies.url()));
    return Error{};
  };
  worker->onWaitForNetworkReady = [](Harborline&, const std::shared_ptr<Channel<Error>>&) { return Error{}; };
  worker->onCheckHealth = [](Harborline&) { return true; };
  h.session->handleReconnect("link lost");
  EXPECT_TRUE(policies.waitForGet());
  h.session->cancelConnectLifecycle();
}

}  // namespace
}  // namespace tessaro
