// The session's advanced managers on their own: the renewal loop's tie to
// the advanced session, the local stop of LAN sharing, and the journal
// recovery of the preparation, over an in-memory simulated Mac.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/test_dir_helper.h"
#include "fakes/fake_ppp_engine.h"
#include "fakes/scripted_conn.h"
#include "control/route_sync_session.h"
#include "fakes/test_host.h"
#include "gateway/gateway_manager.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_sim.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {
namespace {

// wifi-dhcp with utun4 holding 10.8.0.2 and IPv4 forwarding on.
std::shared_ptr<MacHostSimulator> macWithTunnel() {
  auto st = machost::seedScenario("wifi-dhcp");
  machost::Interface utun;
  utun.name = "utun4";
  utun.index = 17;
  utun.pointToPoint = true;
  utun.addresses = {{"10.8.0.2", "255.255.255.255", "10.8.0.1"}};
  st->interfaces.push_back(utun);
  st->sysctl["net.inet.ip.forwarding"] = "1";
  return std::make_shared<MacHostSimulator>(*st);
}

// The simulated Mac and the temporary directory belong to the fixture, so whatever one session or
// gateway leaves there is visible to the next one built in the same test.
class AdvancedManagers : public ::testing::Test {
 protected:
  std::shared_ptr<Harborline> session(Config& config) {
    SessionDeps deps;
    deps.host = fakes::hostOver(mac);
    deps.advancedRunDirectory = dir.path();
    auto s = NewHarborlineFromConfig(config, deps);
    // The sink locks because events can arrive from the renewal loop's thread while the test body
    // reads the lines.
    s->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
    return s;
  }
  GatewayConfig gateway(const std::string& mode) {
    GatewayConfig g;
    g.enabled = true;
    g.id = "home";
    g.mode = mode;
    g.lan_interface = "en0";
    g.published_cidrs = {"192.168.1.0/24"};
    g.allowed_sources = {"10.9.0.0/24"};
    g.state_file = dir.path() + "/gateway/home.json";
    // Plain "nat" carries no service grants; the other modes get a single one, TCP port 80 on a
    // host inside the published range.
    if (mode != "nat") g.service_grants = {GatewayServiceGrant{"192.168.1.50", "tcp", 80}};
    return g;
  }
  // Returns a copy, so callers can walk the lines while further events are still being appended.
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return lines;
  }

  TempDir dir;
  std::shared_ptr<MacHostSimulator> mac = macWithTunnel();
  std::mutex mu;
  std::vector<std::string> lines;
};

// Accepts whatever routes it is given, so the failure in the renewal test can come only from the
// fetch.
class QuietApplier : public routeSyncApplier {
 public:
  Error Apply(const ContextPtr&, const std::vector<std::string>&) override { return {}; }
};

// The fetch fails each time, which drives the loop to its withdrawal report. The test then cancels
// the session and checks that the loop ends, before asking for the full stop.
TEST_F(AdvancedManagers, TheRenewalLoopEndsWithTheAdvancedSessionAndReportsThroughTheSessionLog) {
  Config config = DefaultConfig();
  auto s = session(config);
  QuietApplier applier;
  RouteSyncSessionDeps deps;
  deps.fetch = [](const ContextPtr&) {
    routeSyncFetchResult r;
    r.requestedAt = std::chrono::steady_clock::now();
    r.err = Error::New("route synchronization was rejected");
    return r;
  };
  auto loop = std::make_unique<routeSyncSession>(routeSyncTarget{}, &applier, std::move(deps));
  SignalPtr done;
  {
    // Both Locked calls need advancedMu held by the caller. The advanced session is opened first
    // because the loop is tied to it, and the done signal is copied under the same lock so it can
    // be waited on later without it.
    std::lock_guard lock(s->advancedMu);
    s->openAdvancedSessionLocked();
    s->startRouteSyncLocked(std::move(loop));
    done = s->routeSyncDone;
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(s->hasAdvancedCleanup());
  auto reported = [&] {
    for (const auto& l : logged())
      if (l.find("[WARN ] [NET  ] 自动路由同步: route synchronization failed or grant expired; local routes withdrawn") != std::string::npos) return true;
    return false;
  };
  // Polls up to 400 times with 10 ms pauses, about four seconds, and leaves early once the report
  // appears.
  for (int i = 0; i < 400 && !reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(reported()) << "the loop's reports reach the session's log at WARN";
  // The replaced or torn-down connection ends the loop without the session's cancel.
  s->cancelAdvancedSession();
  // Waiting here, before stopAdvancedNetwork(), shows that the cancel alone is enough to end the
  // loop.
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(20)));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the stop succeeded.
  EXPECT_FALSE(s->stopAdvancedNetwork());
  EXPECT_FALSE(s->hasAdvancedCleanup());
}

// Activation on a live set-up: the session's engine, a current connection
// and the published device, as the set-up thread has them.
struct LiveSetup {
  std::shared_ptr<fakes::FakePppEngine> ppp = std::make_shared<fakes::FakePppEngine>();
  std::shared_ptr<fakes::ScriptedConn> conn = std::make_shared<fakes::ScriptedConn>();
  // Takes mutex before connMutex and holds both to the end, so no other thread that locks them
  // sees a half-installed connection.
  void install(Harborline& s) {
    std::unique_lock lock(s.mutex);
    s.pppManager = ppp;
    s.connected = true;
    s.tunInterface = std::make_shared<TunInterface>("utun4");
    std::unique_lock connLock(s.connMutex);
    s.conn = conn;
    s.connGeneration = 1;
  }
};

// Goes through three stages on one session: activation refused while no advanced session is open,
// activation accepted after opening one, and a stop that removes what the activation added.
TEST_F(AdvancedManagers, ActivationStartsTheGatewayOnlyForAnOpenAdvancedSessionAndTheStopUndoesIt) {
  Config config = DefaultConfig();
  config.Gateway = gateway("nat");
  config.LocalIP = "10.8.0.2";
  auto s = session(config);
  LiveSetup live;
  live.install(*s);

  // The user disconnected before the activation: nothing starts.
  EXPECT_TRUE(errorIs(s->startAdvancedNetwork(live.ppp), errConnectionClosing));
  // The refusal must leave no trace: no packet filter anchor on the simulated Mac and the network
  // not marked ready.
  EXPECT_TRUE(mac->state()->pfAnchors.empty());
  EXPECT_FALSE(s->networkReady);

  {
    std::lock_guard lock(s->advancedMu);
    s->openAdvancedSessionLocked();
  }
  ASSERT_FALSE(s->startAdvancedNetwork(live.ppp));
  EXPECT_TRUE(s->networkReady);
  // The one anchor is the gateway's; the simulated Mac had none before this activation, as checked
  // above.
  EXPECT_EQ(mac->state()->pfAnchors.size(), 1u);
  EXPECT_TRUE(s->hasAdvancedCleanup());
  bool warned = false;
  for (const auto& l : logged()) warned |= l.find("未配置 gateway.control_url") != std::string::npos;
  EXPECT_TRUE(warned) << "without a control address no heartbeat runs, and the log says so";

  s->cancelAdvancedSession();
  ASSERT_FALSE(s->stopAdvancedNetwork());
  EXPECT_TRUE(mac->state()->pfAnchors.empty());
  EXPECT_FALSE(s->networkReady);
  EXPECT_FALSE(s->hasAdvancedCleanup());
  // A non-zero access() result means that the state file is gone, so a later run finds no journal
  // to recover.
  EXPECT_NE(::access(config.Gateway.state_file.c_str(), F_OK), 0);
}

// No row ever activates its session, so the outcome depends on the configuration alone. A missing
// gateway and plain NAT are refused with the same message; only the mode with service grants
// accepts the local stop.
TEST_F(AdvancedManagers, OnlyAProtectedGatewayIsStoppedLocallyAndItStaysStopped) {
  struct Row {
    const char* name;
    std::function<void(Config&)> set;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"no gateway", [](Config&) {}, true},
      {"plain NAT", [this](Config& c) { c.Gateway = gateway("nat"); }, true},
      {"service NAT", [this](Config& c) { c.Gateway = gateway("nat_services"); }, false},
  };
  for (const auto& row : rows) {
    Config config = DefaultConfig();
    row.set(config);
    auto s = session(config);
    Error err = s->stopLocalLANGateway();
    if (row.refused) {
      EXPECT_EQ(err.message(), "the VPN session has no enabled protected LAN gateway") << row.name;
      // A refused call must not set the flag either, or a later activation would be affected by a
      // request that was turned down.
      EXPECT_FALSE(s->localLANGatewayStopped) << row.name;
    } else {
      EXPECT_FALSE(err) << row.name << ": " << err.message();
      EXPECT_TRUE(s->localLANGatewayStopped) << row.name << ": later activations leave the gateway off";
    }
  }
}

TEST_F(AdvancedManagers, ThePreparationRecoversAGatewayJournalAlsoWhenTheGatewayIsOff) {
  const GatewayConfig section = gateway("nat");
  std::string anchor;
  {
    // A run that started its gateway and died: journal, anchor and return route stay.
    GatewayManager crashed(section, {.host = fakes::hostOver(mac),
                                     .forwardingLockPath = dir.path() + "/harborline-gateway/forwarding.lock"});
    // Stop() is never called on this manager, so leaving the block plays the part of the process
    // dying.
    ASSERT_FALSE(crashed.Start("utun4", "10.8.0.2"));
    auto journal = readGatewayState(section.state_file);
    ASSERT_TRUE(journal) << journal.error().message();
    // The anchor name is built from the journal's owner: an owner of "ab12" would give
    // "com.apple/harborline-ab12".
    anchor = "com.apple/harborline-" + journal->Owner;
  }
  // Confirms that the anchor outlived the manager; without this, the later count of zero would
  // prove nothing about the recovery.
  ASSERT_EQ(mac->state()->pfAnchors.count(anchor), 1u);

  Config config = DefaultConfig();
  config.Gateway = section;
  // The state file path stays the same while the gateway is switched off, so the preparation can
  // still find the journal that the crashed run left.
  config.Gateway.enabled = false;
  auto s = session(config);
  ASSERT_FALSE(s->prepareAdvancedManagers());
  EXPECT_EQ(mac->state()->pfAnchors.count(anchor), 0u);
  EXPECT_NE(::access(section.state_file.c_str(), F_OK), 0) << "the journal is gone once everything was undone";
}

}  // namespace
}  // namespace tessaro
