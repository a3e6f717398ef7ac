// A small in-tree exit engine for tests: the four interfaces the network-exit
// host drives, with scripted states, events and failures, and a record of
// every call in order.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "netexit/exit_engine.h"
#include "runtime/context.h"

namespace tessaro::testengine {

// A path that dials directly (loopback test servers only).
class DirectPath : public exitsdk::NetworkPath {
 public:
  // Adding SOCK_CLOEXEC to the type sets close-on-exec as the socket is created, so a child
  // process started at that moment by another thread cannot inherit it. A failure comes back as -1
  // with errno set, as from socket itself.
  int openSocket(int family, int socktype, int protocol) override {
    return ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;
};

// Calls are logged under `mu`, so the order of `calls` is the order in which they got the lock.
// Snapshot adds no entry, so a host that polls it does not change the log a test compares.
class Runtime : public exitsdk::Runtime {
 public:
  Error Close(const ContextPtr&) override {
    std::lock_guard lock(mu);
    calls.push_back("close");
    return closeError;
  }
  void NotifyEnvironmentChange(const exitsdk::EnvironmentChange& reason) override {
    std::lock_guard lock(mu);
    calls.push_back("notify:" + reason);
  }
  exitsdk::Snapshot Snapshot() override {
    std::lock_guard lock(mu);
    return current;
  }
  // Logs, counts and wakes waitForStarts before looking at `startError`, so failed starts count as
  // well: one failure followed by a success yields "run-2". A failed start leaves `current` as it
  // was. With `startSetsReady` false the state stays put until the test moves it with setState.
  Result<exitsdk::RunID> Start(const ContextPtr& ctx, const exitsdk::StartOptions& options) override {
    std::lock_guard lock(mu);
    calls.push_back("start:" + options.IdentityKey + ":" + options.Scope);
    startContexts.push_back(ctx);
    ++starts;
    cv.notify_all();
    if (startError) return Fail(startError);
    if (startSetsReady) current.State = "ready";
    current.RunID = "run-" + std::to_string(starts);
    return current.RunID;
  }
  // Logs the call before any waiting, so a test can see "stop:..." in callLog while Stop is still
  // held. The scripts apply in order: `stopBlocks`, then `stopGate`, then `stopError`. The state
  // turns "off" only when Stop succeeds.
  Error Stop(const ContextPtr& ctx, const exitsdk::StopReason& reason) override {
    std::unique_lock lock(mu);
    calls.push_back("stop:" + reason);
    if (stopBlocks) {
      // Like an engine that cannot stop: holds until the caller gives up.
      lock.unlock();
      ctx->wait();
      return ctx->err();
    }
    // The lock is dropped while waiting so that Snapshot and callLog still answer, and retaken
    // because the code below reads and writes shared fields. The wait is bounded: after ten
    // seconds Stop goes on as if released.
    if (stopGate.valid()) {
      lock.unlock();
      stopGate.wait_for(std::chrono::seconds(10));
      lock.lock();
    }
    if (stopError) return stopError;
    current.State = "off";
    return {};
  }
  // Makes a fresh queue on each call and publishes it through `events`, so eventQueue returns the
  // newest one while an earlier subscriber keeps its own.
  std::shared_ptr<Channel<exitsdk::Event>> Subscribe(const ContextPtr& ctx) override {
    auto queue = std::make_shared<Channel<exitsdk::Event>>(16);
    {
      std::lock_guard lock(mu);
      calls.push_back("subscribe");
      events = queue;
    }
    // The callback holds the queue itself and not `this`, so ending the context closes the queue
    // without touching the Runtime.
    stopWatch = AfterFunc(ctx, [queue] { queue->close(); });
    return queue;
  }
  // `stopWatch` is empty until Subscribe has run, hence the check before calling it.
  ~Runtime() override {
    if (stopWatch) stopWatch();
  }
  // The latest subscription's queue (Subscribe runs on the host's thread).
  std::shared_ptr<Channel<exitsdk::Event>> eventQueue() {
    std::lock_guard lock(mu);
    return events;
  }

  void setState(std::string state, std::string code = "") {
    std::lock_guard lock(mu);
    current.State = std::move(state);
    current.Code = std::move(code);
  }
  std::vector<std::string> callLog() {
    std::lock_guard lock(mu);
    return calls;
  }
  int startCount() {
    std::lock_guard lock(mu);
    return starts;
  }
  // Bounded wait for the n-th start.
  bool waitForStarts(int n, Duration limit = std::chrono::seconds(5)) {
    // `n` is the total since construction, not the number of further starts: after two starts,
    // waiting for 2 returns at once and waiting for 3 needs one more. On timeout the result is
    // false.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return starts >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  // Filled by position, so these values must follow the field order of Snapshot.
  exitsdk::Snapshot current{1, "0.1.0-p4.1", "", 0, "off", "", "", 0, 0, 0};
  std::vector<std::string> calls;
  std::vector<ContextPtr> startContexts;
  int starts = 0;
  Error startError, stopError, closeError;
  bool stopBlocks = false;
  bool startSetsReady = true;
  // When set, Stop holds until the test releases it.
  std::shared_future<void> stopGate;
  std::shared_ptr<Channel<exitsdk::Event>> events;
  StopFunc stopWatch;
};

class Network : public exitsdk::NetworkProvider, public exitsdk::NetworkWatcher {
 public:
  // `acquired` counts attempts, refused ones included, while `paths` holds only those handed out.
  // The path is shared with the caller, so its `closed` flag can still be read after the caller
  // has let go of it.
  Result<std::shared_ptr<exitsdk::NetworkPath>> Acquire(const ContextPtr&) override {
    std::lock_guard lock(mu);
    ++acquired;
    if (acquireError) return Fail(acquireError);
    auto path = std::make_shared<DirectPath>();
    paths.push_back(path);
    return std::shared_ptr<exitsdk::NetworkPath>(path);
  }
  Result<std::shared_ptr<Channel<exitsdk::EnvironmentChange>>> Watch(const ContextPtr& ctx) override {
    auto queue = std::make_shared<Channel<exitsdk::EnvironmentChange>>(8);
    changes = queue;
    stopWatch = AfterFunc(ctx, [queue] { queue->close(); });
    return queue;
  }
  ~Network() override {
    if (stopWatch) stopWatch();
  }
  // Also true when no path was ever acquired, so it says something about closing only if `paths`
  // is not empty.
  bool allPathsClosed() {
    std::lock_guard lock(mu);
    for (auto& p : paths) {
      if (!p->closed) return false;
    }
    return true;
  }

  std::mutex mu;
  int acquired = 0;
  Error acquireError;
  std::vector<std::shared_ptr<DirectPath>> paths;
  std::shared_ptr<Channel<exitsdk::EnvironmentChange>> changes;
  StopFunc stopWatch;
};

class Sessions : public exitsdk::SessionHandler {
 public:
  exitsdk::SessionResult RunSession(const ContextPtr&, const exitsdk::SessionRequest&) override { return {}; }
};

}  // namespace tessaro::testengine
