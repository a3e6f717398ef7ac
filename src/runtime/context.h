// Cancellation in the manner of Go's context package. A Context is shared by
// pointer; cancelling a parent cancels every child. Background work waits on
// `done()`-style calls with deadlines and stops when its context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

// Err() of a cancelled context: "context canceled".
extern const Error ErrContextCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Cancels the context it came with; safe to call any number of times, from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  virtual ~Context() = default;

  // Empty until the context ends; then ErrContextCanceled or ErrDeadlineExceeded
  // (a child takes its ancestor's reason), and never changes again.
  virtual Error err() const = 0;
  bool isDone() const { return !err().ok(); }
  virtual std::optional<MonoTime> deadline() const = 0;

  // Blocks until the context ends (true) or `timeout` passes (false).
  virtual bool waitFor(Duration timeout) const = 0;
  // Blocks until the context ends.
  virtual void wait() const = 0;

 private:
  // Only the runtime's own node type derives from Context, so that parents can
  // always register their children directly instead of polling a foreign type.
  friend class ContextNode;
  Context() = default;
};

// A context that never ends.
ContextPtr Background();

struct CancelableContext {
  ContextPtr ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const ContextPtr& parent);
CancelableContext WithDeadline(const ContextPtr& parent, MonoTime deadline);
CancelableContext WithTimeout(const ContextPtr& parent, Duration timeout);

// Runs `fn` on its own thread once `ctx` ends (at once if it already has).
// The returned stop function unregisters it: it returns true if that kept
// `fn` from running, false if `fn` already started, in which case stop waits
// until `fn` has returned, so the caller may free what `fn` uses.
// Called from inside `fn` itself, stop returns false at once instead of
// waiting for its own return.
using StopFunc = std::function<bool()>;
StopFunc AfterFunc(const ContextPtr& ctx, std::function<void()> fn);

}  // namespace tessaro
