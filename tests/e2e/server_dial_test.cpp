// The server's name with more than one address, through the controller as
// the page drives it: the name is asked of the Mac's name servers (en0's,
// which are this machine's resolv.conf, as the test sets it), and the dial
// tries each address it gets. The server and the name servers live in a
// namespace of the test's own behind en0's device; there one address drops
// every packet (iptables), one refuses, and one relays to the peer's front.
//
//   this namespace                 "dial" namespace
//   ph0 10.79.1.2 (en0) ---------- pb0 10.79.1.1   server front 10.79.9.9
//                                                  dropping 10.79.9.10, refusing 10.79.9.11,
//                                                  resetting the TLS handshake 10.79.9.12
//                                                  name servers 10.79.9.53 (.10, .9), .54 (.11, .9),
//                                                  .55 (.10, .12), silent .56 (the Mac's), .57 (fallback)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/gui_session.h"
#include "base/data_directory.h"
#include "e2e/host_rig_helper.h"
#include "e2e/namespace_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/failing_peers.h"
#include "fakes/tiny_dns_server.h"
#include "platform/host.h"
#include "platform/mac_host_machine.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// The first line of a command's output.
std::string firstLine(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class ServerAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.dial.*)";
    const std::string in = "ip -n " + ns + " ";
    made = true;  // whatever of it was made goes in TearDown
    for (const std::string& line : std::vector<std::string>{
             "ip netns add " + ns,
             "ip link add ph0 type veth peer name pb0 netns " + ns,
             "ip addr add 10.79.1.2/24 dev ph0 && ip link set ph0 up",
             in + "addr add 10.79.1.1/24 dev pb0 && " + in + "link set pb0 up && " + in + "link set lo up",
             "ip route add default via 10.79.1.1 dev ph0 metric 500",
             "ip route add 10.79.9.0/24 via 10.79.1.1 dev ph0",
         }) {
      ASSERT_TRUE(sh(line)) << line;
    }
    for (const char* address : {"10.79.9.9", "10.79.9.10", "10.79.9.11", "10.79.9.12", "10.79.9.53", "10.79.9.54",
                                "10.79.9.55", "10.79.9.56", "10.79.9.57"})
      ASSERT_TRUE(sh(in + "addr add " + address + "/32 dev lo")) << address;
    // The node that is down: its packets vanish, so a connect waits.
    ASSERT_TRUE(sh("ip netns exec " + ns + " iptables -w -A INPUT -d 10.79.9.10 -p tcp -j DROP"));
    // Counts the connects that reach the refusing node (nothing listens there).
    ASSERT_TRUE(sh("ip netns exec " + ns + " iptables -w -A INPUT -d 10.79.9.11 -p tcp --syn"));

    auto listener = e2e::boundSocket(ns, SOCK_STREAM, "10.79.9.9", peer.frontPort, "");
    ASSERT_GT(listener.port, 0);
    front = std::make_unique<e2e::Relay>(std::move(listener), peer.frontPort);
    droppingFirst = nameServer("10.79.9.53", {{10, 79, 9, 10}, {10, 79, 9, 9}});
    refusingFirst = nameServer("10.79.9.54", {{10, 79, 9, 11}, {10, 79, 9, 9}});
    ASSERT_TRUE(droppingFirst && refusingFirst);
    resolv = std::make_unique<e2e::MachineResolvConf>(std::vector<std::string>{"10.79.9.53"});
    if (!resolv->ok()) GTEST_SKIP() << "needs a mount namespace of its own: run through ctest (e2e.dial.*)";

    char pattern[] = "/tmp/tessaro-e2e-dial-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    credentials = NewMemoryCredentialStore();
    rig.reset();
    // The Mac's en0 stands for ph0, the device of this namespace's way out.
    ASSERT_FALSE(processHost()->mac()->update([](machost::State& st) {
      machost::pinDevice(st, "en0", "ph0");
      return true;
    }));
  }
  void TearDown() override {
    app.reset();
    if (HasFailure() && !dir.empty()) e2e::printCoreLog(dir);
    front.reset();
    droppingFirst.reset();
    refusingFirst.reset();
    resolv.reset();
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (made) {
      sh("ip link del ph0");
      sh("ip netns del " + ns);
    }
  }

  // A name server of the test's namespace at `address` answering every A
  // question with `answers` in this order (none: silent).
  std::unique_ptr<fakes::TinyDnsServer> nameServer(const std::string& address,
                                                   std::vector<std::array<uint8_t, 4>> answers) {
    auto socket = e2e::boundSocket(ns, SOCK_DGRAM, address, 53, "");
    if (socket.port == 0) return nullptr;
    return std::make_unique<fakes::TinyDnsServer>(std::move(socket), std::move(answers));
  }
  // The packets the rule for `address` counted in the test's namespace.
  long long packetsTo(const std::string& address) {
    const std::string count = firstLine("ip netns exec " + ns + " iptables -w -L INPUT -v -n -x | awk -v a=" +
                                        address + " '{for (i = 2; i <= NF; i++) if ($i == a) {print $1; exit}}'");
    return count.empty() ? -1 : std::stoll(count);
  }
  GUIProfile profile(const std::string& server) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "dial";
    p.Name = "Two addresses";
    p.Server = server;
    p.Port = peer.frontPort;
    p.Username = peer.user;
    p.VerifyCertificate = false;  // the certificate names 127.0.0.1; the identity header vouches
    p.SetDefaultRoute = false;
    p.AutoReconnect = false;
    p.LogLevel = "debug";
    p.Language = "en";
    p.RememberPassword = true;
    auto saved = app->SaveProfile(p);
    EXPECT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(credentials->Set(guiCredentialKey(p), peer.password));
    auto loaded = app->GetProfile(p.ID);
    return loaded ? *loaded : p;
  }
  Error connect(const GUIProfile& p) {
    GUIConnectRequest r;
    r.Profile = p;
    r.RememberPassword = true;
    return app->Connect(r);
  }
  GUIAppOptions appOptions() {
    GUIAppOptions options;
    options.ProfileStore = NewFileGUIProfileStore(dir + "/data/gui-profiles.json");
    options.CredentialStore = credentials;
    return options;
  }
  // The window's lines (in English) that contain `text`.
  std::vector<std::string> windowLines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : app->GetRecentLogs()) {
      const std::string& line = e.Texts.English.empty() ? e.Message : e.Texts.English;
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string ns = "tdial" + std::to_string(::getpid());
  bool made = false;
  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  std::unique_ptr<e2e::Relay> front;
  std::unique_ptr<fakes::TinyDnsServer> droppingFirst, refusingFirst;
  std::unique_ptr<e2e::MachineResolvConf> resolv;
  std::string dir;
  CredentialStorePtr credentials;
  GUIAppPtr app;
};

// The server's name has two addresses and the first node is down (its
// packets are dropped) or refuses: the connect goes through the second
// within the dial's 10 s, instead of spending them all on the first.
TEST_F(ServerAddresses, AFirstAddressThatDropsOrRefusesGivesWayToTheSecond) {
  app = e2e::programGUIApp(dir, credentials);
  struct Row {
    const char* what;
    const char* name;
    const char* nameServer;
    const char* first;
  };
  for (const Row& row : {Row{"the first node drops every packet", "vpn.dropping-first.test", "10.79.9.53", "10.79.9.10"},
                         Row{"the first node refuses", "vpn.refusing-first.test", "10.79.9.54", "10.79.9.11"}}) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(resolv->set({row.nameServer}));
    GUIProfile p = profile(row.name);
    const int accepted = front->accepted();
    const long long firstBefore = packetsTo(row.first);
    ASSERT_GE(firstBefore, 0) << "no counting rule for " << row.first;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(connect(p));
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "connected"; }, 60s))
        << app->GetState().Status << ": " << app->GetState().Error;
    std::cout << row.what << ": connected after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    EXPECT_GT(packetsTo(row.first), firstBefore) << "the first address was never tried";
    EXPECT_EQ(front->accepted(), accepted + 1) << "the second address was reached once";
    ASSERT_FALSE(app->Disconnect());
    ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s));
  }
}

// Every address of the server's name fails: the first node is down, the
// second takes the connection and resets the TLS handshake. The card gives
// the error of the address that got furthest, the reset (the server closed
// the connection), not the first address's time-out.
TEST_F(ServerAddresses, WhenEveryAddressFailsTheCardNamesTheOneThatGotFurthest) {
  auto listener = e2e::boundSocket(ns, SOCK_STREAM, "10.79.9.12", peer.frontPort, "");
  ASSERT_GT(listener.port, 0);
  fakes::HandshakeResetter resetting(std::move(listener));
  auto resetSecond = nameServer("10.79.9.55", {{10, 79, 9, 10}, {10, 79, 9, 12}});
  ASSERT_TRUE(resetSecond);
  ASSERT_TRUE(resolv->set({"10.79.9.55"}));
  app = e2e::programGUIApp(dir, credentials);
  GUIProfile p = profile("vpn.reset-second.test");
  const long long firstBefore = packetsTo("10.79.9.10");
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 60s))
      << app->GetState().Status << ": " << app->GetState().Error;
  const GUIState state = app->GetState();
  EXPECT_EQ(state.ErrorCode, "server_closed") << state.Error;
  EXPECT_NE(state.Error.find("connection reset by peer"), std::string::npos) << state.Error;
  EXPECT_GT(packetsTo("10.79.9.10"), firstBefore) << "the first address was never tried";
  EXPECT_GE(resetting.resets(), 1) << "the second address was never reached";
  EXPECT_EQ(front->accepted(), 0);
}

// The Mac's name server is silent, so after its time-out the name is asked
// of the fallback name servers (the test's own, silent too, in place of the
// public ones written in the program). A Disconnect while they are asked
// ends the connect with the cancellation, and the window says so instead
// of the first lookup's time-out.
TEST_F(ServerAddresses, ADisconnectDuringTheFallbackLookupsReportsTheCancellation) {
  auto silentMac = nameServer("10.79.9.56", {});
  auto silentFallback = nameServer("10.79.9.57", {});
  ASSERT_TRUE(silentMac && silentFallback);
  ASSERT_TRUE(resolv->set({"10.79.9.56"}));
  GUIAppOptions options = appOptions();
  options.SessionFactory = [](const Config& config) {
    return newSstpGUISession(config, SessionDeps{.fallbackNameServers = std::vector<std::string>{"10.79.9.57:53"}});
  };
  app = NewGUIAppWithOptions(options);
  GUIProfile p = profile("vpn.unanswered.test");
  ASSERT_FALSE(connect(p));
  ASSERT_TRUE(e2e::eventually([&] { return silentFallback->questions() > 0; }, 60s))
      << "the fallback lookups never started: " << app->GetState().Status << ": " << app->GetState().Error;
  EXPECT_GE(silentMac->questions(), 1) << "the Mac's name server was asked first";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, 30s))
      << app->GetState().Status << ": " << app->GetState().Error;
  std::cout << "the connect ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms after the disconnect\n";
  ASSERT_TRUE(e2e::eventually([&] { return !windowLines("Connection stopped before completion").empty(); }, 10s));
  EXPECT_FALSE(windowLines("DNS resolution failed: dial tcp: lookup vpn.unanswered.test").empty())
      << "the Mac's lookup did not fail first, or the session's lines do not reach the window";
  const std::string stopped = windowLines("Connection stopped before completion").back();
  EXPECT_NE(stopped.find("context canceled"), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("i/o timeout"), std::string::npos) << stopped;
  EXPECT_TRUE(windowLines("Backup DNS resolution failed").empty()) << "a stopped lookup is no failure";
  EXPECT_EQ(front->accepted(), 0);
}

}  // namespace
}  // namespace tessaro
