// The host's life beside the commands: environment changes in order,
// coalesced recovery, restore at launch, the window's snapshot, monitoring
// and the diagnostics file, all against the scripted engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "netexit/exit_host.h"
#include "netexit/exit_test_engine.h"
#include "netexit/exit_test_support.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::MemoryCredentials;

const std::string kBase = "https://api.example";
// The stored identity, its credentials and the host's hardware callback use this same value, so
// the identity belongs to the machine the host sees.
const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'd');

// The host is not built in SetUp, so a test can first fill the store as an earlier run would have.
// The fixture shares ownership of the scripted runtime and network, which lets tests steer them
// while the host runs and read the call log after shutdown.
class ExitLifecycle : public testing::Test {
 protected:
  void SetUp() override {
    // In a parameterised test the name holds a slash, so the path gains one more level;
    // create_directories in storeIdentity makes both.
    dir = fs::path(testing::TempDir()) / ("exit-life-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    creds = std::make_shared<MemoryCredentials>();
    store = testsupport::makeExitStore((dir / "state.json").string(), creds);
    runtime = std::make_shared<testengine::Runtime>();
    network = std::make_shared<testengine::Network>();
  }
  void TearDown() override {
    // Lets go of the fixture's host before the directory with its state file is removed.
    host.reset();
    fs::remove_all(dir);
  }
  void makeHost() {
    NetworkExitHostOptions o;
    o.store = store;
    o.network = network;
    o.hardware = [](const ContextPtr&) -> Result<std::string> { return kHardware; };
    o.sessions = std::make_shared<testengine::Sessions>();
    o.runtime = runtime;
    host = std::make_shared<exitEngineHost>(o);
  }
  // A stored identity with the given intent, as a previous run left it.
  void storeIdentity(bool requested, bool resume) {
    fs::create_directories(dir);
    exitIdentityRecord id;
    id.accountLabel = "alice";
    id.apiBase = kBase;
    id.ownerID = "owner";
    id.deviceID = "device";
    id.hardwareID = kHardware;
    id.controlURL = "https://relay.example";
    id.expiresAt = *parseRFC3339("2099-01-01T00:00:00Z");
    // Repeats the base, owner, device and hardware of the record above. The two token strings are
    // the ones the diagnostics test searches for.
    exitCredentialBundle bundle{kBase, "owner", "device", kHardware, "sstp-secret-token", "refresh-secret-token"};
    ASSERT_TRUE(store->install(Background(), "", false, id, bundle, std::nullopt).ok());
    // The engine log names a started identity by this key, so tests build their expected start
    // lines from it.
    key = id.key();
    // With both flags false the intent stays as install left it.
    if (requested || resume) {
      ASSERT_TRUE(store->setIntent(Background(), key, requested, resume).ok());
    }
  }

  fs::path dir;
  std::shared_ptr<MemoryCredentials> creds;
  std::shared_ptr<networkExitStore> store;
  std::shared_ptr<testengine::Runtime> runtime;
  std::shared_ptr<testengine::Network> network;
  std::shared_ptr<exitEngineHost> host;
  std::string key;
};

// Bounded wait for what another thread does.
bool waitFor(const std::function<bool()>& done) {
  // Sleeps at least one millisecond a round, so it gives up after five seconds or a little more; a
  // last check follows the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

struct RestoreCase {
  friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  bool identity, requested, resume;
  bool starts;
};
class ExitRestore : public ExitLifecycle, public testing::WithParamInterface<RestoreCase> {};
TEST_P(ExitRestore, StartsTheRunOnlyWhenRequestedAndResumable) {
  const auto& c = GetParam();
  if (c.identity) storeIdentity(c.requested, c.resume);
  makeHost();
  NetworkExitOperations ops(host);
  // The restore is not finished when this returns, so the rows that expect a start have to wait
  // for it.
  ops.startNetworkExitLifecycle();  // restore runs as a background task
  if (c.starts) {
    ASSERT_TRUE(runtime->waitForStarts(1));
    EXPECT_EQ(runtime->callLog().back(), "start:" + key + ":platform_pool");
    EXPECT_TRUE(host->wanted());
  }
  // The deadline turns a shutdown that hangs into a failed expectation.
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());
  deadline.cancel();
  // A start that must not happen cannot be waited for, so the count is read once shutdown has
  // returned.
  EXPECT_EQ(runtime->startCount(), c.starts ? 1 : 0);
  if (!c.starts) {
    EXPECT_FALSE(host->wanted());
  }
}
// Either flag alone is not enough: a requested run without resume stays off at launch, and so does
// resume without a request. The last row has no stored identity at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitRestore,
    testing::ValuesIn(std::vector<RestoreCase>{
        {"requestedAndResumable", true, true, true, true},
        {"requestedWithoutResume", true, true, false, false},
        {"resumeWithoutRequest", true, false, true, false},
        {"nobodySignedIn", false, false, false, false},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(ExitLifecycle, SleepStopsTheRunAndWakeRestartsItInOrder) {
  storeIdentity(false, false);
  makeHost();
  ASSERT_TRUE(host->start(Background(), "platform_pool", false).has_value());

  host->notify("resumed");  // no sleep before it: nothing happens
  host->notify("suspending");
  host->notify("suspending");  // repeated: nothing more
  // Three entries are the start, one notify:suspending and the stop. An early resumed or a second
  // suspending that got through would add entries and show up in the full log compared below.
  ASSERT_TRUE(waitFor([&] { return runtime->callLog().size() == 3; }));  // the pre-sleep stop ran
  auto sleeping = host->snapshot();
  // The engine is stopped, but the run is still wanted, so the host shows it as coming back and
  // not as off.
  EXPECT_EQ(sleeping.State, "reconnecting");
  EXPECT_EQ(sleeping.Sessions, 0);

  host->notify("resumed");
  ASSERT_TRUE(runtime->waitForStarts(2));
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());
  deadline.cancel();
  // The whole log is compared because order is the point: the engine hears of the sleep before it
  // is stopped, and of the wake before it is started again. The stop carries environment_changed,
  // which tells it from one asked for by the user.
  EXPECT_EQ(runtime->callLog(),
            (std::vector<std::string>{"start:" + key + ":platform_pool", "notify:suspending",
                                      "stop:environment_changed", "notify:resumed",
                                      "start:" + key + ":platform_pool", "close"}));
}

TEST_F(ExitLifecycle, RecoveryRunsOnceForABurstOfChanges) {
  storeIdentity(false, false);
  makeHost();
  ASSERT_TRUE(host->start(Background(), "platform_pool", false).has_value());
  // With the engine off, a recovery has something to start. As startSetsReady is false, the start
  // leaves it that way, so a second recovery would show as a third start.
  runtime->setState("off");
  runtime->startSetsReady = false;  // every recovery that runs would start again
  // A pre-sleep stop the engine has not finished keeps the first recovery
  // queued while the next change arrives.
  std::promise<void> engineStops;
  // The gate must be in place before suspending is sent, since that is what triggers the stop it
  // holds.
  runtime->stopGate = engineStops.get_future().share();
  host->notify("suspending");
  host->notify("resumed");      // schedules the recovery, which waits for the stop
  host->notify("vpn_changed");  // dropped: a recovery is already queued
  engineStops.set_value();
  ASSERT_TRUE(runtime->waitForStarts(2));
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());  // waits for the recovery
  deadline.cancel();
  // Read after shutdown, so that a surplus recovery would have been counted.
  EXPECT_EQ(runtime->startCount(), 2) << "one start by the user, one recovery for both changes";
  auto calls = runtime->callLog();
  // Only the recovery is coalesced; the engine is still told of the second change.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify:vpn_changed"), 1);
}

TEST_F(ExitLifecycle, RecoveryClearsTheWishWhenTheStoredRequestIsGone) {
  storeIdentity(false, false);
  makeHost();
  ASSERT_TRUE(host->start(Background(), "platform_pool", false).has_value());
  // Puts the engine in a state that a recovery would otherwise end with a new start.
  runtime->setState("off");
  // Changes the store behind the host's back: the host still wants the run, while the stored
  // request is withdrawn. The recovery has to follow the store.
  ASSERT_TRUE(store->setIntent(Background(), key, false, false).ok());  // another window withdrew it
  host->notify("vpn_changed");
  EXPECT_TRUE(waitFor([&] { return !host->wanted(); }));
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());  // waits for the recovery task
  deadline.cancel();
  // The one start is the user's; the recovery dropped the wish without starting.
  EXPECT_EQ(runtime->startCount(), 1);
}

TEST_F(ExitLifecycle, MonitoringForwardsNetworkChangesUntilTheHostEnds) {
  storeIdentity(false, false);
  makeHost();
  ASSERT_TRUE(host->start(Background(), "platform_pool", false).has_value());
  // Like off in the tests above, this state gives the recovery a reason to start again.
  runtime->setState("unavailable");
  host->startMonitoring();
  // A second watcher could forward the same change twice; the count of one at the end rules that
  // out.
  host->startMonitoring();  // once per host
  ASSERT_TRUE(network->changes);
  // The change takes the path of a real one: from the network's queue through the monitor to the
  // host, which tells the engine and schedules the recovery.
  ASSERT_TRUE(network->changes->send("network_changed"));
  ASSERT_TRUE(runtime->waitForStarts(2));
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());
  deadline.cancel();
  // send returns false once the queue is closed, so this shows that shutdown ended the monitoring.
  EXPECT_FALSE(network->changes->send("network_changed"));  // closed with the lifetime
  host->notify("vpn_changed");                               // ignored after shutdown
  auto calls = runtime->callLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify:network_changed"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notify:vpn_changed"), 0);
}

TEST_F(ExitLifecycle, TheWindowGetsTheHostsSnapshotForEachEngineEventUntilTheHostEnds) {
  storeIdentity(false, false);
  makeHost();
  ASSERT_TRUE(host->start(Background(), "platform_pool", false).has_value());
  NetworkExitOperations ops(host);
  // The emitter runs on the watch thread, so it and the test share the list under this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> got;
  ops.setNetworkExitEmitter([&](const exitsdk::Snapshot& s) {
    std::lock_guard lock(mu);
    seen.push_back(s.State + "/" + std::to_string(s.Sessions));
    // Only the first event sets the promise, because a second set_value would throw.
    if (seen.size() == 1) got.set_value();
  });
  std::thread watch([&] { ops.watchNetworkExit(); });
  // The queue exists only after the watch thread has subscribed; an event sent earlier would have
  // nowhere to go.
  ASSERT_TRUE(waitFor([&] { return runtime->eventQueue() != nullptr; }));
  host->notify("suspending");  // a wanted run asleep is shown as reconnecting
  // Engine state, event and host snapshot now all differ: in_use, ready and reconnecting. Seeing
  // reconnecting/0 therefore proves that the emitter was given the host's snapshot.
  runtime->setState("in_use");
  exitsdk::Snapshot inEvent;
  inEvent.State = "ready";  // what the event carries is not what is shown
  ASSERT_TRUE(runtime->eventQueue()->send({inEvent}));
  ASSERT_EQ(got.get_future().wait_for(5s), std::future_status::ready);
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());
  deadline.cancel();
  watch.join();  // the queue closed with the host's lifetime
  {
    std::lock_guard lock(mu);
    // Exactly one entry: one event was sent, and closing the queue emitted nothing more.
    EXPECT_EQ(seen, std::vector<std::string>{"reconnecting/0"});
  }
  // The engine's state no longer counts after the end; the snapshot reports the host as closed.
  runtime->setState("off");
  EXPECT_EQ(host->snapshot().Code, "closed");
}

// The controller's watch thread may come round only after a quick
// shutdown: it then finds nothing to watch and the closed engine gets no
// further call.
TEST_F(ExitLifecycle, AWatchThatStartsAfterTheHostEndedCallsNothing) {
  storeIdentity(false, false);
  makeHost();
  auto deadline = WithTimeout(Background(), 5s);
  EXPECT_TRUE(host->shutdown(deadline.ctx, false).ok());
  deadline.cancel();
  NetworkExitOperations ops(host);
  ops.watchNetworkExit();  // returns at once
  // The null result is what lets the watch above return without waiting.
  EXPECT_FALSE(host->subscribe()) << "nothing to watch";
  const auto calls = runtime->callLog();
  ASSERT_FALSE(calls.empty());
  // Being last in the log, close shows that neither the watch nor the direct subscribe reached the
  // engine afterwards.
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "subscribe"), 0);
}

TEST_F(ExitLifecycle, DiagnosticsCarryTheIntentButNoSecretOrIdentity) {
  storeIdentity(true, true);
  makeHost();
  NetworkExitOperations ops(host);
  // With an empty path and no dialog installed there is no place to write, which counts as the
  // caller's error.
  EXPECT_EQ(exitsdk::codeOf(ops.ExportNetworkExitDiagnostics("").error()), "invalid_options");

  const std::string path = (dir / "diag.json").string();
  ops.setDiagnosticsDialog([&]() -> Result<std::string> { return path; });
  auto written = ops.ExportNetworkExitDiagnostics("");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits, which must allow reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  auto doc = parseJson(text.str());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["Requested"], true);
  EXPECT_EQ((*doc)["ResumeOnLaunch"], true);
  EXPECT_TRUE((*doc)["Events"].is_null());
  EXPECT_EQ((*doc)["HostVersion"], "1.2.27");
  EXPECT_EQ(text.str().back(), '\n');
  // These are plain substring searches over the whole text, so a new field whose name contains
  // owner or device in lower case would fail here too.
  for (const std::string secret : {"sstp-secret-token", "refresh-secret-token", "alice", "owner", "device",
                                   key.c_str(), "network-exit/v1/"}) {
    EXPECT_EQ(text.str().find(secret), std::string::npos) << secret;
  }

  // The dialog's own message is not a known code, so the caller gets a fixed one in its place.
  ops.setDiagnosticsDialog([]() -> Result<std::string> { return Fail(Error::New("dialog broke")); });
  EXPECT_EQ(exitsdk::codeOf(ops.ExportNetworkExitDiagnostics("").error()), "credential_unavailable");
}

}  // namespace
}  // namespace tessaro
