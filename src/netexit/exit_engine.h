// What the network-exit host needs of the exit engine. The engine itself is
// not part of this program: a build that carries one implements these
// interfaces; without one the window's operations answer
// "unsupported_platform". Records and codes are those of exit_sdk.h.
#pragma once

#include <memory>

#include "netexit/exit_api.h"
#include "netexit/exit_sdk.h"
#include "runtime/channel.h"
#include "runtime/context.h"

namespace tessaro::exitsdk {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Called once, by the host's shutdown, with the caller's deadline.
  virtual Error Close(const ContextPtr& ctx) = 0;
  // One of "vpn_changed", "network_changed", "suspending", "resumed".
  virtual void NotifyEnvironmentChange(const EnvironmentChange& reason) = 0;
  virtual exitsdk::Snapshot Snapshot() = 0;
  // Always called with the host's lifetime context, so that a run outlives
  // the page's call that asked for it.
  virtual Result<RunID> Start(const ContextPtr& ctx, const StartOptions& options) = 0;
  // "user_stopped" or "environment_changed".
  virtual Error Stop(const ContextPtr& ctx, const StopReason& reason) = 0;
  // Called once with the host's lifetime context; the engine closes the
  // queue when that context ends.
  virtual std::shared_ptr<Channel<Event>> Subscribe(const ContextPtr& ctx) = 0;
};

class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  // A path over the physical network for the identity API's calls.
  virtual Result<std::shared_ptr<NetworkPath>> Acquire(const ContextPtr& ctx) = 0;
};

// Offered by a provider that can report changes of the physical network.
class NetworkWatcher {
 public:
  virtual ~NetworkWatcher() = default;
  // The queue closes when `ctx` ends or the provider stops watching.
  virtual Result<std::shared_ptr<Channel<EnvironmentChange>>> Watch(const ContextPtr& ctx) = 0;
};

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  virtual SessionResult RunSession(const ContextPtr& ctx, const SessionRequest& request) = 0;
};

}  // namespace tessaro::exitsdk
