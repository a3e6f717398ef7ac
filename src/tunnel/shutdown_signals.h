// The process's shutdown signals as context cancellation (Go's
// signal.NotifyContext). While at least one registration lives, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT are caught and cancel every registered
// context; releasing the last registration puts the previous dispositions
// back. One watcher thread per process serves all registrations.
#pragma once

#include <csignal>
#include <functional>

#include "runtime/context.h"

namespace tessaro {

inline constexpr int clientShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct ShutdownSignalContext {
  ContextPtr ctx;                // cancelled by the parent or by one of the signals
  std::function<void()> release;  // idempotent; cancels ctx and ends the registration
};

ShutdownSignalContext notifyShutdownSignals(const ContextPtr& parent);

}  // namespace tessaro
