// A physical interface chosen in the window, through the controller as the
// page drives it: the simulated Mac's en0 stands for a veth of this
// namespace, and the server dial and the DNS proxy's domestic upstream must
// leave through that device. The server and the domestic DNS server live in
// a namespace of their own, reachable through two veth pairs; this
// namespace's routing table prefers the other pair, and the servers accept
// only what arrives through en0's, so only a socket bound to en0's device
// gets an answer. en0 takes its address, router and name servers from the
// machine (this namespace's ph0, its default route, its resolv.conf) as
// they are at every question.
//
//   this namespace                       "phys" namespace
//   ph0 10.79.1.2 (en0) ---------------- pb0 10.79.1.1   server front 10.79.9.9
//   ph9 10.79.2.2 (preferred route) ---- pb9 10.79.2.1   domestic DNS 10.79.9.53, .54
//                                                        direct-route list 10.79.9.80
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// Serves one text over HTTP on a listening socket made elsewhere (bound to
// a device of another namespace), to every request; or, given whole
// answers by path, each path its own (404 for any other).
class TextOverHTTP {
 public:
  TextOverHTTP(fakes::LoopbackSocket listener, std::string body)
      : listener_(std::move(listener)), body_(std::move(body)), thread_([this] { serve(); }) {}
  TextOverHTTP(fakes::LoopbackSocket listener, std::map<std::string, std::string> answers)
      : listener_(std::move(listener)), answers_(std::move(answers)), thread_([this] { serve(); }) {}
  ~TextOverHTTP() {
    stop_ = true;
    thread_.join();
  }
  int requests() const { return requests_.load(); }
  int requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = byPath_.find(path);
    return it == byPath_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    e2e::acceptEach(listener_, stop_, [this](UniqueFd c) {
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c.get(), POLLIN, 0};
        if (::poll(&q, 1, 2000) != 1) break;
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      const size_t pathAt = request.find(' ') + 1;
      const std::string path = request.substr(pathAt, request.find(' ', pathAt) - pathAt);
      {
        std::lock_guard lock(mu_);
        ++byPath_[path];
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      if (!answers_.empty()) {
        auto it = answers_.find(path);
        reply = it != answers_.end() ? it->second
                                     : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  fakes::LoopbackSocket listener_;
  std::string body_;
  std::map<std::string, std::string> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> byPath_;
  std::thread thread_;
};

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
    // The machine's lease names the domestic server.
    resolv = std::make_unique<e2e::MachineResolvConf>(std::vector<std::string>{"10.79.9.53"});
    if (!resolv->ok()) GTEST_SKIP() << "needs a mount namespace of its own: run through ctest (e2e.physical.*)";

    char pattern[] = "/tmp/tessaro-e2e-physical-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    credentials = NewMemoryCredentialStore();
    rig.reset();
  }
  // The Mac's en0 stands for ph0, whatever carries the default route.
  void pinEn0ToPh0() {
    ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
      machost::pinDevice(st, "en0", "ph0");
      return true;
    }));
  }
  // The program starts on a Mac it has never seen: it seeds the Mac itself.
  void startOnANewMac() {
    ::setenv("TESSARO_MACHOST_STATE", (dir + "/simulated-mac.json").c_str(), 1);
    ASSERT_FALSE(fs::exists(dir + "/simulated-mac.json"));
  }
  // ph0's network has a router: this namespace's default route.
  void addDefaultRouteThroughPh0() { ASSERT_TRUE(sh("ip route add default via 10.79.1.1 dev ph0 metric 500")); }
  void startApp() { app = e2e::programGUIApp(dir, credentials); }
  void TearDown() override {
    app.reset();
    ::setenv("TESSARO_MACHOST_STATE", rig.statePath.c_str(), 1);
    if (HasFailure() && !dir.empty()) e2e::printCoreLog(dir);
    front.reset();
    domestic.reset();
    secondDomestic.reset();
    directRoutes.reset();
    resolv.reset();
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (made) {
      sh("ip link del ph0");
      sh("ip link del ph9");
      sh("ip link del ph1");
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
    // No domestic upstream of the user's own: the chosen interface's name
    // servers stand in.
    base.config.DnsProxyConfig.LocalUpstreams.clear();
    base.config.DnsProxyConfig.CnUpstreams.clear();
    p.BaseConfig = base;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    auto loaded = app->GetProfile("phys");
    return loaded ? *loaded : p;
  }
  // A name server of "phys" at `address` that only en0's device reaches,
  // answering every A question with `answers` (none: silent).
  std::unique_ptr<fakes::TinyDnsServer> nameServer(const std::string& address,
                                                   std::vector<std::array<uint8_t, 4>> answers) {
    if (!sh("ip -n " + phys + " addr add " + address + "/32 dev lo")) return nullptr;
    auto socket = e2e::boundSocket(phys, SOCK_DGRAM, address, 53, "pb0");
    if (socket.port == 0) return nullptr;
    return std::make_unique<fakes::TinyDnsServer>(std::move(socket), std::move(answers));
  }
  std::string coreLog() const {
    std::ifstream log(dir + "/data/logs/core.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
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
  std::unique_ptr<fakes::TinyDnsServer> secondDomestic;
  std::unique_ptr<TextOverHTTP> directRoutes;
  std::unique_ptr<e2e::MachineResolvConf> resolv;
  std::string dir;
  CredentialStorePtr credentials;
  GUIAppPtr app;
};

TEST_F(PhysicalInterface, TheServerDialAndTheDomesticUpstreamLeaveThroughTheChosenInterface) {
  pinEn0ToPh0();
  addDefaultRouteThroughPh0();
  startApp();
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
  startApp();
  ASSERT_FALSE(connect(profile("en0")));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 60s));
  EXPECT_NE(app->GetState().Error.find("selected physical interface en0 is unavailable or changed"), std::string::npos)
      << app->GetState().Error;
  EXPECT_EQ(front->accepted(), 0);
}

// The program first starts on a machine without a default route: en0
// stands for nothing and is listed unavailable. Once the machine has a
// default route en0 stands for its device, with no restart.
TEST_F(PhysicalInterface, AStartWithoutADefaultRouteFindsEn0OnceTheMachineHasOne) {
  startOnANewMac();
  startApp();
  auto before = app->ListPhysicalInterfaces();
  ASSERT_TRUE(before) << before.error().message();
  for (const auto& i : *before) {
    if (i.name == "en0") {
      EXPECT_FALSE(i.available) << "no device stands for en0 yet";
    }
  }
  addDefaultRouteThroughPh0();
  auto after = app->ListPhysicalInterfaces();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(std::any_of(after->begin(), after->end(), [](const auto& i) {
    return i.name == "en0" && i.available && i.ipAddress == "10.79.1.2" && i.gateway == "10.79.1.1";
  }));
  ASSERT_FALSE(connect(profile("en0")));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_GE(front->accepted(), 1);
  EXPECT_EQ(e2e::askA(53, "domestic.example"), "10.79.0.77");
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

// en0's device gets a new address and the machine new name servers while
// connected (a new lease): the reconnect leaves from the new address and
// asks the new servers, and the next connect downloads its direct-route
// list through en0, all without a restart.
TEST_F(PhysicalInterface, ANewLeaseOnEn0sDeviceIsUsedByTheReconnectWithoutARestart) {
  ASSERT_TRUE(sh("ip -n " + phys + " addr add 10.79.9.54/32 dev lo && ip -n " + phys +
                 " addr add 10.79.9.80/32 dev lo"));
  auto listSocket = e2e::boundSocket(phys, SOCK_STREAM, "10.79.9.80", 80, "pb0");
  ASSERT_GT(listSocket.port, 0);
  directRoutes = std::make_unique<TextOverHTTP>(std::move(listSocket), "10.200.0.0/16\n");
  auto secondSocket = e2e::boundSocket(phys, SOCK_DGRAM, "10.79.9.54", 53, "pb0");
  ASSERT_GT(secondSocket.port, 0);
  secondDomestic =
      std::make_unique<fakes::TinyDnsServer>(std::move(secondSocket), std::array<uint8_t, 4>{10, 79, 0, 88});
  startOnANewMac();
  addDefaultRouteThroughPh0();
  startApp();
  GUIProfile p = profile("en0");
  p.ExcludeRoutesURL = "http://10.79.9.80/direct.txt";
  p.AutoReconnect = true;
  p.MaxReconnectTries = 5;
  ASSERT_TRUE(app->SaveProfile(p));
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_EQ(directRoutes->requests(), 1);
  EXPECT_EQ(e2e::askA(53, "before.example"), "10.79.0.77");

  // The link drops; while it is down the machine gets a new lease:
  // another address on ph0 (its routes go with the old one) and other
  // name servers.
  front->refuse(true);
  front->cutAll();
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "reconnecting"; }, 30s))
      << app->GetState().Status << ": " << app->GetState().Error;
  ASSERT_TRUE(sh("ip addr del 10.79.1.2/24 dev ph0 && ip addr add 10.79.1.3/24 dev ph0 && "
                 "ip route replace default via 10.79.1.1 dev ph0 metric 500 && "
                 "ip route replace 10.79.9.0/24 via 10.79.1.1 dev ph0 metric 100"));
  ASSERT_TRUE(resolv->set({"10.79.9.54"}));
  const int accepted = front->accepted();
  front->refuse(false);
  ASSERT_TRUE(e2e::eventually([&] { return front->accepted() > accepted && app->GetState().Status == "connected"; },
                              90s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_EQ(e2e::askA(53, "after.example"), "10.79.0.88") << "the new lease's name server, through en0";
  EXPECT_GE(secondDomestic->questions(), 1);

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_EQ(directRoutes->requests(), 2) << "the direct-route list came through en0's new address";
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

// With en0 chosen, the server's name is asked of en0's own name server
// through en0's device; the system resolver (whose route leads through the
// other pair, where that server does not answer) is never asked.
TEST_F(PhysicalInterface, TheServersNameIsAskedOfTheChosenInterfacesOwnNameServer) {
  ASSERT_TRUE(sh("ip -n " + phys + " addr add 10.79.9.55/32 dev lo"));
  auto socket = e2e::boundSocket(phys, SOCK_DGRAM, "10.79.9.55", 53, "pb0");
  ASSERT_GT(socket.port, 0);
  fakes::TinyDnsServer serverNames(std::move(socket), {10, 79, 9, 9});
  ASSERT_TRUE(resolv->set({"10.79.9.55"}));
  pinEn0ToPh0();
  addDefaultRouteThroughPh0();
  startApp();
  GUIProfile p = profile("en0");
  p.Server = "vpn.pinned.test";
  ASSERT_TRUE(app->SaveProfile(p));
  ASSERT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_GE(serverNames.questions(), 1);
  EXPECT_GE(front->accepted(), 1);
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

// en0's first name server is silent (a UDP question is sent whether anyone
// listens or not): the server's name is asked of the next one, which
// answers, and the connect goes on.
TEST_F(PhysicalInterface, TheServersNameIsAskedOfTheNextNameServerWhenTheFirstIsSilent) {
  auto silent = nameServer("10.79.9.56", {});
  auto answering = nameServer("10.79.9.55", {{10, 79, 9, 9}});
  ASSERT_TRUE(silent && answering);
  ASSERT_TRUE(resolv->set({"10.79.9.56", "10.79.9.55"}));
  pinEn0ToPh0();
  addDefaultRouteThroughPh0();
  startApp();
  GUIProfile p = profile("en0");
  p.Server = "vpn.pinned.test";
  ASSERT_TRUE(app->SaveProfile(p));
  ASSERT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_GE(silent->questions(), 1) << "the first server was asked first";
  EXPECT_GE(answering->questions(), 1);
  EXPECT_GE(front->accepted(), 1);
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

// The user disconnects while a name is being asked of en0's (silent) name
// server: the server's, or the direct-route list's host; with en0 chosen
// as the physical interface (its own name servers, through its binding)
// and without (the Mac's, which are en0's before the tunnel is up). The
// connect ends with the cancellation at once, not with the lookup's
// time-out (5 s): the bound below is generous, the figures are printed.
TEST_F(PhysicalInterface, ADisconnectDuringTheServersNameLookupEndsTheConnectWithTheCancellation) {
  auto silent = nameServer("10.79.9.56", {});
  ASSERT_TRUE(silent);
  ASSERT_TRUE(resolv->set({"10.79.9.56"}));
  pinEn0ToPh0();
  addDefaultRouteThroughPh0();
  startApp();
  struct Row {
    const char* what;
    const char* interface;
    bool directRouteList;
  };
  for (const Row& row : std::vector<Row>{{"server name, en0 chosen", "en0", false},
                                         {"server name, automatic", "", false},
                                         {"direct-route list, en0 chosen", "en0", true},
                                         {"direct-route list, automatic", "", true}}) {
    SCOPED_TRACE(row.what);
    GUIProfile p = profile(row.interface);
    if (row.directRouteList) {
      p.ExcludeRoutesURL = "http://list.feed.test/direct.txt";
    } else {
      p.Server = "vpn.pinned.test";
    }
    ASSERT_TRUE(app->SaveProfile(p));
    ASSERT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    const size_t logBefore = coreLog().size();
    const int asked = silent->questions();
    ASSERT_FALSE(connect(p));
    ASSERT_TRUE(e2e::eventually([&] { return silent->questions() > asked; }, 60s)) << "the lookup never started";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s))
        << app->GetState().Status << ": " << app->GetState().Error;
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << row.what << ": the connect ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the disconnect\n";
    EXPECT_LT(took, 2s) << "ended by the lookup's time-out, not the cancellation";
    // The core log has the dial's failure; the window's log the list's.
    std::string log = coreLog().substr(logBefore);
    for (const auto& e : app->GetRecentLogs()) log += "\n" + e.Message;
    EXPECT_NE(log.find("context canceled"), std::string::npos) << log;
    EXPECT_EQ(log.find("i/o timeout"), std::string::npos) << log;
  }
  EXPECT_EQ(front->accepted(), 0);
}

// The direct-route list's host has two addresses, the first dead, and
// redirects to another host, whose name only en0's name server knows (the
// system's resolver goes out the other pair, where nobody answers): every
// address is tried and the redirect's host is asked of en0's server too.
TEST_F(PhysicalInterface, TheDirectRouteListFollowsARedirectThroughEn0sNameServerAndTriesEachAddress) {
  ASSERT_TRUE(sh("ip -n " + phys + " addr add 10.79.9.80/32 dev lo && ip -n " + phys +
                 " addr add 10.79.9.81/32 dev lo"));
  auto names = nameServer("10.79.9.57", {{10, 79, 9, 81}, {10, 79, 9, 80}});
  ASSERT_TRUE(names);
  auto listSocket = e2e::boundSocket(phys, SOCK_STREAM, "10.79.9.80", 80, "pb0");
  ASSERT_GT(listSocket.port, 0);
  directRoutes = std::make_unique<TextOverHTTP>(
      std::move(listSocket),
      std::map<std::string, std::string>{
          {"/direct.txt",
           "HTTP/1.1 302 Found\r\nLocation: http://moved.feed.test/final.txt\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n"},
          {"/final.txt",
           "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\n10.200.0.0/16\n"}});
  ASSERT_TRUE(resolv->set({"10.79.9.57"}));
  pinEn0ToPh0();
  addDefaultRouteThroughPh0();
  startApp();
  GUIProfile p = profile("en0");
  p.ExcludeRoutesURL = "http://list.feed.test/direct.txt";
  ASSERT_TRUE(app->SaveProfile(p));
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 90s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_EQ(directRoutes->requests("/direct.txt"), 1);
  EXPECT_EQ(directRoutes->requests("/final.txt"), 1) << "the redirect's host was reached";
  EXPECT_GE(names->questions(), 2) << "both hosts were asked of en0's name server";
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

// Ethernet unplugged while Wi-Fi is on the same LAN, behind the same
// router: en0 moves to the other device with another address, and the
// route monitor asks for a reconnect at its next pass, although the
// gateway and the interface's name are the same. The LAN is a bridge in
// the server's namespace; ph1 is the Wi-Fi.
TEST_F(PhysicalInterface, AMoveToAnotherDeviceBehindTheSameRouterReconnects) {
  const std::string in = "ip -n " + phys + " ";
  for (const std::string& line : std::vector<std::string>{
           "ip link add ph1 type veth peer name pb1 netns " + phys,
           in + "link add br0 type bridge && " + in + "addr del 10.79.1.1/24 dev pb0",
           in + "link set pb0 master br0 && " + in + "link set pb1 master br0 && " + in + "link set pb1 up",
           in + "addr add 10.79.1.1/24 dev br0 && " + in + "link set br0 up",
           "ip netns exec " + phys + " sysctl -qw net.ipv4.conf.br0.rp_filter=0",
           "ip addr add 10.79.1.3/24 dev ph1 && ip link set ph1 up && sysctl -qw net.ipv4.conf.ph1.rp_filter=0",
           "ip route add default via 10.79.1.1 dev ph1 metric 600",
       }) {
    ASSERT_TRUE(sh(line)) << line;
  }
  // The server answers whatever comes over the LAN, through either device.
  front.reset();
  auto listener = e2e::boundSocket(phys, SOCK_STREAM, "10.79.9.9", peer.frontPort, "br0");
  ASSERT_GT(listener.port, 0);
  front = std::make_unique<e2e::Relay>(std::move(listener), peer.frontPort);
  startOnANewMac();
  addDefaultRouteThroughPh0();  // the Ethernet's route, preferred to the Wi-Fi's
  startApp();
  GUIProfile p = profile("en0");
  p.AutoReconnect = true;
  p.MaxReconnectTries = 5;
  p.BaseConfig->config.RouteMonitorInterval = 1;
  p.BaseConfig->config.DnsProxyConfig.Enabled = false;
  ASSERT_TRUE(app->SaveProfile(p));
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  ASSERT_EQ(processHost()->realDevice("en0").value_or(""), "ph0");
  const int accepted = front->accepted();

  ASSERT_TRUE(sh("ip link del ph0"));
  auto networkChanged = [&] {
    // The same gateway on both sides, in the log's language.
    for (const auto& entry : app->GetRecentLogs())
      if (entry.Message.find("10.79.1.1 -> 10.79.1.1") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(e2e::eventually([&] { return networkChanged(); }, 20s)) << "the monitor saw no change";
  EXPECT_TRUE(e2e::eventually(
      [&] { return app->GetState().Status == "connected" && front->accepted() > accepted; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_EQ(processHost()->realDevice("en0").value_or(""), "ph1");
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
}

// The machine's name servers are kept while resolv.conf's identity is
// unchanged: rewrites of the same length, one right after the other, must
// each be seen (on a kernel with a coarse file clock they keep the
// identity, and only the text tells them apart).
TEST(MachineNameServers, EveryRewriteIsSeenHoweverQuicklyItFollows) {
  e2e::MachineResolvConf resolv({"10.79.9.53"});
  if (!resolv.ok()) GTEST_SKIP() << "needs a mount namespace of its own: run through ctest (e2e.physical.*)";
  LinuxMachineNetwork machine;
  EXPECT_EQ(machine.facts()->nameServers, std::vector<std::string>{"10.79.9.53"});
  for (int i = 0; i < 20; ++i) {
    const std::string server = "10.79.9." + std::to_string(60 + i);
    ASSERT_TRUE(resolv.set({server}));
    EXPECT_EQ(machine.facts()->nameServers, std::vector<std::string>{server}) << "rewrite " << i;
  }
}

}  // namespace
}  // namespace tessaro
