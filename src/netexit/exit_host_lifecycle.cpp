// The host's life beside the window's commands: background tasks, restore at
// launch, recovery of the wanted run, environment changes, the snapshot the
// window sees, monitoring of the physical network and the diagnostics file.
#include "netexit/exit_host.h"

#include <chrono>

#include "base/build_info.h"
#include "netexit/network_exit_lifecycle.h"

namespace tessaro {

namespace {
using namespace std::chrono_literals;
namespace codes = exitsdk::codes;
}  // namespace

// Counts the task and starts its thread under one lock, with closing_ tested inside it. A false
// return means the task will not run, so the caller must undo whatever it set up for it.
bool exitEngineHost::launchBackground(std::function<void()> task) {
  std::lock_guard lock(backgroundMu_);
  if (closing_) return false;
  // Join the tasks that have ended, so a long life does not collect threads.
  std::erase_if(threads_, [](backgroundThread& b) {
    if (!b.finished->load()) return false;
    // A set finished flag means the thread has already left backgroundDone, so this join under
    // backgroundMu_ cannot wait for a thread that still needs the same mutex.
    b.thread.join();
    return true;
  });
  ++background_;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([this, finished, task = std::move(task)] {
                        task();
                        backgroundDone();
                        // Last: the reaper may join this thread, under the lock, once set.
                        finished->store(true);
                      }),
                      finished});
  return true;
}

void exitEngineHost::backgroundDone() {
  std::lock_guard lock(backgroundMu_);
  --background_;
  backgroundCv_.notify_all();
}

// Lets one automatic task run at a time. A task offered while another runs is dropped, not queued.
// The flag is given back by the task itself or, when no thread was started, at the end of this
// method.
void exitEngineHost::schedule(std::function<void()> task) {
  if (closing_) return;
  bool expected = false;
  if (!autoBusy_.compare_exchange_strong(expected, true)) return;
  bool started = launchBackground([this, task = std::move(task)] {
    task();
    autoBusy_ = false;
  });
  if (!started) autoBusy_ = false;
}

// Takes up the stored intent at launch. Without an identity, or with requested or resumeOnLaunch
// unset, it succeeds and starts nothing.
Error exitEngineHost::restore(const ContextPtr& ctx) {
  std::lock_guard commands(commands_);
  if (closing_) return codes::Closed;
  auto state = metadata(ctx);
  if (!state) return state.error();
  if (!state->identity || !state->requested || !state->resumeOnLaunch) return {};
  activeKey_ = state->identity->key();
  wanted_ = true;
  // The key and the wanted flag are already set, so a launch during sleep leaves the start to
  // recoverWanted after the resume.
  if (suspended_) return {};
  auto run = opt_.runtime->Start(ctx_, exitsdk::StartOptions{activeKey_, std::string(exitsdk::kScopePlatformPool)});
  return run ? Error{} : run.error();
}

// Waits for the pre-sleep stop before taking commands_: that stop needs the same mutex, so waiting
// while holding it would deadlock. The wait goes in 50 ms slices so that the end of the lifetime
// can break it.
void exitEngineHost::recoverWanted() {
  std::shared_ptr<Channel<bool>> sleeping;
  {
    std::lock_guard lock(lifecycleMu_);
    sleeping = suspendDone_;
  }
  if (sleeping) {
    // The pre-sleep stop closes the channel when it has finished.
    while (!ctx_->isDone()) {
      auto got = sleeping->receiveFor(std::chrono::milliseconds(50));
      if (got.status == RecvStatus::Closed) break;
    }
    if (ctx_->isDone()) return;
  }
  std::lock_guard commands(commands_);
  if (closing_ || !wanted_ || suspended_ || ctx_->isDone()) return;
  const std::string state = opt_.runtime->Snapshot().State;
  if (state != "off" && state != "unavailable") return;
  auto deadline = WithTimeout(ctx_, 3s);
  auto stored = metadata(deadline.ctx);
  deadline.cancel();
  // The store decides whether the run is still wanted: a missing identity, another key or a
  // cleared request ends the intent here, as does a failed read.
  if (!stored || !stored->identity || stored->identity->key() != activeKey_ || !stored->requested) {
    wanted_ = false;
    return;
  }
  (void)opt_.runtime->Start(ctx_, exitsdk::StartOptions{activeKey_, std::string(exitsdk::kScopePlatformPool)});
}

void exitEngineHost::notify(const std::string& reason) {
  if (closing_) return;
  if (reason == "resumed") {
    if (!suspended_.exchange(false)) return;
    opt_.runtime->NotifyEnvironmentChange(reason);
    schedule([this] { recoverWanted(); });
  } else if (reason == "suspending") {
    // A repeated sleep notice ends here, so suspendDone_ keeps the channel of the stop already
    // under way.
    if (suspended_.exchange(true)) return;
    cancelPending();
    opt_.runtime->NotifyEnvironmentChange(reason);
    auto done = std::make_shared<Channel<bool>>(1);
    {
      std::lock_guard lock(lifecycleMu_);
      suspendDone_ = done;
    }
    bool started = launchBackground([this, done] {
      {
        std::lock_guard commands(commands_);
        // A context apart from ctx_ gives the stop its full 2 seconds even when the lifetime ends
        // meanwhile.
        auto stopCtx = WithTimeout(Background(), 2s);
        (void)opt_.runtime->Stop(stopCtx.ctx, "environment_changed");
        stopCtx.cancel();
      }
      done->close();
    });
    // Without this close, recoverWanted would wait on a channel that nobody closes until the
    // lifetime ends.
    if (!started) done->close();
  } else if (reason == "vpn_changed" || reason == "network_changed") {
    opt_.runtime->NotifyEnvironmentChange(reason);
    schedule([this] { recoverWanted(); });
  }
}

exitsdk::Snapshot exitEngineHost::snapshot() {
  return adjustExitSnapshot(opt_.runtime->Snapshot(), closing_, suspended_, wanted_);
}

// A provider that is not a NetworkWatcher gives no monitoring. call_once counts that, and a
// closing host, as done, so a later call does not try again.
void exitEngineHost::startMonitoring() {
  std::call_once(monitoring_, [this] {
    std::lock_guard commands(commands_);
    if (closing_) return;
    auto* watcher = dynamic_cast<exitsdk::NetworkWatcher*>(opt_.network.get());
    if (!watcher) return;
    auto changes = watcher->Watch(ctx_);
    if (!changes || !*changes) return;
    auto queue = *changes;
    launchBackground([this, queue] {
      while (!ctx_->isDone()) {
        auto got = queue->receiveFor(std::chrono::milliseconds(100));
        if (got.status == RecvStatus::Closed) return;
        if (got.value) notify(*got.value);
      }
    });
  });
}

std::shared_ptr<Channel<exitsdk::Event>> exitEngineHost::subscribe() {
  std::call_once(subscribed_, [this] {
    // The window's watch may start only after a quick shutdown: an engine
    // that has been closed is never called again.
    std::lock_guard commands(commands_);
    if (closing_) return;
    events_ = opt_.runtime->Subscribe(ctx_);
  });
  // Null when the first call found the host closing; later callers get that same result.
  return events_;
}

void exitEngineHost::recordHistory(const exitsdk::Snapshot& snapshot) {
  std::lock_guard lock(historyMu_);
  history_.push_back(snapshot);
}

Result<std::string> exitEngineHost::exportDiagnostics(const std::string& path) {
  if (path.empty()) return Fail(codes::InvalidOptions);
  auto state = metadata(Background());
  if (!state) return Fail(state.error());
  networkExitDiagnostics diag;
  {
    std::lock_guard lock(historyMu_);
    diag.Events = history_;
  }
  diag.Snapshot = snapshot();
  diag.HostVersion = std::string(Version);
  diag.SDKVersion = std::string(exitsdk::kSDKVersion);
  diag.GitCommit = std::string(GitCommit);
  diag.BuildTime = std::string(BuildTime);
  diag.Platform = "darwin";
  diag.Requested = state->requested;
  diag.ResumeOnLaunch = state->resumeOnLaunch;
  diag.CredentialCleanupRequired = !state->retiredCredentialRefs.empty();
  if (Error err = writeNetworkExitDiagnostics(path, diag)) return Fail(err);
  return path;
}

}  // namespace tessaro
