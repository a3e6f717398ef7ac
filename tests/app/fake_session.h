// A recording GUISession for the controller's tests: scripted results,
// a blocking connect that CancelConnect releases, and a run that ends when
// the test (or a disconnect) says so.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/gui_app.h"
#include "fakes/eventually.h"

namespace tessaro::apptest {

class FakeSession : public GUISession,
                    public GUIConnectCanceler,
                    public GUISessionMetrics,
                    public GUIEventSinkTarget,
                    public GUIStartupPreparer,
                    public GUIStartupReport {
 public:
  Error Connect() override {
    std::unique_lock lock(mu);
    calls.push_back("connect");
    if (sink) {
      // The sink is copied and called with the lock released, because a sink that calls back into
      // this object would otherwise deadlock on mu. connectEvents is read unlocked, so it must not
      // change during Connect.
      auto s = sink;
      lock.unlock();
      for (const auto& e : connectEvents) s(e);
      lock.lock();
    }
    // Passes at once unless blockConnect is set. A cancellation wins over connectErr, and since
    // cancelled is never reset, one that came before Connect counts too.
    cv.wait(lock, [&] { return !blockConnect || cancelled; });
    if (cancelled) return Error::New("connect cancelled");
    return connectErr;
  }
  Error Disconnect(bool abnormal) override {
    // Runs before the lock is taken, so the hook may itself call locking methods such as endRun or
    // callList.
    if (onDisconnect) onDisconnect();
    std::lock_guard lock(mu);
    calls.push_back(abnormal ? "disconnect(abnormal)" : "disconnect");
    Error err;
    // With failDisconnects at 2, the first two calls return the error and leave Run waiting; the
    // third succeeds and ends it.
    if (failDisconnects > 0) {
      --failDisconnects;
      err = Error::New("restore network: injected failure");
    } else {
      runEnded = true;
    }
    cv.notify_all();
    return err;
  }
  Error Run() override {
    std::unique_lock lock(mu);
    calls.push_back("run");
    // runEnded stays set, so a Run that starts after a successful Disconnect returns immediately,
    // with whatever runErr holds.
    cv.wait(lock, [&] { return runEnded; });
    return runErr;
  }
  void CancelConnect() override {
    std::lock_guard lock(mu);
    calls.push_back("cancel");
    cancelled = true;
    cv.notify_all();
  }
  GUIMetricsValue GUIMetrics() override {
    std::lock_guard lock(mu);
    return metrics;
  }
  void SetGUIEventSink(CoreEventSink s) override {
    std::lock_guard lock(mu);
    sink = std::move(s);
  }
  Error PrepareGUIStartup() override {
    std::lock_guard lock(mu);
    calls.push_back("prepare");
    return prepareErr;
  }
  std::vector<std::string> GUIStartupUnrestored() override {
    std::lock_guard lock(mu);
    return unrestored;
  }
  // Ends Run as a server-side end would.
  void endRun(Error err) {
    std::lock_guard lock(mu);
    // Stored under the same lock as runEnded, so the woken Run returns this error.
    runErr = std::move(err);
    runEnded = true;
    cv.notify_all();
  }
  // What the tunnel has carried so far, as traffic flows.
  void setMetrics(GUIMetricsValue value) {
    std::lock_guard lock(mu);
    metrics = std::move(value);
  }
  void emit(const CoreEvent& e) {
    // Copying under the lock lets SetGUIEventSink replace the sink meanwhile; this event still
    // goes to the old one.
    CoreEventSink s;
    {
      std::lock_guard lock(mu);
      s = sink;
    }
    if (s) s(e);
  }
  std::vector<std::string> callList() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Guards the recorded calls and the state the waits test; a test that sets fields directly
  // should do so before other threads use the session.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<CoreEvent> connectEvents;
  CoreEventSink sink;
  Error connectErr;
  Error prepareErr;
  std::vector<std::string> unrestored;  // what the repair kept aside, unreadable
  Error runErr;
  bool blockConnect = false;
  bool cancelled = false;
  bool runEnded = false;
  int failDisconnects = 0;
  GUIMetricsValue metrics{"10.0.0.9", 11, 22};
  std::function<void()> onDisconnect;  // runs first in every Disconnect
};

using fakes::eventually;

}  // namespace tessaro::apptest
