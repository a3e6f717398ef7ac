// A paired gateway and a visitor in private network namespaces:
//   visitor ns (10.8.0.5, 10.9.0.5) --veth-- gateway ns (10.8.0.2 "gwtun",
//   192.168.77.1 "gwlan") --veth-- LAN ns (192.168.77.10: TCP echo on 7000,
//   UDP echo on 7001).
// The veth between visitor and gateway stands for the VPN tunnel. Each side
// works on a simulated Mac of its own whose interfaces stand for these
// devices (the gateway's en0 for gwlan and utun3 for gwtun, the visitor's
// utun0 for vtun), as the program's host maps them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/test_dir_helper.h"
#include "fakes/echo_server.h"
#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "gateway/gateway_paired.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_visitor.h"
#include "gateway/netns_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Runs fn on a thread inside the namespace; threads it starts stay there.
template <typename F>
auto inNetns(const std::string& ns, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    return fn();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

machost::Interface macInterface(std::string name, unsigned index, std::string device, std::string address,
                                std::string netmask, bool pointToPoint) {
  machost::Interface i;
  i.name = std::move(name);
  i.index = index;
  i.pointToPoint = pointToPoint;
  i.realDevice = std::move(device);
  i.addresses = {{std::move(address), std::move(netmask), ""}};
  return i;
}

HostPtr gatewayMac() {
  machost::State st;
  st.interfaces = {macInterface("en0", 6, "gwlan", "192.168.77.1", "255.255.255.0", false),
                   macInterface("utun3", 12, "gwtun", "10.8.0.2", "255.255.255.0", true)};
  // The LAN is connected to en0: the routing socket's answer for its hosts.
  st.extraRoutes = {{"192.168.77.0/24", "link#6", "UCS", "en0", 0}};
  return fakes::hostWithTools(std::make_shared<testmac::FakeMac>(), std::make_shared<MacHostSimulator>(st));
}

HostPtr visitorMac() {
  machost::State st;
  st.interfaces = {macInterface("utun0", 10, "vtun", "10.8.0.5", "255.255.255.0", true)};
  return fakes::hostOver(std::make_shared<MacHostSimulator>(st));
}

// The visitor's route manager here: records the host route it was asked
// for (the production one changes the simulated Mac's table).
class RecordingRoute : public LANPairVisitorRoute {
 public:
  Error Recover() override { return {}; }
  Error Start(const std::string&, const std::string&, const std::vector<std::string>& protect) override {
    std::lock_guard lk(mu);
    protectedAddresses = protect;
    return {};
  }
  Error Apply(const ContextPtr&, const std::vector<std::string>& prefixes) override {
    std::lock_guard lk(mu);
    applied = prefixes;
    return {};
  }
  Error Stop() override {
    std::lock_guard lk(mu);
    applied.clear();
    stopped = true;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> protectedAddresses, applied;
  bool stopped = false;
};

class LANPairEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testns::available()) GTEST_SKIP() << "needs root and ip netns";
    lan = std::make_unique<testns::Netns>("tgw-lan");
    gw = std::make_unique<testns::Netns>("tgw-gw");
    vis = std::make_unique<testns::Netns>("tgw-vis");
    ASSERT_TRUE(lan->ok() && gw->ok() && vis->ok());
    auto sh = [](const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; };
    ASSERT_TRUE(sh("ip link add gwlan netns " + gw->name() + " type veth peer name lanside netns " + lan->name()));
    ASSERT_TRUE(sh("ip link add gwtun netns " + gw->name() + " type veth peer name vtun netns " + vis->name()));
    ASSERT_TRUE(lan->sh("ip addr add 192.168.77.10/24 dev lanside && ip link set lanside up"));
    ASSERT_TRUE(gw->sh("ip addr add 192.168.77.1/24 dev gwlan && ip link set gwlan up && "
                       "ip addr add 10.8.0.2/24 dev gwtun && ip link set gwtun up && ip route add 10.9.0.0/24 dev gwtun"));
    ASSERT_TRUE(vis->sh("ip addr add 10.8.0.5/24 dev vtun && ip addr add 10.9.0.5/24 dev vtun && ip link set vtun up"));
    host = inNetns(lan->name(), [] { return std::make_unique<fakes::EchoServer>("192.168.77.10", 7000, 7001); });

    auto visitorKey = LANPairPublicKeyText(visitorDir.path());
    ASSERT_TRUE(visitorKey);
    auto strangerKey = LANPairPublicKeyText(strangerDir.path());
    ASSERT_TRUE(strangerKey);

    GatewayConfig c;
    c.enabled = true;
    c.id = "home";
    c.mode = "paired_services";
    c.lan_interface = "en0";
    c.published_cidrs = {"192.168.77.0/24"};
    c.allowed_sources = {"10.8.0.0/24"};
    c.service_grants = {{"192.168.77.10", "tcp", 7000}, {"192.168.77.10", "udp", 7001}};
    c.pairing = GatewayPairingConfig{.port = 7443, .visitor_public_keys = {*visitorKey}};
    c.control_url = "https://control.example.com";
    c.state_file = gatewayDir.path() + "/home.json";
    manager = std::make_unique<GatewayManager>(c, GatewayManagerDeps{.host = gatewayMac(),
                                                                      .forwardingLockPath = gatewayDir.path() + "/forwarding.lock",
                                                                      .pairingDataDirectory = gatewayDir.path(),
                                                                      .clock = clock,
                                                                      .pairingServed = [this](const Error& e) {
                                                                        std::lock_guard lk(servedMu);
                                                                        served.push_back(e ? e.message() : "ok");
                                                                      }});
    Error started = inNetns(gw->name(), [&] { return manager->Start("utun3", "10.8.0.2"); });
    ASSERT_FALSE(started) << started.message();
    paired = std::dynamic_pointer_cast<pairedLANGateway>(manager->pairedGateway());
    ASSERT_TRUE(paired);
    gatewayKey = *LANPairPublicKeyText(gatewayDir.path());
    ASSERT_TRUE(strangerKey);
    stranger = *strangerKey;
  }

  void TearDown() override {
    for (auto& v : visitors) v.runtime.reset();
    if (manager) {
      EXPECT_FALSE(manager->Stop());
    }
    host.reset();
  }

  struct Visitor {
    std::unique_ptr<lanPairVisitorRuntime> runtime;
    RecordingRoute* route = nullptr;
  };

  // A visitor from vpnIP with forwards TCP 7000 -> localBase and UDP 7001 ->
  // localBase+1 (plus any extra targets), started on a live tunnel
  // connection unless `adjust` changes what the session hands it.
  Visitor& startVisitor(const std::string& vpnIP, uint16_t localBase, const TempDir& identity,
                        std::vector<LANPairForward> extra = {}, Error* failure = nullptr,
                        const std::function<void(LANPairVisitorSession&)>& adjust = nullptr) {
    Config cfg = DefaultConfig();
    LANPairVisitorConfig v;
    v.enabled = true;
    v.gateway_endpoint = "10.8.0.2:7443";
    v.gateway_public_key = gatewayKey;
    v.forwards = {{"tcp", localBase, "192.168.77.10:7000"}, {"udp", static_cast<uint16_t>(localBase + 1), "192.168.77.10:7001"}};
    for (auto& f : extra) v.forwards.push_back(f);
    cfg.LANPairVisitor = v;
    auto route = std::make_unique<RecordingRoute>();
    RecordingRoute* raw = route.get();
    auto prepared = prepareLANPairVisitor(cfg, std::move(route));
    EXPECT_TRUE(prepared && *prepared);
    visitors.push_back({std::move(*prepared), raw});
    Visitor& out = visitors.back();
    LANPairVisitorSession session{"utun0", 10, visitorHost, vpnIP, "203.0.113.7:443", identity.path(),
                                  [] { return true; }, Error::Sentinel("connection is closing")};
    if (adjust) adjust(session);
    Error err = inNetns(vis->name(), [&] { return startLANPairVisitor(cfg, out.runtime.get(), session); });
    if (failure) *failure = err;
    else EXPECT_FALSE(err) << err.message();
    return out;
  }

  void approve(int64_t revision = 1) {
    gatewayRouteReportView r;
    r.id = "0123456789abcdef0123456789abcdef";
    r.revision = revision;
    r.cidr = "192.168.77.0/24";
    paired->leases().update({{"192.168.77.0/24", r}}, clock->monotonicNow() + 15s);
  }

  std::string lastServed() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(servedMu);
        if (!served.empty()) {
          std::string s = served.back();
          served.clear();
          return s;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "(nothing)";
  }

  // Whether a pairing connection ends with `want` (among others) soon.
  bool servedEventually(const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(servedMu);
        if (std::find(served.begin(), served.end(), want) != served.end()) {
          served.clear();
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string inVisitor(const std::function<std::string()>& fn) { return inNetns(vis->name(), fn); }

  std::unique_ptr<testns::Netns> lan, gw, vis;
  std::unique_ptr<fakes::EchoServer> host;
  TempDir gatewayDir, visitorDir, strangerDir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<GatewayManager> manager;
  std::shared_ptr<pairedLANGateway> paired;
  HostPtr visitorHost = visitorMac();
  std::string gatewayKey, stranger;
  std::mutex servedMu;
  std::vector<std::string> served;
  std::list<Visitor> visitors;
};

TEST_F(LANPairEndToEnd, ForwardsReachLanServicesOnlyWhileTheLeaseIsApproved) {
  Visitor& v = startVisitor("10.8.0.5", 17000, visitorDir);
  EXPECT_EQ(v.route->applied, (std::vector<std::string>{"10.8.0.2/32"}));
  EXPECT_EQ(v.route->protectedAddresses, (std::vector<std::string>{"203.0.113.7"}));

  // No approval yet.
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17000, "hello"); }), "");
  EXPECT_EQ(lastServed(), "LAN route has no current server approval");

  approve();
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17000, "hello"); }), "hello");
  EXPECT_EQ(lastServed(), "ok");
  EXPECT_EQ(inVisitor([] { return fakes::loopbackUDPExchange(17001, "ping"); }), "ping") << lastServed();

  // The lease runs out: new requests are refused as expired (the UDP
  // forward's relay, still open, ends with the lease and reports too).
  clock->advance(16s);
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17000, "late"); }), "");
  EXPECT_TRUE(servedEventually("LAN route approval expired"));

  // Approved again, everything flows again.
  approve(2);
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17000, "again"); }), "again");
}

TEST_F(LANPairEndToEnd, RefusesUnknownKeysForeignSourcesAndUngrantedTargets) {
  approve();
  // A visitor whose key the gateway does not know.
  startVisitor("10.8.0.5", 17100, strangerDir);
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17100, "hello"); }), "");
  EXPECT_EQ(lastServed(), "LAN pairing peer key is not authorized");

  // A known key from a source outside allowed_sources: closed unanswered.
  startVisitor("10.9.0.5", 17200, visitorDir);
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17200, "hello"); }), "");
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(servedMu);
    EXPECT_TRUE(served.empty()) << served.front();
  }

  // A target outside the grants (another port of the same host).
  startVisitor("10.8.0.5", 17300, visitorDir, {{"tcp", 17302, "192.168.77.10:7002"}});
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17302, "hello"); }), "");
  EXPECT_EQ(lastServed(), "LAN target is not authorized on this gateway");
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17300, "fine"); }), "fine");
}

TEST_F(LANPairEndToEnd, AnOpenRelayIsCutWhenItsLeaseLapses) {
  startVisitor("10.8.0.5", 17400, visitorDir);
  approve();
  std::string result = inVisitor([&] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(17400);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string("connect");
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    ::send(fd.get(), "one", 3, MSG_NOSIGNAL);
    if (::recv(fd.get(), buf, sizeof buf, 0) != 3) return std::string("no echo");
    clock->advance(16s);  // no beat renewed it
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);  // the relay ends: end of stream or reset
    return n <= 0 ? std::string("cut") : std::string("still open");
  });
  EXPECT_EQ(result, "cut");
}

TEST_F(LANPairEndToEnd, VisitorStartRefusals) {
  Error failure;
  startVisitor("10.8.0.2", 17500, visitorDir, {}, &failure);
  EXPECT_EQ(failure.message(), "paired gateway must have a different VPN IPv4 address");
  // A local port already taken fails the start and leaves nothing behind.
  UniqueFd taken = inNetns(vis->name(), [] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(17601);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 1);
    return fd;
  });
  Visitor& v = startVisitor("10.8.0.5", 17600, visitorDir, {{"tcp", 17601, "192.168.77.10:7000"}}, &failure);
  EXPECT_TRUE(failure.message().starts_with("listen on paired TCP loopback port 17601: ")) << failure.message();
  EXPECT_TRUE(v.route->stopped);
  EXPECT_TRUE(v.route->applied.empty());
}

// A start that finds the tunnel connection already gone (a disconnect
// racing the network set-up) answers with the session's closing error, not
// a complaint about the server's address, and touches no route.
TEST_F(LANPairEndToEnd, AVisitorStartedWithoutATunnelConnectionAnswersThatTheConnectionIsClosing) {
  const Error closing = Error::Sentinel("connection is closing");
  Error failure;
  Visitor& v = startVisitor("10.8.0.5", 17700, visitorDir, {}, &failure, [&](LANPairVisitorSession& s) {
    s.tunnelServerAddress.reset();
    s.closing = closing;
  });
  EXPECT_TRUE(errorIs(failure, closing)) << failure.message();
  EXPECT_TRUE(v.route->protectedAddresses.empty()) << "the route manager was not started";
  EXPECT_TRUE(v.route->applied.empty());
  EXPECT_EQ(inVisitor([] { return fakes::loopbackTCPExchange(17700, "hello"); }), "") << "no forward listens";

  // A connection whose address names no IPv4 host is still refused as such.
  startVisitor("10.8.0.5", 17800, visitorDir, {}, &failure, [&](LANPairVisitorSession& s) {
    s.tunnelServerAddress = "vpn.example.test:443";
    s.closing = closing;
  });
  EXPECT_EQ(failure.message(), "cannot protect the underlying SSTP transport address");
}

}  // namespace
}  // namespace tessaro
