// The program's own sockets leave where the simulated Mac sends them, seen
// on the wire. The VPN's name server (192.168.30.53) lives on the hub's LAN
// behind the server: in a namespace of its own that this namespace routes
// nowhere into, so only a socket bound to the tunnel's device reaches it.
// en0 stands for a veth whose far end holds the server front and the
// machine's own name server; this namespace's default route leads there,
// and a capture on en0's device shows whatever this machine's table, not
// the Mac's, would have sent that way.
//
//   this namespace                      "phys" namespace
//   tp0 10.79.1.2 (en0, default) ------ tb0 10.79.1.1   server front 10.79.9.9
//                                                       machine's DNS 10.79.9.53
//                                                       domestic DNS 10.79.9.60
//   tunX (the tunnel) === hub === LAN namespace 192.168.30.53 (the VPN's DNS)
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "control/tls_fixture.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/packet_capture_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_logind.h"
#include "fakes/log_file_lines.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"
#include "tunnel/client.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTunnelDNS = "192.168.30.53";
// Names only the VPN's name server knows.
constexpr const char* kControlHost = "control.leak.test";
constexpr const char* kDotHost = "dot.leak.test";

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// The answer to the DNS question `q` (at least its 12-byte header): one A
// record holding `address`.
std::vector<uint8_t> answerWithA(std::vector<uint8_t> r, std::array<uint8_t, 4> address) {
  r[2] = 0x81, r[3] = 0x80, r[6] = 0, r[7] = 1, r[8] = r[9] = r[10] = r[11] = 0;
  const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  r.insert(r.end(), record, record + sizeof record);
  r.insert(r.end(), address.begin(), address.end());
  return r;
}

// A DNS-over-TLS server on a listening socket made elsewhere (on the hub's
// LAN, or behind en0's router), answering every A question with `answer`;
// counts the questions.
class DotServer {
 public:
  DotServer(fakes::LoopbackSocket listener, const testing::TestCertificate& cert, std::array<uint8_t, 4> answer)
      : listener_(std::move(listener)), answer_(answer) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.certPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.keyPath.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { serve(); });
  }
  ~DotServer() {
    stop_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int questions() const { return questions_.load(); }

 private:
  void serve() {
    e2e::acceptEach(listener_, stop_, [this](UniqueFd c) {
      timeval limit{5, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c.get());
      uint8_t length[2];
      std::vector<uint8_t> q;
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, length, 2) == 2) {
        q.resize(static_cast<size_t>(length[0] << 8 | length[1]));
        if (q.size() >= 12 && SSL_read(ssl, q.data(), static_cast<int>(q.size())) == static_cast<int>(q.size())) {
          ++questions_;
          std::vector<uint8_t> r = answerWithA(q, answer_);
          std::vector<uint8_t> out{static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
          out.insert(out.end(), r.begin(), r.end());
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        }
      }
      SSL_free(ssl);
    });
  }
  fakes::LoopbackSocket listener_;
  std::array<uint8_t, 4> answer_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// A domestic name server's address behind en0's router: no route of the
// Mac keeps it out of a full tunnel unless the program adds one.
constexpr const char* kDomesticDNS = "10.79.9.60";

// A DNS-over-HTTPS server in the clear ("http://") on port 80 of `address`
// in the namespace `ns`, answering every A question with `answer`: the
// path is the one a DoH exchange over TLS takes, and no trust store of
// this machine is touched.
class DohServer {
 public:
  DohServer(const std::string& ns, const char* address, std::array<uint8_t, 4> answer) {
    server_.Post("/dns-query", [this, answer](const httplib::Request& req, httplib::Response& res) {
      if (req.body.size() < 12) return;
      ++questions_;
      const auto r = answerWithA(std::vector<uint8_t>(req.body.begin(), req.body.end()), answer);
      res.set_content(std::string(r.begin(), r.end()), "application/dns-message");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!e2e::eventually([&] { return server_.is_running(); }, 60s)) return;
    auto socket = e2e::boundSocket(ns, SOCK_STREAM, address, 80, "tb0");
    if (socket.port > 0) relay_ = std::make_unique<e2e::Relay>(std::move(socket), static_cast<uint16_t>(port));
  }
  ~DohServer() {
    relay_.reset();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return relay_ != nullptr; }
  int questions() const { return questions_.load(); }

 private:
  httplib::Server server_;
  std::atomic<int> questions_{0};
  std::thread thread_;
  std::unique_ptr<e2e::Relay> relay_;
};

class TunnelPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present || peer.lanNamespace.empty()) GTEST_SKIP() << "run through ctest (e2e.tunnel_paths.*)";
    const std::string n = phys;
    for (const std::string& line : std::vector<std::string>{
             "ip netns add " + n,
             "ip link add tp0 type veth peer name tb0 netns " + n,
             "ip addr add 10.79.1.2/24 dev tp0 && ip link set tp0 up",
             "ip -n " + n + " addr add 10.79.1.1/24 dev tb0 && ip -n " + n + " link set tb0 up",
             "ip -n " + n + " addr add 10.79.9.9/32 dev lo && ip -n " + n + " addr add 10.79.9.53/32 dev lo",
             "ip -n " + n + " link set lo up",
             "ip route add default via 10.79.1.1 dev tp0",
             "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.tp0.rp_filter=0",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    made = true;
    capture = std::make_unique<e2e::PacketCapture>("tp0");
    ASSERT_TRUE(capture->ok());
    auto listener = e2e::boundSocket(phys, SOCK_STREAM, "10.79.9.9", peer.frontPort, "tb0");
    ASSERT_GT(listener.port, 0);
    front = std::make_unique<e2e::Relay>(std::move(listener), peer.frontPort);
    resolv = std::make_unique<e2e::MachineResolvConf>(std::vector<std::string>{"10.79.9.53"});
    if (!resolv->ok()) GTEST_SKIP() << "needs a mount namespace of its own: run through ctest (e2e.tunnel_paths.*)";

    char pattern[] = "/tmp/tessaro-e2e-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    credentials = NewMemoryCredentialStore();
    rig.reset();
    // The Mac's en0 stands for tp0, the device of this machine's default route.
    ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
      machost::pinDevice(st, "en0", "tp0");
      return true;
    }));
  }
  // The machine's own name server knows the server's name (and answers
  // every other name with the server's address too).
  void serveMachineDNS() {
    auto socket = e2e::boundSocket(phys, SOCK_DGRAM, "10.79.9.53", 53, "tb0");
    ASSERT_GT(socket.port, 0);
    machineDNS = std::make_unique<fakes::TinyDnsServer>(std::move(socket), std::array<uint8_t, 4>{10, 79, 9, 9});
  }
  // The VPN's name server on the hub's LAN answers every name with `answer`.
  void serveTunnelDNS(std::array<uint8_t, 4> answer) {
    auto socket = e2e::boundSocket(peer.lanNamespace, SOCK_DGRAM, kTunnelDNS, 53, "");
    ASSERT_GT(socket.port, 0) << "the hub's LAN namespace " << peer.lanNamespace;
    tunnelDNS = std::make_unique<fakes::TinyDnsServer>(std::move(socket), answer);
  }
  void startApp() { app = e2e::programGUIApp(dir, credentials); }
  void TearDown() override {
    if (stopPower) stopPower();
    app.reset();
    logind.reset();
    if (HasFailure() && !dir.empty()) e2e::printCoreLog(dir);
    front.reset();
    machineDNS.reset();
    tunnelDNS.reset();
    capture.reset();
    resolv.reset();
    guiDataDirectoryOverride.clear();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::unsetenv("SSL_CERT_FILE");
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (made) {
      sh("ip route del default via 10.79.1.1 dev tp0");
      sh("ip link del tp0");
      sh("ip netns del " + phys);
    }
  }

  GUIProfile profile(const std::string& server, const DnsProxyConfig& dns, bool defaultRoute = true) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "paths";
    p.Name = "Office";
    p.Server = server;
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.VerifyCertificate = false;  // the certificate names 127.0.0.1
    p.SetDefaultRoute = defaultRoute;
    p.LogLevel = "debug";
    p.RememberPassword = true;
    p.AutoReconnect = true;
    GUIBaseConfig base;
    base.config = DefaultConfig();
    base.config.DnsProxyConfig = dns;
    p.BaseConfig = base;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    return saved ? *saved : p;
  }
  Error connect(const GUIProfile& p) {
    GUIConnectRequest r;
    r.Profile = p;
    r.RememberPassword = true;
    return app->Connect(r);
  }
  bool connected() {
    GUIState s = app->GetState();
    return s.Status == "connected" && !s.AssignedIP.empty();
  }
  // How long a connect (or the reconnect after a wake) and a disconnect may
  // take on a heavily loaded machine.
  static constexpr auto kConnectWait = 180s;
  static constexpr auto kDisconnectWait = 120s;
  // Connects with `p` and waits until the tunnel is up with its address.
  void connectAndWait(const GUIProfile& p) {
    ASSERT_FALSE(connect(p));
    ASSERT_TRUE(e2e::eventually([&] { return connected() || app->GetState().Status == "error"; }, kConnectWait));
    ASSERT_TRUE(connected()) << app->GetState().Status << ": " << app->GetState().Error;
  }
  void disconnectAndWait() {
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, kDisconnectWait));
  }
  // The session's whole log so far (the window keeps only the last lines).
  std::string coreLog() const {
    std::ifstream log(dir + "/data/logs/core.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }
  // The session's traces, which only the core log file keeps.
  bool inCoreLog(const std::string& text) { return testing::logFileCount(guiCoreLogPath(), text) > 0; }

  // A certificate for the names only the VPN's name server knows, trusted
  // beside the peer's own by the configuration's CA file.
  void makeLeakCertificate() {
    leakCert = testing::makeTestCertificate(dir, "leak", {kControlHost, kDotHost});
    caBundle = dir + "/ca-bundle.pem";
    std::ifstream peerCert(peer.certPath);
    std::stringstream both;
    both << peerCert.rdbuf() << leakCert.certPem;
    std::ofstream(caBundle) << both.str();
  }

  // The device of this machine the tunnel's utun stands for; empty when
  // there is none.
  std::string tunnelDevice() const {
    for (const auto& i : rig.state().interfaces)
      if (i.name.starts_with("utun") && !i.realDevice.empty()) return i.realDevice;
    return "";
  }

  void domesticUpstreamsGivenByNameStayOutOfTheTunnel(bool defaultRoute);

  std::string phys = "tpath" + std::to_string(::getpid());
  bool made = false;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  std::unique_ptr<e2e::PacketCapture> capture;
  std::unique_ptr<e2e::Relay> front;
  std::unique_ptr<fakes::TinyDnsServer> machineDNS;
  std::unique_ptr<fakes::TinyDnsServer> tunnelDNS;
  std::unique_ptr<e2e::MachineResolvConf> resolv;
  testing::TestCertificate leakCert;
  std::string caBundle;
  std::string dir;
  CredentialStorePtr credentials;
  std::unique_ptr<fakes::FakeLogind> logind;
  StopFunction stopPower;
  GUIAppPtr app;
};

// The DNS proxy with its default settings but for the remote upstream,
// which is the VPN's name server: a foreign name is answered by it, and
// none of the questions to it is seen outside the tunnel.
TEST_F(TunnelPaths, AForeignNameResolvesThroughTheTunnelsNameServer) {
  serveTunnelDNS({93, 184, 215, 14});
  startApp();
  DnsProxyConfig dns = DefaultDnsProxyConfig();
  dns.Enabled = true;
  dns.RemoteUpstreams = {dnspolicy::upstream(std::string(kTunnelDNS) + ":53", "udp", 10)};
  ASSERT_NO_FATAL_FAILURE(connectAndWait(profile("10.79.9.9", dns)));

  EXPECT_EQ(e2e::askA(53, "www.example.org"), "93.184.215.14");
  EXPECT_GE(tunnelDNS->questions(), 1);
  EXPECT_GT(capture->sentTo("10.79.9.9"), 0) << "the capture sees en0's device: the server dial left there";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "questions to the VPN's name server left outside the tunnel:\n"
                                               << capture->describeInvolving(kTunnelDNS);

  ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// The server given by name, the DNS proxy off: after the wake the check
// asks the Mac's name server of the moment, the VPN's, through the new
// tunnel, and the tunnel is back.
TEST_F(TunnelPaths, TheWakeCheckAsksTheTunnelsNameServerThroughTheTunnel) {
  logind = std::make_unique<fakes::FakeLogind>();
  ASSERT_FALSE(logind->address().empty()) << logind->why();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind->address().c_str(), 1);
  serveMachineDNS();
  serveTunnelDNS({10, 79, 9, 9});
  startApp();
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;

  ASSERT_NO_FATAL_FAILURE(connectAndWait(profile("vpn.office.test", DefaultDnsProxyConfig())));
  ASSERT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{kTunnelDNS}) << "the server's IPCP name server";
  EXPECT_GE(machineDNS->questions(), 1) << "the first dial found the server through the machine's name server";

  logind->prepareForSleep(true);
  ASSERT_TRUE(logind->waitInhibitorsHeld(0, 60s));
  ASSERT_EQ(app->GetState().Status, "reconnecting");
  const int asked = tunnelDNS->questions();
  logind->prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return inCoreLog("Wake network check: status=passed") && connected(); }, kConnectWait))
      << app->GetState().toJson().dump();
  EXPECT_GT(tunnelDNS->questions(), asked) << "the wake check asked the VPN's name server";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "the wake check's question left outside the tunnel:\n"
                                               << capture->describeInvolving(kTunnelDNS);

  ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// A gateway whose control API is given by a name that only the VPN's name
// server knows, the Mac's name server being that server (as a user sets it
// for the office); the tunnel is split (no default route), the DNS proxy
// off. The heartbeat and its route reports find the control API through
// the tunnel: en0's device carries no question for the name and nothing to
// or from the name server.
TEST_F(TunnelPaths, TheControlAPIsNameIsAskedOfTheVPNsNameServerThroughTheTunnel) {
  constexpr const char* kDevice = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  constexpr const char* kPassword = "device-secret-7";
  ASSERT_TRUE(e2e::ensurePeerUser(peer, std::string("device_") + kDevice, kPassword));
  serveTunnelDNS({127, 0, 0, 1});
  makeLeakCertificate();
  testing::TestHTTPSServer api(leakCert);
  std::atomic<int> beats{0}, listings{0};
  api.server().Post("/api/v1/devices/gateway-heartbeat", [&](const httplib::Request&, httplib::Response& res) {
    ++beats;
    res.status = 503;  // seen; the answer is the gateway's own tests' matter
  });
  api.server().Get("/api/v1/devices/gateway-routes", [&](const httplib::Request&, httplib::Response& res) {
    ++listings;
    res.set_content(R"({"routes":[]})", "application/json");
  });
  api.start();
  ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
    st.findService("Wi-Fi")->dns = {kTunnelDNS};
    return true;
  }));

  Config c = e2e::peerConfig(peer, peer.frontPort);
  c.CACertFile = caBundle;
  c.SetDefaultRoute = false;
  c.DeviceID = kDevice;
  c.AccountID = "acct-e2e";
  c.Username = std::string("device_") + kDevice;
  c.Password = kPassword;
  c.Gateway.enabled = true;
  c.Gateway.id = "e2e";
  c.Gateway.mode = "nat";
  c.Gateway.lan_interface = "en0";
  c.Gateway.published_cidrs = {"10.79.1.0/24"};  // en0's network
  c.Gateway.allowed_sources = {"10.124.0.0/24"};
  c.Gateway.state_file = dir + "/advanced/gateway.json";
  c.Gateway.manage_forwarding = true;
  c.Gateway.control_url = std::string("https://") + kControlHost + ":" + std::to_string(api.port());
  std::filesystem::create_directories(dir + "/advanced");
  auto session = NewHarborlineFromConfig(c, e2e::peerSessionDeps(SessionDeps{.advancedRunDirectory = dir + "/advanced"}));
  Error connected = e2e::connectAndWait(*session);
  ASSERT_FALSE(connected) << connected.message();
  // The session's own loop reads what comes back through the tunnel.
  auto running = WithCancel(Background());
  std::thread run([&] { (void)session->RunContext(running.ctx); });
  // A heartbeat and a route listing every 10 s; on a loaded machine the
  // first ones may run out of their time on the way through the tunnel.
  EXPECT_TRUE(e2e::eventually([&] { return beats > 0 && listings > 0; }, 120s))
      << "heartbeats " << beats << ", route listings " << listings;
  EXPECT_GE(tunnelDNS->questions(), 1);
  EXPECT_EQ(capture->questionsFor(kControlHost), 0) << "the control API's name was asked outside the tunnel";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "the VPN's name server was reached outside the tunnel:\n"
                                               << capture->describeInvolving(kTunnelDNS);
  running.cancel();
  run.join();
  EXPECT_FALSE(session->Disconnect());
}

// The DNS proxy on, the tunnel split: the remote group is one DNS-over-TLS
// server given by a name only the VPN's name server knows. The proxy asks
// that name of the VPN's name server through the tunnel, reaches the
// server there, and a foreign name resolves; en0's device carries neither.
TEST_F(TunnelPaths, ARemoteDoTUpstreamNamedOnlyBehindTheTunnelIsFoundAndReachedThroughIt) {
  serveTunnelDNS({192, 168, 30, 53});
  makeLeakCertificate();
  auto listener = e2e::boundSocket(peer.lanNamespace, SOCK_STREAM, kTunnelDNS, 853, "");
  ASSERT_GT(listener.port, 0);
  DotServer dot(std::move(listener), leakCert, {93, 184, 215, 14});
  // DNS-over-TLS servers are checked against the system's roots: here
  // those are the test's certificate.
  ::setenv("SSL_CERT_FILE", leakCert.certPath.c_str(), 1);
  startApp();
  DnsProxyConfig dns = DefaultDnsProxyConfig();
  dns.Enabled = true;
  dns.DefaultGroup = "global";
  dns.RemoteUpstreams = {dnspolicy::upstream(std::string(kDotHost) + ":853", "dot", 10)};
  ASSERT_NO_FATAL_FAILURE(connectAndWait(profile("10.79.9.9", dns, false)));

  EXPECT_EQ(e2e::askA(53, "www.example.org"), "93.184.215.14");
  EXPECT_GE(dot.questions(), 1);
  EXPECT_GE(tunnelDNS->questions(), 1) << "the upstream's name was asked of the VPN's name server";
  EXPECT_EQ(capture->questionsFor(kDotHost), 0) << "the upstream's name was asked outside the tunnel";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "the upstream was reached outside the tunnel:\n"
                                               << capture->describeInvolving(kTunnelDNS);

  ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// A split tunnel (no default route) with the DNS proxy: no route of the
// Mac covers the VPN's name server, yet a foreign name is asked of it
// through the tunnel, not in clear on en0's device. The server is given as
// "localhost", which the hosts file answers: after a sleep the wake check
// finds it there, and the tunnel is back and resolving.
TEST_F(TunnelPaths, ASplitTunnelAsksTheVPNsNameServerThroughTheTunnelAndComesBackAfterAWake) {
  logind = std::make_unique<fakes::FakeLogind>();
  ASSERT_FALSE(logind->address().empty()) << logind->why();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind->address().c_str(), 1);
  serveTunnelDNS({93, 184, 215, 14});
  startApp();
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;
  DnsProxyConfig dns = DefaultDnsProxyConfig();
  dns.Enabled = true;
  dns.DefaultGroup = "global";  // foreign names go to the remote group only
  dns.RemoteUpstreams = {dnspolicy::upstream(std::string(kTunnelDNS) + ":53", "udp", 10)};
  ASSERT_NO_FATAL_FAILURE(connectAndWait(profile("localhost", dns, false)));
  auto macRoute = processHost()->routeTo(*IPv4Addr::parse(kTunnelDNS));
  ASSERT_TRUE(macRoute);
  EXPECT_EQ(macRoute->interface, "en0") << "split: the Mac routes the VPN's name server outside the tunnel";

  EXPECT_EQ(e2e::askA(53, "www.example.org"), "93.184.215.14");
  EXPECT_GE(tunnelDNS->questions(), 1);
  EXPECT_EQ(capture->questionsFor("www.example.org"), 0) << "the foreign name was asked outside the tunnel";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "questions to the VPN's name server left in clear:\n"
                                               << capture->describeInvolving(kTunnelDNS);

  logind->prepareForSleep(true);
  ASSERT_TRUE(logind->waitInhibitorsHeld(0, 60s));
  logind->prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return inCoreLog("Wake network check: status=passed") && connected(); }, kConnectWait))
      << app->GetState().toJson().dump();
  EXPECT_FALSE(inCoreLog("Wake network check: status=failed"));
  EXPECT_EQ(e2e::askA(53, "www.example.net"), "93.184.215.14");
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << capture->describeInvolving(kTunnelDNS);

  ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// The domestic group's one upstream is given by name (over UDP, DNS over
// TLS or DNS over HTTPS), no interface is chosen, and en0's name server is
// on a subnet of its own behind en0's router, which no route of the Mac
// keeps out of a full tunnel. The upstream's name is asked of en0's name
// server and its queries go to the answer's address, both through en0's
// device: domestic names are answered and the tunnel's device carries
// neither, while a name for the remote group goes through it.
void TunnelPaths::domesticUpstreamsGivenByNameStayOutOfTheTunnel(bool defaultRoute) {
  constexpr const char* kDomesticHost = "domestic.test";
  constexpr const char* kMachineDNS = "10.79.9.53";  // not on en0's subnet, not the VPN server
  ASSERT_TRUE(sh("ip -n " + phys + " addr add " + kDomesticDNS + "/32 dev lo"));
  auto namesSocket = e2e::boundSocket(phys, SOCK_DGRAM, kMachineDNS, 53, "tb0");
  ASSERT_GT(namesSocket.port, 0);
  fakes::TinyDnsServer names(std::move(namesSocket), {10, 79, 9, 60});
  auto udpSocket = e2e::boundSocket(phys, SOCK_DGRAM, kDomesticDNS, 53, "tb0");
  ASSERT_GT(udpSocket.port, 0);
  fakes::TinyDnsServer udp(std::move(udpSocket), {10, 80, 0, 1});
  const testing::TestCertificate cert = testing::makeTestCertificate(dir, "domestic", {kDomesticHost});
  auto dotSocket = e2e::boundSocket(phys, SOCK_STREAM, kDomesticDNS, 853, "tb0");
  ASSERT_GT(dotSocket.port, 0);
  DotServer dot(std::move(dotSocket), cert, {10, 80, 0, 2});
  ::setenv("SSL_CERT_FILE", cert.certPath.c_str(), 1);  // the system's roots, as DoT checks them
  DohServer doh(phys, kDomesticDNS, {10, 80, 0, 3});
  ASSERT_TRUE(doh.ok());
  ASSERT_TRUE(resolv->set({kMachineDNS}));
  serveTunnelDNS({93, 184, 215, 14});
  startApp();

  struct Row {
    const char* what;
    dnspolicy::UpstreamConfig upstream;
    std::function<int()> questions;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"udp", dnspolicy::upstream(std::string(kDomesticHost) + ":53", "udp", 5), [&] { return udp.questions(); },
       "10.80.0.1"},
      {"dot", dnspolicy::upstream(std::string(kDomesticHost) + ":853", "dot", 5), [&] { return dot.questions(); },
       "10.80.0.2"},
      {"doh", dnspolicy::upstream(std::string("http://") + kDomesticHost + "/dns-query", "doh", 5),
       [&] { return doh.questions(); }, "10.80.0.3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DnsProxyConfig dns = DefaultDnsProxyConfig();
    dns.Enabled = true;
    dns.DefaultGroup = "cn";
    dns.LocalUpstreams = dns.CnUpstreams = {row.upstream};
    dns.RemoteUpstreams = {dnspolicy::upstream(std::string(kTunnelDNS) + ":53", "udp", 10)};
    dnspolicy::PolicyConfig foreign;
    foreign.Suffix = "foreign.test";
    foreign.Group = "global";
    dns.Policies = {foreign};
    ASSERT_NO_FATAL_FAILURE(connectAndWait(profile("10.79.9.9", dns, defaultRoute)));
    const std::string device = tunnelDevice();
    ASSERT_FALSE(device.empty());
    e2e::PacketCapture tunnel(device);
    ASSERT_TRUE(tunnel.ok()) << device;
    const int namesBefore = names.questions();
    const int questionsBefore = row.questions();
    const int en0Before = capture->questionsFor(kDomesticHost);
    const int en0QueriesBefore = capture->sentTo(kDomesticDNS);

    EXPECT_EQ(e2e::askA(53, std::string(row.what) + ".domestic.example"), row.answer);
    EXPECT_GT(names.questions(), namesBefore) << "the upstream's name was asked of en0's name server";
    EXPECT_GT(row.questions(), questionsBefore);
    EXPECT_GT(capture->questionsFor(kDomesticHost), en0Before) << "the name's lookup left on en0's device";
    EXPECT_GT(capture->sentTo(kDomesticDNS), en0QueriesBefore) << "the queries left on en0's device";
    EXPECT_EQ(e2e::askA(53, "www.foreign.test"), "93.184.215.14");
    EXPECT_GT(tunnel.involving(kTunnelDNS), 0) << "the capture sees what goes through the tunnel";
    EXPECT_EQ(tunnel.questionsFor(kDomesticHost), 0) << "the upstream's name was asked through the tunnel";
    EXPECT_EQ(tunnel.involving(kMachineDNS), 0) << tunnel.describeInvolving(kMachineDNS);
    EXPECT_EQ(tunnel.involving(kDomesticDNS), 0) << "domestic queries went through the tunnel:\n"
                                                 << tunnel.describeInvolving(kDomesticDNS);

    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
  }
  EXPECT_NE(coreLog().find("DNS local upstreams given by name leave through en0 from 10.79.1.2"), std::string::npos);
}

TEST_F(TunnelPaths, DomesticUpstreamsGivenByNameStayOutOfAFullTunnel) {
  domesticUpstreamsGivenByNameStayOutOfTheTunnel(true);
}

TEST_F(TunnelPaths, DomesticUpstreamsGivenByNameStayOutOfASplitTunnel) {
  domesticUpstreamsGivenByNameStayOutOfTheTunnel(false);
}

// A full tunnel, no interface chosen, and the domestic group's one upstream
// is DNS over HTTPS written with an address in its URL, as such upstreams
// usually are. Like every domestic upstream given by address, its address
// is routed outside the tunnel: domestic names are answered, its queries
// leave on en0's device and the tunnel's device carries none of them,
// while a name for the remote group goes through the tunnel. Nothing is
// given by name, and the log says nothing of pinning one.
TEST_F(TunnelPaths, ADomesticDoHUpstreamWithAnAddressInItsURLStaysOutOfAFullTunnel) {
  ASSERT_TRUE(sh("ip -n " + phys + " addr add " + kDomesticDNS + "/32 dev lo"));
  DohServer doh(phys, kDomesticDNS, {10, 80, 0, 3});
  ASSERT_TRUE(doh.ok());
  serveTunnelDNS({93, 184, 215, 14});
  startApp();
  DnsProxyConfig dns = DefaultDnsProxyConfig();
  dns.Enabled = true;
  dns.DefaultGroup = "cn";
  dns.LocalUpstreams = dns.CnUpstreams = {
      dnspolicy::upstream(std::string("http://") + kDomesticDNS + "/dns-query", "doh", 5)};
  dns.RemoteUpstreams = {dnspolicy::upstream(std::string(kTunnelDNS) + ":53", "udp", 10)};
  dnspolicy::PolicyConfig foreign;
  foreign.Suffix = "foreign.test";
  foreign.Group = "global";
  dns.Policies = {foreign};
  ASSERT_NO_FATAL_FAILURE(connectAndWait(profile("10.79.9.9", dns, true)));
  auto macRoute = processHost()->routeTo(*IPv4Addr::parse(kDomesticDNS));
  ASSERT_TRUE(macRoute);
  EXPECT_EQ(macRoute->interface, "en0") << "the Mac routes the upstream's address outside the tunnel";
  const std::string device = tunnelDevice();
  ASSERT_FALSE(device.empty());
  e2e::PacketCapture tunnel(device);
  ASSERT_TRUE(tunnel.ok()) << device;
  const int en0Before = capture->sentTo(kDomesticDNS);

  for (const char* name : {"one.domestic.example", "two.domestic.example", "three.domestic.example"})
    EXPECT_EQ(e2e::askA(53, name), "10.80.0.3") << name;
  EXPECT_GE(doh.questions(), 3);
  EXPECT_GT(capture->sentTo(kDomesticDNS), en0Before) << "the queries left on en0's device";
  EXPECT_EQ(e2e::askA(53, "www.foreign.test"), "93.184.215.14");
  EXPECT_GT(tunnel.involving(kTunnelDNS), 0) << "the capture sees what goes through the tunnel";
  EXPECT_EQ(tunnel.involving(kDomesticDNS), 0) << "domestic queries went through the tunnel:\n"
                                               << tunnel.describeInvolving(kDomesticDNS);

  ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
  const std::string log = coreLog();
  EXPECT_NE(log.find(std::string("Pre-added CN DNS upstream ") + kDomesticDNS + " to exclude routes"),
            std::string::npos);
  EXPECT_EQ(log.find("DNS local upstreams given by name"), std::string::npos) << "none is given by name";
}

}  // namespace
}  // namespace tessaro
