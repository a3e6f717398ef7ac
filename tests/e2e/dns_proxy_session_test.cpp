// The DNS proxy's domestic group during a real session over the simulated
// Mac: where its upstreams come from (the user's own, else the physical
// network's name servers), and where the names of upstreams given by name
// are asked while the Mac's DNS points at the proxy itself.
//
// Wi-Fi's lease names a name server on this namespace's 10.77.0.1 (the
// server front's address, on lo); the route set-up sends it through en0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "dns/dns_proxy.h"
#include "e2e/host_rig_helper.h"
#include "e2e/session_loop_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/short_waits_clock.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "tunnel/client.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// A name server on `address`:`port` of this namespace answering every A
// question with `answer`.
std::unique_ptr<fakes::TinyDnsServer> serverOn(const char* address, uint16_t port, std::array<uint8_t, 4> answer) {
  fakes::LoopbackSocket socket;
  socket.fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socket.addr.sin_family = AF_INET;
  socket.addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &socket.addr.sin_addr);
  if (::bind(socket.fd.get(), reinterpret_cast<sockaddr*>(&socket.addr), sizeof socket.addr) != 0) return nullptr;
  socket.port = port;
  return std::make_unique<fakes::TinyDnsServer>(std::move(socket), answer);
}

class DnsProxySession : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.dns.*): the peer's settings are not in the environment";
    front = std::make_unique<e2e::ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    rig.reset();
    ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
      st.findService("Wi-Fi")->lease.dns = {e2e::ServerFront::kAddress};
      return true;
    }));
    baseline = rig.comparable();
  }
  void TearDown() override {
    app.reset();
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) {
      if (HasFailure()) e2e::printCoreLog(dir);
      std::filesystem::remove_all(dir);
    }
  }

  Config proxyConfig() {
    Config config = e2e::hostConfig(peer);
    config.SetDefaultRoute = true;
    config.DnsProxyConfig.Enabled = true;
    config.DnsProxyConfig.Listen = "127.0.0.1:53";
    config.DnsProxyConfig.DefaultGroup = "cn";
    return config;
  }
  std::shared_ptr<Harborline> session(Config& config, SessionDeps deps = {}) {
    auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(std::move(deps)));
    events.record(*s);
    return s;
  }

  e2e::SstpPeerSettings peer;
  std::unique_ptr<e2e::ServerFront> front;
  e2e::HostRig rig;
  Json baseline;
  e2e::EventLines events;
  std::string dir;
  GUIAppPtr app;
};

// A domestic group whose only upstream is given by name: its name is asked
// of the physical network's name server, never of the Mac's DNS (the proxy
// itself while connected), and every client question reaches the proxy once.
TEST_F(DnsProxySession, ADomesticUpstreamGivenByNameAnswersAndTheProxyNeverGetsItsOwnQuestions) {
  auto names = serverOn(e2e::ServerFront::kAddress, 53, {10, 77, 0, 1});  // domestic.test is here
  auto domestic = serverOn(e2e::ServerFront::kAddress, 5300, {10, 1, 2, 3});
  ASSERT_TRUE(names && domestic);
  fakes::TinyDnsServer remote({10, 9, 9, 9});
  Config config = proxyConfig();
  config.DnsProxyConfig.LocalUpstreams = {dnspolicy::upstream("domestic.test:5300", "udp", 5)};
  config.DnsProxyConfig.CnUpstreams = config.DnsProxyConfig.LocalUpstreams;
  config.DnsProxyConfig.RemoteUpstreams = {dnspolicy::upstream(remote.addr(), "udp", 5)};
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  EXPECT_TRUE(events.contains("DNS local upstreams as configured: [domestic.test:5300]"));
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"127.0.0.1"}) << "the Mac asks the proxy";

  const std::vector<std::string> asked = {"one.example", "two.example", "three.example", "one.example"};
  for (const auto& name : asked) EXPECT_EQ(e2e::askA(53, name), "10.1.2.3") << name;
  EXPECT_GE(names->questions(), 1) << "the upstream's name was asked of the physical network's server";
  EXPECT_GE(domestic->questions(), 3);
  auto proxy = s->getDNSProxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->engine()->GetStats().TotalQueries, asked.size()) << "the proxy was asked something of its own";
  EXPECT_EQ(proxy->engine()->GetStats().CacheHits, 1u);

  ASSERT_FALSE(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(s->config->DnsProxyConfig.physicalNameServers.empty());
}

// A profile saved with the built-in domestic list names no upstream of its
// own: on connect the physical network's name server takes its place, for
// as long as the connection. One with the user's own list keeps it. Both
// as the window saves and loads them.
TEST_F(DnsProxySession, TheBuiltInDomesticListGivesWayToThePhysicalNetworksServerAndAUsersOwnIsKept) {
  auto system = serverOn(e2e::ServerFront::kAddress, 53, {10, 7, 7, 7});
  ASSERT_TRUE(system);
  fakes::TinyDnsServer own({10, 1, 2, 3});
  char pattern[] = "/tmp/tessaro-e2e-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir = pattern;
  guiDataDirectoryOverride = dir + "/data";
  auto credentials = NewMemoryCredentialStore();
  app = e2e::programGUIApp(dir, credentials);
  auto save = [&](const std::string& id, const std::vector<dnspolicy::UpstreamConfig>* local) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = id;
    p.Name = id;
    p.Server = e2e::ServerFront::kAddress;
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.VerifyCertificate = false;  // the certificate names 127.0.0.1
    p.SetDefaultRoute = true;
    p.LogLevel = "debug";
    p.Language = "en";  // the core log's lines below are the English ones
    p.RememberPassword = true;
    GUIBaseConfig base;
    base.config = proxyConfig();
    if (local) base.config.DnsProxyConfig.LocalUpstreams = base.config.DnsProxyConfig.CnUpstreams = *local;
    p.BaseConfig = base;
    auto saved = app->SaveProfile(p);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
  };
  const auto ownList = std::vector{dnspolicy::upstream(own.addr(), "udp", 5)};
  save("builtin", nullptr);
  save("own", &ownList);
  // A new start reads them back from the file.
  app.reset();
  app = e2e::programGUIApp(dir, credentials);

  struct Row {
    const char* profile;
    std::vector<dnspolicy::UpstreamConfig> stored;
    std::string answer;
    std::string logLine;
  };
  const std::vector<Row> rows = {
      {"builtin", DefaultDnsProxyConfig().LocalUpstreams, "10.7.7.7",
       "DNS local upstreams refreshed from live read system DNS: [" + std::string(e2e::ServerFront::kAddress) + "]"},
      {"own", ownList, "10.1.2.3", "DNS local upstreams as configured: [" + own.addr() + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profile);
    auto p = app->GetProfile(row.profile);
    ASSERT_TRUE(p && p->BaseConfig);
    EXPECT_EQ(p->BaseConfig->config.DnsProxyConfig.LocalUpstreams, row.stored) << "as saved";
    GUIConnectRequest r;
    r.Profile = *p;
    r.RememberPassword = true;
    ASSERT_FALSE(app->Connect(r));
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
        << app->GetState().Status << ": " << app->GetState().Error;
    EXPECT_EQ(e2e::askA(53, std::string(row.profile) + ".example"), row.answer);
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
    std::ifstream log(dir + "/data/logs/core.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find(row.logLine), std::string::npos) << row.logLine;
    auto after = app->GetProfile(row.profile);
    ASSERT_TRUE(after && after->BaseConfig);
    EXPECT_EQ(after->BaseConfig->config.DnsProxyConfig.LocalUpstreams, row.stored) << "the profile keeps its list";
  }
  EXPECT_GE(system->questions(), 1);
  EXPECT_GE(own.questions(), 1);
  EXPECT_EQ(rig.comparable(), baseline);
}

// The derived list lasts as long as the connection: the session's
// configuration holds the configured list again after the disconnect.
TEST_F(DnsProxySession, TheDerivedDomesticListGoesWithTheConnection) {
  auto system = serverOn(e2e::ServerFront::kAddress, 53, {10, 7, 7, 7});
  ASSERT_TRUE(system);
  Config config = proxyConfig();
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  const auto derived = std::vector{dnspolicy::upstream(std::string(e2e::ServerFront::kAddress) + ":53", "udp", 20)};
  EXPECT_EQ(s->config->DnsProxyConfig.LocalUpstreams, derived);
  EXPECT_EQ(e2e::askA(53, "derived.example"), "10.7.7.7");
  ASSERT_FALSE(s->Disconnect());
  EXPECT_EQ(s->config->DnsProxyConfig.LocalUpstreams, DefaultDnsProxyConfig().LocalUpstreams);
  EXPECT_EQ(s->config->DnsProxyConfig.CnUpstreams, DefaultDnsProxyConfig().CnUpstreams);
  EXPECT_EQ(rig.comparable(), baseline);
}

// A reconnect long after the connect, when the last good reading of the
// physical network's name servers is too old to stand in: the domestic
// group still finds them, for a domestic upstream given by name (whose name
// they answer) and for the built-in list (which they replace), and the
// proxy is never asked its own questions.
TEST_F(DnsProxySession, AReconnectAfterTheNameServerReadingAgedStillAsksThePhysicalNetworksServer) {
  auto physical = serverOn(e2e::ServerFront::kAddress, 53, {10, 77, 0, 1});  // domestic.test is here
  auto named = serverOn(e2e::ServerFront::kAddress, 5300, {10, 1, 2, 3});
  ASSERT_TRUE(physical && named);
  const std::string physicalAddress = e2e::ServerFront::kAddress;
  struct Row {
    const char* name;
    std::vector<dnspolicy::UpstreamConfig> domestic;  // empty: the built-in list
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"named", {dnspolicy::upstream("domestic.test:5300", "udp", 5)}, "10.1.2.3"},
      {"builtin", {}, physicalAddress},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = proxyConfig();
    config.ReconnectDelay = 1;
    config.MaxReconnectTries = 10;
    if (!row.domestic.empty()) config.DnsProxyConfig.LocalUpstreams = config.DnsProxyConfig.CnUpstreams = row.domestic;
    auto clock = std::make_shared<fakes::ShortWaitsClock>();
    e2e::EventLines lines;
    auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(SessionDeps{.clock = clock}));
    lines.record(*s);
    ASSERT_FALSE(e2e::connectAndWait(*s));
    e2e::SessionLoop loop(*s);
    EXPECT_EQ(e2e::askA(53, std::string("before.") + row.name + ".example"), row.answer);

    // Well after the reading's 30 s, the server cuts the link and the
    // session reconnects by itself.
    clock->skip(45s);
    front->stop();
    ASSERT_TRUE(front->start());
    ASSERT_TRUE(e2e::eventually([&] { return lines.contains("Health check passed after reconnect"); }, 90s))
        << "no reconnect";
    EXPECT_FALSE(lines.contains("Current system DNS returned no usable servers"));
    if (row.domestic.empty()) {
      EXPECT_EQ(s->config->DnsProxyConfig.LocalUpstreams,
                std::vector{dnspolicy::upstream(physicalAddress + ":53", "udp", 20)});
    } else {
      EXPECT_EQ(s->config->DnsProxyConfig.physicalNameServers, std::vector{physicalAddress});
    }
    EXPECT_EQ(e2e::askA(53, std::string("after.") + row.name + ".example"), row.answer);
    auto proxy = s->getDNSProxy();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->engine()->GetStats().TotalQueries, 1u) << "the proxy was asked something of its own";

    (void)loop.stop();
    ASSERT_FALSE(s->Disconnect());
    EXPECT_EQ(rig.comparable(), baseline);
  }
}

}  // namespace
}  // namespace tessaro
