/*
 * Keeps one stored device identity and the engine that runs on it in step with the user's
 * commands. Commands run one at a time under commands_; login and refreshIdentity also register a
 * cancel function, so that stop, logout and shutdown can interrupt them. login installs a new
 * identity, Resolve hands it out, and Refresh renews it once it has expired or on request. The
 * wish to run is held in wanted_ and in the store's intent, and shutdown decides whether the
 * stored one survives.
 */
#include "netexit/exit_host.h"

#include <array>
#include <cctype>
#include <chrono>

#include "base/config_text.h"
#include "netexit/exit_rules.h"


namespace tessaro {

namespace {

using configtext::trimSpace;
using namespace std::chrono_literals;
namespace codes = exitsdk::codes;

constexpr Duration kEngineStopLimit = 2s;

// Closes an acquired path when the operation that took it ends.
struct pathCloser {
  std::shared_ptr<exitsdk::NetworkPath> path;
  ~pathCloser() {
    if (path) (void)path->Close();
  }
};
}  // namespace

// Tells whether the engine's code should cancel the saved wish to run, as identity_expired does;
// an unlisted or empty code does not. The array size must equal the number of entries, since a
// spare one would be an empty string and match an empty code.
bool exitShutdownWithdraws(std::string_view code) {
  static constexpr std::array<std::string_view, 15> terminal = {
      "binding_failed",        "already_running",        "invalid_options",
      "identity_expired",      "internal_failure",       "runtime_replaced",
      "identity_conflict",     "identity_required",      "protocol_rejected",
      "protocol_unavailable",  "authentication_failed",  "authorization_revoked",
      "administrator_disabled", "credential_unavailable", "backend_capability_required"};
  for (auto c : terminal) {
    if (c == code) return true;
  }
  return false;
}

// ctx_ is the host's own lifetime: runs start under it and pending operations end with it. now and
// host get defaults here, but store and runtime are used unchecked, so the caller must supply
// them.
exitEngineHost::exitEngineHost(NetworkExitHostOptions options) : opt_(std::move(options)) {
  if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
  if (!opt_.host) opt_.host = processHost();
  auto life = WithCancel(Background());
  ctx_ = life.ctx;
  cancel_ = life.cancel;
}

exitEngineHost::~exitEngineHost() {
  {
    std::lock_guard lock(backgroundMu_);
    closing_ = true;
  }
  cancelPending();
  cancel_();
  // The threads are moved out under the lock and joined without it, so a task that needs
  // backgroundMu_ on its way out can still finish.
  std::vector<backgroundThread> threads;
  {
    std::lock_guard lock(backgroundMu_);
    threads.swap(threads_);
  }
  for (auto& b : threads) {
    if (!b.thread.joinable()) continue;
    // A task holding the last reference destroys the host on its own thread,
    // after its last use of the host; that thread cannot join itself.
    if (b.thread.get_id() == std::this_thread::get_id()) {
      b.thread.detach();
    } else {
      b.thread.join();
    }
  }
}

// Gives a command a context that ends with the caller's, with the host's, or through
// cancelPending. done must run when the command is over; login and refreshIdentity call it from a
// local destructor, before commands_ is released.
exitEngineHost::pendingOperation exitEngineHost::operation(const ContextPtr& ctx) {
  auto derived = WithCancel(ctx);
  StopFunc unlink = AfterFunc(ctx_, derived.cancel);
  uint64_t epoch;
  {
    std::lock_guard lock(pendingMu_);
    epoch = ++pendingEpoch_;
    pendingCancel_ = derived.cancel;
  }
  auto done = [this, unlink, cancel = derived.cancel, epoch] {
    unlink();
    cancel();
    std::lock_guard lock(pendingMu_);
    // Clears the slot only if it is still this operation's. If cancelPending has raised the number
    // from 5 to 6, operation 5 leaves the slot alone.
    if (pendingEpoch_ == epoch) pendingCancel_ = nullptr;
  };
  return {derived.ctx, done};
}

void exitEngineHost::cancelPending() {
  std::lock_guard lock(pendingMu_);
  if (pendingCancel_) pendingCancel_();
  ++pendingEpoch_;
}

Result<exitStoredState> exitEngineHost::metadata(const ContextPtr& ctx) {
  exitStoredState state;
  Error err = opt_.store->locked(ctx, [&]() -> Error {
    auto loaded = opt_.store->load();
    if (!loaded) return loaded.error();
    state = std::move(*loaded);
    return {};
  });
  if (err) return Fail(err);
  return state;
}

// State and bundle are loaded under one store lock, so they belong together. Success means that an
// identity is present, which lets callers dereference it without a test.
Result<exitEngineHost::storedIdentity> exitEngineHost::read(const ContextPtr& ctx) {
  storedIdentity out;
  Error err = opt_.store->locked(ctx, [&]() -> Error {
    auto loaded = opt_.store->load();
    if (!loaded) return loaded.error();
    if (!loaded->identity) return codes::IdentityRequired;
    auto bundle = opt_.store->bundle(*loaded);
    if (!bundle) return bundle.error();
    out.state = std::move(*loaded);
    out.bundle = std::move(*bundle);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// A provider's success with a null pointer counts as a failure too, so a path returned here is not
// null.
Result<std::shared_ptr<exitsdk::NetworkPath>> exitEngineHost::acquirePath(const ContextPtr& ctx) {
  if (!opt_.network) return Fail(codes::PhysicalNetworkUnavailable);
  auto path = opt_.network->Acquire(ctx);
  if (!path || !*path) return Fail(codes::PhysicalNetworkUnavailable);
  return *path;
}

Error exitEngineHost::stopEngine(const ContextPtr& ctx, const char* reason) {
  return opt_.runtime->Stop(ctx, reason);
}

Error exitEngineHost::info(const ContextPtr& ctx, NetworkExitIdentityInfo& out) {
  return opt_.store->info(ctx, out);
}

// The engine is stopped and the old intent withdrawn before the server is asked, while the new
// identity is installed only at the end. A login refused by the server therefore leaves the old
// identity stored, with nothing asking it to run.
Result<NetworkExitIdentityInfo> exitEngineHost::login(const ContextPtr& ctx, const NetworkExitLoginRequest& req) {
  std::lock_guard commands(commands_);
  if (closing_) return Fail(codes::Closed);
  auto op = operation(ctx);
  struct release {
    std::function<void()> fn;
    ~release() { fn(); }
  } releaseOp{op.done};
  wanted_ = false;

  auto origin = canonicalExitOrigin(req.APIBase);
  if (!origin) return Fail(origin.error());

  {
    auto stopCtx = WithTimeout(op.ctx, kEngineStopLimit);
    Error err = stopEngine(stopCtx.ctx, "user_stopped");
    stopCtx.cancel();
    if (err) return Fail(codes::Closed);
  }

  auto previous = read(op.ctx);
  if (!previous) {
    if (!errorIs(previous.error(), codes::IdentityRequired)) return Fail(previous.error());
  } else {
    const std::string key = previous->state.identity->key();
    if (Error err = opt_.store->setIntent(op.ctx, key, false, false)) return Fail(err);
  }

  if (!opt_.hardware) return Fail(codes::IdentityRequired);
  auto hardware = opt_.hardware(op.ctx);
  if (!hardware) return Fail(codes::IdentityRequired);

  auto path = acquirePath(op.ctx);
  if (!path) return Fail(path.error());
  pathCloser closer{*path};

  networkExitAPI api{*origin, opt_.roots, opt_.host};
  auto grant = api.login(op.ctx, path->get(), req);
  if (!grant) return Fail(grant.error());
  exitDeviceConfig config;
  if (Error err = api.registerDevice(op.ctx, path->get(), *grant, req.DeviceName, *hardware, config)) {
    return Fail(err);
  }
  // registerDevice judged expiry by the system clock. This check goes by opt_.now, which the
  // options may replace, and yields the URL to store.
  auto controlURL = config.controlURL(opt_.now());
  if (!controlURL) return Fail(controlURL.error());

  exitIdentityRecord identity;
  identity.accountLabel = trimSpace(req.Account);
  identity.apiBase = *origin;
  identity.ownerID = grant->uid;
  identity.deviceID = config.device_id;
  identity.hardwareID = *hardware;
  identity.controlURL = *controlURL;
  identity.expiresAt = config.expires_at;
  exitCredentialBundle bundle{*origin, grant->uid, config.device_id, *hardware,
                              config.sstp_device_token, config.tunnel_token};
  if (Error err = opt_.store->install(op.ctx, "", false, identity, bundle, std::nullopt)) return Fail(err);

  NetworkExitIdentityInfo out;
  if (Error err = opt_.store->info(op.ctx, out)) return Fail(err);
  return out;
}

Result<NetworkExitIdentityInfo> exitEngineHost::refreshIdentity(const ContextPtr& ctx) {
  std::lock_guard commands(commands_);
  if (closing_) return Fail(codes::Closed);
  auto op = operation(ctx);
  struct release {
    std::function<void()> fn;
    ~release() { fn(); }
  } releaseOp{op.done};

  const std::string state = opt_.runtime->Snapshot().State;
  if (state != "off" && state != "unavailable" && state != "auth_required") {
    return Fail(codes::AlreadyRunning);
  }
  auto stored = read(op.ctx);
  if (!stored) return Fail(stored.error());
  auto path = acquirePath(op.ctx);
  if (!path) return Fail(path.error());
  pathCloser closer{*path};
  auto grant = Refresh(op.ctx, stored->state.identity->identity(), stored->bundle.sstp, path->get());
  if (!grant) return Fail(grant.error());
  NetworkExitIdentityInfo out;
  if (Error err = opt_.store->info(op.ctx, out)) return Fail(err);
  return out;
}

// Takes neither commands_ nor the pending slot, so it can run while a command holds the lock, and
// cancelPending does not reach it. An identity that has not expired is returned without using the
// network.
Result<exitsdk::DeviceIdentity> exitEngineHost::Resolve(const ContextPtr& ctx, const std::string& key) {
  auto stored = read(ctx);
  if (!stored) return Fail(stored.error());
  const exitIdentityRecord& record = *stored->state.identity;
  if (record.key() != key) return Fail(codes::IdentityConflict);
  if (!opt_.hardware) return Fail(codes::IdentityConflict);
  auto hardware = opt_.hardware(ctx);
  if (!hardware || *hardware != record.hardwareID) return Fail(codes::IdentityConflict);
  exitsdk::DeviceIdentity identity = record.identity();
  // An expiry equal to now counts as past: with both at 12:00:00, the identity is renewed.
  if (identity.ExpiresAt > opt_.now()) return identity;

  auto path = acquirePath(ctx);
  if (!path) return Fail(path.error());
  pathCloser closer{*path};
  auto token = opt_.store->Read(ctx, identity.TokenReference);
  if (!token) return Fail(token.error());
  auto grant = Refresh(ctx, identity, *token, path->get());
  if (!grant) return Fail(grant.error());
  return grant->Identity;
}

// Reads the store again and compares key, token reference and token, so a caller with an outdated
// identity gets IdentityConflict instead of renewing on old data. The new tokens are stored before
// the grant is returned.
Result<exitsdk::DeviceGrant> exitEngineHost::Refresh(const ContextPtr& ctx, const exitsdk::DeviceIdentity& identity,
                                                     const std::string& token, exitsdk::NetworkPath* path) {
  auto stored = read(ctx);
  if (!stored) return Fail(stored.error());
  const exitIdentityRecord& record = *stored->state.identity;
  if (record.key() != identity.Key || record.identity().TokenReference != identity.TokenReference ||
      stored->bundle.sstp != token) {
    return Fail(codes::IdentityConflict);
  }
  networkExitAPI api{record.apiBase, opt_.roots, opt_.host};
  exitDeviceConfig config;
  if (Error err = api.refresh(ctx, path, identity.DeviceID, stored->bundle.refresh, config)) return Fail(err);
  auto controlURL = config.controlURL(opt_.now());
  if (!controlURL) return Fail(controlURL.error());

  exitIdentityRecord next = record;
  next.controlURL = *controlURL;
  next.expiresAt = config.expires_at;
  exitCredentialBundle bundle = stored->bundle;
  bundle.sstp = config.sstp_device_token;
  bundle.refresh = config.tunnel_token;
  if (Error err = opt_.store->install(ctx, identity.Key, true, next, bundle, token)) return Fail(err);
  return exitsdk::DeviceGrant{next.identity(), bundle.sstp};
}

Result<std::string> exitEngineHost::start(const ContextPtr& ctx, const std::string& scope, bool resumeOnLaunch) {
  std::lock_guard commands(commands_);
  if (closing_) return Fail(codes::Closed);
  if (scope != exitsdk::kScopePlatformPool) return Fail(codes::InvalidOptions);
  if (!opt_.sessions) return Fail(codes::ProtocolUnavailable);
  if (suspended_) return Fail(codes::PhysicalNetworkUnavailable);
  auto stored = read(ctx);
  if (!stored) return Fail(stored.error());
  const std::string key = stored->state.identity->key();
  // The wish is saved before the engine starts and withdrawn when Start fails. resumeOnLaunch is
  // written as given both times, so a failed start keeps that choice.
  if (Error err = opt_.store->setIntent(ctx, key, true, resumeOnLaunch)) return Fail(err);
  activeKey_ = key;
  wanted_ = true;
  auto run = opt_.runtime->Start(ctx_, exitsdk::StartOptions{key, scope});
  if (run) return *run;
  wanted_ = false;
  (void)opt_.store->setIntent(ctx, key, false, resumeOnLaunch);
  return Fail(run.error());
}

Error exitEngineHost::clearWanted(const ContextPtr& ctx) {
  wanted_ = false;
  auto state = metadata(ctx);
  if (!state) return state.error();
  if (!state->identity) return {};
  return opt_.store->setIntent(ctx, state->identity->key(), false, state->resumeOnLaunch);
}

Error exitEngineHost::stop(const ContextPtr& ctx) {
  // This line and the next come before the lock because a login may hold commands_ during a
  // network call; cancelling it first lets stop get its turn sooner.
  wanted_ = false;
  cancelPending();
  std::lock_guard commands(commands_);
  // The engine is stopped even when the intent could not be cleared, and a failed Stop outranks
  // that error.
  Error cleared = clearWanted(ctx);
  if (stopEngine(ctx, "user_stopped")) return codes::Closed;
  return cleared;
}

// The stored login is removed only after the engine has stopped; if Stop fails, the store is left
// as it is.
Error exitEngineHost::logout(const ContextPtr& ctx) {
  wanted_ = false;
  cancelPending();
  std::lock_guard commands(commands_);
  if (stopEngine(ctx, "user_stopped")) return codes::Closed;
  return opt_.store->logout(ctx);
}

// closing_ is set before commands_ is taken, so a login, refreshIdentity, start or setResume still
// waiting for the lock returns Closed when it gets it. With persist false the saved intent is not
// touched.
Error exitEngineHost::shutdown(const ContextPtr& ctx, bool persist) {
  {
    std::lock_guard lock(backgroundMu_);
    closing_ = true;
  }
  cancelPending();
  cancel_();

  Error result;
  Error closeErr;
  {
    std::lock_guard commands(commands_);
    if (persist) {
      auto state = metadata(ctx);
      if (!state) {
        result = state.error();
      } else if (state->identity) {
        // The wish survives only when resuming is on, the engine is wanted and its code is not
        // terminal. With both flags true, administrator_disabled withdraws it and an empty code
        // keeps it.
        bool withdraw = !state->resumeOnLaunch || !wanted_ ||
                        exitShutdownWithdraws(opt_.runtime->Snapshot().Code);
        if (withdraw) {
          result = opt_.store->setIntent(ctx, state->identity->key(), false, state->resumeOnLaunch);
        }
      }
    }
    closeErr = opt_.runtime->Close(ctx);
  }

  // Wait for the background tasks, but no longer than the caller allows.
  std::unique_lock lock(backgroundMu_);
  // The callback takes backgroundMu_ before notifying, so the end of ctx cannot slip unnoticed
  // between the wait's test and its sleep.
  StopFunc wake = AfterFunc(ctx, [this] {
    std::lock_guard inner(backgroundMu_);
    backgroundCv_.notify_all();
  });
  backgroundCv_.wait(lock, [&] { return background_ == 0 || ctx->isDone(); });
  const bool finished = background_ == 0;
  lock.unlock();
  wake();
  if (!finished) return codes::Closed;
  if (closeErr) return codes::Closed;
  return result;
}

// Passes the stored requested flag back unchanged. Holding commands_ keeps the host's other
// commands from altering it between the read and the write.
Error exitEngineHost::setResume(const ContextPtr& ctx, bool enabled) {
  std::lock_guard commands(commands_);
  if (closing_) return codes::Closed;
  auto state = metadata(ctx);
  if (!state) return state.error();
  if (!state->identity) return codes::IdentityRequired;
  return opt_.store->setIntent(ctx, state->identity->key(), state->requested, enabled);
}

}  // namespace tessaro
