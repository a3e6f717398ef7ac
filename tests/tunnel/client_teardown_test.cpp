// The teardown: what goes to the server, the order of the steps, what is
// kept when a step fails, and the network restore it chooses.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>

#include "dns/dns_proxy.h"
#include "fakes/fake_ppp_engine.h"
#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"
#include "hostnet/route_monitor.h"
#include "tunnel/lifecycle_fakes.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using testing::CallJournal;
using testing::EventLog;
using testing::FakeNetworkHost;
using testing::hexText;
using testing::SessionHarness;

const std::string kCallDisconnect = "10 01 00 08 00 06 00 00";

// The simulated Mac's tools, except that the probe of one interface
// ("ifconfig NAME") waits while held and notes its end in the journal.
struct HeldInterfaceProbe : CommandRunner {
  HeldInterfaceProbe(std::shared_ptr<MacHostSimulator> mac, std::shared_ptr<CallJournal> journal)
      : mac(std::move(mac)), journal(std::move(journal)) {}
  // Everything but the matching probe goes straight to the simulator. The probe counts itself as
  // entered before it waits, so a test can tell that it has begun, and it writes its journal entry
  // only after the simulator has answered.
  CommandResult run(const CommandSpec& spec) override {
    // The arguments must be the name alone. A call that passes ifconfig further arguments for the
    // same interface is not held.
    const bool probe = spec.program.ends_with("/ifconfig") && spec.args == std::vector<std::string>{name};
    if (probe) {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
    }
    CommandResult r = mac->run(spec);
    if (probe) journal->add("interface_probe_done");
    return r;
  }
  // The count is never reset, so this also returns true at once when the probe began before the
  // call.
  bool waitEntered(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return entered > 0; });
  }
  // Opens the gate for good: probes that come later do not wait. Calling it again does no harm,
  // which lets TearDown do so after each test.
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }

  std::shared_ptr<MacHostSimulator> mac;
  std::shared_ptr<CallJournal> journal;
  std::string name = "utun9";
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  int entered = 0;
};

// One connected session whose teardown can be watched from outside. The fake host, the held probe
// and the event hook write to the same journal, which gives a single order across all three. Tests
// set errors or flags, call Disconnect, then compare the journal, the bytes on conn and the
// engines the factory has made.
struct TeardownFixture : ::testing::Test {
  void SetUp() override {
    host = std::make_shared<FakeNetworkHost>(journal);
    SessionDeps deps;
    // Engines are kept in the order they are made: index 0 serves the first connection, index 1 is
    // the fresh one a teardown puts in its place. The list has its own mutex because the factory
    // may run on another thread than the test.
    deps.pppFactory = [this](Harborline&, const std::string&, const std::string&) -> PppEnginePtr {
      auto e = std::make_shared<fakes::FakePppEngine>();
      std::lock_guard lock(enginesMu);
      engines.push_back(e);
      return e;
    };
    deps.networkHost = host;
    probe = std::make_shared<HeldInterfaceProbe>(
        std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")), journal);
    deps.host = fakes::hostWithTools(probe, probe->mac);
    h = std::make_unique<SessionHarness>(deps);
    // The teardown's own steps, in the order they happen, beside the host
    // network's calls in the journal.
    events.attach(*h->session, [this](const CoreEvent& e) {
      // The step name runs from the end of the prefix to the next space: "Network cleanup timing:
      // stage=snapshot ..." is noted as "snapshot". With no space after it, find returns npos and
      // substr takes the rest of the message.
      const std::string timing = "Network cleanup timing: stage=";
      if (auto at = e.Message.find(timing); at != std::string::npos) {
        const size_t from = at + timing.size();
        journal->add(e.Message.substr(from, e.Message.find(' ', from) - from));
      } else if (e.Message.find("Performance monitor stopped on disconnect") != std::string::npos) {
        journal->add("performance_monitor_stop");
      }
    });
    h->session->replaceConnectLifecycle(Background());
    conn = h->promote();
    h->markConnected();
  }
  // Whatever a session thread might still be blocked on is let go before the session is destroyed:
  // the connection is closed and the held probe released. This matters when a test stops early at
  // a failed ASSERT.
  void TearDown() override {
    if (conn) conn->closeRaw();
    probe->release();
    h.reset();
  }
  // Returns null for an engine not made yet, so a caller that goes on to use it should check
  // first.
  std::shared_ptr<fakes::FakePppEngine> engine(size_t i) {
    std::lock_guard lock(enginesMu);
    return i < engines.size() ? engines[i] : nullptr;
  }
  bool localShutdown() {
    std::shared_lock lock(h->session->mutex);
    return h->session->localShutdown;
  }
  bool configured() {
    std::shared_lock lock(h->session->mutex);
    return h->session->networkConfigured;
  }
  // Marks the host as configured without running a set-up. A teardown restores the network and
  // flushes the DNS cache only when this flag is set.
  void setConfigured() {
    std::unique_lock lock(h->session->mutex);
    h->session->networkConfigured = true;
  }
  // What a set-up leaves running besides the data plane: the local DNS
  // proxy registered with the session, and the route monitor it starts.
  void registerRunningParts() {
    auto& s = *h->session;
    {
      // The lock covers only the assignment and is gone before startRouteMonitor, which is then
      // free to take the mutex itself.
      std::unique_lock lock(s.mutex);
      s.dnsProxy = std::make_shared<DnsProxy>(DnsProxyConfig{}, [](const std::string&) {});
    }
    s.startRouteMonitor();
  }
  // True only while both are present; it turns false as soon as either is taken out.
  bool partsRegistered() {
    std::shared_lock lock(h->session->mutex);
    return h->session->dnsProxy && h->session->routeMonitor;
  }
  // Just the steps of the teardown and the host network's calls.
  std::vector<std::string> steps() {
    // Drops the two timing entries that measure the teardown as a whole, its wait for the lock and
    // its total, and so are not steps.
    std::vector<std::string> out;
    for (const auto& c : journal->list())
      if (c != "disconnect_lock_wait" && c != "disconnect_total") out.push_back(c);
    return out;
  }

  std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
  EventLog events;  // outlives the session's threads
  std::mutex enginesMu;
  std::vector<std::shared_ptr<fakes::FakePppEngine>> engines;
  std::shared_ptr<FakeNetworkHost> host;
  std::shared_ptr<HeldInterfaceProbe> probe;
  std::unique_ptr<SessionHarness> h;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(TeardownFixture, LocalDisconnectSaysGoodbyeAndLeavesAReusableSession) {
  // The lifecycle and the engine are fetched before the teardown, because the session holds a
  // different engine afterwards and the old objects are the ones to check.
  auto life = h->session->currentConnectLifecycle();
  auto first = engine(0);
  ASSERT_TRUE(first);
  {
    std::unique_lock lock(h->session->mutex);
    // Makes it look as if a device were just being created, so that the check at the end can show
    // the teardown clearing the entry.
    h->session->tunInitializing = std::make_shared<tunInitialization>();
  }

  EXPECT_FALSE(h->session->Disconnect());

  EXPECT_EQ(hexText(conn->written()), kCallDisconnect) << "exactly the Call Disconnect, nothing else";
  EXPECT_TRUE(conn->closedRaw());
  EXPECT_FALSE(conn->closedTls()) << "the TCP connection is closed directly, without a TLS close";
  EXPECT_FALSE(h->session->IsConnected());
  EXPECT_TRUE(life->isDone()) << "a local end cancels the connect lifecycle";
  EXPECT_TRUE(localShutdown());
  EXPECT_TRUE(first->isStopped());
  EXPECT_NE(h->session->getPPPManager(), first) << "a fresh engine for the next connect";
  EXPECT_EQ(h->session->getPPPManager(), engine(1));
  EXPECT_EQ(events.states("disconnected"), 1);
  EXPECT_EQ(h->session->CoreSnapshot().Status, "disconnected");
  std::shared_lock lock(h->session->mutex);
  EXPECT_TRUE(h->session->lastDisconnectWasLocal);
  EXPECT_FALSE(h->session->tunInitializing) << "no device is being created any more";
  EXPECT_FALSE(h->session->currentConnSession().conn);
}

// The argument true marks an end that the user did not ask for. The connection is closed just the
// same, but there is no goodbye, and the lifecycle stays alive so that a reconnect can go on under
// it.
TEST_F(TeardownFixture, AbnormalDisconnectSendsNothingAndKeepsTheLifecycle) {
  auto life = h->session->currentConnectLifecycle();
  EXPECT_FALSE(h->session->Disconnect(true));
  EXPECT_TRUE(conn->written().empty());
  EXPECT_TRUE(conn->closedRaw());
  EXPECT_FALSE(life->isDone());
  EXPECT_FALSE(localShutdown());
  EXPECT_EQ(events.states("disconnected"), 1);
}

TEST_F(TeardownFixture, SecondDisconnectFindsNothingButALocalOneStillShutsDown) {
  auto life = h->session->currentConnectLifecycle();
  ASSERT_FALSE(h->session->Disconnect(true));
  const auto calls = steps().size();

  // Nothing is connected or configured any more, so the call returns early. Being local, it still
  // cancels the lifecycle and sets localShutdown, both of which the abnormal end before it had
  // left alone.
  EXPECT_FALSE(h->session->Disconnect(false));
  EXPECT_EQ(events.states("disconnected"), 1) << "the early return emits no second event";
  EXPECT_EQ(steps().size(), calls) << "and touches nothing";
  EXPECT_TRUE(life->isDone());
  EXPECT_TRUE(localShutdown());
}

TEST_F(TeardownFixture, PeerThatDoesNotReadHoldsTheTeardownUpOnlyBriefly) {
  // Held writes block, and with the deadline honoured they fail once it passes. A lower bound of
  // 200 ms shows that the goodbye was really tried, the upper bound that its deadline was set and
  // the teardown then went on.
  conn->honourWriteDeadline(true);
  conn->holdWrites(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h->session->Disconnect());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(conn->closedRaw());
  EXPECT_FALSE(h->session->IsConnected());
}

TEST_F(TeardownFixture, ReplacedGenerationIsNotTornDown) {
  // Names the generation that promote() is about to replace. A late error from an old connection
  // must not close the new one, so the teardown compares the session it is given with the current
  // one and does nothing when they differ.
  auto stale = h->session->currentConnSession();
  auto next = h->promote();
  // Starts as true, so the call itself has to write false.
  bool tornDown = true;
  EXPECT_FALSE(h->session->disconnectConnSession(stale, true, &tornDown));
  EXPECT_FALSE(tornDown);
  EXPECT_TRUE(h->session->IsConnected());
  EXPECT_FALSE(next->closedRaw());
  EXPECT_EQ(events.states("disconnected"), 0);

  EXPECT_FALSE(h->session->disconnectConnSession(h->session->currentConnSession(), true, &tornDown));
  EXPECT_TRUE(tornDown);
  EXPECT_TRUE(next->closedRaw());
}

TEST_F(TeardownFixture, StepsRunInOrderAndTheBaselineIsClearedLast) {
  registerRunningParts();
  setConfigured();
  // Fetched first, because after the teardown the session no longer hands this signal out.
  const SignalPtr advancedSession = h->session->advancedSessionDone();
  ASSERT_TRUE(advancedSession) << "the live generation opened one";
  ASSERT_FALSE(h->session->Disconnect());
  // The running parts stop before the host is restored, so none of them works on the network while
  // it is put back. The baseline is cleared only after the restore and the flush, since a failure
  // in either must leave it in place.
  const std::vector<std::string> expected = {"advanced_stop", "dns_proxy_stop", "route_monitor_stop",
                                             "performance_monitor_stop", "restoreNetwork", "flushDNSCache",
                                             "clearBaseline", "snapshot"};
  EXPECT_EQ(steps(), expected);
  EXPECT_FALSE(partsRegistered()) << "the proxy and the monitor are taken out of the session";
  EXPECT_TRUE(advancedSession->closed()) << "the advanced session ends with the connection";
  EXPECT_FALSE(h->session->advancedSessionDone());
  EXPECT_FALSE(configured());
}

TEST_F(TeardownFixture, FailuresAreJoinedInOrderAndKeepTheEvidence) {
  host->restoreErr = Error::New("route busy");
  host->flushErr = Error::New("cache locked");
  setConfigured();

  Error err = h->session->Disconnect();
  ASSERT_TRUE(err);
  const std::string text = err.message();
  const auto restoreAt = text.find("route busy");
  const auto flushAt = text.find("cache locked");
  ASSERT_NE(restoreAt, std::string::npos) << text;
  ASSERT_NE(flushAt, std::string::npos) << text;
  EXPECT_LT(restoreAt, flushAt) << "network restore before DNS cache flush";
  EXPECT_EQ(journal->count("clearBaseline"), 0) << "the evidence stays on disk";
  EXPECT_EQ(journal->count("flushDNSCache"), 1) << "a failed step does not stop the others";
  EXPECT_TRUE(configured()) << "so the next teardown restores again";
  EXPECT_EQ(events.states("disconnected"), 1);

  host->restoreErr = {};
  host->flushErr = {};
  // The connection is long gone, but networkConfigured is still set, so this call does not take
  // the early return: it repeats the restore and, now that nothing fails, clears the baseline and
  // the flag.
  EXPECT_FALSE(h->session->Disconnect());
  EXPECT_EQ(journal->count("restoreNetwork"), 2);
  EXPECT_EQ(journal->count("clearBaseline"), 1);
  EXPECT_FALSE(configured());
}

TEST_F(TeardownFixture, FailedBaselineClearBecomesTheCleanupError) {
  host->clearErr = Error::New("read-only disk");
  Error err = h->session->Disconnect();
  EXPECT_EQ(err.message(), "finalize network recovery: read-only disk");
  // The flag was never set in this test. The failed clear sets it, so that a later teardown has a
  // reason to try again.
  EXPECT_TRUE(configured());
}

TEST_F(TeardownFixture, HostNeverConfiguredSkipsTheRestoreButClearsTheBaseline) {
  // A running proxy and monitor do not make the host count as configured: the restore and the
  // flush depend on the flag alone, while the baseline is cleared in either case.
  registerRunningParts();
  ASSERT_FALSE(h->session->Disconnect());
  EXPECT_EQ(journal->count("restoreNetwork"), 0);
  EXPECT_EQ(journal->count("flushDNSCache"), 0);
  EXPECT_EQ(journal->count("clearBaseline"), 1);
}

TEST_F(TeardownFixture, TeardownWaitsForARunningNetworkSetup) {
  registerRunningParts();
  // Holds the mutex as a set-up in progress would. The teardown must stop PPP before it waits for
  // this lock; the other way round, a set-up waiting on PPP and a teardown waiting on the set-up
  // would hold each other up.
  std::unique_lock setup(h->session->networkSetupMu);
  auto done = std::async(std::launch::async, [this] { return h->session->Disconnect(); });
  ASSERT_TRUE(events.waitLine("Disconnecting SSTP connection"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!engine(0)->isStopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(engine(0)->isStopped()) << "PPP stops first, which ends the set-up";
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(partsRegistered()) << "nothing the set-up installs is removed while it runs";
  EXPECT_EQ(journal->count("dns_proxy_stop"), 0);
  // Has to come before done.get(), which would otherwise wait for a teardown that cannot go on.
  setup.unlock();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(journal->count("dns_proxy_stop"), 1);
  EXPECT_FALSE(partsRegistered());
}

TEST_F(TeardownFixture, ARouteRecoveryStillRunningEndsBeforeTheRestore) {
  setConfigured();
  // The recovery probes the interface named here, so it must be the name the runner holds. The
  // configured flag is needed as well, or there would be no restore to compare with.
  h->session->networkManager->tunName = probe->name;
  // The read that says the host is unreachable starts the recovery, whose
  // first step, the interface probe, is held.
  conn->feedError(Error::FromErrno(EHOSTUNREACH, "read"));
  // The test does the message loop's part and makes the failing read itself, so no other thread
  // takes the error first.
  auto reader = h->session->acquireConnReader();
  ASSERT_TRUE(reader);
  auto [type, body, err] = h->session->receiveSstpMessageFromReader(*reader);
  ASSERT_TRUE(err);
  ASSERT_TRUE(probe->waitEntered()) << "a route recovery started";

  auto done = std::async(std::launch::async, [this] { return h->session->Disconnect(); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the teardown waits for the recovery";
  probe->release();
  EXPECT_FALSE(done.get());
  // Both positions are looked up in one copy of the journal, so they can be compared as its order.
  const auto calls = journal->list();
  const auto probeDone = std::find(calls.begin(), calls.end(), "interface_probe_done");
  const auto restore = std::find(calls.begin(), calls.end(), "restoreNetwork");
  ASSERT_NE(probeDone, calls.end());
  ASSERT_NE(restore, calls.end());
  EXPECT_LT(probeDone, restore) << "the recovery ended before the host was restored";
}

TEST_F(TeardownFixture, EngineReplacedDuringTheTeardownIsKept) {
  auto replacement = std::make_shared<fakes::FakePppEngine>();
  // Runs late in the teardown, after the old engine has stopped. It takes the session's mutex
  // exclusively, so it also relies on the teardown not holding that mutex while it calls the host.
  // The fresh engine may be installed only if the session still has the one that was stopped.
  host->duringClearBaseline = [this, replacement] {
    std::unique_lock lock(h->session->mutex);
    h->session->pppManager = replacement;
  };
  ASSERT_FALSE(h->session->Disconnect(true));
  EXPECT_TRUE(engine(0)->isStopped());
  EXPECT_EQ(h->session->getPPPManager(), replacement) << "the newer engine is not overwritten";
}

// ---- the restore's choice ----

struct RestoreCase {
  std::string name;
  bool evidence;
  std::optional<std::string> currentIface;    // nullopt: detection fails; "": no identity
  std::optional<std::string> automaticIface;  // the default-route network's profile
  // Matters only when there is neither evidence nor a usable profile: it then decides between the
  // conservative restore and the minimal clean-up.
  bool active;
  std::string physicalInterface;
  std::string expectedCall;
  // Left empty where no particular log line is checked.
  std::string expectedLine;
};

// Gives three outcomes: nullopt is a failed detection, an empty name a detection that succeeds
// with a blank profile, and a name such as "en0" a complete DHCP profile for that interface.
Result<PhysicalNetworkProfile> profileOf(const std::optional<std::string>& iface) {
  if (!iface) return Fail(Error::New("scutil failed"));
  PhysicalNetworkProfile p;
  if (!iface->empty()) {
    p.ServiceName = "Wi-Fi";
    p.InterfaceName = *iface;
    p.IPMode = "dhcp";
    p.DNSMode = "dhcp";
    p.Router = "192.0.2.1";
  }
  return p;
}

struct RestoreChoice : ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreChoice, PicksTheRestoreByEvidenceProfileAndActivity) {
  const auto& c = GetParam();
  auto host = std::make_shared<FakeNetworkHost>();
  host->evidence = c.evidence;
  host->current = profileOf(c.currentIface);
  host->automatic = profileOf(c.automaticIface);
  host->active = c.active;
  EventLog events;
  SessionHarness h(SessionDeps{.networkHost = host}, [&](Config& config) { config.PhysicalInterface = c.physicalInterface; });
  events.attach(*h.session);

  EXPECT_FALSE(h.session->restoreNetworkAfterDisconnect());
  // The whole list is compared, so exactly one kind of restore may run and no fallback may follow
  // it.
  EXPECT_EQ(host->journal->list(), std::vector<std::string>{c.expectedCall});
  if (!c.expectedLine.empty()) {
    EXPECT_EQ(events.lines(c.expectedLine), 1);
  }
}

// The rows follow the order of the choice. Evidence leads to repair even with en0 detected;
// without it, a profile with an identity is used. If that is lacking, an active network gets the
// conservative restore and an inactive one the minimal clean-up. In the last row en0 is pinned but
// the default route's profile is en7, so en7 is restored.
INSTANTIATE_TEST_SUITE_P(
    Restore, RestoreChoice,
    ::testing::ValuesIn(std::vector<RestoreCase>{
        {"EvidenceWinsOverAnActiveProfile", true, "en0", std::nullopt, true, "", "repair", ""},
        {"ProfileWithIdentity", false, "en0", std::nullopt, true, "", "restoreWithProfile(en0)",
         "Detected network for restore: service=Wi-Fi iface=en0 IP mode=dhcp DNS mode=dhcp gateway=192.0.2.1"},
        {"ProfileWithoutIdentityOnAnActiveNetwork", false, "", std::nullopt, true, "", "restoreNetwork",
         "Failed to detect current network profile (detected network profile has no identity), falling back to "
         "conservative restore"},
        {"DetectionFailsWithoutActiveNetwork", false, std::nullopt, std::nullopt, false, "", "minimalCleanup",
         "No active physical network interface detected, performing minimal VPN residue cleanup"},
        {"PinnedInterfaceFollowsTheDefaultRouteNetwork", false, "en0", "en7", true, "en0",
         "restoreWithProfile(en7)", ""},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
