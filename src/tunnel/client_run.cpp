// The session's run: the message loop on its own thread, the shutdown
// signals and the connect lifecycle turned into an orderly disconnect, and
// the loop's hand-over to the reconnect procedure.
#include <thread>

#include "tunnel/client.h"
#include "tunnel/ppp/ppp_message_loop.h"
#include "tunnel/ppp_session.h"
#include "tunnel/shutdown_signals.h"

namespace tessaro {

namespace {

// How long the loop waits for the PPP engine to finish with the packets it
// was given, to learn whether the engine ended the connection.
constexpr Duration kEngineSettle = std::chrono::seconds(2);

}  // namespace

const Error errReconnectGaveUp = Error::Sentinel("reconnect attempts exhausted");

bool Harborline::connectionLifecycleCancelled() const {
  {
    std::shared_lock lock(mutex);
    if (localShutdown) return true;
  }
  return currentConnectLifecycle()->isDone();
}

bool Harborline::isReconnectRunning() const {
  std::shared_lock lock(mutex);
  return isReconnecting;
}

void Harborline::waitForReconnectWorkerExit() {
  while (isReconnectRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Error Harborline::waitForReconnectCompletion(const ContextPtr& ctx) {
  for (;;) {
    if ((ctx && ctx->isDone()) || connectionLifecycleCancelled()) return ErrContextCanceled;
    if (!isReconnectRunning()) return {};
    if (currentConnectLifecycle()->waitFor(std::chrono::milliseconds(50))) return ErrContextCanceled;
    if (ctx && ctx->isDone()) return ctx->err();
  }
}

Error Harborline::Run() {
  ShutdownSignalContext signals = notifyShutdownSignals(Background());
  Error err = RunContext(signals.ctx);
  signals.release();
  return err;
}

Error Harborline::RunAsDaemon() {
  ShutdownSignalContext signals = notifyShutdownSignals(Background());
  Error err = RunAsDaemonContext(signals.ctx);
  signals.release();
  return err;
}

Error Harborline::RunAsDaemonContext(ContextPtr ctx) {
  logKey(LevelInfo, "SYS", "client.daemon_mode_running");
  return RunContext(std::move(ctx));
}

Error Harborline::RunContext(ContextPtr ctx) {
  auto run = WithCancel(ctx ? ctx : Background());
  ContextPtr lifecycle;
  {
    std::unique_lock lock(lifecycleMutex);
    if (!lifecycleContext) {
      auto made = WithCancel(Background());
      lifecycleContext = made.ctx;
      lifecycleCancel = made.cancel;
    }
    lifecycle = lifecycleContext;
  }
  StopFunc unlink = AfterFunc(lifecycle, run.cancel);
  struct OnExit {
    StopFunc& unlink;
    CancelFunc& cancel;
    ~OnExit() {
      unlink();
      cancel();
    }
  } onExit{unlink, run.cancel};

  if (run.ctx->isDone()) {
    Error cleanup = Disconnect(false);
    waitForReconnectWorkerExit();
    return cleanup;
  }

  auto result = std::make_shared<Channel<Error>>(1);
  std::thread loop([this, loopCtx = run.ctx, result] { result->send(runMessageLoop(loopCtx)); });

  auto wake = std::make_shared<ChannelSignal>();
  result->attachSignal(wake);
  StopFunc ctxWatch = AfterFunc(run.ctx, [wake] { wake->notify(); });
  std::optional<Error> loopErr;
  for (;;) {
    const uint64_t seen = wake->version();
    if (auto r = result->tryReceive(); r.status == RecvStatus::Ok) {
      loopErr = *r.value;
      break;
    }
    if (run.ctx->isDone()) break;
    wake->waitChange(seen, std::chrono::steady_clock::time_point::max());
  }
  ctxWatch();
  result->detachSignal(wake);

  if (loopErr) {
    const bool cancelled = run.ctx->isDone() || connectionLifecycleCancelled();
    Error cleanup = Disconnect(false);
    waitForReconnectWorkerExit();
    loop.join();
    if (cancelled) return cleanup;
    return Error::Join({*loopErr, cleanup});
  }
  Error cleanup = Disconnect(false);
  (void)result->receive();
  loop.join();
  waitForReconnectWorkerExit();
  return cleanup;
}

Error Harborline::reconnectBudgetSpentError() {
  forceRestoreDefaultRoute();
  return reconnectGaveUpError();
}

Error Harborline::reconnectGaveUpError() const {
  int64_t attempts, refusedAt;
  Error last;
  {
    std::shared_lock lock(mutex);
    attempts = maxReconnectTries;
    refusedAt = reconnectRefusedAttempt;
    last = lastReconnectError;
  }
  std::vector<Error> causes{errReconnectGaveUp};
  if (last) causes.insert(causes.begin(), last);
  if (refusedAt > 0) {
    const bool routes = errorIs(last, ErrRoutePlanTooLarge);
    return trError(routes ? "reconnect_stopped_route_plan_too_large" : "reconnect_stopped_password_refused",
                   std::move(causes), refusedAt, last);
  }
  return trError("program_exit_max_reconnect_attempts_reached", std::move(causes), attempts, last);
}

Error Harborline::runMessageLoop(const ContextPtr& ctx) {
  auto cancelled = [&] { return (ctx && ctx->isDone()) || connectionLifecycleCancelled(); };
  for (;;) {
    if (cancelled()) return {};
    ProtocolErrorAccount account;
    sstpConnSession loopSession;
    Error err;
    if (auto reader = acquireConnReader(); !reader) {
      err = reader.error();
    } else {
      loopSession = {(*reader)->conn, (*reader)->generation};
      err = messageLoopFromReader(*this, *reader, account);
    }
    if (cancelled()) return {};
    auto [current, closing] = getConnSnapshot();
    const bool replaced =
        loopSession.conn && IsConnected() && current && !closing && !isConnSessionCurrent(loopSession);
    std::optional<std::string> linkDead = err && !replaced ? takeLinkDeadReason(loopSession) : std::nullopt;
    if (linkDead) {
      // The keepalive closed this generation and has logged why; the loop's
      // read error is only the consequence.
      if (ShouldExit()) return err;
      handleReconnect(*linkDead);
    } else if (err && !replaced) {
      // A connection that the PPP engine ended (the server's LCP
      // Terminate-Request, a fatal PPP error) closes under the loop: the
      // engine's failure is the cause, the closed connection only its sign.
      Error cause = err;
      if (!isSstpProtocolError(err)) {
        if (auto ppp = getPPPManager())
          if (Error failed = ppp->settledFailure(kEngineSettle)) cause = failed;
      }
      logErrorKey("client.message_loop_error", cause);
      if (isSstpProtocolError(err)) {
        logErrorKey("client.server_protocol_issue_stop_reconnect");
        return err;
      }
      if (ShouldExit()) return cause;
      handleReconnect(cause.sameAs(err) ? tr("client.message_loop_connection_error") : cause.message());
    } else {
      if (!isReconnectRunning() && !replaced) {
        // A reconnect the keepalive started may have spent its budget, and
        // closed this connection, before this loop saw the connection end.
        if (ShouldExit()) return reconnectBudgetSpentError();
        logKey(LevelInfo, "CONN", "client.message_loop_normal_exit");
        return {};
      }
      logKey(LevelInfo, "CONN", "message_loop_exit_waiting_reconnect");
    }
    if (Error e = waitForReconnectCompletion(ctx)) return e;
    if (cancelled()) return {};
    if (ShouldExit()) return reconnectBudgetSpentError();
    if (!IsConnected()) {
      forceRestoreDefaultRoute();
      return trError("reconnect_failed", {});
    }
    logKey(LevelInfo, "CONN", "reconnect_successful_continue_message_loop");
  }
}

}  // namespace tessaro
