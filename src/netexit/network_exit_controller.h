// The network-exit operations the window calls. Whether a host exists is
// fixed at construction; this platform has none, so every operation answers
// with its fixed record or "unsupported_platform". With a host each operation
// delegates under its own deadline, taken from a fresh background context so
// that the page's call cannot shorten it.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "netexit/exit_api.h"
#include "netexit/exit_sdk.h"
#include "netexit/exit_store.h"
#include "runtime/channel.h"
#include "runtime/context.h"

namespace tessaro {

struct NetworkExitInfo {
  int64_t SchemaVersion = 0;
  std::string SDKVersion, Platform, Scope, State;
  bool CanStart = false, PhysicalNetworkAvailable = false;
  std::string RequiredBackendCapability, Code;
  Json toJson() const;
};

NetworkExitInfo fixedNetworkExitInfo();
exitsdk::Snapshot unsupportedExitSnapshot();

// What the operations need of a network-exit host (a build with an engine).
class networkExitHost {
 public:
  virtual ~networkExitHost() = default;
  virtual Error info(const ContextPtr& ctx, NetworkExitIdentityInfo& out) = 0;
  virtual Result<NetworkExitIdentityInfo> login(const ContextPtr& ctx, const NetworkExitLoginRequest& req) = 0;
  virtual Result<NetworkExitIdentityInfo> refreshIdentity(const ContextPtr& ctx) = 0;
  virtual Error logout(const ContextPtr& ctx) = 0;
  virtual exitsdk::Snapshot snapshot() = 0;
  virtual Result<std::string> start(const ContextPtr& ctx, const std::string& scope, bool resumeOnLaunch) = 0;
  virtual Error stop(const ContextPtr& ctx) = 0;
  virtual Error setResume(const ContextPtr& ctx, bool enabled) = 0;
  virtual Result<std::string> exportDiagnostics(const std::string& path) = 0;
  virtual void startMonitoring() = 0;
  // False when the host is closing and the task was not started.
  virtual bool launchBackground(std::function<void()> task) = 0;
  virtual Error restore(const ContextPtr& ctx) = 0;
  // An environment change: "vpn_changed", "network_changed", "suspending",
  // "resumed"; anything else is ignored.
  virtual void notify(const std::string& reason) = 0;
  // Stops everything for good; with persist, decides whether the request
  // stays recorded for the next launch.
  virtual Error shutdown(const ContextPtr& ctx, bool persist) = 0;
  // The engine's events; closed when the host's lifetime ends.
  virtual std::shared_ptr<Channel<exitsdk::Event>> subscribe() = 0;
  virtual ContextPtr lifetime() = 0;
};

class NetworkExitOperations {
 public:
  using Emitter = std::function<void(const exitsdk::Snapshot&)>;
  explicit NetworkExitOperations(std::shared_ptr<networkExitHost> host = nullptr)
      : host_(std::move(host)) {}

  NetworkExitInfo GetNetworkExitInfo() const { return fixedNetworkExitInfo(); }
  NetworkExitInfo CheckNetworkExit() const { return fixedNetworkExitInfo(); }
  // The record and the error both: without a host the record still carries
  // schema version 1 and the pool scope beside "unsupported_platform".
  std::pair<NetworkExitIdentityInfo, Error> GetNetworkExitIdentity();
  Result<NetworkExitIdentityInfo> LoginNetworkExit(const NetworkExitLoginRequest& req);
  Result<NetworkExitIdentityInfo> RefreshNetworkExitIdentity();
  Error LogoutNetworkExit();
  exitsdk::Snapshot GetNetworkExitSnapshot();
  Result<std::string> StartNetworkExit(const std::string& scope, bool resumeOnLaunch);
  Error StopNetworkExit();
  Error SetNetworkExitResumeOnLaunch(bool enabled);
  Result<std::string> ExportNetworkExitDiagnostics(const std::string& path);

  void setNetworkExitEmitter(Emitter emitter);
  // The shell's save dialog for the diagnostics file: the chosen path, empty
  // when the user cancelled.
  void setDiagnosticsDialog(std::function<Result<std::string>()> dialog);
  // Passes an environment change to the host; nothing without one.
  void notify(const std::string& reason);
  // Shuts the host down with persist and a 3-second deadline; nothing without one.
  Error shutdownHost();
  void startNetworkExitLifecycle();
  // Body of the watch thread; returns at once without a host.
  void watchNetworkExit();
  bool hasHost() const { return host_ != nullptr; }

 private:
  std::shared_ptr<networkExitHost> host_;
  std::shared_mutex mu_;
  Emitter emitter_;
  std::function<Result<std::string>()> diagnosticsDialog_;
};

}  // namespace tessaro
