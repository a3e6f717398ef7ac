// The controller half of the window observer: a process-wide registry of
// subscriptions by numeric token (from 1, never reused, apart from the
// power observer's), and one subscription per registration that delivers
// only the newest visibility on a thread of its own. The native half (the
// shell's window, on its UI thread) reports through
// sstpNativeWindowActivityChanged with the token it was given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/error.h"

namespace tessaro {

class nativeWindowActivitySubscription {
 public:
  explicit nativeWindowActivitySubscription(std::function<void(bool visible)> onChange);
  ~nativeWindowActivitySubscription();
  nativeWindowActivitySubscription(const nativeWindowActivitySubscription&) = delete;
  nativeWindowActivitySubscription& operator=(const nativeWindowActivitySubscription&) = delete;

  // Replaces any value not yet delivered; ignored once stopped.
  void notify(bool visible);
  // Ends delivery and waits for the delivery thread. Never from onChange.
  void stop();

 private:
  void deliver();

  std::mutex mu;
  std::condition_variable wake;
  bool closed = false;
  std::optional<bool> updates;  // capacity one: the newest undelivered value
  std::function<void(bool)> onChange;
  std::thread thread_;
};

std::shared_ptr<nativeWindowActivitySubscription> newNativeWindowActivitySubscription(
    std::function<void(bool visible)> onChange);

// The callback of the native half.
extern "C" void sstpNativeWindowActivityChanged(uint64_t token, int visible);

// The native half's entry points, given by the shell that owns the window.
struct NativeWindowEntryPoints {
  std::function<int(uint64_t token)> start;  // 1 started, 0 no window found
  std::function<void(uint64_t token)> stop;
};

// Starts the observer; the stop function may be called any number of times.
Result<std::function<void()>> startGUINativeWindowActivity(const NativeWindowEntryPoints& native,
                                                           std::function<void(bool visible)> onChange);

}  // namespace tessaro
