// The program's object graph as the program builds it: the controller from
// NewGUIApp() with nothing injected, the session its own factory makes, and
// the managers that session makes. After one connect to the SSTP peer, each
// row of the table checks one seam doing its real thing on this process's
// one host: the simulated Mac for names, routes and DNS, and the devices of
// this namespace that the Mac's interfaces stand for wherever a real socket
// or device is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/gui_app.h"
#include "e2e/host_rig_helper.h"
#include "e2e/icmp_ping_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "fakes/netns.h"
#include "platform/host.h"
#include "platform/machine_network.h"

namespace tessaro {
namespace {

using std::chrono::seconds;

// What the rows look at once the controller reports the tunnel up.
struct Connected {
  GUIApp& app;
  e2e::HostRig& rig;
  std::string utun;       // the tunnel's interface on the simulated Mac
  std::string assigned;   // the address the server gave
};

struct GraphRow {
  std::string name;
  std::function<void(Connected&)> check;
};

// The utun of the simulated Mac that holds `address`, or "".
std::string utunHolding(const machost::State& state, const std::string& address) {
  for (const auto& i : state.interfaces) {
    if (i.name.rfind("utun", 0) != 0) continue;
    for (const auto& a : i.addresses)
      if (a.address == address) return i.name;
  }
  return "";
}

bool kernelHasDevice(const std::string& device) { return std::filesystem::exists("/sys/class/net/" + device); }

const std::vector<GraphRow>& rows() {
  static const std::vector<GraphRow> table = {
      {"TheTunnelsUtunStandsForARealTunDeviceOfThisNamespace",
       [](Connected& c) {
         ASSERT_FALSE(c.utun.empty()) << "no utun of the simulated Mac holds " << c.assigned;
         auto device = processHost()->realDevice(c.utun);
         ASSERT_TRUE(device) << device.error().message();
         EXPECT_TRUE(kernelHasDevice(*device)) << *device;
         const auto tuns = e2e::tunDevices();
         EXPECT_NE(std::find(tuns.begin(), tuns.end(), *device), tuns.end()) << *device << " is a tun device";
       }},
      {"TheHostNetworkManagerRoutedTheSimulatedMacThroughTheUtun",
       [](Connected& c) {
         const auto routes = c.rig.addedRoutes();
         const bool viaTunnel = std::any_of(routes.begin(), routes.end(), [&](const std::string& r) {
           return r.rfind("default ", 0) == 0 && r.size() > c.utun.size() &&
                  r.compare(r.size() - c.utun.size(), c.utun.size(), c.utun) == 0;
         });
         EXPECT_TRUE(viaTunnel) << "the default route goes through " << c.utun;
         const auto server = std::string(e2e::ServerFront::kAddress) + " ";
         EXPECT_TRUE(std::any_of(routes.begin(), routes.end(),
                                 [&](const std::string& r) { return r.rfind(server, 0) == 0 && r.ends_with(" en0"); }))
             << "the server stays reachable through en0";
       }},
      {"TheDNSSetUpChangedTheMacsServiceDNS",
       [](Connected& c) {
         EXPECT_EQ(c.rig.serviceDNS("Wi-Fi"), std::vector<std::string>{"192.168.30.53"}) << "the server's IPCP DNS";
       }},
      {"TheControllersInterfaceListIsTheHostsAndEn0StandsForTheNamespacesDefaultRoute",
       [](Connected& c) {
         auto listed = c.app.ListPhysicalInterfaces();
         ASSERT_TRUE(listed) << listed.error().message();
         EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const auto& i) { return i.name == "en0"; }));
         EXPECT_FALSE(std::any_of(listed->begin(), listed->end(),
                                  [](const auto& i) { return i.name.rfind("utun", 0) == 0; }))
             << "the tunnel is no physical interface";
         // en0 stands for the device of this namespace's default route;
         // without one it stands for nothing, and binding to it fails.
         auto device = processHost()->realDevice("en0");
         if (auto* route = LinuxMachineNetwork().facts()->physicalDefaultRoute()) {
           ASSERT_TRUE(device) << device.error().message();
           EXPECT_EQ(*device, route->device);
         } else {
           ASSERT_FALSE(device) << "en0 stands for " << *device << " in a namespace without a default route";
           EXPECT_NE(device.error().message().find("interface en0 has no device on this machine"), std::string::npos)
               << device.error().message();
         }
       }},
      {"TheRelayCarriesPacketsBetweenTheRealTunDeviceAndTheServer",
       [](Connected& c) {
         auto device = processHost()->realDevice(c.utun);
         ASSERT_TRUE(device) << device.error().message();
         // The kernel of this namespace follows the simulated default route
         // for one address, as a Mac's kernel would.
         auto hub = IPv4Addr::parse("192.168.30.1");
         ASSERT_FALSE(testing::addDeviceRoute(IPv4Prefix{*hub, 32}, *device));
         EXPECT_EQ(e2e::ping(*hub, "through the program's graph"), "through the program's graph");
       }},
  };
  return table;
}

class ProductionGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.graph.*): the peer's settings are not in the environment";
    front = std::make_unique<e2e::ServerFront>(peer.frontPort);
    char pattern[] = "/tmp/tessaro-e2e-graph-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The user configuration directory, where the program keeps profiles and logs.
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    rig.reset();
    baseline = rig.comparable();
    app = NewGUIApp();
  }
  void TearDown() override {
    app.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Connects the peer's account at `server` with the default route on and
  // waits for the outcome.
  GUIState connectFullTunnel(const std::string& server) {
    GUIConnectRequest r;
    r.Profile = DefaultGUIProfile();
    r.Profile.ID = "lab";
    r.Profile.Name = "Lab";
    r.Profile.Server = server;
    r.Profile.Port = peer.frontPort;
    r.Profile.Username = peer.user;
    // The certificate names 127.0.0.1; elsewhere the identity header vouches.
    r.Profile.VerifyCertificate = server == "127.0.0.1";
    if (r.Profile.VerifyCertificate) r.Profile.CACertFile = peer.certPath;
    r.Profile.SetDefaultRoute = true;
    r.Profile.MaxReconnectTries = 1;
    r.Password = peer.password;
    if (Error err = app->Connect(r)) {
      GUIState refused;
      refused.Status = "error";
      refused.Error = err.message();
      return refused;
    }
    e2e::eventually([&] { return app->GetState().Status == "connected" || app->GetState().Status == "error"; },
                    seconds(60));
    return app->GetState();
  }

  e2e::SstpPeerSettings peer;
  std::unique_ptr<e2e::ServerFront> front;
  e2e::HostRig rig;
  Json baseline;
  std::string dir;
  GUIAppPtr app;
};

TEST_F(ProductionGraph, EachSeamOfTheProgramsOwnGraphDoesItsRealThing) {
  // Not loopback: the Mac routes to it through en0.
  const GUIState state = connectFullTunnel(e2e::ServerFront::kAddress);
  ASSERT_EQ(state.Status, "connected") << state.Error;

  Connected c{*app, rig, utunHolding(rig.state(), state.AssignedIP), state.AssignedIP};
  for (const GraphRow& row : rows()) {
    SCOPED_TRACE(row.name);
    row.check(c);
  }

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, seconds(60)))
      << app->GetState().Error;
  EXPECT_EQ(rig.comparable(), baseline) << "the simulated Mac is given back";
  EXPECT_TRUE(e2e::tunDevices().empty()) << "the real tun device is closed";
}

// The demo's full tunnel: the server is the local test server on the
// Mac's own loopback address, the default route is on. The Mac's own
// 127.0.0.1 route on lo0 keeps the server on the host and is no residue of
// an earlier run: the connect succeeds with the tunnel taking the default
// route, and the disconnect gives the Mac back.
TEST_F(ProductionGraph, AFullTunnelToTheLocalTestServerConnectsAndGivesTheMacBack) {
  auto hasOwnLoopbackRoute = [&] {
    const auto routes = rig.state().routes();
    return std::any_of(routes.begin(), routes.end(), [](const machost::Route& route) {
      return route.destination == "127.0.0.1" && route.interface == "lo0";
    });
  };
  ASSERT_TRUE(hasOwnLoopbackRoute());

  const GUIState state = connectFullTunnel("127.0.0.1");
  ASSERT_EQ(state.Status, "connected") << state.Error;

  const std::string utun = utunHolding(rig.state(), state.AssignedIP);
  ASSERT_FALSE(utun.empty());
  const auto added = rig.addedRoutes();
  EXPECT_TRUE(std::any_of(added.begin(), added.end(), [&](const std::string& route) {
    return route.starts_with("default ") && route.ends_with(" " + utun);
  })) << "the tunnel takes the default route";
  EXPECT_FALSE(std::any_of(added.begin(), added.end(),
                           [](const std::string& route) { return route.starts_with("127."); }))
      << "the server needs no route of the client's";
  EXPECT_TRUE(hasOwnLoopbackRoute()) << "the Mac's own route stays as it was";

  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(e2e::eventually([&] { return app->GetState().Status == "disconnected"; }, seconds(60)))
      << app->GetState().Error;
  EXPECT_EQ(rig.comparable(), baseline) << "the simulated Mac is given back";
  EXPECT_TRUE(rig.stateFiles().empty()) << "no journal or snapshot is left";
  EXPECT_TRUE(e2e::tunDevices().empty());
}

}  // namespace
}  // namespace tessaro
