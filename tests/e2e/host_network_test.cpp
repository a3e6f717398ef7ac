// A session built with the program's own defaults (PPP engine, host network
// manager over the simulated Mac, message dispatch) against the real SSTP
// server: what a connection installs on the host, the packets it carries,
// and that every end of it gives the host back exactly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <mutex>

#include "e2e/host_rig_helper.h"
#include "e2e/session_loop_helper.h"
#include "e2e/icmp_ping_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/netns.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/utun.h"
#include "tunnel/ppp_session.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

class HostNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.host.*): the peer's settings are not in the environment";
    front = std::make_unique<e2e::ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    rig.reset();
    baseline = rig.comparable();
  }

  // The program's session, with no fallback name servers.
  std::shared_ptr<Harborline> session(Config& config, SessionDeps deps = {}) {
    auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(std::move(deps)));
    events.record(*s);
    return s;
  }
  // The routes the plan of a full tunnel over the seeded Wi-Fi adds.
  std::vector<std::string> fullTunnelTable(const std::string& tun, const std::vector<std::string>& excluded) {
    machost::State seed = rig.state();
    const machost::NetworkService* wifi = seed.findService("Wi-Fi");
    const std::string router = wifi ? seed.routerOf(*wifi) : "";
    const std::string device = wifi ? wifi->device : "";
    std::vector<std::string> want = {std::string(e2e::ServerFront::kAddress) + " " + router + " " + device};
    for (const auto& e : excluded) want.push_back(e + " " + router + " " + device);
    for (const char* d : {"default", "224.0.0.0/4", "255.255.255.255"}) want.push_back(std::string(d) + " " + tun);
    std::sort(want.begin(), want.end());
    return want;
  }
  static std::vector<std::string> withoutGateways(std::vector<std::string> routes) {
    // Tunnel routes have a link gateway whose text is the simulator's
    // ("link#N"); the table compares destination and interface for them.
    for (auto& r : routes) {
      auto first = r.find(' ');
      auto last = r.rfind(' ');
      if (first != last && r.find("link#") != std::string::npos) r = r.substr(0, first) + r.substr(last);
    }
    std::sort(routes.begin(), routes.end());
    return routes;
  }

  e2e::SstpPeerSettings peer;
  std::unique_ptr<e2e::ServerFront> front;
  e2e::HostRig rig;
  Json baseline;
  e2e::EventLines events;
};

TEST_F(HostNetwork, ConnectInstallsThePlannedRoutesAndDNSAndDisconnectGivesTheBaselineBack) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.ExcludeRoutes = {"10.20.0.0/16"};
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  EXPECT_EQ(s->CoreSnapshot().Status, "connected");
  EXPECT_TRUE(events.contains("VPN connection fully established"));
  EXPECT_TRUE(events.contains("Network setup timing: stage=network_setup_total"));

  std::string tun;
  {
    std::shared_lock lock(s->mutex);
    ASSERT_TRUE(s->tunInterface);
    tun = s->tunInterface->GetName();
  }
  EXPECT_EQ(withoutGateways(rig.addedRoutes()), fullTunnelTable(tun, {"10.20.0.0/16"}));
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"192.168.30.53"}) << "the server's IPCP DNS";
  const auto files = rig.stateFiles();
  EXPECT_NE(std::find(files.begin(), files.end(), "harborline-network-snapshot.json"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "owned-routes-v1.json"), files.end());

  // Real packets: the kernel route the simulated default route stands for.
  auto remote = IPv4Addr::parse(config.RemoteIP);
  ASSERT_TRUE(remote) << config.RemoteIP;
  // The utun on the simulated Mac stands for the kernel's tun device.
  auto device = s->host->realDevice(tun);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_FALSE(testing::addDeviceRoute(IPv4Prefix{*remote, 32}, *device));
  auto loopCtx = WithCancel(Background());
  std::thread loop([&] { (void)runMessageLoop(*s, loopCtx.ctx); });
  EXPECT_EQ(e2e::ping(*remote, "over the main road"), "over the main road");

  ASSERT_FALSE(s->Disconnect());
  loopCtx.cancel();
  loop.join();
  EXPECT_EQ(rig.comparable(), baseline) << "the simulated Mac is back to its baseline";
  EXPECT_TRUE(rig.stateFiles().empty()) << "no journal or snapshot is left";
  EXPECT_TRUE(e2e::tunDevices().empty());
  EXPECT_TRUE(events.contains("Network cleanup timing: stage=disconnect_total"));
}

// Without a tunnel default route (and no pinned interface) the plan adds no
// host route at all: exclusions only make sense beside a default route.
TEST_F(HostNetwork, SplitRoutesWithoutDefaultRouteLeaveTheDefaultAlone) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = false;
  config.ExcludeRoutes = {"10.30.0.0/16", "172.16.5.0/24"};
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  EXPECT_EQ(rig.addedRoutes(), std::vector<std::string>{});
  machost::State now = rig.state();
  const machost::NetworkService* wifi = now.findService("Wi-Fi");
  ASSERT_NE(wifi, nullptr);
  auto def = now.defaultRoute();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->interface, wifi->device) << "the default route still leaves through Wi-Fi";
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"192.168.30.53"});
  ASSERT_FALSE(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(rig.stateFiles().empty());
}

// The relay reads at most 1,516-byte packets: a larger MTU would have the
// host send packets that never reach the tunnel, so the device gets 1516
// and the log says why.
TEST_F(HostNetwork, AnMTUAboveTheRelaysLargestPacketIsLoweredAndSaidSo) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = false;
  config.MTU = 9000;
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  std::string tun;
  {
    std::shared_lock lock(s->mutex);
    ASSERT_TRUE(s->tunInterface);
    tun = s->tunInterface->GetName();
  }
  machost::State now = rig.state();
  const machost::Interface* device = now.findInterface(tun);
  ASSERT_NE(device, nullptr) << tun;
  EXPECT_EQ(device->mtu, 1516);
  EXPECT_TRUE(events.contains("MTU 9000 is larger than the 1516-byte packets the tunnel relays; using 1516"));
  ASSERT_FALSE(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(HostNetwork, AnInvalidAdvancedConfigurationIsRefusedBeforeAnyChange) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.RouteSync.enabled = true;
  config.DeviceID = "00112233445566778899aabbccddeeff";
  auto s = session(config);
  Error err = s->Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "route sync requires registered device/account credentials and verify_cert=true");
  EXPECT_FALSE(s->IsConnected());
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(HostNetwork, ReconnectsByItselfWhenTheServerComesBackAndKeepsTheHostConsistent) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.ReconnectDelay = 1;
  config.MaxReconnectTries = 20;
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  const auto firstTable = rig.addedRoutes();
  const auto first = s->currentConnSession();

  e2e::SessionLoop loop(*s);
  std::this_thread::sleep_for(seconds(1));
  using e2e::eventually;

  // The server goes away (its address refuses connections, the live one
  // is cut) and comes back a few attempts later.
  front->stop();
  ASSERT_TRUE(eventually([&] { return !s->IsConnected(); }, seconds(30)));
  ASSERT_TRUE(eventually([&] { return events.contains("Reconnect attempt 1 failed"); }, seconds(60)))
      << "the reconnect worker keeps trying while the server is away";
  EXPECT_EQ(rig.addedRoutes(), std::vector<std::string>{}) << "nothing of the tunnel stays on the host meanwhile";
  ASSERT_TRUE(front->start());

  ASSERT_TRUE(eventually([&] { return events.contains("Reconnection successful, continuing message loop"); }, seconds(90)))
      << "no reconnect";
  EXPECT_FALSE(events.contains("Health check failed after reconnect")) << "the server answers the probe's LCP echo";
  EXPECT_TRUE(s->IsConnected());
  EXPECT_NE(s->currentConnSession().generation, first.generation);
  std::string tun;
  {
    std::shared_lock lock(s->mutex);
    if (s->tunInterface) tun = s->tunInterface->GetName();
  }
  EXPECT_EQ(withoutGateways(rig.addedRoutes()), fullTunnelTable(tun, {})) << "one set of routes, for the new device";
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"192.168.30.53"});
  (void)firstTable;

  (void)loop.stop();
  EXPECT_FALSE(s->IsConnected());
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(rig.stateFiles().empty());
}

// The server never answers our SSTP echo but sends its own keepalives; the
// link stays up through a long idle and then carries traffic. The
// keepalive's intervals are shortened to a tenth (6 s echo, 12 s silence
// limit), the same logic: 60 s idle stand for ten minutes.
TEST_F(HostNetwork, StaysConnectedThroughALongIdleAndThenCarriesTraffic) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  auto s = session(config, SessionDeps{.echoInterval = seconds(6), .echoSilenceLimit = seconds(12)});
  ASSERT_FALSE(e2e::connectAndWait(*s));
  const auto first = s->currentConnSession();
  std::string tun;
  {
    std::shared_lock lock(s->mutex);
    ASSERT_TRUE(s->tunInterface);
    tun = s->tunInterface->GetName();
  }
  auto remote = IPv4Addr::parse(config.RemoteIP);
  ASSERT_TRUE(remote) << config.RemoteIP;
  auto device = s->host->realDevice(tun);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_FALSE(testing::addDeviceRoute(IPv4Prefix{*remote, 32}, *device));

  e2e::SessionLoop loop(*s);

  // Idle: nothing of ours but the keepalive's echoes and answers.
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(events.contains("Heartbeat response timeout")) << "a healthy link was declared dead";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(s->hasActiveHeartbeat()) << "the keepalive still runs";
  EXPECT_FALSE(events.contains("Starting reconnect process"));
  EXPECT_EQ(s->currentConnSession().generation, first.generation) << "the same connection throughout";
  EXPECT_EQ(e2e::ping(*remote, "after a long idle"), "after a long idle");

  const Error runErr = loop.stop();
  EXPECT_FALSE(runErr) << runErr.message();
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(HostNetwork, TwentyConnectDisconnectCyclesLeaveNothingBehind) {
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.LogLevel = "info";
  auto cycle = [&]() -> Error {
    auto s = session(config);
    if (Error err = e2e::connectAndWait(*s)) return err;
    return s->Disconnect();
  };
  // One cycle first: process-wide things made once (the shared logger,
  // TLS tables) are not leaks. Threads and descriptors that only outlive a
  // cycle by a moment (context after-functions, which the runtime joins a
  // little later; the server front's relay until the server closes its end)
  // may still be counted here, so the check is that 20 more cycles leave no
  // more than this behind.
  ASSERT_FALSE(cycle());
  ASSERT_TRUE(front->waitUntilIdle(std::chrono::seconds(30))) << "the server keeps the first connection open";
  const int threads = e2e::threadCount();
  const int fds = e2e::openDescriptorCount();
  const std::string before = e2e::describeThreadsAndDescriptors();
  int restored = 0;
  for (int i = 0; i < 20; ++i) {
    Error err = cycle();
    ASSERT_FALSE(err) << "cycle " << i << ": " << err.message();
    restored += rig.comparable() == baseline;
  }
  EXPECT_EQ(restored, 20) << "each cycle gives the baseline back";
  EXPECT_TRUE(front->waitUntilIdle(std::chrono::seconds(30))) << "the server keeps a connection open";
  auto leftBehind = [&] { return e2e::threadCount() > threads || e2e::openDescriptorCount() > fds; };
  for (int i = 0; i < 500 && leftBehind(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(e2e::threadCount(), threads);
  EXPECT_LE(e2e::openDescriptorCount(), fds);
  if (leftBehind())
    std::cout << "after the first cycle:\n" << before << "after 20 more:\n" << e2e::describeThreadsAndDescriptors();
  EXPECT_TRUE(e2e::tunDevices().empty());
  EXPECT_TRUE(rig.stateFiles().empty());
  std::cout << "20 cycles: threads " << threads << " -> " << e2e::threadCount() << ", descriptors " << fds << " -> "
            << e2e::openDescriptorCount() << ", tun devices " << e2e::tunDevices().size() << ", state files "
            << rig.stateFiles().size() << "\n";
}


TEST_F(HostNetwork, WithTheDNSProxyTheServiceDNSPointsAtItAndItAnswers) {
  fakes::TinyDnsServer upstream({10, 1, 2, 3});
  Config config = e2e::hostConfig(peer);
  config.SetDefaultRoute = true;
  config.DnsProxyConfig.Enabled = true;
  config.DnsProxyConfig.Listen = "127.0.0.1:53";
  config.DnsProxyConfig.DefaultGroup = "global";
  dnspolicy::UpstreamConfig u;
  u.Addr = upstream.addr();
  u.Proto = "udp";
  u.Weight = 5;
  config.DnsProxyConfig.RemoteUpstreams = {u};
  config.DnsProxyConfig.LocalUpstreams = {u};
  auto s = session(config);
  ASSERT_FALSE(e2e::connectAndWait(*s));
  EXPECT_TRUE(events.contains("DNS proxy started on 127.0.0.1:53"));
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"127.0.0.1"}) << "the service asks the proxy";
  EXPECT_EQ(e2e::askA(53, "answered.example"), "10.1.2.3");
  EXPECT_GE(upstream.questions(), 1);
  ASSERT_FALSE(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
  EXPECT_TRUE(rig.stateFiles().empty());
  EXPECT_EQ(s->getDNSProxy(), nullptr);
}

// The domestic upstreams on connect: the user's own are asked as they
// stand, however the machine's name servers look; only a profile that names
// none gets the name servers of the physical network in their place.
TEST_F(HostNetwork, AConfiguredLocalUpstreamIsKeptAndOnlyAnEmptyListTakesTheSystemsServers) {
  // Wi-Fi's lease names a name server on this namespace's 10.77.0.1.
  ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
    st.findService("Wi-Fi")->lease.dns = {e2e::ServerFront::kAddress};
    return true;
  }));
  baseline = rig.comparable();
  fakes::LoopbackSocket systemSocket;
  systemSocket.fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  systemSocket.addr.sin_family = AF_INET;
  systemSocket.addr.sin_port = htons(53);
  ::inet_pton(AF_INET, e2e::ServerFront::kAddress, &systemSocket.addr.sin_addr);
  ASSERT_EQ(::bind(systemSocket.fd.get(), reinterpret_cast<sockaddr*>(&systemSocket.addr), sizeof systemSocket.addr),
            0);
  systemSocket.port = 53;
  fakes::TinyDnsServer system(std::move(systemSocket), std::array<uint8_t, 4>{10, 7, 7, 7});
  fakes::TinyDnsServer configured({10, 1, 2, 3});
  fakes::TinyDnsServer remote({10, 9, 9, 9});

  auto proxyConfig = [&](std::vector<dnspolicy::UpstreamConfig> local) {
    Config config = e2e::hostConfig(peer);
    config.SetDefaultRoute = true;
    config.DnsProxyConfig.Enabled = true;
    config.DnsProxyConfig.Listen = "127.0.0.1:53";
    config.DnsProxyConfig.DefaultGroup = "cn";
    config.DnsProxyConfig.LocalUpstreams = local;
    config.DnsProxyConfig.CnUpstreams = local;
    config.DnsProxyConfig.RemoteUpstreams = {dnspolicy::upstream(remote.addr(), "udp", 5)};
    return config;
  };

  {
    const auto own = std::vector{dnspolicy::upstream(configured.addr(), "udp", 5)};
    Config config = proxyConfig(own);
    auto s = session(config);
    ASSERT_FALSE(e2e::connectAndWait(*s));
    EXPECT_TRUE(events.contains("DNS local upstreams as configured: [" + configured.addr() + "]"));
    EXPECT_FALSE(events.contains("DNS local upstreams refreshed"));
    EXPECT_EQ(s->config->DnsProxyConfig.LocalUpstreams, own);
    EXPECT_EQ(e2e::askA(53, "domestic.example"), "10.1.2.3");
    EXPECT_GE(configured.questions(), 1);
    EXPECT_EQ(system.questions(), 0) << "the machine's name server is not the user's upstream";
    ASSERT_FALSE(s->Disconnect());
    EXPECT_EQ(rig.comparable(), baseline);
  }
  {
    Config config = proxyConfig({});
    auto s = session(config);
    ASSERT_FALSE(e2e::connectAndWait(*s));
    EXPECT_TRUE(events.contains("DNS local upstreams refreshed from live read system DNS: [" +
                                std::string(e2e::ServerFront::kAddress) + "]"));
    EXPECT_EQ(e2e::askA(53, "domestic.example"), "10.7.7.7");
    EXPECT_GE(system.questions(), 1);
    ASSERT_FALSE(s->Disconnect());
    EXPECT_EQ(rig.comparable(), baseline);
  }
}

// A server name that only the fallback name servers know: the connection
// reaches it through them, and the route set-up sends the server route to
// the address the connection reached instead of asking the system resolver
// again (which knows nothing of the name).
TEST_F(HostNetwork, AServerFoundThroughTheFallbackNameServersGetsItsRouteToTheAddressReached) {
  fakes::TinyDnsServer fallback({10, 77, 0, 1});
  Config config = e2e::hostConfig(peer);
  config.ServerHost = "vpn.fallback-only.test";
  config.SetDefaultRoute = true;
  auto s = NewHarborlineFromConfig(config, SessionDeps{.fallbackNameServers = std::vector<std::string>{fallback.addr()}});
  events.record(*s);
  Error err = e2e::connectAndWait(*s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_GE(fallback.questions(), 1);
  EXPECT_TRUE(events.contains("Reusing previously resolved server IP: 10.77.0.1"));
  const auto routes = rig.addedRoutes();
  EXPECT_TRUE(std::any_of(routes.begin(), routes.end(),
                          [](const std::string& r) { return r.starts_with("10.77.0.1 ") && r.ends_with(" en0"); }))
      << "the server route leads to the address the connection reached";
  ASSERT_FALSE(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
}

}  // namespace
}  // namespace tessaro
