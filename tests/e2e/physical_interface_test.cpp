// A physical interface chosen in the window, through the controller as the
// page drives it: the simulated Mac's en0 stands for a veth of this
// namespace, and the server dial and the DNS proxy's domestic upstream must
// leave through that device. The server and the domestic DNS server live in
// a namespace of their own, reachable through two veth pairs; this
// namespace's routing table prefers the other pair, and the servers accept
// only what arrives through en0's, so only a socket bound to en0's device
// gets an answer.
//
//   this namespace                       "phys" namespace
//   ph0 10.79.1.2 (en0) ---------------- pb0 10.79.1.1   server front 10.79.9.9
//   ph9 10.79.2.2 (preferred route) ---- pb9 10.79.2.1   domestic DNS 10.79.9.53
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

class PhysicalInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.physical.*)";
    const std::string n = phys;
    for (const std::string& line : std::vector<std::string>{
             "ip netns add " + n,
             "ip link add ph0 type veth peer name pb0 netns " + n,
             "ip link add ph9 type veth peer name pb9 netns " + n,
             "ip addr add 10.79.1.2/24 dev ph0 && ip link set ph0 up",
             "ip addr add 10.79.2.2/24 dev ph9 && ip link set ph9 up",
             "ip -n " + n + " addr add 10.79.1.1/24 dev pb0 && ip -n " + n + " link set pb0 up",
             "ip -n " + n + " addr add 10.79.2.1/24 dev pb9 && ip -n " + n + " link set pb9 up",
             "ip -n " + n + " addr add 10.79.9.9/32 dev lo && ip -n " + n + " addr add 10.79.9.53/32 dev lo",
             "ip -n " + n + " link set lo up",
             "ip route add 10.79.9.0/24 via 10.79.2.1 dev ph9 metric 10",
             "ip route add 10.79.9.0/24 via 10.79.1.1 dev ph0 metric 100",
             "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.ph0.rp_filter=0 net.ipv4.conf.ph9.rp_filter=0",
             "ip netns exec " + n + " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.pb0.rp_filter=0 "
             "net.ipv4.conf.pb9.rp_filter=0",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    made = true;
    auto listener = e2e::boundSocket(phys, SOCK_STREAM, "10.79.9.9", peer.frontPort, "pb0");
    ASSERT_GT(listener.port, 0);
    front = std::make_unique<e2e::Relay>(std::move(listener), peer.frontPort);
    auto dnsSocket = e2e::boundSocket(phys, SOCK_DGRAM, "10.79.9.53", 53, "pb0");
    ASSERT_GT(dnsSocket.port, 0);
    domestic = std::make_unique<fakes::TinyDnsServer>(std::move(dnsSocket), std::array<uint8_t, 4>{10, 79, 0, 77});

    // The Mac's en0 stands for ph0; its DHCP lease names the domestic server.
    rig.reset();
    machost::State st = rig.state();
    NetworkInterface ph0;
    ph0.name = "ph0";
    ph0.ipv4 = {{*IPv4Addr::parse("10.79.1.2"), 24}};
    machost::mirrorDevice(st, "en0", "ph0", ph0, "10.79.1.1", {"10.79.9.53"});
    ASSERT_FALSE(processHost()->mac()->setState(st));

    char pattern[] = "/tmp/tessaro-e2e-physical-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    credentials = NewMemoryCredentialStore();
    GUIAppOptions options;  // the program's own sessions, host and repair
    options.ProfileStore = NewFileGUIProfileStore(dir + "/data/gui-profiles.json");
    options.CredentialStore = credentials;
    app = NewGUIAppWithOptions(options);
  }
  void TearDown() override {
    app.reset();
    if (HasFailure() && !dir.empty()) {
      std::ifstream log(dir + "/data/logs/core.log");
      std::cout << "core log:\n" << log.rdbuf() << "\n";
    }
    front.reset();
    domestic.reset();
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (made) {
      sh("ip link del ph0");
      sh("ip link del ph9");
      sh("ip netns del " + phys);
    }
  }

  GUIProfile profile(const std::string& interface) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "phys";
    p.Name = "Wi-Fi pinned";
    p.Server = "10.79.9.9";
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.VerifyCertificate = false;  // the certificate names 127.0.0.1
    p.SetDefaultRoute = true;
    p.PhysicalInterface = interface;
    p.LogLevel = "debug";
    p.RememberPassword = true;
    GUIBaseConfig base;
    base.config = DefaultConfig();
    base.config.DnsProxyConfig.Enabled = true;
    base.config.DnsProxyConfig.Listen = "127.0.0.1:53";
    base.config.DnsProxyConfig.DefaultGroup = "cn";
    p.BaseConfig = base;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    auto loaded = app->GetProfile("phys");
    return loaded ? *loaded : p;
  }
  Error connect(const GUIProfile& p) {
    GUIConnectRequest r;
    r.Profile = p;
    r.RememberPassword = true;
    return app->Connect(r);
  }
  std::string phys = "tphys" + std::to_string(::getpid());
  bool made = false;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  std::unique_ptr<e2e::Relay> front;
  std::unique_ptr<fakes::TinyDnsServer> domestic;
  std::string dir;
  CredentialStorePtr credentials;
  GUIAppPtr app;
};

TEST_F(PhysicalInterface, TheServerDialAndTheDomesticUpstreamLeaveThroughTheChosenInterface) {
  ASSERT_FALSE(connect(profile("en0")));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_GE(front->accepted(), 1) << "the server is reached only through en0's device";
  EXPECT_EQ(e2e::askA(53, "domestic.example"), "10.79.0.77");
  EXPECT_GE(domestic->questions(), 1) << "the domestic upstream answered through en0's device";
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

TEST_F(PhysicalInterface, AnInterfaceWithNoDeviceFailsTheConnectWithItsReason) {
  // en0 unplugged from its device: the Mac still lists it, nothing stands for it.
  ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
    st.findInterface("en0")->realDevice.clear();
    return true;
  }));
  ASSERT_FALSE(connect(profile("en0")));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 60s));
  EXPECT_NE(app->GetState().Error.find("selected physical interface en0 is unavailable or changed"), std::string::npos)
      << app->GetState().Error;
  EXPECT_EQ(front->accepted(), 0);
}

}  // namespace
}  // namespace tessaro
