// The shutdown, the quit flow, the stop of local LAN sharing and the
// network repair of the window.
#include "app/gui_app.h"

#include "runtime/format.h"

namespace tessaro {

namespace {

// Ends the app, stops local LAN sharing and repairs the network, coordinating page threads with
// the command loop. Each call takes requestMu and checks the state under mu; shutdown, Quit and
// the LAN stop then queue a command with a one-slot reply channel and wait, while the repair runs
// on the calling thread. Quit first asks the loop for a cleanup that may fail and leave the app
// open, and calls shutdown after that succeeds. Shutdown itself is final: it marks the app closed
// before the cleanup and waits for the loop to end.
bool isAttemptStatus(const std::string& s) {
  return s == "connecting" || s == "authenticating" || s == "configuring_network";
}

// Looks at the mode and not at the enabled flag, so a gateway that has been switched off still
// counts as protected. A profile without a base configuration does not.
bool protectedGatewayMode(const std::optional<GUIBaseConfig>& base) {
  if (!base) return false;
  const std::string& mode = base->config.Gateway.mode;
  return mode == "nat_services" || mode == "paired_services";
}

}  // namespace

Error GUIApp::shutdown() {
  // The body runs once. Other callers wait on shutdownDone and return the same shutdownErr, which
  // is written before that channel is closed.
  shutdownOnce.run([this] {
    std::unique_lock requestLock(requestMu);
    std::string status;
    GUISessionPtr session;
    {
      std::unique_lock lock(mu);
      // Set before the attempt is cancelled and the command queued, so a running connect fails its
      // next currency check and new requests are refused.
      closed = true;
      cancelSystemResumeIntentLocked();
      status = state.Status;
      session = currentSession;
    }
    (void)networkExit_->shutdownHost();
    if (isAttemptStatus(status)) {
      if (auto* c = dynamic_cast<GUIConnectCanceler*>(session.get())) c->CancelConnect();
    }
    if (!(status == "disconnected" && !session)) {
      updateState([](GUIState& s) {
        s.Status = "disconnecting";
        s.Message = "Shutting down and restoring network settings...";
        s.Error.clear();
        s.ErrorCode.clear();
        s.Reconnect = {};
      });
    }
    auto reply = std::make_shared<Channel<Error>>(1);
    const bool queued = commands->send(guiShutdownCommand{reply});
    // Released before the waits, so a page request blocked on requestMu can go on and find the app
    // closed without waiting for the network cleanup.
    requestLock.unlock();
    // If the queue was already closed the loop has ended and no reply would come. Waiting on done
    // still works then, as the loop closes it on its way out.
    if (queued) {
      auto r = reply->receive();
      if (r.status == RecvStatus::Ok) shutdownErr = *r.value;
    }
    (void)done->receive();  // returns once the loop has ended and closed it
    shutdownDone->close();
  });
  (void)shutdownDone->receive();
  return shutdownErr;
}

Error GUIApp::Quit() {
  Error exitErr = networkExit_->shutdownHost();
  Error replyErr;
  bool alreadyClosed = false;
  {
    // Held while the loop cleans up, so no other page request can start a connection in between.
    // The scope must end before shutdown is called below, because shutdown takes requestMu itself.
    std::lock_guard requestLock(requestMu);
    cancelSystemResumeIntent();
    std::string status;
    GUISessionPtr session;
    {
      std::shared_lock lock(mu);
      status = state.Status;
      session = currentSession;
      alreadyClosed = closed;
    }
    if (!alreadyClosed) {
      if (isAttemptStatus(status)) {
        if (auto* c = dynamic_cast<GUIConnectCanceler*>(session.get())) c->CancelConnect();
      }
      updateState([](GUIState& s) {
        s.Status = "disconnecting";
        s.Message = "Restoring network settings before exit...";
        s.Error.clear();
        s.ErrorCode.clear();
        s.Reconnect = {};
      });
      auto reply = std::make_shared<Channel<Error>>(1);
      if (!commands->send(guiPrepareQuitCommand{reply})) {
        replyErr = ErrGUIAppClosed;
      } else {
        auto r = reply->receive();
        replyErr = r.status == RecvStatus::Ok ? *r.value : ErrGUIAppClosed;
      }
    }
  }
  if (replyErr) return Error::Join({exitErr, replyErr});
  if (exitErr) return exitErr;
  if (Error err = shutdown()) return err;
  std::function<void()> handler;
  {
    // The handler is copied under the lock and called after it is released, so it can call back
    // into the app without meeting a held mu.
    std::shared_lock lock(mu);
    handler = exitHandler;
  }
  if (handler) handler();
  return {};
}

// Needs mu held. The request runs these checks to refuse early and the loop runs them again,
// because the session or profile can change while the command is queued; the session id ties both
// to the same session. The stopper returned is a plain pointer into currentSession, so the caller
// must hold a reference for as long as it uses it.
Result<GUIProfile> GUIApp::localLANGatewaySessionLocked(const std::string& profileID, uint64_t sessionID,
                                                        GUILocalLANGatewayStopper** stopper) {
  if (closed) return Fail(ErrGUIAppClosed);
  if (state.Status != "connected" || !currentSession || sessionID != currentID)
    return Fail(Error::New("local LAN stop requires the same connected VPN session"));
  if (profileID.empty() || !connectionIntent || connectionIntent->request.Profile.ID != profileID)
    return Fail(Error::New("local LAN stop requires the active profile"));
  if (!protectedGatewayMode(connectionIntent->request.Profile.BaseConfig))
    return Fail(Error::New("the active profile is not a protected LAN gateway"));
  auto* s = dynamic_cast<GUILocalLANGatewayStopper*>(currentSession.get());
  if (!s) return Fail(Error::New("the active VPN session does not support local LAN stop"));
  if (stopper) *stopper = s;
  return connectionIntent->request.Profile;
}

Result<GUIProfile> GUIApp::StopLocalLANGateway(const std::string& rawID) {
  std::lock_guard requestLock(requestMu);
  const char* ws = " \t\r\n\v\f";
  std::string id;
  // Trims surrounding whitespace: "  p1 \n" has its first kept character at 2 and its last at 3,
  // which gives two characters, "p1". A blank id stays empty and is refused by the checks below.
  if (size_t b = rawID.find_first_not_of(ws); b != std::string::npos)
    id = rawID.substr(b, rawID.find_last_not_of(ws) - b + 1);
  uint64_t sessionID = 0;
  {
    std::shared_lock lock(mu);
    sessionID = currentID;
    if (auto checked = localLANGatewaySessionLocked(id, sessionID, nullptr); !checked) return Fail(checked.error());
  }
  auto reply = std::make_shared<Channel<guiStopLocalLANGatewayResult>>(1);
  if (!commands->send(guiStopLocalLANGatewayCommand{id, sessionID, reply})) return Fail(ErrGUIAppClosed);
  // Waits on done as well as on the reply, with no deadline: the loop could end with this command
  // still queued, and then no reply would ever be sent.
  auto r = receiveEither(*reply, *done, std::chrono::steady_clock::time_point::max());
  if (r.which != 0 || !r.a) return Fail(ErrGUIAppClosed);
  if (r.a->err) return Fail(r.a->err);
  return r.a->profile;
}

void GUIApp::handleStopLocalLANGateway(const guiStopLocalLANGatewayCommand& command) {
  auto reply = [&](guiStopLocalLANGatewayResult result) {
    if (command.done) (void)command.done->trySend(std::move(result));
  };
  GUILocalLANGatewayStopper* stopper = nullptr;
  GUISessionPtr keep;
  {
    std::unique_lock lock(mu);
    if (auto checked = localLANGatewaySessionLocked(command.profileID, command.sessionID, &stopper); !checked) {
      lock.unlock();
      reply({GUIProfile{}, checked.error()});
      return;
    }
    // Keeps the session alive after mu is released, since stopper points into it.
    keep = currentSession;
    // Both intents are changed so that a reconnect made from either, such as after a wake, does
    // not switch sharing on again.
    for (auto* intent : {&connectionIntent, &suspendIntent}) {
      if (*intent && (*intent)->request.Profile.ID == command.profileID) {
        GUIProfile copy = cloneGUIProfile((*intent)->request.Profile);
        if (copy.BaseConfig) copy.BaseConfig->config.Gateway.enabled = false;
        (*intent)->request.Profile = std::move(copy);
      }
    }
  }
  Error stopErr;
  if (Error err = stopper->StopLocalLANGateway())
    stopErr = Errorf("LAN access is blocked, but gateway cleanup failed; disconnect VPN to retry cleanup: %w", err);
  Error saveErr;
  GUIProfile saved;
  // Saving goes ahead even if the stop failed, so the gateway stays disabled for later
  // connections. The stored profile is read afresh and only its enabled flag changed, which keeps
  // edits that the running session does not have. The two errors are reported together.
  auto stored = profileStore->Get(command.profileID);
  if (!stored) {
    saveErr = stored.error();
  } else {
    saved = cloneGUIProfile(*stored);
    if (protectedGatewayMode(saved.BaseConfig)) {
      saved.BaseConfig->config.Gateway.enabled = false;
      saveErr = profileStore->Save(saved);
    } else {
      saveErr = Error::New("saved profile is no longer a protected LAN gateway");
    }
  }
  if (saveErr)
    saveErr = Errorf("LAN sharing is stopped for this session, but saving the disabled setting failed: %w", saveErr);
  Error err = Error::Join({stopErr, saveErr});
  if (err) {
    emitLog("error", err.message(), errorTexts(err));
    reply({saved, err});
    return;
  }
  reply({withCredentialAvailability(saved), {}});
  emitLogKey("info", "gui.local_lan_sharing_stopped");
}

Result<GUIRepairResult> GUIApp::RepairNetwork(bool dryRun) {
  // Held throughout the repair, so a Connect cannot start while network settings are being
  // changed.
  std::lock_guard requestLock(requestMu);
  {
    std::shared_lock lock(mu);
    if (closed) return Fail(ErrGUIAppClosed);
    if (state.Status != "disconnected" && state.Status != "error")
      return Fail(Error::New("network repair requires a disconnected VPN"));
    // The error state passes the check above even when a failed cleanup has left its session
    // behind. That session must finish its own disconnect before a repair may run.
    if (currentSession) return Fail(ErrGUICleanupRequired);
  }
  auto result = repair(dryRun);
  if (!result) {
    emitLogKey("error", "gui.network_repair_failed", result.error());
    return Fail(result.error());
  }
  emitLog("info", result->Message);
  return result;
}

}  // namespace tessaro
