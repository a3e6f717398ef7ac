// Advanced mode end to end: the program's session against the real SSTP
// server, over the simulated Mac, with a local HTTPS server playing the
// control API. Route synchronisation puts the granted routes into the Mac's
// table with the session's ownership markers and takes them out again; the
// LAN gateway loads its PF anchor and return routes and removes them; a
// client killed in advanced mode leaves journals that the next start's
// recovery gate clears before the first connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/startup_recovery.h"
#include "control/route_sync_journal.h"
#include "control/tls_fixture.h"
#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "gateway/gateway_manager.h"
#include "platform/mac_host_sim.h"
#include "runtime/json.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/utun.h"
#include "tunnel/startup_recovery.h"
#include "fakes/eventually.h"

// The process's environment, which runKilledChild copies for the child it starts.
extern char** environ;

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same identity is used for the SSTP account, the session's configuration and the control
// API's check, so the three have to agree.
constexpr const char* kDevice = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kAccount = "acct-e2e";
constexpr const char* kDevicePassword = "device-secret-7";
// Route synchronisation runs a round, and 5 s after a failed one a retry; on
// a loaded machine a round may miss, so a change is waited for this long.
constexpr auto kRouteSyncRound = 90s;

// Runs the expression once and fails with its message if it yields an error; an Error that tests
// true is a failure. The do/while makes it a single statement after an if. A failure returns from
// the enclosing function, which must therefore return void.
#define ASSERT_OK(expr)                          \
  do {                                           \
    Error assertOkError = (expr);                \
    ASSERT_FALSE(assertOkError) << assertOkError.message(); \
  } while (0)

using fakes::eventually;

// The control API's route grants: the routes it serves now, answered to a
// request that carries the device's credentials and a session binding.
class ControlAPI {
 public:
  // The handlers are registered before the server starts and run on its threads, so what they
  // share with the test is reached under mu. They hold this, so the object has to stay where it
  // was built.
  explicit ControlAPI(const e2e::SstpPeerSettings& peer) {
    cert.certPath = peer.stateDir + "/cert.pem";
    cert.keyPath = peer.stateDir + "/key.pem";
    server = std::make_unique<testing::TestHTTPSServer>(cert);
    server->server().Post("/api/v1/devices/routes", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Counted before the credentials are checked, so refused requests count as well.
      ++requests;
      // With exceptions off, a malformed body parses to a discarded value. That is not an object,
      // so the request ends in the 403 below.
      Json body = Json::parse(req.body, nullptr, false);
      const bool bound = body.is_object() && body.value("device_id", "") == kDevice &&
                         body.value("session_binding", "").size() == 64;
      if (!bound || req.get_header_value("Authorization").empty()) {
        res.status = 403;
        return;
      }
      Json routes = Json::array();
      int n = 0;
      for (const auto& cidr : cidrs) {
        routes.push_back({{"id", "lan:r" + std::to_string(++n)}, {"kind", "lan"}, {"account_id", kAccount},
                          {"cidr", cidr}, {"revision", 1}});
      }
      // The address is looked up for each request, because the tunnel comes up after this server
      // does. tunnelAddress takes no lock of its own; mu is already held here and would deadlock
      // if taken twice. The session is told to poll after 5 s and that the grant holds for 15 s.
      Json data = {{"account_id", kAccount},  {"device_id", kDevice},      {"assigned_ip", tunnelAddress()},
                   {"config_version", version}, {"poll_interval_seconds", 5}, {"valid_for_seconds", 15},
                   {"routes", routes}};
      res.set_content(Json{{"success", true}, {"data", data}}.dump(), "application/json");
    });
    server->server().Get("/api/v1/devices/gateway-routes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"routes":[]})", "application/json");
    });
    server->server().Post("/api/v1/devices/gateway-heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      heartbeats.push_back(Json::parse(req.body, nullptr, false));
      res.status = 503;  // the beat is seen; what the gateway makes of the answer is its own tests' matter
    });
    server->start();
  }
  std::vector<Json> heartbeatBodies() {
    std::lock_guard lock(mu);
    return heartbeats;
  }
  // Routes and version change under one lock, so no request sees the new list with the old
  // version. The digit is repeated to 64 characters: 'b' gives a string of 64 b's. A changed list
  // should come with a digit not used before.
  void serve(std::vector<std::string> routes, char versionDigit) {
    std::lock_guard lock(mu);
    cidrs = std::move(routes);
    version = std::string(64, versionDigit);
  }
  // The VPN address the server handed the device: the address of the
  // tunnel device on the simulated Mac.
  std::string tunnelAddress() {
    // A snapshot of the simulated Mac. Only point-to-point interfaces are looked at, so the LAN
    // card is passed over; without a tunnel in the server's range the result is empty.
    machost::State st = rig.state();
    for (const auto& i : st.interfaces) {
      if (!i.pointToPoint) continue;
      for (const auto& a : st.ipv4Of(i.name))
        if (a.address.starts_with("192.168.30.")) return a.address;
    }
    return "";
  }
  int requestCount() {
    std::lock_guard lock(mu);
    return requests;
  }
  // The server goes away: nothing answers at its address any more.
  void stop() { server.reset(); }
  testing::TestCertificate cert;
  std::unique_ptr<testing::TestHTTPSServer> server;
  std::mutex mu;
  std::vector<std::string> cidrs;
  std::string version = std::string(64, 'a');
  e2e::HostRig rig;
  int requests = 0;
  std::vector<Json> heartbeats;
};

// A copy of one route as it stood when the table was read; later changes do not show in it.
struct LiveRoute {
  bool found = false;
  machost::Route route;
};

LiveRoute liveRoute(const e2e::HostRig& rig, const std::string& destination) {
  for (const auto& r : rig.state().extraRoutes)
    if (r.destination == destination) return {true, r};
  return {};
}

// Gives each test a reset simulated Mac and an empty journal directory, and builds the profiles
// and sessions the tests use. Most tests close by comparing the host with the baseline taken here,
// which catches any setting or route left behind.
class AdvancedMode : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = e2e::peerSettings();
    // The skips come before the reset below, so a run without a peer, or one marked as the child,
    // leaves the simulated Mac's state alone.
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.advanced.*): the peer's settings are not in the environment";
    if (std::getenv("TESSARO_ADVANCED_CHILD")) GTEST_SKIP() << "the child runs AdvancedChild only";
    ASSERT_TRUE(e2e::ensurePeerUser(peer, std::string("device_") + kDevice, kDevicePassword)) << "the device's account on the SSTP server";
    rig.reset();
    // Taken after the reset and before any session exists, so it describes the host without a VPN.
    baseline = rig.comparable();
    journals = fs::path(rig.stateDir).parent_path().string() + "/advanced";
    // A journal left by an earlier test would look like the trace of a dead session, so the
    // directory starts empty. The child's log files go there too and are cleared with it.
    fs::remove_all(journals);
    fs::create_directories(journals);
    ::chmod(journals.c_str(), 0700);
  }

  Config routeSyncConfig(const std::string& controlURL) {
    Config c = e2e::peerConfig(peer, peer.frontPort);
    c.DeviceID = kDevice;
    c.AccountID = kAccount;
    c.Username = std::string("device_") + kDevice;
    c.Password = kDevicePassword;
    // Only the granted routes are to go into the tunnel; the host keeps its own default route,
    // which the first test checks.
    c.SetDefaultRoute = false;
    c.RouteSync.enabled = true;
    c.RouteSync.control_url = controlURL;
    c.RouteSync.state_file = journals + "/routes.json";
    return c;
  }
  Config gatewayConfig(const std::string& mode) {
    Config c = e2e::peerConfig(peer, peer.frontPort);
    c.SetDefaultRoute = false;
    c.Gateway.enabled = true;
    c.Gateway.id = "e2e";
    c.Gateway.mode = mode;
    c.Gateway.lan_interface = "en0";
    c.Gateway.published_cidrs = {"192.168.1.0/24"};
    // The VPN-side network whose traffic may enter the LAN. The gateway needs a way back to it,
    // which is the return route the tests look for.
    c.Gateway.allowed_sources = {"10.124.0.0/24"};
    c.Gateway.state_file = journals + "/gateway.json";
    // The simulated Mac does not forward; a dedicated gateway turns it on
    // under its journal and back off at the end.
    c.Gateway.manage_forwarding = true;
    // This mode publishes single services, not whole networks: here TCP port 80 on one LAN host.
    if (mode == "nat_services") c.Gateway.service_grants = {GatewayServiceGrant{"192.168.1.50", "tcp", 80}};
    return c;
  }
  SessionDeps deps() { return e2e::peerSessionDeps(SessionDeps{.advancedRunDirectory = journals}); }
  // The session goes on reading the caller's Config: a control URL changed between two connections
  // is used by the second. The Config must therefore outlive the session, so the tests declare it
  // first. Recording starts before the connection, so its early events are caught as well.
  std::shared_ptr<Harborline> session(Config& config) {
    auto s = NewHarborlineFromConfig(config, deps());
    events.record(*s);
    return s;
  }
  static std::string tunOf(Harborline& s) {
    // The session's threads may replace the interface, so it is read under the session's mutex. An
    // empty name means there is no tunnel.
    std::shared_lock lock(s.mutex);
    return s.tunInterface ? s.tunInterface->GetName() : "";
  }
  // The markers that prove a synchronised route is this session's.
  void expectOwnedRoute(const std::string& destination, const std::string& tun) {
    // The asserts in this helper return from the helper alone; the calling test is marked as
    // failed but runs on.
    auto journal = readRouteSyncState(journals + "/routes.json");
    ASSERT_TRUE(journal) << journal.error().message();
    LiveRoute live = liveRoute(rig, destination);
    ASSERT_TRUE(live.found) << destination;
    EXPECT_EQ(live.route.interface, tun);
    // The hop count is compared with the journal and not with a fixed number, since the session
    // records the value it marks its routes with.
    EXPECT_EQ(live.route.hopcount, journal->metric) << "the session's marker in the hop count";
    EXPECT_TRUE(live.route.hopcountLocked);
    // The flags are a string with one character for each flag; both marks must be there, in any
    // position.
    EXPECT_NE(live.route.flags.find('1'), std::string::npos) << live.route.flags;
    EXPECT_NE(live.route.flags.find('2'), std::string::npos) << live.route.flags;
    EXPECT_EQ(journal->routes.count(destination), 1u);
    EXPECT_EQ(journal->tun, tun);
  }

  e2e::SstpPeerSettings peer;
  e2e::HostRig rig;
  Json baseline;
  std::string journals;
  e2e::EventLines events;
};

TEST_F(AdvancedMode, GrantedRoutesAppearWithTheMarkersFollowTheServerAndDisconnectWithdrawsThem) {
  ControlAPI api(peer);
  // Set before the session starts, so its first round already finds a grant.
  api.serve({"10.123.0.0/16"}, 'a');
  Config config = routeSyncConfig(api.server->base());
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  EXPECT_EQ(s->CoreSnapshot().Status, "connected");
  const std::string tun = tunOf(*s);
  ASSERT_FALSE(tun.empty());
  // The connection does not wait for a granted route to show, so the table is polled.
  ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound));
  expectOwnedRoute("10.123.0.0/16", tun);
  EXPECT_TRUE(events.contains("Network setup timing: stage=route_sync_prepare"));
  EXPECT_FALSE(rig.state().defaultRoute()->interface.starts_with("utun")) << "the host's own routes stay alone";

  // The server changes the grant: the next round (5 s) applies it.
  api.serve({"10.125.0.0/16", "172.20.0.0/24"}, 'b');
  // The round removes what is no longer granted, then adds the new routes one by one.
  ASSERT_TRUE(eventually(
      [&] {
        return !liveRoute(rig, "10.123.0.0/16").found && liveRoute(rig, "10.125.0.0/16").found &&
               liveRoute(rig, "172.20.0.0/24").found;
      },
      kRouteSyncRound));
  expectOwnedRoute("10.125.0.0/16", tun);
  expectOwnedRoute("172.20.0.0/24", tun);

  ASSERT_OK(s->Disconnect());
  // No polling here: when Disconnect returns without an error, the withdrawal has to be finished.
  EXPECT_FALSE(liveRoute(rig, "10.125.0.0/16").found);
  EXPECT_FALSE(liveRoute(rig, "172.20.0.0/24").found);
  EXPECT_FALSE(fs::exists(journals + "/routes.json")) << "a complete withdrawal deletes the journal";
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(AdvancedMode, AControlAPIThatStopsAnsweringGetsEveryGrantedRouteWithdrawn) {
  ControlAPI api(peer);
  api.serve({"10.123.0.0/16"}, 'a');
  Config config = routeSyncConfig(api.server->base());
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound));

  api.stop();
  // The next renewal fails within 5 s; the routes go, the tunnel stays.
  ASSERT_TRUE(eventually([&] { return !liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound));
  // The route leaves the table before the message need be there, so the message gets a wait of its
  // own.
  EXPECT_TRUE(eventually([&] { return events.contains("自动路由同步: route synchronization failed or grant expired; local routes withdrawn"); }, 30s));
  EXPECT_TRUE(s->IsConnected());
  EXPECT_TRUE(fs::exists(journals + "/routes.json")) << "the session keeps its journal while it polls on";

  ASSERT_OK(s->Disconnect());
  EXPECT_FALSE(fs::exists(journals + "/routes.json"));
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(AdvancedMode, ARouteThatCannotBeWithdrawnClosesTheTunnelAndKeepsItsJournal) {
  ControlAPI api(peer);
  api.serve({"10.123.0.0/16"}, 'a');
  Config config = routeSyncConfig(api.server->base());
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound));

  // Another program takes the route over (its own hop count), then the
  // grant lapses: the session can no longer vouch for the route.
  {
    // A second simulator on the same state file plays the other program.
    MacHostSimulator sim(rig.statePath, machost::State{});
    ASSERT_FALSE(sim.update([](machost::State& st) {
      st.extraRoutes.modify([](machost::Route& r) {
        // Destination, interface and flags stay as they were. The hop count alone no longer
        // matches the journal's metric, and that must be enough to make the route someone else's.
        if (r.destination == "10.123.0.0/16") r.hopcount = 7;
      });
      return true;
    }));
  }
  api.stop();
  ASSERT_TRUE(eventually(
      [&] {
        return events.contains("自动路由同步: cannot withdraw synchronized routes; this tunnel was closed and its journal "
                      "retained for cleanup");
      },
      kRouteSyncRound));
  // An error is the expected result here: the echo request has no open connection left to travel
  // on.
  EXPECT_TRUE(s->sendSstpEchoRequest()) << "the tunnel's connection was closed";
  EXPECT_TRUE(liveRoute(rig, "10.123.0.0/16").found) << "a route of another owner is never deleted";

  // Disconnect reports the route it had to leave, yet still completes the teardown; the checks
  // below find the tunnel's device and its route gone.
  Error err = s->Disconnect();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("was changed by another owner"), std::string::npos) << err.message();
  EXPECT_TRUE(fs::exists(journals + "/routes.json")) << "the journal stays for the next recovery";

  // The tunnel's device went with the teardown, and with it the route; the
  // next connection of the same session recovers the journal and syncs anew.
  EXPECT_FALSE(liveRoute(rig, "10.123.0.0/16").found);
  // The first server is gone, so a new one takes over at its own address. The live session picks
  // the address up from the changed Config, and the grant's new version and network show that the
  // route comes from this server.
  ControlAPI again(peer);
  again.serve({"10.126.0.0/16"}, 'c');
  config.RouteSync.control_url = again.server->base();
  ASSERT_OK(e2e::connectAndWait(*s));
  ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.126.0.0/16").found; }, kRouteSyncRound));
  ASSERT_OK(s->Disconnect());
  EXPECT_FALSE(fs::exists(journals + "/routes.json"));
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(AdvancedMode, TheGatewayInNatModeLoadsItsAnchorAndReturnRoutesAndDisconnectRemovesThem) {
  Config config = gatewayConfig("nat");
  const auto dnsBefore = rig.serviceDNS("Wi-Fi");
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  EXPECT_EQ(s->CoreSnapshot().Status, "connected");
  const std::string tun = tunOf(*s);

  // Read without polling: the gateway is started as part of connecting, so its journal must be
  // active by now.
  auto journal = readGatewayState(journals + "/gateway.json");
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(journal->Phase, "active");
  EXPECT_EQ(journal->Spec.tun, tun);
  // Forwarding was off beforehand and the gateway turned it on. The journal has to remember that,
  // because the teardown may switch back only what the gateway changed itself.
  EXPECT_TRUE(journal->ForwardingChanged);
  machost::State st = rig.state();
  EXPECT_EQ(st.sysctl["net.inet.ip.forwarding"], "1");
  // The owner from the journal makes the anchor's name, which ties the loaded rules to this
  // session. The stock macOS PF ruleset evaluates anchors below com.apple/, so rules loaded there
  // apply without an edit to the main ruleset.
  const std::string anchor = "com.apple/harborline-" + journal->Owner;
  ASSERT_EQ(st.pfAnchors.count(anchor), 1u);
  // The expected rules are built from the journal, so this proves that journal and loaded anchor
  // agree. The check for content after it keeps two empty texts from passing as equal.
  EXPECT_EQ(st.pfAnchors[anchor], darwinGatewayRules(*journal));
  EXPECT_FALSE(st.pfAnchors[anchor].empty());
  LiveRoute back = liveRoute(rig, "10.124.0.0/24");
  ASSERT_TRUE(back.found) << "the return route to the VPN sources";
  EXPECT_EQ(back.route.interface, tun);
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), dnsBefore) << "the host's DNS is left alone";

  Error refused = s->stopLocalLANGateway();
  EXPECT_EQ(refused.message(), "the VPN session has no enabled protected LAN gateway") << "plain NAT is not stopped locally";

  ASSERT_OK(s->Disconnect());
  // The state is a snapshot and has to be read again to show what Disconnect did.
  st = rig.state();
  EXPECT_EQ(st.pfAnchors.count(anchor), 0u);
  EXPECT_FALSE(liveRoute(rig, "10.124.0.0/24").found);
  EXPECT_FALSE(fs::exists(journals + "/gateway.json"));
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(AdvancedMode, TheGatewayHeartbeatIsBoundToTheTunnelAndEndsWithIt) {
  // No routes are served: route synchronisation is off in this profile, and the server is here for
  // the heartbeat.
  ControlAPI api(peer);
  Config config = gatewayConfig("nat");
  config.DeviceID = kDevice;
  config.AccountID = kAccount;
  config.Username = std::string("device_") + kDevice;
  config.Password = kDevicePassword;
  config.Gateway.control_url = api.server->base();
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  ASSERT_TRUE(eventually([&] { return !api.heartbeatBodies().empty(); }, 60s));
  // The first beat is taken, however many have arrived since, so its sequence number must be 1.
  Json beat = api.heartbeatBodies().front();
  ASSERT_TRUE(beat.is_object());
  EXPECT_EQ(beat.value("device_id", ""), kDevice);
  EXPECT_EQ(beat.value("sequence", 0), 1);
  const std::string binding = beat.value("session_binding", "");
  // The binding must be 64 lowercase hexadecimal digits, the length a 32-byte value has in that
  // form.
  EXPECT_EQ(binding.size(), 64u);
  EXPECT_EQ(binding.find_first_not_of("0123456789abcdef"), std::string::npos) << binding;

  {
    // The heartbeat belongs to the state under advancedMu. The lock sits in a block of its own so
    // that it is released before Disconnect, which clears that same member.
    std::lock_guard lock(s->advancedMu);
    EXPECT_TRUE(s->gatewayHeartbeat) << "the session holds the running heartbeat";
  }
  ASSERT_OK(s->Disconnect());
  {
    std::lock_guard lock(s->advancedMu);
    EXPECT_FALSE(s->gatewayHeartbeat) << "the teardown stopped (and joined) the heartbeat";
  }
  EXPECT_FALSE(s->hasAdvancedCleanup());
  EXPECT_EQ(rig.comparable(), baseline);
}

TEST_F(AdvancedMode, AGatewayThatCannotStartFailsTheConnectionWithItsReason) {
  Config config = gatewayConfig("nat");
  // Forwarding is off and the gateway may not turn it on, so its start has to fail.
  config.Gateway.manage_forwarding = false;  // and the Mac does not forward
  auto s = session(config);
  // The failure is the expected result, so the error is kept and examined instead of going through
  // ASSERT_OK.
  Error err = e2e::connectAndWait(*s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("IPv4 forwarding is disabled"), std::string::npos) << err.message();
  EXPECT_FALSE(s->IsConnected());
  // The set-up's own clean-up finishes on its thread.
  EXPECT_TRUE(eventually([&] { return rig.comparable() == baseline; }, 60s));
  EXPECT_FALSE(fs::exists(journals + "/gateway.json"));
}

TEST_F(AdvancedMode, StoppingLocalLANSharingRemovesTheGatewayWhileTheTunnelStaysUp) {
  // Stopping locally needs this mode; the plain NAT gateway refuses the same call.
  Config config = gatewayConfig("nat_services");
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  auto journal = readGatewayState(journals + "/gateway.json");
  ASSERT_TRUE(journal) << journal.error().message();
  // Kept now, because the journal that holds the owner is deleted when the gateway stops.
  const std::string anchor = "com.apple/harborline-" + journal->Owner;
  ASSERT_EQ(rig.state().pfAnchors.count(anchor), 1u);

  ASSERT_OK(s->stopLocalLANGateway());
  EXPECT_EQ(rig.state().pfAnchors.count(anchor), 0u);
  EXPECT_FALSE(liveRoute(rig, "10.124.0.0/24").found);
  EXPECT_FALSE(fs::exists(journals + "/gateway.json"));
  EXPECT_TRUE(s->IsConnected());
  EXPECT_EQ(s->CoreSnapshot().Status, "connected");
  // An Error that tests false means the echo request was sent.
  EXPECT_FALSE(s->sendSstpEchoRequest()) << "the tunnel still carries traffic";

  ASSERT_OK(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
}

// A fresh Ed25519 public key in the configuration's text form.
std::string freshPairingKey() {
  // The private half is freed with the key and nothing could ever answer for it. That is enough
  // here, since the test checks the route and the local listener, not a completed pairing.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  EVP_PKEY_free(key);
  // The 32 raw bytes become 44 base64 characters plus the closing zero that EVP_EncodeBlock
  // writes, which fits into 64.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, raw, sizeof raw);
  return reinterpret_cast<char*>(text);
}

bool loopbackPortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

TEST_F(AdvancedMode, TheVisitorRoutesItsPairedGatewayThroughTheTunnelAndListensOnLoopback) {
  // The visitor's pairing identity is made in a scratch home.
  testing::ScratchDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  Config config = e2e::peerConfig(peer, peer.frontPort);
  config.SetDefaultRoute = false;
  LANPairVisitorConfig visitor;
  visitor.enabled = true;
  // An address in the tunnel's network. Only the host part decides the route; the port plays no
  // part in it.
  visitor.gateway_endpoint = "192.168.30.77:7443";
  visitor.gateway_public_key = freshPairingKey();
  // Local TCP port 18080 is to lead to port 80 of a host on the gateway's LAN.
  visitor.forwards = {LANPairForward{"tcp", 18080, "192.168.1.50:80"}};
  config.LANPairVisitor = visitor;
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  const std::string tun = tunOf(*s);

  // The visitor has a journal of its own below the session's run directory. It uses the format of
  // route synchronisation, which is why the same reader serves for both.
  const std::string journalPath = journals + "/harborline-lan-pairing/visitor-route.json";
  auto journal = readRouteSyncState(journalPath);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(journal->device_id, "lan-pair-visitor");
  EXPECT_EQ(journal->routes.count("192.168.30.77/32"), 1u);
  LiveRoute route = liveRoute(rig, "192.168.30.77");
  ASSERT_TRUE(route.found) << "the host route to the paired gateway";
  EXPECT_EQ(route.route.interface, tun);
  EXPECT_EQ(route.route.hopcount, journal->metric);
  EXPECT_TRUE(loopbackPortOpen(18080)) << "the local forward listens";

  ASSERT_OK(s->Disconnect());
  EXPECT_FALSE(liveRoute(rig, "192.168.30.77").found);
  EXPECT_FALSE(fs::exists(journalPath));
  EXPECT_FALSE(loopbackPortOpen(18080));
  EXPECT_EQ(rig.comparable(), baseline);
}

// ---- a client killed in advanced mode

TEST(AdvancedChild, ConnectsUntilKilled) {
  // Runs as a separate process that runKilledChild starts, since a kill would otherwise end the
  // whole test run. In an ordinary run the variable is missing and the test skips. A failed assert
  // returns before the kill, so the parent sees a normal exit and reports it.
  const char* kind = std::getenv("TESSARO_ADVANCED_CHILD");
  if (!kind) GTEST_SKIP() << "started by AdvancedMode only";
  auto peer = e2e::peerSettings();
  e2e::HostRig rig;
  Config config = e2e::peerConfig(peer, peer.frontPort);
  const std::string journals = std::getenv("TESSARO_ADVANCED_JOURNALS");
  config.SetDefaultRoute = false;
  config.LogLevel = "error";
  // Any other kind selects the gateway profile.
  const bool routes = std::string(kind) == "routes";
  if (routes) {
    config.DeviceID = kDevice;
    config.AccountID = kAccount;
    config.Username = std::string("device_") + kDevice;
    config.Password = kDevicePassword;
    config.RouteSync.enabled = true;
    config.RouteSync.control_url = std::getenv("TESSARO_ADVANCED_CONTROL");
    // The same file names as in the parent's profiles, so that the parent's recovery finds what
    // this process leaves.
    config.RouteSync.state_file = journals + "/routes.json";
  } else {
    config.Gateway.enabled = true;
    config.Gateway.id = "e2e";
    config.Gateway.lan_interface = "en0";
    config.Gateway.published_cidrs = {"192.168.1.0/24"};
    config.Gateway.allowed_sources = {"10.124.0.0/24"};
    config.Gateway.state_file = journals + "/gateway.json";
    config.Gateway.manage_forwarding = true;
  }
  auto s = NewHarborlineFromConfig(config, e2e::peerSessionDeps(SessionDeps{.advancedRunDirectory = journals}));
  // Taken before Connect, so the result of this connection's network set-up is the one waited for
  // below.
  auto results = s->prepareNetworkConfigurationResult();
  ASSERT_OK(s->Connect());
  ASSERT_OK(s->waitForReconnectNetworkReady(results));
  // The route must be in the table before the process dies, or there would be nothing to recover.
  // SIGKILL cannot be caught, so neither a destructor nor Disconnect gets to clean up.
  if (routes) {
    ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound));
  }
  ::raise(SIGKILL);
}

// Starts this same test binary again with a filter for the child test, and returns true only if
// the child ended by SIGKILL. The variables added to its environment tell it which profile to use,
// where its journals go and where the control API answers.
bool runKilledChild(const std::string& kind, const std::string& journals, const std::string& control) {
  std::string filter = "--gtest_filter=AdvancedChild.ConnectsUntilKilled";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TESSARO_ADVANCED_CHILD=" + kind);
  env.push_back("TESSARO_ADVANCED_JOURNALS=" + journals);
  env.push_back("TESSARO_ADVANCED_CONTROL=" + control);
  // The pointers lead into the strings of env, so env must be complete first: a later push_back
  // could move them. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = journals + "/child-" + kind + ".log";
  // Only standard output goes to the file, which is printed if the child stops early.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const auto until = std::chrono::steady_clock::now() + 90s;
  int status = 0;
  for (;;) {
    // WNOHANG makes waitpid return 0 while the child runs, so the loop can watch the deadline as
    // well.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    // A child that hangs is killed and reaped here. That also ends it by SIGKILL, so false is
    // returned directly instead of judging the status below.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A failed assert or a skipped test ends the child with an ordinary exit, which does not count.
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!killed) {
    std::ifstream log(output);
    std::cout << "the " << kind << " child did not get as far as its kill:\n" << log.rdbuf() << "\n";
  }
  return killed;
}

TEST_F(AdvancedMode, AClientKilledInAdvancedModeLeavesJournalsTheNextStartRecoversBeforeConnecting) {
  ControlAPI api(peer);
  api.serve({"10.123.0.0/16"}, 'a');
  ASSERT_TRUE(runKilledChild("routes", journals, api.server->base()));
  // The second child starts over what the first one left; each kind has its own journal file, so
  // both are there afterwards. The gateway profile reads no control address, so none is given.
  ASSERT_TRUE(runKilledChild("gateway", journals, ""));
  // What the dead client left: both journals, the granted route, the PF anchor.
  auto routesJournal = readRouteSyncState(journals + "/routes.json");
  ASSERT_TRUE(routesJournal) << routesJournal.error().message();
  EXPECT_EQ(routesJournal->routes.count("10.123.0.0/16"), 1u);
  auto gatewayJournal = readGatewayState(journals + "/gateway.json");
  ASSERT_TRUE(gatewayJournal) << gatewayJournal.error().message();
  // Worked out before the recovery, which deletes the journal that holds the owner.
  const std::string anchor = "com.apple/harborline-" + gatewayJournal->Owner;
  EXPECT_EQ(rig.state().pfAnchors.count(anchor), 1u);

  // The next start: one profile of each kind, through the start-up gate.
  for (const std::string kind : {"routes", "gateway"}) {
    // Recovery goes by the journal file its profile names, so one profile of each kind is needed
    // to clear both.
    Config config = kind == "routes" ? routeSyncConfig(api.server->base()) : gatewayConfig("nat");
    // Set anew for each profile, so the gate has a recovery to do in both rounds.
    setStartupNetworkRecoveryNeeded(true);
    auto s = session(config);
    ASSERT_FALSE(runStartupRecoveryIfNeeded(s.get())) << kind;
  }
  EXPECT_FALSE(fs::exists(journals + "/routes.json"));
  EXPECT_FALSE(fs::exists(journals + "/gateway.json"));
  EXPECT_EQ(rig.state().pfAnchors.count(anchor), 0u);
  EXPECT_EQ(rig.comparable(), baseline);

  // And the first connection after it works as on a clean host.
  Config config = routeSyncConfig(api.server->base());
  auto s = session(config);
  ASSERT_OK(e2e::connectAndWait(*s));
  ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound));
  ASSERT_OK(s->Disconnect());
  EXPECT_EQ(rig.comparable(), baseline);
}

int utunCount(const machost::State& st) {
  int n = 0;
  // The condition adds 1 or 0; an interface must be point-to-point and carry a utun name to count.
  for (const auto& i : st.interfaces) n += i.pointToPoint && i.name.starts_with("utun");
  return n;
}

// The program killed while connected, once with route synchronisation and
// once with the LAN gateway running: each time its utun, routes and
// journals are left. The Mac's kernel has taken the dead process's utun,
// so the next start's gate recovers the journals, route synchronisation
// grants again, and the gateway (whose VPN sources cover the tunnel's
// network) finds no dead utun in its way; the Mac holds one utun.
TEST_F(AdvancedMode, AfterAKillWithRouteSyncOrTheGatewayRunningTheNextStartConnectsWithEach) {
  ControlAPI api(peer);
  api.serve({"10.123.0.0/16"}, 'a');
  ASSERT_TRUE(runKilledChild("routes", journals, api.server->base()));
  ASSERT_TRUE(fs::exists(journals + "/routes.json"));
  {
    // The block ends the first session and its configuration before the second child is started.
    Config config = routeSyncConfig(api.server->base());
    setStartupNetworkRecoveryNeeded(true);
    auto s = session(config);
    ASSERT_OK(runStartupRecoveryIfNeeded(s.get()));
    // Checked before connecting, when a utun could only be a leftover; after the connection the
    // count must be exactly 1.
    EXPECT_EQ(utunCount(rig.state()), 0) << "the dead process's utun went with it";
    ASSERT_OK(e2e::connectAndWait(*s));
    const std::string tun = tunOf(*s);
    EXPECT_EQ(tun, "utun0") << "the dead process's unit is free again";
    ASSERT_TRUE(eventually([&] { return liveRoute(rig, "10.123.0.0/16").found; }, kRouteSyncRound)) << "route sync grants again";
    expectOwnedRoute("10.123.0.0/16", tun);
    EXPECT_EQ(utunCount(rig.state()), 1);
    ASSERT_OK(s->Disconnect());
  }
  EXPECT_EQ(rig.comparable(), baseline);

  ASSERT_TRUE(runKilledChild("gateway", journals, ""));
  ASSERT_TRUE(fs::exists(journals + "/gateway.json"));
  {
    Config config = gatewayConfig("nat");
    // This range holds the address the server gives the tunnel itself, such as 192.168.30.x, so a
    // dead utun still carrying one would lie within the gateway's own sources.
    config.Gateway.allowed_sources = {"192.168.30.0/24"};
    setStartupNetworkRecoveryNeeded(true);
    auto s = session(config);
    ASSERT_OK(runStartupRecoveryIfNeeded(s.get()));
    EXPECT_EQ(utunCount(rig.state()), 0);
    ASSERT_OK(e2e::connectAndWait(*s));
    // The journal is read again after connecting, as the new gateway has its own record, and its
    // owner names the anchor to look for.
    auto journal = readGatewayState(journals + "/gateway.json");
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_EQ(rig.state().pfAnchors.count("com.apple/harborline-" + journal->Owner), 1u) << "the gateway started";
    EXPECT_EQ(utunCount(rig.state()), 1);
    ASSERT_OK(s->Disconnect());
  }
  EXPECT_EQ(rig.comparable(), baseline);
}

}  // namespace
}  // namespace tessaro
