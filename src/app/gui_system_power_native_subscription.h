// The controller half of the sleep and wake observer: a process-wide
// registry of subscriptions by numeric token (from 1, never reused), and one
// subscription per registration that delivers every report, in order, on a
// thread of its own. The native half (logind on this platform) reports
// through sstpNativeSystemPowerChanged with the token it was given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/logind_power.h"
#include "runtime/error.h"

namespace tessaro {

class nativeSystemPowerSubscription {
 public:
  // `suspendHandled` (optional) runs on the delivery thread after each
  // report before sleep has been handled.
  nativeSystemPowerSubscription(std::function<void()> onSuspend, std::function<void()> onResume,
                                std::function<void()> suspendHandled = {});
  ~nativeSystemPowerSubscription();
  nativeSystemPowerSubscription(const nativeSystemPowerSubscription&) = delete;
  nativeSystemPowerSubscription& operator=(const nativeSystemPowerSubscription&) = delete;

  // Queues one report (true after wake); ignored once stopped.
  void notify(bool resumed);
  // Ends delivery without waiting: reports still queued are dropped, a
  // callback that runs finishes.
  void close();
  // Ends delivery and waits for the delivery thread. Never from onSuspend
  // or onResume.
  void stop();

 private:
  void deliver();

  std::mutex mu;
  std::condition_variable wake;
  bool closed = false;
  std::deque<bool> pending;
  std::function<void()> onSuspend;
  std::function<void()> onResume;
  std::function<void()> suspendHandled;
  std::thread thread_;
};
using nativeSystemPowerSubscriptionPtr = std::shared_ptr<nativeSystemPowerSubscription>;

std::shared_ptr<nativeSystemPowerSubscription> newNativeSystemPowerSubscription(
    std::function<void()> onSuspend, std::function<void()> onResume, std::function<void()> suspendHandled = {});

// The callback of the native half.
extern "C" void sstpNativeSystemPowerChanged(uint64_t token, int resumed);

// The native half's entry points; the production ones speak to logind.
struct NativeSystemPowerEntryPoints {
  // 1 registered, 0 not (with the reason in `why`).
  std::function<int(uint64_t token, PowerStartRefusal* why)> start;
  std::function<void(uint64_t token)> stop;
  std::function<void(uint64_t token)> sleepHandled;
};
NativeSystemPowerEntryPoints logindSystemPowerEntryPoints();

using StopFunction = std::function<void()>;

// Registers the observer: onSuspend before sleep, onResume after wake. The
// stop function may be called any number of times. A refusal is
// "gui.power_registration_failed" around the kind of failure, each from
// the catalogue, so that the window says it in its language.
Result<StopFunction> startGUISystemPowerNotifications(std::function<void()> onSuspend, std::function<void()> onResume);
Result<StopFunction> startGUISystemPowerNotificationsWith(const NativeSystemPowerEntryPoints& native,
                                                          std::function<void()> onSuspend,
                                                          std::function<void()> onResume);

}  // namespace tessaro
