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
//   tunX (the tunnel) === hub === LAN namespace 192.168.30.53 (the VPN's DNS)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/packet_capture_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/fake_logind.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTunnelDNS = "192.168.30.53";

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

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
  void startApp() {
    GUIAppOptions options;  // the program's own sessions, host and repair
    options.ProfileStore = NewFileGUIProfileStore(dir + "/data/gui-profiles.json");
    options.CredentialStore = credentials;
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    if (stopPower) stopPower();
    app.reset();
    logind.reset();
    if (HasFailure() && !dir.empty()) {
      std::ifstream log(dir + "/data/logs/core.log");
      std::cout << "core log:\n" << log.rdbuf() << "\n";
    }
    front.reset();
    machineDNS.reset();
    tunnelDNS.reset();
    capture.reset();
    resolv.reset();
    guiDataDirectoryOverride.clear();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (made) {
      sh("ip route del default via 10.79.1.1 dev tp0");
      sh("ip link del tp0");
      sh("ip netns del " + phys);
    }
  }

  GUIProfile profile(const std::string& server, const DnsProxyConfig& dns) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "paths";
    p.Name = "Office";
    p.Server = server;
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.VerifyCertificate = false;  // the certificate names 127.0.0.1
    p.SetDefaultRoute = true;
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
  bool logged(const std::string& text) {
    for (const auto& e : app->GetRecentLogs())
      if (e.Message.find(text) != std::string::npos) return true;
    return false;
  }

  std::string phys = "tpath" + std::to_string(::getpid());
  bool made = false;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  std::unique_ptr<e2e::PacketCapture> capture;
  std::unique_ptr<e2e::Relay> front;
  std::unique_ptr<fakes::TinyDnsServer> machineDNS;
  std::unique_ptr<fakes::TinyDnsServer> tunnelDNS;
  std::unique_ptr<e2e::MachineResolvConf> resolv;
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
  ASSERT_FALSE(connect(profile("10.79.9.9", dns)));
  ASSERT_TRUE(e2e::eventually([&] { return connected() || app->GetState().Status == "error"; }, 60s));
  ASSERT_TRUE(connected()) << app->GetState().Status << ": " << app->GetState().Error;

  EXPECT_EQ(e2e::askA(53, "www.example.org"), "93.184.215.14");
  EXPECT_GE(tunnelDNS->questions(), 1);
  EXPECT_GT(capture->sentTo("10.79.9.9"), 0) << "the capture sees en0's device: the server dial left there";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "questions to the VPN's name server left outside the tunnel";

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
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

  ASSERT_FALSE(connect(profile("vpn.office.test", DefaultDnsProxyConfig())));
  ASSERT_TRUE(e2e::eventually([&] { return connected() || app->GetState().Status == "error"; }, 60s));
  ASSERT_TRUE(connected()) << app->GetState().Status << ": " << app->GetState().Error;
  ASSERT_EQ(rig.serviceDNS("Wi-Fi"), std::vector<std::string>{kTunnelDNS}) << "the server's IPCP name server";
  EXPECT_GE(machineDNS->questions(), 1) << "the first dial found the server through the machine's name server";

  logind->prepareForSleep(true);
  ASSERT_TRUE(logind->waitInhibitorsHeld(0, 60s));
  ASSERT_EQ(app->GetState().Status, "reconnecting");
  const int asked = tunnelDNS->questions();
  logind->prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return logged("Wake network check: status=passed") && connected(); }, 60s))
      << app->GetState().toJson().dump();
  EXPECT_GT(tunnelDNS->questions(), asked) << "the wake check asked the VPN's name server";
  EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "the wake check's question left outside the tunnel";

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

}  // namespace
}  // namespace tessaro
