// The network-exit host: stands between the window's operations and the exit
// engine. It serialises every engine command, keeps the user's intent in the
// identity store, signs the device in through the identity API, answers the
// engine's identity callbacks, follows sleep, wake and network changes, and
// stops everything when the application quits.
//
// Lifetime: every engine run, subscription, monitoring loop and background
// task lives under the host's lifetime context, which shutdown ends. After
// shutdown every command reports "closed". The destructor ends the lifetime
// and joins every background thread, so no task outlives the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netexit/exit_engine.h"
#include "netexit/exit_store.h"
#include "netexit/network_exit_controller.h"

namespace tessaro {

struct NetworkExitHostOptions {
  std::shared_ptr<networkExitStore> store;
  std::shared_ptr<exitsdk::NetworkProvider> network;
  // This device's hardware identity.
  std::function<Result<std::string>(const ContextPtr&)> hardware;
  // PEM trust roots of the identity API client; empty means the system's.
  std::string roots;
  std::shared_ptr<exitsdk::SessionHandler> sessions;
  std::shared_ptr<exitsdk::Runtime> runtime;
  // The present time, for identity expiry.
  std::function<WallTime()> now;
  // The host the identity API is reached on when the engine lends no
  // path; null: the process's.
  HostPtr host;
};

class exitEngineHost final : public networkExitHost,
                             public std::enable_shared_from_this<exitEngineHost> {
 public:
  explicit exitEngineHost(NetworkExitHostOptions options);
  ~exitEngineHost() override;
  exitEngineHost(const exitEngineHost&) = delete;
  exitEngineHost& operator=(const exitEngineHost&) = delete;

  // Window commands.
  Error info(const ContextPtr& ctx, NetworkExitIdentityInfo& out) override;
  Result<NetworkExitIdentityInfo> login(const ContextPtr& ctx, const NetworkExitLoginRequest& req) override;
  Result<NetworkExitIdentityInfo> refreshIdentity(const ContextPtr& ctx) override;
  Result<std::string> start(const ContextPtr& ctx, const std::string& scope, bool resumeOnLaunch) override;
  Error clearWanted(const ContextPtr& ctx);
  Error stop(const ContextPtr& ctx) override;
  Error logout(const ContextPtr& ctx) override;
  Error shutdown(const ContextPtr& ctx, bool persist) override;
  Error setResume(const ContextPtr& ctx, bool enabled) override;
  Result<std::string> exportDiagnostics(const std::string& path) override;

  // The engine's callbacks; they take no host lock.
  Result<exitsdk::DeviceIdentity> Resolve(const ContextPtr& ctx, const std::string& key);
  Result<exitsdk::DeviceGrant> Refresh(const ContextPtr& ctx, const exitsdk::DeviceIdentity& identity,
                                       const std::string& token, exitsdk::NetworkPath* path);

  // Lifecycle.
  bool launchBackground(std::function<void()> task) override;
  void schedule(std::function<void()> task);
  Error restore(const ContextPtr& ctx) override;
  void recoverWanted();
  void notify(const std::string& reason) override;
  exitsdk::Snapshot snapshot() override;
  void startMonitoring() override;
  std::shared_ptr<Channel<exitsdk::Event>> subscribe() override;
  ContextPtr lifetime() override { return ctx_; }

  // Snapshots the diagnostics export reports (none are recorded by this
  // program; an engine build may add them).
  void recordHistory(const exitsdk::Snapshot& snapshot);

  bool wanted() const { return wanted_.load(); }
  bool suspended() const { return suspended_.load(); }

 private:
  struct pendingOperation {
    ContextPtr ctx;
    std::function<void()> done;
  };
  pendingOperation operation(const ContextPtr& ctx);
  void cancelPending();

  // Store transactions the host runs on top of the store's own.
  Result<exitStoredState> metadata(const ContextPtr& ctx);
  struct storedIdentity {
    exitStoredState state;
    exitCredentialBundle bundle;
  };
  Result<storedIdentity> read(const ContextPtr& ctx);

  Result<std::shared_ptr<exitsdk::NetworkPath>> acquirePath(const ContextPtr& ctx);
  Error stopEngine(const ContextPtr& ctx, const char* reason);
  void backgroundDone();

  NetworkExitHostOptions opt_;
  std::mutex commands_;
  std::atomic<bool> closing_{false};
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> wanted_{false};
  std::atomic<bool> suspended_{false};

  std::mutex pendingMu_;
  CancelFunc pendingCancel_;
  uint64_t pendingEpoch_ = 0;
  std::string activeKey_;  // under commands_

  std::mutex backgroundMu_;
  std::condition_variable backgroundCv_;
  int background_ = 0;
  struct backgroundThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<backgroundThread> threads_;
  std::atomic<bool> autoBusy_{false};
  std::once_flag monitoring_;

  std::mutex historyMu_;
  std::vector<exitsdk::Snapshot> history_;

  std::mutex lifecycleMu_;
  // Completion of the last pre-sleep stop; absent until the first sleep.
  std::shared_ptr<Channel<bool>> suspendDone_;

  std::once_flag subscribed_;
  std::shared_ptr<Channel<exitsdk::Event>> events_;
};

// Codes of a run that shutdown withdraws even when resume-on-launch is on and
// the run was wanted: the next launch could not start it either.
bool exitShutdownWithdraws(std::string_view code);

}  // namespace tessaro
