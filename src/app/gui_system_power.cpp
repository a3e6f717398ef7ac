// Sleep and wake: what the controller notes before the machine sleeps, the
// tunnel's teardown before it sleeps, and the wake reconnect on the command
// loop with its bounded, retried attempts.
#include <cerrno>

#include "app/gui_app.h"
#include "app/gui_error_code.h"
#include "app/gui_system_power_probe.h"
#include "platform/name_lookup.h"
#include "runtime/format.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

namespace {

bool isActiveStatus(const std::string& s) {
  return s == "connecting" || s == "authenticating" || s == "configuring_network" || s == "connected" ||
         s == "reconnecting";
}

bool isAttemptStatus(const std::string& s) {
  return s == "connecting" || s == "authenticating" || s == "configuring_network";
}

// The wake reconnect's own progress, shown like the session's.
GUIReconnectState resumeProgress(int64_t attempt, int64_t limit, const std::string& step) {
  GUIReconnectState r;
  r.Attempt = attempt;
  r.Limit = limit;
  r.Step = step;
  r.ReasonCode = "system_resume";
  return r;
}

// Going to sleep: "sleep" while the tunnel is being closed, "asleep" once it
// is; "_no_reconnect" after either for a profile that does not reconnect by
// itself, so the card says from the start that the wake leaves it down.
GUIReconnectState sleepProgress(const std::string& step, bool reconnects) {
  GUIReconnectState r;
  r.Step = reconnects ? step : step + "_no_reconnect";
  r.ReasonCode = "system_sleep";
  return r;
}

int64_t millisSince(WallTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
}

// Calls `visit` on err and everything it wraps or joins until it answers true.
template <typename Visit>
bool anyInChain(const Error& err, const Visit& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.causes())
    if (anyInChain(cause, visit)) return true;
  return false;
}

// The causes marked as the HTTPS stage of a connect (the marker's siblings).
std::vector<Error> httpsStageCauses(const Error& err) {
  std::vector<Error> out;
  anyInChain(err, [&](const Error& e) {
    bool marked = false;
    for (const Error& c : e.causes())
      if (c.sameAs(sstpHTTPSConnectError)) marked = true;
    if (!marked) return false;
    for (const Error& c : e.causes())
      if (!c.sameAs(sstpHTTPSConnectError)) out.push_back(c);
    return true;
  });
  return out;
}

}  // namespace

Error waitForGUIResumeRetry(const ContextPtr& ctx, Duration delay) {
  if (delay > Duration::zero()) (void)ctx->waitFor(delay);
  return ctx->err();
}

bool guiResumeTransportRetryable(const ContextPtr& ctx, const Error& err) {
  if (ctx && ctx->isDone()) return false;
  if (errorIs(err, ErrContextCanceled) || errorIs(err, ErrNetClosed) || errorIs(err, errConnectionClosing))
    return false;
  size_t ownCauses = 0;
  for (const Error& c : err.causes())
    if (!c.sameAs(sstpHTTPSConnectError)) ++ownCauses;
  if (ownCauses > 1) return false;
  if (!errorIs(err, sstpHTTPSConnectError)) return false;
  // Certificate and TLS record failures all carry the TLS layer's marker.
  if (errorIs(err, ErrTLS)) return false;
  const std::vector<Error> stage = httpsStageCauses(err);
  auto within = [&](const auto& test) {
    for (const Error& c : stage)
      if (anyInChain(c, test)) return true;
    return false;
  };
  if (within([](const Error& e) {
        return e.sameAs(ErrIOTimeout) || e.sameAs(ErrDeadlineExceeded) || e.errnum() == ETIMEDOUT;
      }))
    return true;
  if (within([](const Error& e) { return e.sameAs(ErrEOF) || e.sameAs(ErrUnexpectedEOF); })) return true;
  // A name server that failed or refused the server's name, as one whose
  // port refused: the network after a wake may not be settled yet.
  if (within([](const Error& e) {
        return e.sameAs(ErrNameServerFailure) || e.sameAs(ErrNameServerRefused) ||
               e.sameAs(ErrNameServerNotImplemented);
      }))
    return true;
  for (int code : {ECONNRESET, ECONNABORTED, ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ENETDOWN, ETIMEDOUT}) {
    if (within([code](const Error& e) { return e.causes().empty() && e.errnum() == code; })) return true;
  }
  return false;
}

void GUIApp::runBackground(std::function<void()> task) { runThreads_.start(std::move(task)); }

// ---- the notifications ----

void GUIApp::notifySystemSuspend() {
  networkExit_->notify("suspending");
  std::string line;
  {
    std::unique_lock lock(mu);
    if (closed || systemSuspended) return;
    systemSuspended = true;
    ++powerEpoch;
    if (resumeCancel) resumeCancel();
    suspendIntent.reset();
    const bool active = isActiveStatus(state.Status) || resumePending;
    suspendInterruptedAttempt = isAttemptStatus(state.Status);
    if (active && connectionIntent) {
      suspendIntent = *connectionIntent;
      state.Status = "reconnecting";
      state.Message = "Waiting to check network after system wake...";
      state.AssignedIP.clear();
      state.ConnectedAt.clear();
      // No wake has come yet: the card says the tunnel is being closed for
      // the sleep, and the wake's own words wait for the wake. The status
      // stays "reconnecting" whatever the profile: the intent holds until
      // the wake decides, and Disconnect stays offered to drop it.
      state.Reconnect = sleepProgress("sleep", suspendIntent->request.Profile.AutoReconnect);
    }
    line = Sprintf("gui_system_power event=suspend epoch=%d active_intent=%t", powerEpoch, suspendIntent.has_value());
  }
  emitTrace("info", line);
}

void GUIApp::notifySystemResume() {
  networkExit_->notify("resumed");
  std::unique_lock lock(mu);
  if (closed || !systemSuspended) return;
  systemSuspended = false;
  if (!suspendIntent || !connectionIntent || suspendIntent->intentGeneration != intentGeneration) {
    suspendIntent.reset();
    resumePending = false;
    const std::string line = Sprintf("gui_system_power event=resume epoch=%d action=idle", powerEpoch);
    lock.unlock();
    emitTrace("info", line);
    return;
  }
  auto cc = WithCancel(Background());
  resumeCtx = cc.ctx;
  resumeCancel = cc.cancel;
  resumePending = true;
  guiSystemResumeCommand command;
  command.command = *suspendIntent;
  command.command.resumeEpoch = powerEpoch;
  command.epoch = powerEpoch;
  command.ctx = cc.ctx;
  command.requestedAt = std::chrono::system_clock::now();
  GUISessionPtr session = currentSession;
  state.Status = "reconnecting";
  state.Message = "Checking and restoring network after system resume...";
  state.AssignedIP.clear();
  state.ConnectedAt.clear();
  state.Reconnect = resumeProgress(0, 0, "network");
  const std::string line = Sprintf("gui_system_power event=resume epoch=%d action=cleanup", powerEpoch);
  lock.unlock();

  emitTrace("info", line);
  if (auto* c = dynamic_cast<GUIConnectCanceler*>(session.get())) {
    runBackground([session, c] { c->CancelConnect(); });
  }
  // The queue holds eight commands; the offer waits for room and gives up
  // when the wake reconnect is cancelled or the loop has ended.
  runBackground([this, command = std::move(command)]() mutable {
    const ContextPtr ctx = command.ctx;
    for (;;) {
      if (commands->trySend(command)) return;
      if (ctx->isDone() || done->tryReceive().status == RecvStatus::Closed) return;
      (void)ctx->waitFor(std::chrono::milliseconds(10));
    }
  });
}

Error GUIApp::retireSessionBeforeSleep(Duration limit) {
  uint64_t epoch = 0;
  GUISessionPtr session;
  bool attempt = false;
  {
    std::shared_lock lock(mu);
    if (closed || !systemSuspended) return {};
    epoch = powerEpoch;
    session = currentSession;
    attempt = suspendInterruptedAttempt;
  }
  if (!session) {
    noteTunnelClosedForSleep(epoch);
    return {};
  }
  // A connect still under way holds the command loop; end it first.
  if (attempt) {
    if (auto* c = dynamic_cast<GUIConnectCanceler*>(session.get())) c->CancelConnect();
  }
  auto reply = std::make_shared<Channel<Error>>(1);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!commands->trySend(guiSystemSleepCommand{epoch, reply})) {
    if (done->tryReceive().status == RecvStatus::Closed) return ErrGUIAppClosed;
    if (std::chrono::steady_clock::now() >= until) return Translator("en").errorf("gui.sleep_teardown_timed_out", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (std::chrono::steady_clock::now() < until) {
    auto got = reply->receiveUntil(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    if (got.status == RecvStatus::Ok) return *got.value;
    if (done->tryReceive().status == RecvStatus::Closed) return ErrGUIAppClosed;
  }
  return Translator("en").errorf("gui.sleep_teardown_timed_out", {});
}

Result<StopFunction> GUIApp::startSystemPowerObserver(const NativeSystemPowerEntryPoints* native) {
  auto onSuspend = [this] {
    notifySystemSuspend();
    if (Error err = retireSessionBeforeSleep()) emitLogKey("warn", "gui.sleep_cleanup_failed", err);
  };
  auto onResume = [this] { notifySystemResume(); };
  auto started = native ? startGUISystemPowerNotificationsWith(*native, onSuspend, onResume)
                        : startGUISystemPowerNotifications(onSuspend, onResume);
  if (started) {
    std::lock_guard lock(powerObserverMu_);
    StopFunction previous = stopPowerObserver_;
    StopFunction mine = *started;
    stopPowerObserver_ = [previous, mine] {
      if (previous) previous();
      mine();
    };
  }
  return started;
}

// ---- on the command loop ----

void GUIApp::handleSystemSleep(const guiSystemSleepCommand& command) {
  Error err;
  bool current = false;
  {
    std::shared_lock lock(mu);
    current = !closed && systemSuspended && powerEpoch == command.epoch;
  }
  if (current) {
    emitLogKey("info", "gui.sleep_taking_tunnel_down");
    err = disconnectCurrentSession(false);
    if (!err) {
      noteTunnelClosedForSleep(command.epoch);
      // The teardown a failed one left to retry has now been done: nothing
      // needs cleaning up any more, and a failed teardown is no longer news.
      updateState([](GUIState& s) {
        if (!s.CleanupRequired) return;
        if (s.Status == "error" && s.ErrorCode == "cleanup_failed") {
          s = GUIState{};
          return;
        }
        s.CleanupRequired = false;
      });
    }
  }
  if (command.done) (void)command.done->trySend(err);
}

void GUIApp::noteTunnelClosedForSleep(uint64_t epoch) {
  updateState([&](GUIState& s) {
    if (closed || !systemSuspended || powerEpoch != epoch) return;
    if (s.Status != "reconnecting" || s.Reconnect.ReasonCode != "system_sleep") return;
    // A profile without auto-reconnect ends disconnected after the wake:
    // the card says so instead of promising a reconnect.
    const bool reconnects = suspendIntent && suspendIntent->request.Profile.AutoReconnect;
    s.Reconnect = sleepProgress("asleep", reconnects);
  });
}

bool GUIApp::systemResumeCurrentLocked(const guiSystemResumeCommand& command) const {
  if (closed || systemSuspended || !resumePending) return false;
  if (!command.ctx || command.ctx->isDone()) return false;
  if (command.epoch != powerEpoch) return false;
  return connectionIntent && command.command.intentGeneration == intentGeneration;
}

bool GUIApp::systemResumeCurrent(const guiSystemResumeCommand& command) {
  std::shared_lock lock(mu);
  return systemResumeCurrentLocked(command);
}

void GUIApp::finishSystemResumeFailure(const guiSystemResumeCommand& command, const Error& err,
                                       const std::string& reason) {
  std::string code = guiErrorCode(err);
  // The server refused the password after the wake (changed while the
  // machine slept): forgotten, as after a refused connect.
  if (code == "auth_failed") code = forgetRefusedPassword(command.command);
  bool accepted = false;
  updateState([&](GUIState& s) {
    if (!systemResumeCurrentLocked(command)) return;
    accepted = true;
    completeSystemResumeLocked(command.command);
    const bool cleanupRequired = currentSession != nullptr;
    s = GUIState{};
    s.Status = "error";
    s.Message = "System resume recovery needs retry";
    s.setError(err);
    s.ErrorCode = reason == "cleanup" ? "cleanup_failed" : reason == "physical" ? "network_unavailable"
                : reason == "config"  ? "config"
                                      : code;
    s.NameCheck = guiNameCheck(s.ErrorCode, err);
    s.CleanupRequired = cleanupRequired;
  });
  if (!accepted) return;
  emitTrace("error", "gui_system_power stage=failed reason=" + reason);
  // What the window's log says of it: that the reconnect after the wake
  // ended, and why.
  if (reason == "transport_exhausted") {
    const GUIProfile& profile = command.command.request.Profile;
    const int64_t limit = profile.MaxReconnectTries > 0 ? profile.MaxReconnectTries : 1;
    emitLogKey("error", "gui.resume_failed_attempts", limit, limit, err);
  } else if (reason == "physical") {
    emitLogKey("error", "gui.resume_failed_network", err);
  } else if (reason == "cleanup") {
    emitLogKey("error", "gui.resume_failed_cleanup", err);
  } else if (reason == "config") {
    emitLogKey("error", "gui.resume_failed_config", err);
  } else {
    emitLogKey("error", "gui.resume_failed", err);
  }
}

void GUIApp::handleSystemResume(guiSystemResumeCommand command) {
  {
    std::shared_lock lock(mu);
    if (!systemResumeCurrentLocked(command)) return;
    command.command.request.Profile = cloneGUIProfile(command.command.request.Profile);
  }
  struct TimingOnLeave {
    GUIApp* app;
    WallTime requestedAt;
    ~TimingOnLeave() {
      if (requestedAt == WallTime{}) return;
      app->emitTrace("info", Sprintf("GUI resume timing: stage=resume_total elapsed_ms=%d status=%s",
                                     millisSince(requestedAt), app->GetState().Status));
    }
  } timing{this, command.requestedAt};
  const GUIProfile& profile = command.command.request.Profile;

  GUISessionPtr previous;
  {
    std::shared_lock lock(mu);
    previous = currentSession;
  }
  // A session still held from before sleep (its teardown before sleep
  // failed or ran out of time) is restored only over a live link. The
  // teardown before sleep usually leaves none: then the link is awaited
  // below, before the first attempt.
  bool linkReady = false;
  if (previous) {
    if (auto* link = dynamic_cast<GUIResumeLinkWaiter*>(previous.get())) {
      emitTrace("info", "gui_system_power stage=link_wait");
      if (Error err = link->WaitForResumePhysicalLink(command.ctx))
        return finishSystemResumeFailure(command, err, "physical");
      linkReady = true;
    }
    if (!systemResumeCurrent(command)) return;
    emitLogKey("info", "gui.resume_retiring_lifecycle");
    if (Error err = disconnectCurrentSession(false))
      return finishSystemResumeFailure(command, Errorf("resume network cleanup: %w", err), "cleanup");
  }

  const int64_t limit = profile.MaxReconnectTries > 0 ? profile.MaxReconnectTries : 1;
  bool proceed = false;
  updateState([&](GUIState& s) {
    if (!systemResumeCurrentLocked(command)) return;
    if (profile.AutoReconnect) {
      s = GUIState{};
      s.Status = "reconnecting";
      s.Message = "Waiting for physical network after system resume...";
      s.Reconnect = resumeProgress(1, limit, "network");
      proceed = true;
      return;
    }
    cancelSystemResumeIntentLocked();
    s = GUIState{};
  });
  if (!proceed) return;
  {
    // The server refused the intent's password after this sleep began (the
    // refusal was overtaken by the sleep): there is nothing to send.
    std::shared_lock lock(mu);
    if (connectionIntent && connectionIntent->passwordRefused) {
      lock.unlock();
      return finishSystemResumeFailure(
          command, Error::WithCauses("the server refused this password before the sleep; it is not sent again",
                                     {errCHAPAuthenticationFailed}),
          "connect_fatal");
    }
  }

  auto config = configFromGUIProfile(profile, command.command.password);
  if (!config) return finishSystemResumeFailure(command, config.error(), "config");
  if (!linkReady) {
    if (!systemResumeCurrent(command)) return;
    emitTrace("info", "gui_system_power stage=link_wait");
    if (Error err = resumeLinkReady(command.ctx, *config)) return finishSystemResumeFailure(command, err, "physical");
  }

  for (int64_t attempt = 1; attempt <= limit; ++attempt) {
    if (!systemResumeCurrent(command)) return;
    emitTrace("info", Sprintf("gui_system_power stage=physical_wait attempt=%d limit=%d", attempt, limit));
    if (Error err = resumeNetworkReady(command.ctx, *config)) return finishSystemResumeFailure(command, err, "physical");
    bool current = false;
    updateState([&](GUIState& s) {
      if (!systemResumeCurrentLocked(command)) return;
      current = true;
      s.Status = "connecting";
      s.Message = "Reopening secure channel after system resume...";
      s.Reconnect = resumeProgress(attempt, limit, "connecting");
    });
    if (!current) return;
    emitTrace("info", Sprintf("gui_system_power stage=connect attempt=%d limit=%d", attempt, limit));
    guiConnectAttemptResult result = handleConnectAttempt(command.command);
    if (result.connected || !result.err) return;
    // Forgotten before anything can overtake the failed attempt (a
    // Disconnect or a new sleep while it is torn down): that return would
    // keep the refused password for the next wake.
    if (guiErrorCode(result.err) == "auth_failed") (void)forgetRefusedPassword(command.command);

    if (Error cleanup = cleanupFailedConnectSession(result.session)) {
      return finishSystemResumeFailure(command, Error::Join({result.err, Errorf("connection cleanup: %w", cleanup)}),
                                       "cleanup");
    }
    if (!systemResumeCurrent(command)) return;
    bool retryable = false;
    if (result.phase == "verify") {
      retryable = !command.ctx->isDone();
    } else if (result.phase == "connect") {
      retryable = guiResumeTransportRetryable(command.ctx, result.err);
    }
    if (!retryable)
      return finishSystemResumeFailure(command, result.err, result.phase == "connect" ? "connect_fatal" : result.phase);
    if (attempt == limit) return finishSystemResumeFailure(command, result.err, "transport_exhausted");
    const Duration delay = std::chrono::seconds(profile.ReconnectDelay);
    updateState([&](GUIState& s) {
      if (!systemResumeCurrentLocked(command)) return;
      s = GUIState{};
      s.Status = "reconnecting";
      s.Message = "Waiting to retry connection after system resume...";
      s.Reconnect = resumeProgress(attempt + 1, limit, "waiting");
      s.Reconnect.NextAttemptAt = formatGUITime(std::chrono::system_clock::now() +
                                                std::chrono::duration_cast<WallTime::duration>(delay));
      s.Reconnect.LastError = result.err.message();
      s.Reconnect.LastErrorCode = guiErrorCode(result.err);
    });
    if (!systemResumeCurrent(command)) return;
    emitLogKey("warn", "gui.resume_attempt_failed", attempt, limit, result.err);
    emitTrace("info",
              Sprintf("gui_system_power stage=retry_wait reason=transport attempt=%d limit=%d", attempt, limit));
    if (Error err = resumeRetryWait(command.ctx, delay))
      return finishSystemResumeFailure(command, err, "cancelled");
  }
}

}  // namespace tessaro
