/*
 * Passes the window's calls to an optional host and supplies the answer itself when there is none.
 * Host calls that take a context run synchronously under a time limit, and their errors are
 * reduced to codes before they reach the window. The dialog and emitter callbacks share one
 * reader-writer lock: they are copied under it and run after its release. Startup begins
 * monitoring and a background restore, while a separate blocking loop turns host events into
 * snapshots for the emitter.
 */
#include "netexit/network_exit_controller.h"

#include <chrono>
#include <mutex>

namespace tessaro {

namespace {
using namespace std::chrono_literals;
namespace codes = exitsdk::codes;

// The page knows a failure by its code's exact text: a reason the host
// gave beside the code stays with the host's own callers.
Error forWindow(const Error& err) { return exitsdk::windowCode(err); }
template <typename T>
Result<T> forWindow(Result<T> result) {
  if (!result) return Fail(exitsdk::windowCode(result.error()));
  return result;
}

// Runs fn on the calling thread, so the limit only ends the context: a host that ignores it can
// hold the caller longer. Overload resolution picks the matching forWindow, whether fn yields a
// plain Error or a Result.
template <typename F>
auto withDeadline(Duration limit, F&& fn) {
  auto ctx = WithTimeout(Background(), limit);
  auto result = fn(ctx.ctx);
  ctx.cancel();
  return forWindow(std::move(result));
}
}  // namespace

Json NetworkExitInfo::toJson() const {
  Json j = Json::object();
  j["schemaVersion"] = SchemaVersion;
  j["sdkVersion"] = SDKVersion;
  j["platform"] = Platform;
  j["scope"] = Scope;
  j["state"] = State;
  j["canStart"] = CanStart;
  j["physicalNetworkAvailable"] = PhysicalNetworkAvailable;
  j["requiredBackendCapability"] = RequiredBackendCapability;
  j["code"] = Code;
  return j;
}

// CanStart and PhysicalNetworkAvailable keep their false defaults, in line with the
// "unsupported_platform" code.
NetworkExitInfo fixedNetworkExitInfo() {
  NetworkExitInfo info;
  info.SchemaVersion = 1;
  info.SDKVersion = std::string(exitsdk::kSDKVersion);
  info.Platform = "darwin";
  info.Scope = std::string(exitsdk::kScopePlatformPool);
  info.State = "off";
  info.RequiredBackendCapability = std::string(exitsdk::kRequiredCapability);
  info.Code = "unsupported_platform";
  return info;
}

exitsdk::Snapshot unsupportedExitSnapshot() {
  exitsdk::Snapshot s;
  s.SchemaVersion = 1;
  s.SDKVersion = std::string(exitsdk::kSDKVersion);
  s.State = "off";
  s.Code = "unsupported_platform";
  return s;
}

// Bypasses withDeadline because the caller gets the record even on failure. Version and scope are
// set before the host fills the record, so they are present if it stops early.
std::pair<NetworkExitIdentityInfo, Error> NetworkExitOperations::GetNetworkExitIdentity() {
  NetworkExitIdentityInfo info;
  info.SchemaVersion = 1;
  info.Scope = std::string(exitsdk::kScopePlatformPool);
  if (!host_) return {info, codes::UnsupportedPlatform};
  auto ctx = WithTimeout(Background(), 3s);
  Error err = host_->info(ctx.ctx, info);
  ctx.cancel();
  return {info, forWindow(err)};
}

Result<NetworkExitIdentityInfo> NetworkExitOperations::LoginNetworkExit(const NetworkExitLoginRequest& req) {
  if (!host_) return Fail(codes::UnsupportedPlatform);
  return withDeadline(30s, [&](const ContextPtr& ctx) { return host_->login(ctx, req); });
}

Result<NetworkExitIdentityInfo> NetworkExitOperations::RefreshNetworkExitIdentity() {
  if (!host_) return Fail(codes::UnsupportedPlatform);
  return withDeadline(15s, [&](const ContextPtr& ctx) { return host_->refreshIdentity(ctx); });
}

Error NetworkExitOperations::LogoutNetworkExit() {
  if (!host_) return codes::UnsupportedPlatform;
  return withDeadline(3s, [&](const ContextPtr& ctx) { return host_->logout(ctx); });
}

exitsdk::Snapshot NetworkExitOperations::GetNetworkExitSnapshot() {
  return host_ ? host_->snapshot() : unsupportedExitSnapshot();
}

Result<std::string> NetworkExitOperations::StartNetworkExit(const std::string& scope, bool resumeOnLaunch) {
  if (!host_) return Fail(codes::UnsupportedPlatform);
  return withDeadline(3s, [&](const ContextPtr& ctx) { return host_->start(ctx, scope, resumeOnLaunch); });
}

Error NetworkExitOperations::StopNetworkExit() {
  if (!host_) return codes::UnsupportedPlatform;
  return withDeadline(3s, [&](const ContextPtr& ctx) { return host_->stop(ctx); });
}

Error NetworkExitOperations::SetNetworkExitResumeOnLaunch(bool enabled) {
  if (!host_) return codes::UnsupportedPlatform;
  return withDeadline(3s, [&](const ContextPtr& ctx) { return host_->setResume(ctx, enabled); });
}

Result<std::string> NetworkExitOperations::ExportNetworkExitDiagnostics(const std::string& path) {
  if (!host_) return Fail(codes::UnsupportedPlatform);  // before any dialog
  std::string target = path;
  // A path given by the caller skips the dialog entirely.
  if (target.empty()) {
    std::function<Result<std::string>()> dialog;
    {
      // The lock covers only the copy; holding it while the user decides would block
      // setDiagnosticsDialog and the emitter's setter.
      std::shared_lock lock(mu_);
      dialog = diagnosticsDialog_;
    }
    if (dialog) {
      auto chosen = dialog();
      if (!chosen) return Fail(codes::CredentialUnavailable);
      target = *chosen;
    }
  }
  // Reached with an empty target when the user cancelled or no dialog is installed, so both end as
  // InvalidOptions; a dialog that failed has already returned CredentialUnavailable.
  if (target.empty()) return Fail(codes::InvalidOptions);
  return forWindow(host_->exportDiagnostics(target));
}

void NetworkExitOperations::setDiagnosticsDialog(std::function<Result<std::string>()> dialog) {
  std::unique_lock lock(mu_);
  diagnosticsDialog_ = std::move(dialog);
}

void NetworkExitOperations::notify(const std::string& reason) {
  if (host_) host_->notify(reason);
}

Error NetworkExitOperations::shutdownHost() {
  // Having nothing to shut down counts as success, unlike the window's operations, which report
  // UnsupportedPlatform.
  if (!host_) return {};
  return withDeadline(3s, [&](const ContextPtr& ctx) { return host_->shutdown(ctx, true); });
}

void NetworkExitOperations::setNetworkExitEmitter(Emitter emitter) {
  std::unique_lock lock(mu_);
  emitter_ = std::move(emitter);
}

void NetworkExitOperations::startNetworkExitLifecycle() {
  if (!host_) return;
  host_->startMonitoring();
  // The task captures its own shared pointer, not this object, so the host stays alive until the
  // restore is done even if this object goes first.
  auto host = host_;
  host_->launchBackground([host] {
    // Derived from the host's lifetime rather than Background(), so a closing host ends a running
    // restore before its 3 seconds are up.
    auto ctx = WithTimeout(host->lifetime(), 3s);
    (void)host->restore(ctx.ctx);
    ctx.cancel();
  });
}

void NetworkExitOperations::watchNetworkExit() {
  if (!host_) return;
  auto events = host_->subscribe();
  if (!events) return;
  for (;;) {
    // Blocks until an event arrives or the channel closes; closing it is the way to end this loop.
    auto got = events->receive();
    if (!got.value) return;  // closed
    Emitter emit;
    {
      std::shared_lock lock(mu_);
      emit = emitter_;
    }
    // Events that arrive before an emitter is set are consumed and dropped, not kept for later.
    if (!emit) continue;
    emit(host_->snapshot());  // the current snapshot, not the one in the event
  }
}

}  // namespace tessaro
