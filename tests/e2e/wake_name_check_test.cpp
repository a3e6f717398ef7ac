// A wake whose check fails on a name, against the real SSTP server with the
// program's own controller (its sessions, waits and sleep observer on a
// private D-Bus with a stand-in logind). The server is given by a name that
// the Mac's own name server (a loopback one, as a local resolver would be)
// knows; the VPN's name server, which the server's IPCP hands out on the
// hub's LAN, refuses every question or stays silent. After the
// wake each attempt's tunnel comes up and its check asks the name of the
// VPN's name server through it: the wake ends with the card naming the
// name, the name server and what to check, not with a server that refused
// the connection nor with the check's bare deadline.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/gui_app.h"
#include "app/gui_data.h"
#include "e2e/namespace_helper.h"
#include "e2e/wake_name_rig_helper.h"
#include "fakes/log_file_lines.h"
#include "fakes/tiny_dns_server.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerName = e2e::WakeNameRig::kServerName;
constexpr const char* kTunnelDNS = e2e::WakeNameRig::kTunnelDNS;

// How the VPN's name server fails the check, and how the failure ends.
struct Way {
  const char* name;
  bool silent;        // takes the questions and never answers; else refuses each
  const char* cause;  // the end of the lookup's failure
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class WakeNameCheck : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.sleep.*): the peer's settings are not in the environment";
    auto socket = e2e::boundSocket(peer.lanNamespace, SOCK_DGRAM, kTunnelDNS, 53, "");
    ASSERT_GT(socket.port, 0) << "the hub's LAN namespace " << peer.lanNamespace;
    if (GetParam().silent)
      tunnelDNS = std::make_unique<fakes::TinyDnsServer>(std::move(socket), std::vector<std::array<uint8_t, 4>>{});
    else
      tunnelDNS = std::make_unique<fakes::FailingDnsServer>(fakes::FailingDnsServer::Answer::Refused, std::move(socket));
    ASSERT_NO_FATAL_FAILURE(world.start(peer));
    baseline = world.rig.comparable();

    char pattern[] = "/tmp/tessaro-e2e-wakename-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    guiDataDirectoryOverride = dir + "/data";
    ASSERT_FALSE(initializeGUIActivityLogging());
    credentials = NewMemoryCredentialStore();
    app = e2e::programGUIApp(dir, credentials);
  }
  void TearDown() override {
    if (stopPower) stopPower();
    app.reset();
    if (HasFailure() && !dir.empty()) e2e::printCoreLog(dir);
    guiDataDirectoryOverride.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  bool connected() {
    GUIState s = app->GetState();
    return s.Status == "connected" && !s.AssignedIP.empty();
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& e : app->GetRecentLogs()) n += e.Message.find(text) != std::string::npos;
    return n;
  }

  e2e::SstpPeerSettings peer;
  e2e::WakeNameRig world;
  std::unique_ptr<fakes::TinyDnsServer> tunnelDNS;  // the VPN's, on the hub's LAN
  Json baseline;
  std::string dir;
  std::shared_ptr<MemoryCredentialStore> credentials;
  StopFunction stopPower;
  GUIAppPtr app;
};

TEST_P(WakeNameCheck, AWakeWhoseCheckFailsOnANameSaysWhichNameAndNameServer) {
  auto power = app->startSystemPowerObserver();
  ASSERT_TRUE(power) << power.error().message();
  stopPower = *power;

  GUIProfile p = DefaultGUIProfile();
  p.ID = "wake-name";
  p.Name = "Office";
  p.Server = kServerName;
  p.Port = peer.frontPort;
  p.Username = peer.user;
  p.VerifyCertificate = false;  // the certificate names 127.0.0.1
  p.RememberPassword = true;
  p.AutoReconnect = true;
  p.MaxReconnectTries = 2;
  p.ReconnectDelay = 1;
  auto saved = app->SaveProfile(p);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_FALSE(credentials->Set(guiCredentialKey(*saved), peer.password));
  GUIConnectRequest r;
  r.Profile = *saved;
  r.RememberPassword = true;
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(e2e::eventually([&] { return connected() || app->GetState().Status == "error"; }, 60s));
  ASSERT_TRUE(connected()) << app->GetState().toJson().dump();
  ASSERT_GE(world.machineDNS->questions(), 1) << "the dial found the server through the Mac's own name server";
  ASSERT_EQ(world.rig.serviceDNS("Wi-Fi"), std::vector<std::string>{kTunnelDNS}) << "the server's IPCP name server";

  world.logind.prepareForSleep(true);
  ASSERT_TRUE(world.logind.waitInhibitorsHeld(0, 60s));
  world.logind.prepareForSleep(false);
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "error"; }, 120s))
      << app->GetState().toJson().dump();
  // The controller's traces are in the activity log file, the session's in
  // the core log file; the window's log tells it in sentences.
  const std::string activity = guiActivityLogPath(), core = guiCoreLogPath();
  ASSERT_TRUE(e2e::eventually([&] { return testing::logFileCount(activity, "GUI resume timing: stage=resume_total"); },
                              10s));

  // Each attempt's tunnel came up; the name check failed on it.
  EXPECT_EQ(testing::logFileCount(activity, "gui_system_power stage=verify_network"), 2);
  EXPECT_EQ(testing::logFileCount(core, "Wake network check: status=failed"), 2);
  EXPECT_EQ(testing::logFileCount(activity, "gui_system_power stage=failed reason=transport_exhausted"), 1);
  EXPECT_EQ(logged("Reconnect attempt 1 of 2 after the wake failed; trying again: wake DNS: "), 1);
  EXPECT_EQ(logged("Reconnect attempt 2 of 2 after the wake failed; no attempts are left: wake DNS: "), 1);
  EXPECT_EQ(logged("gui_system_power"), 0) << "no trace in the window's log";

  const GUIState s = app->GetState();
  EXPECT_EQ(s.Message, "System resume recovery needs retry");
  EXPECT_EQ(s.ErrorCode, "wake_dns") << s.Error;
  EXPECT_EQ(s.Error, std::string("wake DNS: ") + kServerName + " was asked of the VPN's name server " + kTunnelDNS +
                       ":53: lookup " + kServerName + ": " + GetParam().cause);
  EXPECT_GE(tunnelDNS->questions(), 2) << "each attempt's check asked it through the tunnel";
  EXPECT_FALSE(s.CleanupRequired) << "each failed attempt was taken down";
  // What the page receives for the card.
  const Json card = s.toJson();
  ASSERT_TRUE(card.contains("nameCheck")) << card.dump();
  EXPECT_EQ(card["nameCheck"]["name"], kServerName);
  EXPECT_EQ(card["nameCheck"]["nameServers"], Json::array({std::string(kTunnelDNS) + ":53"}));
  EXPECT_EQ(card["nameCheck"]["via"], "vpn");
  EXPECT_EQ(world.rig.comparable(), baseline) << "routes and DNS are given back after the last failed attempt";
}

INSTANTIATE_TEST_SUITE_P(Ways, WakeNameCheck,
                         ::testing::Values(Way{"refuses", false,
                                               "the name server answered REFUSED (it refused the question)"},
                                           Way{"silent", true, "i/o timeout"}),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro
