/*
 * Checks what NetworkExitOperations answers with and without a host behind it. Without one, the
 * operations report unsupported_platform and the snapshot and info are fixed records. With the
 * fake host, calls are passed on under a deadline set by the operations, and the host's errors
 * come back unchanged. The fake notes those deadlines and numbers its snapshots, which shows the
 * tests what reached it. Events travel through its queue to watchNetworkExit, which calls the
 * emitter and returns once the queue is closed.
 */
#include "netexit/network_exit_controller.h"

#include <gtest/gtest.h>

#include <future>

#include <thread>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(NetworkExitWithoutHost, EveryOperationAnswersUnsupportedPlatform) {
  NetworkExitOperations ops;
  int emitted = 0, dialogs = 0;
  ops.setNetworkExitEmitter([&](const exitsdk::Snapshot&) { ++emitted; });
  ops.setDiagnosticsDialog([&]() -> Result<std::string> {
    ++dialogs;
    return std::string("/tmp/diagnostics.json");
  });
  // The identity is filled in even though an error comes with it, so a caller that shows the
  // record still gets a schema version and scope.
  auto [identity, identityErr] = ops.GetNetworkExitIdentity();
  EXPECT_EQ(identityErr.message(), "unsupported_platform");
  EXPECT_EQ(identity.SchemaVersion, 1);
  EXPECT_EQ(identity.Scope, "platform_pool");
  EXPECT_FALSE(identity.SignedIn);
  // Arguments are not judged without a host: "bad base" here and the scope "lan" below, which
  // FakeHost rejects as invalid_options, both get unsupported_platform.
  EXPECT_EQ(ops.LoginNetworkExit({"bad base", "", "", ""}).error().message(), "unsupported_platform");
  EXPECT_EQ(ops.RefreshNetworkExitIdentity().error().message(), "unsupported_platform");
  EXPECT_EQ(ops.LogoutNetworkExit().message(), "unsupported_platform");
  EXPECT_EQ(ops.StartNetworkExit("lan", true).error().message(), "unsupported_platform");
  EXPECT_EQ(ops.StopNetworkExit().message(), "unsupported_platform");
  EXPECT_EQ(ops.SetNetworkExitResumeOnLaunch(true).message(), "unsupported_platform");
  EXPECT_EQ(ops.ExportNetworkExitDiagnostics("").error().message(), "unsupported_platform");
  EXPECT_EQ(dialogs, 0) << "no save dialog for a diagnostics file there can be none of";

  // Nothing runs in the background: the watch has no events to wait for and
  // returns at once, and nothing reaches the page.
  ops.startNetworkExitLifecycle();
  // Run on another thread so that a watch that blocks shows up as a missed time limit. `watch` is
  // destroyed before `ops` and its destructor waits for the task, so the task cannot outlive the
  // object it uses.
  auto watch = std::async(std::launch::async, [&] { ops.watchNetworkExit(); });
  EXPECT_EQ(watch.wait_for(10s), std::future_status::ready);
  ops.notify("network changed");
  EXPECT_FALSE(ops.shutdownHost());
  EXPECT_EQ(emitted, 0);
}

TEST(NetworkExitWithoutHost, SnapshotAndInfoAreTheFixedRecords) {
  NetworkExitOperations ops;
  // Compares the whole encoded text, so the order and spelling of the keys count as well as the
  // values; a field added to the record breaks this test.
  EXPECT_EQ(encodeJsonCompact(ops.GetNetworkExitSnapshot().toJson()),
            R"({"schemaVersion":1,"sdkVersion":"0.1.0-p4.1","runID":"","sequence":0,"state":"off","code":"unsupported_platform","sessions":0,"bytesIn":0,"bytesOut":0})");
  const std::string info =
      R"({"schemaVersion":1,"sdkVersion":"0.1.0-p4.1","platform":"darwin","scope":"platform_pool","state":"off","canStart":false,"physicalNetworkAvailable":false,"requiredBackendCapability":"runtime_fencing_v1","code":"unsupported_platform"})";
  EXPECT_EQ(encodeJsonCompact(ops.GetNetworkExitInfo().toJson()), info);
  // CheckNetworkExit has to give the very same record as GetNetworkExitInfo.
  EXPECT_EQ(encodeJsonCompact(ops.CheckNetworkExit().toJson()), info);
}

class FakeHost : public networkExitHost {
 public:
  Error info(const ContextPtr& ctx, NetworkExitIdentityInfo& out) override {
    // Overwritten by info and login alike, so a test must read it before it makes the next of
    // these calls. The one given to restore is kept apart.
    deadline = ctx->deadline();
    out.SchemaVersion = 1;
    out.SignedIn = true;
    return {};
  }
  Result<NetworkExitIdentityInfo> login(const ContextPtr& ctx, const NetworkExitLoginRequest&) override {
    deadline = ctx->deadline();
    // Fails only after the deadline is noted, so one login call shows both the time limit and the
    // error passed through.
    return Fail(exitsdk::codes::IdentityConflict);
  }
  Result<NetworkExitIdentityInfo> refreshIdentity(const ContextPtr&) override { return NetworkExitIdentityInfo{}; }
  Error logout(const ContextPtr&) override { return {}; }
  exitsdk::Snapshot snapshot() override {
    exitsdk::Snapshot s;
    s.State = "ready";
    // Counts the calls as well: a `sequence` still at 0 means that no snapshot was asked for.
    s.Sequence = ++sequence;
    return s;
  }
  Result<std::string> start(const ContextPtr&, const std::string& scope, bool) override {
    if (scope != "platform_pool") return Fail(exitsdk::codes::InvalidOptions);
    return std::string("run-1");
  }
  Error stop(const ContextPtr&) override { return {}; }
  Error setResume(const ContextPtr&, bool) override { return {}; }
  Result<std::string> exportDiagnostics(const std::string& path) override { return path; }
  void startMonitoring() override { monitoring = true; }
  // Runs the task at once on the caller's thread, so work launched by startNetworkExitLifecycle is
  // over when that call returns and the test can check its effects without waiting.
  bool launchBackground(std::function<void()> task) override {
    task();
    return true;
  }
  void notify(const std::string&) override {}
  Error shutdown(const ContextPtr&, bool) override { return {}; }
  Error restore(const ContextPtr& ctx) override {
    restoreDeadline = ctx->deadline();
    return {};
  }
  std::shared_ptr<Channel<exitsdk::Event>> subscribe() override { return events; }
  ContextPtr lifetime() override { return Background(); }

  std::optional<MonoTime> deadline, restoreDeadline;
  bool monitoring = false;
  uint64_t sequence = 0;
  std::shared_ptr<Channel<exitsdk::Event>> events = std::make_shared<Channel<exitsdk::Event>>(8);
};

TEST(NetworkExitWithHost, DelegatesUnderItsOwnDeadlineAndPassesErrorsThrough) {
  auto host = std::make_shared<FakeHost>();
  NetworkExitOperations ops(host);
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ops.GetNetworkExitIdentity().first.SignedIn);
  ASSERT_TRUE(host->deadline.has_value());
  // `before` is taken ahead of the call, so the difference is the time limit plus the time spent
  // getting there: a 3s limit set 5ms later gives 3.005s. The 100ms is room for that delay, and
  // the lower bound rules out a much shorter limit.
  EXPECT_LE(*host->deadline - before, 3s + 100ms);
  EXPECT_GE(*host->deadline - before, 2s);

  EXPECT_EQ(ops.LoginNetworkExit({}).error().message(), "identity_conflict");
  // Login has replaced the deadline noted by info; at 29s or more it shows a far longer limit than
  // the one for the identity.
  EXPECT_GE(*host->deadline - before, 29s);
  EXPECT_EQ(ops.StartNetworkExit("lan", false).error().message(), "invalid_options");
  EXPECT_EQ(*ops.StartNetworkExit("platform_pool", false), "run-1");
  EXPECT_EQ(ops.GetNetworkExitInfo().Code, "unsupported_platform");  // host not consulted

  ops.startNetworkExitLifecycle();
  EXPECT_TRUE(host->monitoring);
  EXPECT_TRUE(host->restoreDeadline.has_value());
}

TEST(NetworkExitWithHost, EventsBeforeTheEmitterAreDroppedAndLaterOnesCarryTheCurrentSnapshot) {
  auto host = std::make_shared<FakeHost>();
  NetworkExitOperations ops(host);
  std::vector<exitsdk::Snapshot> emitted;
  // The event is queued and the queue closed beforehand, so watchNetworkExit can run on this
  // thread: it takes the one event, finds the queue closed and returns.
  host->events->send({});
  host->events->close();
  ops.watchNetworkExit();  // no emitter installed: the event is dropped
  // A dropped event does not even ask the host for a snapshot.
  EXPECT_EQ(host->sequence, 0u);

  // The first queue is closed for good, so a new one is needed. It and the emitter must be in
  // place before the watcher starts, because subscribe hands out whatever `events` holds at that
  // moment.
  host->events = std::make_shared<Channel<exitsdk::Event>>(8);
  ops.setNetworkExitEmitter([&](const exitsdk::Snapshot& s) { emitted.push_back(s); });
  std::thread watcher([&] { ops.watchNetworkExit(); });
  // The event carries the state "stale" while the host's snapshot says "ready". Seeing "ready"
  // below proves that the event only triggers the emit and that its own snapshot is not used.
  exitsdk::Event stale;
  stale.Snapshot.State = "stale";
  host->events->send(stale);
  host->events->close();
  // `emitted` is filled on the watcher's thread, so it may be read only after the join.
  watcher.join();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].State, "ready");
}

}  // namespace
}  // namespace tessaro
