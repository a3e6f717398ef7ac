// Each site of the program that opens an outgoing socket, driven through
// its own entry point, and the device its first packet leaves on. The Mac
// routes 10.99.0.0/16 through a utun standing for one device and its
// default through en0, standing for another; this machine's own table
// sends all of 10.0.0.0/8 through a third, so a site that opens its socket
// by itself leaves there. The devices are veths without ARP whose far ends
// sit in a namespace of their own: a socket's first packet is what its
// device shows. A fourth veth, with ARP and an answering far end, carries
// what must really reach a server (a session's call) and is not watched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <unistd.h>

#include "app/gui_system_power_probe.h"
#include "base/config.h"
#include "base/outbound_socket.h"
#include "base/physical_dialer.h"
#include "base/route_feed.h"
#include "control/enrollment.h"
#include "control/route_sync_manager.h"
#include "control/route_sync_session.h"
#include "dns/dns_proxy.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/packet_capture_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/registered_device.h"
#include "fakes/sstp_test_server.h"
#include "gateway/gateway_heartbeat.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_reports.h"
#include "hostnet/server_resolver.h"
#include "hostnet/physical_interface.h"
#include "netexit/exit_api.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"
#include "runtime/context.h"
#include "runtime/ipv4.h"
#include "tunnel/client.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTunnelDevice = "sstun0";   // the utun's device
constexpr const char* kEn0Device = "ssen0";       // en0's device
constexpr const char* kMachineDevice = "ssoth0";  // this machine's own route for 10/8
// A path that answers: its far end holds both destinations below and relays
// them to a server of this test. Never captured.
constexpr const char* kAnsweringDevice = "ssans0";
constexpr const char* kViaTunnel = "10.99.0.5";   // the Mac: through the utun
constexpr const char* kViaEn0 = "10.98.0.5";      // the Mac: its default, en0
constexpr const char* kLoopback = "127.0.0.77";

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// One DNS question for "site.test", A.
std::vector<uint8_t> question() {
  return {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 's', 'i', 't', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
}

// The socket hook of a session that selected en0 as its physical
// interface, for `network` ("udp4", "tcp4").
physicalSocketControl en0SocketControl(const char* network) {
  Config session = DefaultConfig();
  session.PhysicalInterface = "en0";
  auto dialer = physicalDialer(&session, network, 1s);
  if (!dialer) {
    ADD_FAILURE() << "en0's dialer: " << dialer.error().message();
    return {};
  }
  return dialer->control;
}

// What opens the socket: runs until `ctx` ends or the attempt gives up.
using Site = std::function<void(const ContextPtr& ctx, const std::string& destination)>;
// The sites below that take a host are built around it as their owner
// would build them; null: built without one, as the program's default.

Site upstream(dnspolicy::UpstreamProto proto, uint16_t port, bool pinnedToEn0) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    dnspolicy::UpstreamSettings s;
    s.Proto = proto;
    s.Group = "global";
    s.Addr = proto == dnspolicy::UpstreamProto::doh ? "https://" + destination + "/dns-query"
                                                     : destination + ":" + std::to_string(port);
    if (pinnedToEn0) s.Control = en0SocketControl("udp4");
    dnspolicy::UpstreamPool pool;
    auto server = std::make_shared<dnspolicy::UpstreamServer>(s);
    pool.AddServer(server);
    const auto q = question();
    (void)pool.Query(ctx, server, q);
  };
}

const Site kSstpDial = [](const ContextPtr& ctx, const std::string& destination) {
  TlsClientSettings settings;
  settings.ctx = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  (void)dialTLS(ctx, destination, 443, settings, 3s);
};
// The host's name lookup asking a given server (the fallback name servers,
// the wake check through the DNS proxy).
const Site kNameLookup = [](const ContextPtr& ctx, const std::string& destination) {
  NameQuery query;
  query.servers = {destination + ":53"};
  query.timeout = 3s;
  (void)OutboundSockets(processHost()).lookup(ctx, "vpn.site.test", query);
};
const Site kDirectRouteList = [](const ContextPtr& ctx, const std::string& destination) {
  (void)fetchExcludeRoutesViaDNSContext(ctx, "http://" + destination + "/direct.txt", "", RouteFeedTransport{});
};
// The control API: a device enrolls.
Site enrollment(HostPtr host) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    const std::string address = "http://" + destination + "/enroll";
    if (!host) {
      (void)control::Enroll(ctx, address, ControlTLSSettings{}, "account", "laptop", "1.0.0", "token", true);
    } else {
      (void)control::Enroll(ctx, address, ControlTLSSettings{}, "account", "laptop", "1.0.0", "token", true, host);
    }
  };
}
// The DNS proxy's download of `policies_url`, started as the session starts
// it after the tunnel's first health check; pinned to en0 when the session
// selected it as the physical interface.
Site policyDownload(bool pinnedToEn0) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    DnsProxyConfig c = DefaultDnsProxyConfig();
    c.Enabled = true;
    c.Listen = std::string(kLoopback) + ":53";
    c.DefaultGroup = "global";
    c.LocalUpstreams = {dnspolicy::upstream(std::string(kLoopback) + ":5300", "udp", 1)};
    c.RemoteUpstreams = c.LocalUpstreams;
    c.PoliciesURL = "http://" + destination + "/rules.txt";
    if (pinnedToEn0) c.physicalDialControl = en0SocketControl("tcp4");
    DnsProxy proxy(c, [](const std::string&) {});
    proxy.setBootstrapDNSServers({std::string(kLoopback) + ":5300"});
    ASSERT_FALSE(proxy.Start());
    proxy.LoadRemotePoliciesAfterHealthCheck();
    ctx->wait();
    proxy.Stop();
  };
}

// A registered gateway of the control API at `control`.
Config deviceConfig(const std::string& control) {
  Config c = fakes::registeredDeviceConfig();
  c.UserspaceRouting = false;
  c.Gateway.enabled = true;
  c.Gateway.lan_interface = "en0";
  c.Gateway.published_cidrs = {"192.168.1.0/24"};
  c.Gateway.allowed_sources = {"10.8.0.0/24"};
  c.Gateway.control_url = control;
  return c;
}

// Route synchronisation of a live tunnel: the session the tunnel builds over
// its route manager, renewing its grant from the control API.
// `built`: told whether the session could be built (its protected
// endpoints looked up); null: it must be.
Site routeSync(HostPtr host, std::function<void(bool built)> built = nullptr) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    Config c = deviceConfig("https://" + destination);
    c.Gateway = GatewayConfig{};
    c.RouteSync = RouteSyncConfig{true, "https://" + destination, ""};
    RouteSyncManager manager(c.RouteSync, c.DeviceID, RouteSyncManagerDeps{.host = host});
    RouteSyncTunnel tunnel;
    tunnel.binding = std::string(64, 'c');
    tunnel.remoteAddress = c.ServerHost + ":443";
    auto session = newRouteSyncSession(ctx, c, tunnel, &manager);
    if (built) return built(static_cast<bool>(session));
    ASSERT_TRUE(session) << session.error().message();
    (*session)->run(ctx, [](const Error&) {});
  };
}
// The listing of the gateway's route reports, asked on `host`.
Site gatewayRouteReports(HostPtr host) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    Config c = deviceConfig("https://" + destination);
    gatewayReportOptions options{c.Gateway.control_url, ""};
    if (host) options.host = host;
    (void)gatewayReports(ctx, c, options, true);
  };
}
// The gateway's heartbeat as the session starts it over its gateway manager.
Site gatewayHeartbeat(HostPtr host) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    Config c = deviceConfig("https://" + destination);
    GatewayManager manager(c.Gateway, GatewayManagerDeps{.host = host});
    GatewayHeartbeatStart start;
    start.config = &c;
    start.manager = &manager;
    start.networkReady = true;
    start.sessionDone = ctx;
    start.binding = [] { return Result<std::string>(std::string(64, 'a')); };
    auto runner = startGatewayHeartbeat(start);
    ASSERT_TRUE(runner && *runner) << (runner ? "no heartbeat" : runner.error().message());
    ctx->wait();
  };
}
// The network-exit identity API: a sign-in without the engine's path.
Site exitAPI(HostPtr host) {
  return [=](const ContextPtr& ctx, const std::string& destination) {
    networkExitAPI api{"https://" + destination, ""};
    if (host) api.host = host;
    (void)api.login(ctx, nullptr, NetworkExitLoginRequest{api.base, "account", "password", "laptop"});
  };
}
// The session's performance probe: a connected session whose ping of its
// server gets no answer measures the TCP connect to it instead, every
// stats interval. The call itself is made over the answering path, which
// the Mac routes the server through until the session is up; from then on
// the Mac routes it as the row says, and the probe must follow.
Site performanceProbe(const std::string& sink) {
  return [sink](const ContextPtr& ctx, const std::string& destination) {
    fakes::ScriptedSstpCallServer calls{fakes::Misbehaviour::None};
    fakes::SstpTestServer server{calls.script()};
    auto listener = e2e::boundSocket(sink, SOCK_STREAM, destination, 443, "");
    ASSERT_GT(listener.port, 0);
    e2e::Relay relay(std::move(listener), server.port());
    const std::string& hostRoute = destination;
    const unsigned answering = ::if_nametoindex(kAnsweringDevice);
    ASSERT_FALSE(processHost()->mac()->update([&](machost::State& st) {
      const std::string utun = machost::addUtunInterface(st, kAnsweringDevice, answering);
      machost::Interface* ifc = st.findInterface(utun);
      ifc->up = true;
      ifc->addresses.push_back({"10.95.0.2", "255.255.255.255", "10.95.0.1"});
      machost::Route route;
      route.destination = hostRoute;
      route.gateway = "10.95.0.1";
      route.flags = "UGHS";
      route.interface = utun;
      st.extraRoutes.push_back(route);
      return true;
    }));
    Config c = DefaultConfig();
    c.ServerHost = destination;
    c.ServerPort = 443;
    c.Username = "alice";
    c.Password = "s3cret-pass";
    c.VerifyCert = false;
    c.SetDefaultRoute = false;
    c.StatsInterval = 1;
    c.LogLevel = "error";
    auto session = NewHarborlineFromConfig(c, e2e::peerSessionDeps());
    auto results = session->prepareNetworkConfigurationResult();
    ASSERT_FALSE(session->Connect());
    ASSERT_FALSE(session->waitForReconnectNetworkReady(results));
    ASSERT_FALSE(processHost()->mac()->update([&](machost::State& st) {
      st.extraRoutes.eraseIf([&](const machost::Route& r) { return r.destination == hostRoute; });
      return true;
    }));
    auto running = WithCancel(Background());
    std::thread run([&] { (void)session->RunContext(running.ctx); });
    ctx->wait();
    running.cancel();
    run.join();
    EXPECT_FALSE(session->Disconnect());
  };
}

const Site kPhysicalDialerOnEn0 = [](const ContextPtr&, const std::string& destination) {
  Config c = DefaultConfig();
  c.PhysicalInterface = "en0";
  auto dialer = physicalDialer(&c, "tcp4", 1s);
  ASSERT_TRUE(dialer) << dialer.error().message();
  (void)dialer->dial("tcp4", destination + ":443");
};

class SocketSites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::peerSettings().present) GTEST_SKIP() << "run through ctest (e2e.tunnel_paths.*)";
    // Dummy devices would do, but a kernel need not have them.
    made = sh("ip netns add " + sink);
    ASSERT_TRUE(made);
    for (const char* device : {kTunnelDevice, kEn0Device, kMachineDevice}) {
      const std::string d = device;
      ASSERT_TRUE(sh("ip link add " + d + " type veth peer name " + d + "p netns " + sink + " && ip -n " + sink +
                     " link set " + d + "p up && ip link set " + d + " arp off up"))
          << d;
    }
    for (const std::string& line : std::vector<std::string>{
             std::string("ip addr add 10.99.255.2/32 dev ") + kTunnelDevice,
             std::string("ip addr add 10.97.0.2/24 dev ") + kEn0Device,
             std::string("ip addr add 10.96.0.2/24 dev ") + kMachineDevice,
             // en0's router; this machine itself prefers the third device.
             std::string("ip route add default via 10.97.0.1 dev ") + kEn0Device + " metric 500",
             std::string("ip route add 10.0.0.0/8 via 10.96.0.1 dev ") + kMachineDevice + " metric 10",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    const std::string a = kAnsweringDevice;
    for (const std::string& line : std::vector<std::string>{
             "ip link add " + a + " type veth peer name " + a + "p netns " + sink,
             "ip addr add 10.95.0.2/24 dev " + a + " && ip link set " + a + " up",
             "ip -n " + sink + " addr add 10.95.0.1/24 dev " + a + "p && ip -n " + sink + " link set " + a + "p up",
             "ip -n " + sink + " link set lo up",
             std::string("ip -n ") + sink + " addr add " + kViaTunnel + "/32 dev lo",
             std::string("ip -n ") + sink + " addr add " + kViaEn0 + "/32 dev lo",
             // Its answers come from destinations this machine routes elsewhere.
             "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf." + a + ".rp_filter=0",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    rig.reset();
    const unsigned tunIndex = ::if_nametoindex(kTunnelDevice);
    ASSERT_FALSE(processHost()->mac()->update([&](machost::State& st) {
      machost::pinDevice(st, "en0", kEn0Device);
      const std::string utun = machost::addUtunInterface(st, kTunnelDevice, tunIndex);
      tunnelInterface = utun;
      machost::Interface* ifc = st.findInterface(utun);
      ifc->up = true;
      ifc->addresses.push_back({"10.99.255.2", "255.255.255.255", "10.99.255.1"});
      machost::Route route;
      route.destination = "10.99.0.0/16";
      route.gateway = "10.99.255.1";
      route.flags = "UGSc";
      route.interface = utun;
      st.extraRoutes.push_back(route);
      return true;
    }));
    auto tunnel = processHost()->routeTo(*IPv4Addr::parse(kViaTunnel));
    ASSERT_TRUE(tunnel && tunnel->device == kTunnelDevice) << "the Mac routes " << kViaTunnel << " through the utun";
    // Another Mac on the same machine, with en0 on the same device and no tunnel.
    char pattern[] = "/tmp/tessaro-e2e-sites-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    otherDir = pattern;
    other = Host::open(otherDir + "/mac-state.json");
    ASSERT_FALSE(other->mac()->update([](machost::State& st) {
      machost::pinDevice(st, "en0", kEn0Device);
      return true;
    }));
    auto physical = other->routeTo(*IPv4Addr::parse(kViaTunnel));
    ASSERT_TRUE(physical && physical->device == kEn0Device) << "the other Mac routes " << kViaTunnel << " through en0";
  }
  void TearDown() override {
    if (!made) return;
    for (const char* device : {kTunnelDevice, kEn0Device, kMachineDevice, kAnsweringDevice}) {
      sh(std::string("ip link del ") + device);
    }
    sh("ip netns del " + sink);
    other.reset();
    if (!otherDir.empty()) std::filesystem::remove_all(otherDir);
    if (!tunnelInterface.empty()) processHost()->names().scope(tunnelInterface, {});
  }
  e2e::HostRig rig;
  std::string tunnelInterface;
  HostPtr other;
  std::string otherDir;
  std::string sink = "tsink" + std::to_string(::getpid());
  bool made = false;
};

TEST_F(SocketSites, EachSiteLeavesOnTheDeviceTheMacRoutesItsDestinationThrough) {
  using P = dnspolicy::UpstreamProto;
  struct Row {
    const char* site;
    Site open;
    std::string destination;
    std::string device;
  };
  const std::vector<Row> table = {
      {"SSTP dial, tunnel route", kSstpDial, kViaTunnel, kTunnelDevice},
      {"SSTP dial, physical route", kSstpDial, kViaEn0, kEn0Device},
      {"SSTP dial, loopback", kSstpDial, kLoopback, "lo"},
      {"name lookup, tunnel route", kNameLookup, kViaTunnel, kTunnelDevice},
      {"name lookup, physical route", kNameLookup, kViaEn0, kEn0Device},
      {"DNS upstream udp, tunnel route", upstream(P::udp, 53, false), kViaTunnel, kTunnelDevice},
      {"DNS upstream tcp, tunnel route", upstream(P::tcp, 53, false), kViaTunnel, kTunnelDevice},
      {"DNS upstream dot, physical route", upstream(P::dot, 853, false), kViaEn0, kEn0Device},
      {"DNS upstream doh, tunnel route", upstream(P::doh, 443, false), kViaTunnel, kTunnelDevice},
      {"DNS upstream udp, loopback", upstream(P::udp, 53, false), kLoopback, "lo"},
      {"DNS upstream udp, pinned to en0", upstream(P::udp, 53, true), kViaTunnel, kEn0Device},
      {"direct-route list, tunnel route", kDirectRouteList, kViaTunnel, kTunnelDevice},
      {"enrollment, tunnel route", enrollment(nullptr), kViaTunnel, kTunnelDevice},
      {"remote policy download, tunnel route", policyDownload(false), kViaTunnel, kTunnelDevice},
      {"remote policy download, pinned to en0", policyDownload(true), kViaTunnel, kEn0Device},
      {"route sync, tunnel route", routeSync(nullptr), kViaTunnel, kTunnelDevice},
      {"gateway route reports, tunnel route", gatewayRouteReports(nullptr), kViaTunnel, kTunnelDevice},
      {"gateway heartbeat, tunnel route", gatewayHeartbeat(nullptr), kViaTunnel, kTunnelDevice},
      {"network-exit API, tunnel route", exitAPI(nullptr), kViaTunnel, kTunnelDevice},
      {"performance probe, tunnel route", performanceProbe(sink), kViaTunnel, kTunnelDevice},
      {"performance probe, physical route", performanceProbe(sink), kViaEn0, kEn0Device},
      {"physical dialer, pinned to en0", kPhysicalDialerOnEn0, kViaTunnel, kEn0Device},
      // Built around a host whose Mac has no tunnel: it sends by its own routes.
      {"enrollment, another host", enrollment(other), kViaTunnel, kEn0Device},
      {"route sync, another host", routeSync(other), kViaTunnel, kEn0Device},
      {"gateway route reports, another host", gatewayRouteReports(other), kViaTunnel, kEn0Device},
      {"gateway heartbeat, another host", gatewayHeartbeat(other), kViaTunnel, kEn0Device},
      {"network-exit API, another host", exitAPI(other), kViaTunnel, kEn0Device},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.site);
    std::map<std::string, std::unique_ptr<e2e::PacketCapture>> seen;
    for (const char* device : {kTunnelDevice, kEn0Device, kMachineDevice, "lo"}) {
      seen[device] = std::make_unique<e2e::PacketCapture>(device);
      ASSERT_TRUE(seen[device]->ok()) << device;
    }
    auto limited = WithTimeout(Background(), 20s);
    std::thread attempt([&] { row.open(limited.ctx, row.destination); });
    EXPECT_TRUE(e2e::eventually([&] { return seen[row.device]->sentTo(row.destination) > 0; }, 20s))
        << "nothing for " << row.destination << " on " << row.device;
    limited.cancel();
    attempt.join();
    for (const auto& [device, capture] : seen) {
      if (device != row.device) {
        EXPECT_EQ(capture->sentTo(row.destination), 0) << "left on " << device;
      }
    }
  }
}

// ---- the lookup sites: each asks a name of the name server it must, on
// the device the Mac sends that server's questions through

constexpr const char* kName = "vpn.site.test";

// A session of the program for `kName`, optionally with en0 chosen; its
// fallback name servers are `fallback` (none: nothing beyond the lookup).
std::shared_ptr<Harborline> siteSession(Config& c, const char* interface, std::vector<std::string> fallback = {}) {
  c = DefaultConfig();
  c.ServerHost = kName;
  c.ServerPort = 443;
  c.Username = "alice";
  c.Password = "s3cret-pass";
  c.VerifyCert = false;
  c.LogLevel = "error";
  c.PhysicalInterface = interface;
  return NewHarborlineFromConfig(c, SessionDeps{.fallbackNameServers = std::move(fallback)});
}

// The session's connect: its server dial asks the server's name.
Site sessionDial(const char* interface) {
  return [=](const ContextPtr& ctx, const std::string&) {
    Config c;
    auto session = siteSession(c, interface);
    (void)session->connectNewLifecycle(ctx);
    (void)session->Disconnect();
  };
}
const Site kFallbackNameServers = [](const ContextPtr& ctx, const std::string& server) {
  Config c;
  auto session = siteSession(c, "", {server + ":53"});
  (void)session->resolveWithFallbackDNS(ctx, kName);
};
const Site kWakeCheck = [](const ContextPtr& ctx, const std::string&) {
  Config c = DefaultConfig();
  c.ServerHost = kName;
  (void)probeResumeDNS(ctx, &c, processHost());
};
const Site kRouteSetUp = [](const ContextPtr&, const std::string&) {
  Config c = DefaultConfig();
  (void)hostServerAddressResolver([] { return processHost(); }, &c)->resolve(kName, 3s);
};
Site directRouteListHost(bool bootstrap) {
  return [=](const ContextPtr& ctx, const std::string& server) {
    auto transport = routeFeedTransportOver([](Duration limit) {
      PhysicalDialer plain;
      plain.timeout = limit;
      return Result<PhysicalDialer>(plain);
    });
    (void)fetchExcludeRoutesViaDNSContext(ctx, std::string("http://") + kName + "/direct.txt",
                                          bootstrap ? server + ":53" : "", transport);
  };
}
// The DNS proxy's remote group: one DNS-over-TLS server given by name,
// looked up when a question reaches the proxy.
const Site kRemoteUpstreamByName = [](const ContextPtr& ctx, const std::string&) {
  DnsProxyConfig c = DefaultDnsProxyConfig();
  c.Enabled = true;
  c.Listen = std::string(kLoopback) + ":53";
  c.DefaultGroup = "global";
  c.LocalUpstreams = {dnspolicy::upstream(std::string(kLoopback) + ":5300", "udp", 1)};
  c.RemoteUpstreams = {dnspolicy::upstream(std::string(kName) + ":853", "dot", 1)};
  DnsProxy proxy(c, [](const std::string&) {}, "10.99.255.2");
  ASSERT_FALSE(proxy.Start());
  UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, kLoopback, &to.sin_addr);
  const auto q = question();
  ::sendto(client.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ctx->wait();
  proxy.Stop();
};
// A socket site of the table above, given `kName` for its server.
Site named(Site site) {
  return [site](const ContextPtr& ctx, const std::string&) { site(ctx, kName); };
}
const Site kPhysicalDialerName = [](const ContextPtr&, const std::string&) {
  Config c = DefaultConfig();
  c.PhysicalInterface = "en0";
  auto dialer = physicalDialer(&c, "tcp4", 3s);
  ASSERT_TRUE(dialer) << dialer.error().message();
  (void)dialer->dial("tcp4", std::string(kName) + ":443");
};

TEST_F(SocketSites, EachLookupAsksItsNameServerOnTheDeviceTheMacAsksItThrough) {
  // Whose name servers a row's lookup must ask: the Mac's (the general
  // resolver), en0's own (a pinned connection), the VPN's (scoped to the
  // utun), or the one the site names itself.
  enum class Servers { mac, en0Own, vpnScoped, given };
  struct Row {
    const char* site;
    Site lookup;
    Servers servers;
    std::string nameServer;
    std::string device;
  };
  const std::vector<Row> table = {
      {"server dial, the Mac's name server through the tunnel", sessionDial(""), Servers::mac, kViaTunnel, kTunnelDevice},
      {"server dial, the Mac's name server through en0", sessionDial(""), Servers::mac, kViaEn0, kEn0Device},
      {"server dial, en0 chosen: en0's own name server", sessionDial("en0"), Servers::en0Own, kViaTunnel, kEn0Device},
      {"fallback name server", kFallbackNameServers, Servers::given, kViaTunnel, kTunnelDevice},
      {"wake check", kWakeCheck, Servers::mac, kViaEn0, kEn0Device},
      {"wake check, the VPN's scoped name server", kWakeCheck, Servers::vpnScoped, kViaEn0, kTunnelDevice},
      {"route set-up", kRouteSetUp, Servers::mac, kViaTunnel, kTunnelDevice},
      {"direct-route list, first attempt", directRouteListHost(false), Servers::mac, kViaEn0, kEn0Device},
      {"direct-route list, bootstrap name server", directRouteListHost(true), Servers::given, kViaTunnel, kTunnelDevice},
      {"enrollment", named(enrollment(nullptr)), Servers::mac, kViaTunnel, kTunnelDevice},
      {"gateway route reports", named(gatewayRouteReports(nullptr)), Servers::mac, kViaTunnel, kTunnelDevice},
      {"gateway heartbeat", named(gatewayHeartbeat(nullptr)), Servers::vpnScoped, kViaEn0, kTunnelDevice},
      {"route sync's protected endpoints", named(routeSync(nullptr, [](bool) {})), Servers::mac, kViaEn0, kEn0Device},
      {"network-exit API", named(exitAPI(nullptr)), Servers::mac, kViaTunnel, kTunnelDevice},
      {"DNS proxy, a remote upstream by name", kRemoteUpstreamByName, Servers::vpnScoped, kViaEn0, kTunnelDevice},
      {"physical dialer, en0 chosen", kPhysicalDialerName, Servers::en0Own, kViaTunnel, kEn0Device},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.site);
    ASSERT_FALSE(processHost()->mac()->update([&](machost::State& st) {
      st.globalDNS = row.servers == Servers::mac || row.servers == Servers::vpnScoped
                         ? std::vector<std::string>{row.nameServer}
                         : std::vector<std::string>{"127.0.0.99"};  // a server no row must ask
      st.findService("Wi-Fi")->dns = row.servers == Servers::en0Own ? std::vector<std::string>{row.nameServer}
                                                                     : std::vector<std::string>{};
      return true;
    }));
    processHost()->names().scope(tunnelInterface, row.servers == Servers::vpnScoped
                                                      ? std::vector<std::string>{row.nameServer}
                                                      : std::vector<std::string>{});
    std::map<std::string, std::unique_ptr<e2e::PacketCapture>> seen;
    for (const char* device : {kTunnelDevice, kEn0Device, kMachineDevice, "lo"}) {
      seen[device] = std::make_unique<e2e::PacketCapture>(device);
      ASSERT_TRUE(seen[device]->ok()) << device;
    }
    auto limited = WithTimeout(Background(), 20s);
    std::thread attempt([&] { row.lookup(limited.ctx, row.nameServer); });
    EXPECT_TRUE(e2e::eventually([&] { return seen[row.device]->questionsFor(kName) > 0; }, 20s))
        << "no question for " << kName << " on " << row.device;
    EXPECT_GT(seen[row.device]->sentTo(row.nameServer), 0) << "not to " << row.nameServer;
    limited.cancel();
    attempt.join();
    for (const auto& [device, capture] : seen) {
      if (device != row.device) {
        EXPECT_EQ(capture->questionsFor(kName), 0) << "asked on " << device;
      }
    }
  }
}

}  // namespace
}  // namespace tessaro
