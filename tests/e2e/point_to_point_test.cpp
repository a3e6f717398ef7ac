// The machine's only way out is a point-to-point link, as PPPoE's ppp0 is:
// a tun device with a peer address carrying this namespace's default route
// ("default dev"), its far end a second tun device in a namespace of its
// own, and the test's wire between them carrying every packet both ways.
// en0 follows the default route onto the link ("inet A --> P", its router
// the far end), and a full tunnel connects over it, with and without the
// local networks kept out of the tunnel.
//
//   this namespace                           "phys" namespace
//   pp0 10.173.9.2 --> 10.173.9.1 (en0) ==== pq0 10.173.9.1 --> 10.173.9.2
//   default dev pp0                          server front 10.79.9.9
//   tunX (the tunnel) === hub === LAN namespace 192.168.30.53 (the VPN's DNS)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/packet_capture_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTunnelDNS = "192.168.30.53";

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

int openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The link between two tun devices: each packet one end sends arrives at
// the other, as on the wire between two PPP peers.
class Wire {
 public:
  Wire(int near, int far) : near_(near), far_(far), stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); }) {}
  ~Wire() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }

 private:
  void run() {
    char packet[65536];
    for (;;) {
      pollfd p[3] = {{near_, POLLIN, 0}, {far_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n = ::read(p[i].fd, packet, sizeof packet);
        if (n > 0) (void)!::write(i == 0 ? far_ : near_, packet, static_cast<size_t>(n));
      }
    }
  }
  int near_, far_, stop_;
  std::thread thread_;
};

class PointToPointWayOut : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present || peer.lanNamespace.empty()) GTEST_SKIP() << "run through ctest (e2e.tunnel_paths.*)";
    ASSERT_TRUE(sh("ip netns add " + phys));
    made = true;
    near = openTun("pp0");
    far = openTun("pq0");
    ASSERT_GE(near, 0) << "needs /dev/net/tun";
    ASSERT_GE(far, 0);
    const std::string n = phys;
    for (const std::string& line : std::vector<std::string>{
             "ip link set pq0 netns " + n,
             "ip addr add 10.173.9.2 peer 10.173.9.1 dev pp0 && ip link set pp0 up",
             "ip route add default dev pp0",
             "ip -n " + n + " addr add 10.173.9.1 peer 10.173.9.2 dev pq0 && ip -n " + n + " link set pq0 up",
             "ip -n " + n + " addr add 10.79.9.9/32 dev lo && ip -n " + n + " link set lo up",
             "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.pp0.rp_filter=0",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    wire = std::make_unique<Wire>(near, far);
    capture = std::make_unique<e2e::PacketCapture>("pp0");
    ASSERT_TRUE(capture->ok());
    auto listener = e2e::boundSocket(phys, SOCK_STREAM, "10.79.9.9", peer.frontPort, "");
    ASSERT_GT(listener.port, 0);
    front = std::make_unique<e2e::Relay>(std::move(listener), peer.frontPort);
    auto dns = e2e::boundSocket(peer.lanNamespace, SOCK_DGRAM, kTunnelDNS, 53, "");
    ASSERT_GT(dns.port, 0) << "the hub's LAN namespace " << peer.lanNamespace;
    tunnelDNS = std::make_unique<fakes::TinyDnsServer>(std::move(dns), std::array<uint8_t, 4>{93, 184, 215, 14});

    char pattern[] = "/tmp/tessaro-e2e-p2p-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    credentials = NewMemoryCredentialStore();
    // The program starts on a Mac it has never seen and seeds it itself:
    // en0 follows this machine's default route.
    ::setenv("TESSARO_MACHOST_STATE", (dir + "/simulated-mac.json").c_str(), 1);
    app = e2e::programGUIApp(dir, credentials);
  }
  void TearDown() override {
    app.reset();
    ::setenv("TESSARO_MACHOST_STATE", rig.statePath.c_str(), 1);
    if (HasFailure() && !dir.empty()) e2e::printCoreLog(dir);
    front.reset();
    tunnelDNS.reset();
    capture.reset();
    wire.reset();
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) fs::remove_all(dir);
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
    if (made) sh("ip netns del " + phys);
  }

  GUIProfile profile(bool protectLocalNetworks) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "p2p";
    p.Name = "Over PPPoE";
    p.Server = "10.79.9.9";
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.VerifyCertificate = false;  // the certificate names 127.0.0.1
    p.SetDefaultRoute = true;
    p.LogLevel = "debug";
    p.RememberPassword = true;
    GUIBaseConfig base;
    base.config = DefaultConfig();
    base.config.ProtectLocalNetwork = protectLocalNetworks;
    base.config.DnsProxyConfig = DefaultDnsProxyConfig();
    base.config.DnsProxyConfig.Enabled = true;
    base.config.DnsProxyConfig.RemoteUpstreams = {dnspolicy::upstream(std::string(kTunnelDNS) + ":53", "udp", 10)};
    p.BaseConfig = base;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    return saved ? *saved : p;
  }
  // The Mac as compared before and after: counters and call record aside.
  Json mac() {
    auto st = processHost()->mac()->state();
    Json j = st ? machost::toJson(*st) : Json{};
    j.erase("counters");
    j.erase("calls");
    return j;
  }
  std::string tool(const std::string& program, std::vector<std::string> args) {
    CommandSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    return processHost()->tools()->run(spec).output;
  }

  std::string phys = "tp2p" + std::to_string(::getpid());
  bool made = false;
  int near = -1, far = -1;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  std::unique_ptr<Wire> wire;
  std::unique_ptr<e2e::PacketCapture> capture;
  std::unique_ptr<e2e::Relay> front;
  std::unique_ptr<fakes::TinyDnsServer> tunnelDNS;
  std::string dir;
  CredentialStorePtr credentials;
  GUIAppPtr app;
};

TEST_F(PointToPointWayOut, AFullTunnelConnectsOverItCarriesTrafficAndDisconnectGivesTheMacBack) {
  auto listed = app->ListPhysicalInterfaces();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const auto& i) {
    return i.name == "en0" && i.available && i.ipAddress == "10.173.9.2" && i.gateway == "10.173.9.1";
  }));
  EXPECT_NE(tool("/sbin/ifconfig", {"en0"}).find("inet 10.173.9.2 --> 10.173.9.1 netmask 0xffffffff"),
            std::string::npos);

  for (const bool protect : {true, false}) {
    SCOPED_TRACE(protect ? "local networks kept out of the tunnel" : "local networks not kept out");
    const Json before = mac();
    const int questions = tunnelDNS->questions();
    GUIConnectRequest request;
    request.Profile = profile(protect);
    request.RememberPassword = true;
    ASSERT_FALSE(app->Connect(request));
    ASSERT_TRUE(e2e::eventually(
        [&] { return app->GetState().Status == "connected" || app->GetState().Status == "error"; }, 60s));
    ASSERT_EQ(app->GetState().Status, "connected") << app->GetState().Error;

    // The server's route leads to the link's far end, the rest into the tunnel.
    EXPECT_NE(tool("/sbin/route", {"-n", "get", "10.79.9.9"}).find("gateway: 10.173.9.1\n  interface: en0\n"),
              std::string::npos);
    EXPECT_NE(tool("/sbin/route", {"-n", "get", "8.8.8.8"}).find("interface: utun"), std::string::npos);
    EXPECT_EQ(e2e::askA(53, "www.example.org"), "93.184.215.14");
    EXPECT_GT(tunnelDNS->questions(), questions) << "the VPN's name server was asked through the tunnel";
    EXPECT_GT(capture->sentTo("10.79.9.9"), 0) << "the tunnel itself crossed the link";
    EXPECT_EQ(capture->involving(kTunnelDNS), 0) << "a question to the VPN's name server crossed the link bare:\n"
                                                 << capture->describeInvolving(kTunnelDNS);

    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
    EXPECT_EQ(mac(), before) << "the Mac as it was before the connect";
  }
}

}  // namespace
}  // namespace tessaro
