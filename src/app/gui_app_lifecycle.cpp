// Connect, disconnect, the command loop and the connection intent.
#include "app/gui_app.h"

#include "app/gui_error_code.h"
#include "base/process_state.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// Turns connect and disconnect requests into commands on a queue and runs them one at a time in
// the command loop, which also takes sleep, wake, session end, quit and shutdown commands. A
// request takes requestMu, checks and updates the shared state under mu, then queues its command,
// so a slow network step holds up the loop and not the caller. An accepted connect is stamped with
// an intent generation, and each later stage compares that stamp again, because a disconnect,
// sleep or newer intent can overtake it. The session being set up or running is kept in
// currentSession until a disconnect of it succeeds.
bool isAttemptStatus(const std::string& s) {
  return s == "connecting" || s == "authenticating" || s == "configuring_network";
}

// Measures on the wall clock. Callers pass the time the request was made where there is one, so
// the result includes the wait in the queue as well as the work.
int64_t millisSince(WallTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
}

}  // namespace

// ---- connection intent ----

void GUIApp::acceptConnectionIntentLocked(guiConnectCommand& command) {
  // The cancel has to come first: it raises the generation and drops the old intent. With the
  // generation at 7, it becomes 8 and this command is stamped 8, so a command still queued with 7
  // fails connectCommandCurrentLocked. Stamping before the cancel would make the new command stale
  // at once.
  cancelSystemResumeIntentLocked();
  systemSuspended = false;
  command.intentGeneration = intentGeneration;
  guiConnectCommand copy = command;
  // The stored intent gets its own clone of the profile, because StopLocalLANGateway later
  // replaces the profile in the intent while the command itself may still be in use by the loop.
  copy.request.Profile = cloneGUIProfile(command.request.Profile);
  connectionIntent = std::move(copy);
}

// Requires mu held exclusively. Raising the generation invalidates a connect command already
// queued or running, even though nothing removes it from the queue; its next currency check simply
// fails. The resume context is cancelled as well, so a wake verification waiting on it is told to
// stop.
void GUIApp::cancelSystemResumeIntentLocked() {
  ++intentGeneration;
  connectionIntent.reset();
  suspendIntent.reset();
  resumePending = false;
  if (resumeCancel) {
    resumeCancel();
    resumeCancel = nullptr;
  }
  resumeCtx = nullptr;
}

void GUIApp::cancelSystemResumeIntent() {
  std::unique_lock lock(mu);
  cancelSystemResumeIntentLocked();
}

// Decides whether an attempt may still go on, and needs mu held at least shared. While a resume is
// pending, a command from the current power epoch alone passes: with powerEpoch at 3, a command
// carrying 3 goes on and one carrying 0 or 2 does not. The answer holds only while the lock is
// held, so code that acts on it must check and act under one lock.
bool GUIApp::connectCommandCurrentLocked(const guiConnectCommand& command) const {
  if (closed || systemSuspended) return false;
  if (!connectionIntent || command.intentGeneration != intentGeneration) return false;
  if (resumePending && command.resumeEpoch != powerEpoch) return false;
  return state.Status != "disconnecting";
}

bool GUIApp::connectCommandCurrent(const guiConnectCommand& command) {
  std::shared_lock lock(mu);
  return connectCommandCurrentLocked(command);
}

// Ends the pending resume once its attempt has an outcome. Epoch 0 marks a command that does not
// come from a resume, and a differing epoch belongs to an earlier sleep or wake; both leave the
// pending resume alone.
void GUIApp::completeSystemResumeLocked(const guiConnectCommand& command) {
  if (command.resumeEpoch == 0 || command.resumeEpoch != powerEpoch) return;
  suspendIntent.reset();
  resumePending = false;
  if (resumeCancel) {
    resumeCancel();
    resumeCancel = nullptr;
  }
  resumeCtx = nullptr;
}

ContextPtr GUIApp::resumeContext(const guiConnectCommand& command) {
  {
    std::shared_lock lock(mu);
    if (powerEpoch == command.resumeEpoch && resumePending && connectionIntent && resumeCtx &&
        intentGeneration == command.intentGeneration)
      return resumeCtx;
  }
  // An overtaken command gets a context that is already cancelled, not a null one, so the caller
  // can pass it on unchecked and the verification sees a cancellation.
  auto ended = WithCancel(Background());
  ended.cancel();
  return ended.ctx;
}

// ---- page requests ----

bool GUIApp::sendCommand(guiCommand command) { return commands->send(std::move(command)); }

Error GUIApp::Connect(const GUIConnectRequest& input) {
  const WallTime requestedAt = std::chrono::system_clock::now();
  GUIConnectRequest request = input;
  request.Profile = normalizeGUIProfile(request.Profile);
  if (request.RememberPassword) request.Profile.RememberPassword = true;
  const GUIProfile& profile = request.Profile;

  // Held to the end of the request, so that the state checks below, the password changes and the
  // queued command cannot interleave with another page request that takes requestMu.
  std::lock_guard requestLock(requestMu);
  {
    std::shared_lock lock(mu);
    if (closed) return ErrGUIAppClosed;
    // A session still held in the error state means its cleanup failed. It has to be disconnected
    // successfully first, since a new attempt would overwrite currentSession and lose the
    // reference needed for that cleanup. This check must precede the next one, which lets the
    // error state through.
    if (currentSession && state.Status == "error") return ErrGUICleanupRequired;
    if (state.Status != "disconnected" && state.Status != "error") return ErrGUIAlreadyConnected;
  }
  auto stored = profileStore->Get(profile.ID);
  if (!stored && !errorIs(stored.error(), ErrGUIProfileNotFound)) return stored.error();
  // The stored profile is consulted because the request brings its own copy: a form that drops the
  // paired mode would otherwise connect with sharing that the saved profile has ruled out.
  if (stored && stored->BaseConfig && stored->BaseConfig->config.Gateway.mode == "paired_services" &&
      (!profile.BaseConfig || profile.BaseConfig->config.Gateway.mode != "paired_services"))
    return Error::New("a paired LAN gateway profile cannot return to unpaired sharing");

  const std::string key = guiCredentialKey(profile);
  const std::string endpoint = formatGUIEndpoint(profile.Server, profile.Port);
  std::string password = request.Password;
  if (password.empty() && profile.RememberPassword) {
    auto saved = keptPassword(key);
    if (!saved) {
      // A password is remembered for one server, port and user name, so an
      // edit of any of them leaves the profile without one. The card says
      // so by its class, in the user's words; the key stays in the details.
      Error err = Errorf("load saved credential: %w", saved.error());
      updateState([&](GUIState& s) {
        s = GUIState{};
        s.Status = "error";
        s.Server = endpoint;
        s.Message = "Connection failed";
        s.setError(err);
        s.ErrorCode = guiErrorCode(err);
      });
      emitLogKey("error", "gui.connection_failed", err);
      return err;
    }
    password = *saved;
  }
  // The configuration is built here just to refuse bad settings before a password is forgotten or
  // held and before the state changes. The loop builds it again for the session itself.
  if (auto config = configFromGUIProfile(profile, password); !config) return config.error();

  // A typed password is held for the next attempt until a server answers
  // it, and remembered only once a server has accepted it
  // (rememberAcceptedPassword): one a server refuses is never offered again.
  if (!request.RememberPassword) {
    if (Error err = forgetPasswords(key)) return Errorf("remove saved credential: %w", err);
  } else if (!request.Password.empty()) {
    holdTypedPassword(key, request.Password);
  }

  guiConnectCommand command;
  command.requestedAt = requestedAt;
  command.request = request;
  // The password travels in command.password, which may be the kept one and not the typed one.
  // Clearing the request's field leaves one place to look, the one forgetRefusedPassword compares
  // and clears in the intents.
  command.request.Password.clear();
  command.password = password;
  updateState([&](GUIState& s) {
    // Runs inside the update so that the new intent and the connecting state appear under the same
    // lock. It also writes the generation into the command, so it has to happen before
    // sendCommand.
    acceptConnectionIntentLocked(command);
    s = GUIState{};
    s.Status = "connecting";
    s.Server = endpoint;
    s.Message = "Opening secure channel...";
  });
  emitLogKey("info", "gui.connecting_to", endpoint);
  // A closed queue means the loop has ended and nobody will act on the intent, so it is withdrawn
  // and the connecting state replaced by an error.
  if (!sendCommand(command)) {
    cancelSystemResumeIntent();
    updateState([](GUIState& s) {
      s.Status = "error";
      s.Message = "Controller is shut down";
      s.Error = ErrGUIAppClosed.message();
      s.ErrorCode = guiErrorCode(ErrGUIAppClosed);
    });
    return ErrGUIAppClosed;
  }
  return {};
}

Error GUIApp::Disconnect() {
  const WallTime requestedAt = std::chrono::system_clock::now();
  std::lock_guard requestLock(requestMu);
  GUISessionPtr session;
  bool attempt = false;
  {
    std::unique_lock lock(mu);
    // Read before the cancel below, which clears the flag. A disconnecting state normally means
    // the work is already under way and the call returns success, but with a resume pending the
    // disconnect belonged to that cycle, so the request goes on and queues a command of its own.
    const bool wasResumePending = resumePending;
    cancelSystemResumeIntentLocked();
    if (closed) return ErrGUIAppClosed;
    const std::string& st = state.Status;
    if (st == "disconnected") return {};
    if (st == "disconnecting" && !wasResumePending) return {};
    const bool accepted = isAttemptStatus(st) || st == "connected" || st == "reconnecting" || st == "error" ||
                          (st == "disconnecting" && wasResumePending);
    if (!accepted) return ErrGUINotConnected;
    attempt = isAttemptStatus(st);
    session = currentSession;
  }
  // The figures stay on the card while the session ends: those it shows
  // now, not the copy taken when it connected.
  const GUIState shown = GetState();
  updateState([&](GUIState& s) {
    s.AssignedIP = shown.AssignedIP;
    s.BytesIn = shown.BytesIn;
    s.BytesOut = shown.BytesOut;
    s.Status = "disconnecting";
    s.Message = "Restoring network settings...";
    s.Error.clear();
    s.ErrorCode.clear();
    s.Reconnect = {};
  });
  emitLogKey("info", "gui.disconnect_requested");
  // The loop may be inside session->Connect and cannot reach the disconnect command until that
  // returns, so the attempt is cancelled from this thread. If the session does not exist yet or
  // cannot be cancelled, the cast gives null and the attempt stops at its next currency check.
  if (attempt) {
    if (auto* c = dynamic_cast<GUIConnectCanceler*>(session.get())) c->CancelConnect();
  }
  if (!sendCommand(guiDisconnectCommand{requestedAt})) return ErrGUIAppClosed;
  return {};
}

// ---- the command loop ----

void GUIApp::commandLoop() {
  for (;;) {
    auto received = commands->receive();
    if (received.status != RecvStatus::Ok) break;
    guiCommand& command = *received.value;
    bool stop = false;
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, guiConnectCommand>) {
            handleConnect(std::move(c));
          } else if constexpr (std::is_same_v<T, guiDisconnectCommand>) {
            handleDisconnect(c.requestedAt);
          } else if constexpr (std::is_same_v<T, guiSessionEndedCommand>) {
            handleSessionEnded(c);
          } else if constexpr (std::is_same_v<T, guiStopLocalLANGatewayCommand>) {
            handleStopLocalLANGateway(c);
          } else if constexpr (std::is_same_v<T, guiPrepareQuitCommand>) {
            // Cleans up but keeps the loop running. Success marks the app closed, and the loop
            // then waits for the shutdown command; failure leaves it open in the error state with
            // the session retained, so the user can disconnect again.
            Error err = disconnectCurrentSession(false);
            if (!err) {
              {
                std::unique_lock lock(mu);
                closed = true;
              }
              updateState([](GUIState& s) { s = GUIState{}; });
            } else {
              updateState([&](GUIState& s) {
                s.Status = "error";
                s.Message = "Exit cancelled: network cleanup needs retry";
                s.setError(err);
                s.ErrorCode = "quit_cancelled";
                s.CleanupRequired = true;
                s.Reconnect = {};
              });
              emitLogKey("error", "gui.exit_cancelled", err);
            }
            // The reply is offered without blocking, so a requester that is no longer waiting
            // cannot stall the loop.
            if (c.done) (void)c.done->trySend(err);
          } else if constexpr (std::is_same_v<T, guiSystemResumeCommand>) {
            handleSystemResume(std::move(c));
          } else if constexpr (std::is_same_v<T, guiSystemSleepCommand>) {
            handleSystemSleep(c);
          } else if constexpr (std::is_same_v<T, guiStartupRecoveryCommand>) {
            handleStartupRecovery();
          } else if constexpr (std::is_same_v<T, guiShutdownCommand>) {
            Error err = disconnectCurrentSession(false);
            if (c.done) (void)c.done->trySend(err);
            stop = true;
          }
        },
        command);
    if (stop) break;
    runThreads_.reap();
  }
  // Later requests see a stopped loop: sends fail and waiters wake.
  commands->close();
  done->close();
}

// Run blocks for the life of the session, hence a thread of its own. It changes no state itself:
// the end is queued with the id and session, so handleSessionEnded can recognise a report that
// arrives after a newer session has taken over.
void GUIApp::startRunThread(uint64_t id, GUISessionPtr session, guiConnectCommand command) {
  runThreads_.start([this, id, session = std::move(session), command = std::move(command)]() mutable {
    Error err = session->Run();
    // The reference goes with the report, so the command loop, not this
    // thread, is where the session is let go.
    (void)commands->send(guiSessionEndedCommand{id, std::move(session), err, std::move(command)});
  });
}

void GUIApp::handleConnect(guiConnectCommand command) {
  const WallTime start = command.requestedAt == WallTime{} ? std::chrono::system_clock::now() : command.requestedAt;
  // The attempt works on its own copy of the command, leaving this one for the failure report. An
  // empty result without an error means the attempt was overtaken, and then nothing is reported
  // here.
  guiConnectAttemptResult result = handleConnectAttempt(command);
  if (result.err) finishConnectFailure(command, result.session, result.err, result.phase);
  emitTrace("info", Sprintf("GUI setup timing: stage=connect_total elapsed_ms=%d status=%s", millisSince(start),
                            GetState().Status));
}

guiConnectAttemptResult GUIApp::handleConnectAttempt(guiConnectCommand command) {
  // This check is repeated after each step that can take time. Once it fails the method returns an
  // empty result, not an error, because the state now belongs to whatever overtook the attempt.
  if (!connectCommandCurrent(command)) return {};
  auto config = configFromGUIProfile(command.request.Profile, command.password);
  if (!config) {
    if (!connectCommandCurrent(command)) return {};
    return {nullptr, config.error(), "config", false};
  }
  if (!connectCommandCurrent(command)) return {};
  auto created = factory(*config);
  if (!created) {
    if (!connectCommandCurrent(command)) return {};
    return {nullptr, Errorf("create VPN session: %w", created.error()), "factory", false};
  }
  GUISessionPtr session = *created;
  uint64_t id = 0;
  bool current = false;
  {
    // The session is registered before it connects, so Disconnect, shutdown and Quit can find and
    // cancel it. Currency is tested under the same lock: a request that came earlier is seen here,
    // and a later one sees the session. An overtaken session stays registered for the following
    // command to disconnect.
    std::unique_lock lock(mu);
    id = ++nextID;
    currentID = id;
    currentSession = session;
    current = connectCommandCurrentLocked(command);
  }
  auto cancel = [&] {
    if (auto* c = dynamic_cast<GUIConnectCanceler*>(session.get())) c->CancelConnect();
  };
  if (!current) {
    cancel();
    return {};
  }

  bool needed = false;
  {
    std::shared_lock lock(mu);
    needed = !startupPrepared;
  }
  // The first attempt repairs leftovers unless startup has already done so; later ones look for
  // evidence on the system. The flag is set after a successful repair, so a failed first repair is
  // tried again on the next connect.
  if (!needed) needed = persistentRecoveryEvidence();
  if (needed) {
    guiStartupRepair repair = repairStartupLeftovers(*session);
    if (repair.err) return {session, repair.err, "startup", false};
    {
      std::unique_lock lock(mu);
      startupPrepared = true;
    }
    // The card says what the repair did here as it does after one at the
    // window's start, through this attempt and the session it makes.
    if (!repair.restored.empty() || !repair.unrestored.empty()) {
      updateState([&](GUIState& s) {
        if (!connectCommandCurrentLocked(command)) return;
        s.Restored = repair.restored;
        s.Unrestored = repair.unrestored;
      });
    }
  }
  if (!connectCommandCurrent(command)) {
    cancel();
    return {};
  }
  // Set before Connect so that events raised while connecting already reach the sink.
  if (auto* t = dynamic_cast<GUIEventSinkTarget*>(session.get())) t->SetGUIEventSink(eventSinkFor(id, session, command));

  if (Error err = session->Connect()) return {session, err, "connect", false};
  // Done before the next currency check: the server's acceptance of the password stays true even
  // if the user has cancelled the attempt meanwhile.
  rememberAcceptedPassword(command);

  if (command.resumeEpoch != 0 && connectCommandCurrent(command)) {
    if (auto* v = dynamic_cast<GUIResumeVerifier*>(session.get())) {
      updateState([&](GUIState& s) {
        if (!connectCommandCurrentLocked(command)) return;
        s.Status = "reconnecting";
        s.Message = "Checking VPN and DNS after system resume...";
        s.Reconnect.Step = "verifying";
        s.Reconnect.ReasonCode = "system_resume";
        s.Reconnect.NextAttemptAt.clear();
      });
      emitTrace("info", "gui_system_power stage=verify_network");
      // Runs without mu, since it may wait on the network. The context ties it to the pending
      // resume, so a new sleep or a disconnect can end it early.
      if (Error err = v->VerifyResumeNetwork(resumeContext(command))) return {session, err, "verify", false};
    }
  }

  GUIMetricsValue metrics = sessionMetrics(session);
  if (!connectCommandCurrent(command)) return {};
  const std::string connectedAt = formatGUITime(std::chrono::system_clock::now());
  bool changed = false;
  updateState([&](GUIState& s) {
    // The check just above does not cover the time until the lock is taken, so it is made again
    // where the state is written. If it fails here, changed stays false and no run thread is
    // started for the session.
    if (!connectCommandCurrentLocked(command)) return;
    completeSystemResumeLocked(command);
    s.Status = "connected";
    s.AssignedIP = metrics.assignedIP;
    s.BytesIn = metrics.bytesIn;
    s.BytesOut = metrics.bytesOut;
    s.ConnectedAt = connectedAt;
    s.Message = "Secure tunnel active";
    s.Error.clear();
    s.ErrorCode.clear();
    s.Reconnect = {};
    changed = true;
  });
  if (!changed) return {};
  emitLogKey("info", "gui.vpn_connected");
  startRunThread(id, session, command);
  return {nullptr, {}, "", true};
}

Error GUIApp::cleanupFailedConnectSession(const GUISessionPtr& session) {
  Error err;
  if (session) err = session->Disconnect(true);
  std::unique_lock lock(mu);
  // The registration is dropped only after a clean disconnect. On failure the session stays, which
  // makes finishConnectFailure report that cleanup is required and Connect refuse until a
  // disconnect succeeds. A null session, as after a configuration or factory error, has nothing to
  // disconnect.
  if (!err && (!session || session == currentSession)) {
    currentSession = nullptr;
    currentID = 0;
  }
  return err;
}

void GUIApp::finishConnectFailure(const guiConnectCommand& command, const GUISessionPtr& session, Error err,
                                  const std::string& phase) {
  // The code is taken before cleanup errors are joined to err, so it names the cause of the failed
  // connect. A startup or config phase decides it alone: any error from the repair gives
  // network_recovery.
  std::string code = phase == "startup" ? "network_recovery" : phase == "config" ? "config" : guiErrorCode(err);
  // The server refused the password: the next Connect asks for it again
  // instead of sending it once more.
  if (code == "auth_failed") code = forgetRefusedPassword(command);
  if (Error cleanup = cleanupFailedConnectSession(session))
    err = Error::Join({err, Errorf("connection cleanup: %w", cleanup)});
  bool retained = false, stopped = false;
  {
    std::shared_lock lock(mu);
    retained = session && session == currentSession;
    // Overtaken by a disconnect, a sleep, the wake work or the shutdown:
    // whoever overtook the attempt reports the outcome.
    stopped = state.Status == "disconnecting" || resumePending || !connectCommandCurrentLocked(command);
  }
  if (stopped) {
    emitLogKey("warn", "gui.connection_stopped", err);
    return;
  }
  updateState([&](GUIState& s) {
    completeSystemResumeLocked(command);
    s.Status = "error";
    s.Message = "Connection failed";
    s.setError(err);
    s.ErrorCode = code;
    s.NameCheck = guiNameCheck(code, err);
    s.CleanupRequired = retained;
    s.AssignedIP.clear();
    s.ConnectedAt.clear();
    s.BytesIn = 0;
    s.BytesOut = 0;
    s.Reconnect = {};
  });
  emitLogKey("error", "gui.connection_failed", err);
}

void GUIApp::handleDisconnect(WallTime requestedAt) {
  const WallTime start = requestedAt == WallTime{} ? std::chrono::system_clock::now() : requestedAt;
  if (Error err = disconnectCurrentSession(false)) {
    updateState([&](GUIState& s) {
      s.Status = "error";
      s.Message = "Disconnect failed";
      s.setError(err);
      s.ErrorCode = "cleanup_failed";
      s.CleanupRequired = true;
      s.Reconnect = {};
    });
    emitLogKey("error", "gui.disconnect_failed", err);
  } else {
    updateState([](GUIState& s) { s = GUIState{}; });
    emitLogKey("info", "gui.vpn_disconnected");
  }
  emitTrace("info", Sprintf("GUI cleanup timing: stage=disconnect_total elapsed_ms=%d status=%s",
                            millisSince(start), GetState().Status));
}

void GUIApp::handleSessionEnded(const guiSessionEndedCommand& command) {
  std::string code = command.err ? guiErrorCode(command.err) : "cleanup_failed";
  // The server refused the password on a reconnect (changed on the server
  // meanwhile): the next Connect asks for it, as after a refused connect,
  // also when a disconnect or the wake work reports the session's end.
  if (code == "auth_failed") code = forgetRefusedPassword(command.connect);
  {
    std::shared_lock lock(mu);
    // Reports can be stale: if session 3 ends while currentID is already 4, or 0 after a
    // disconnect, there is nothing left to clean up. The refused password was dealt with above
    // because that matters for stale reports too.
    if (command.id != currentID || command.session != currentSession) return;
    if (state.Status == "disconnecting" || resumePending) return;
  }
  // What the session had carried when it ended; its address and time go
  // with it.
  const GUIState last = GetState();
  Error err = command.err;
  // The session is told the end was abnormal when Run returned an error. If Run ended cleanly but
  // this cleanup fails, the code stays cleanup_failed from the top; if both fail, the code still
  // names the error from Run and the cleanup error is joined to the text.
  Error cleanup = disconnectCurrentSession(static_cast<bool>(command.err));
  if (cleanup) err = Error::Join({command.err, Errorf("session cleanup: %w", cleanup)});
  if (!err) {
    updateState([](GUIState& s) { s = GUIState{}; });
    emitLogKey("info", "gui.session_ended");
    return;
  }
  updateState([&](GUIState& s) {
    s.Status = "error";
    s.Message = "VPN session ended unexpectedly";
    s.setError(err);
    s.ErrorCode = code;
    s.NameCheck = guiNameCheck(code, err);
    s.CleanupRequired = static_cast<bool>(cleanup);
    s.AssignedIP.clear();
    s.ConnectedAt.clear();
    s.BytesIn = last.BytesIn;
    s.BytesOut = last.BytesOut;
    s.Reconnect = {};
  });
  emitLogKey("error", "gui.session_ended_error", err);
}

// Returns success when there is no session, so repeated disconnects do no harm. The local
// reference keeps the session alive while Disconnect runs without mu. On failure currentSession is
// kept, which is what makes a retry possible.
Error GUIApp::disconnectCurrentSession(bool abnormal) {
  GUISessionPtr session;
  {
    std::shared_lock lock(mu);
    session = currentSession;
  }
  if (!session) return {};
  Error err = session->Disconnect(abnormal);
  std::unique_lock lock(mu);
  if (!err && session == currentSession) {
    currentSession = nullptr;
    currentID = 0;
  }
  return err;
}

}  // namespace tessaro
