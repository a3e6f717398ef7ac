// Construction, the displayed state, log entries and the event pump.
#include "app/gui_app.h"

#include <unistd.h>

#include <ctime>

#include "app/gui_data.h"
#include "app/gui_error_code.h"
#include "app/gui_system_power_probe.h"
#include "base/route_plan_limit.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

constexpr size_t kRecentLogLimit = 200;

}  // namespace

// Gives UTC in whole seconds. gmtime_r fills the local tm instead of the shared buffer of gmtime,
// which another thread could overwrite.
std::string formatGUITime(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

GUIReconnectState guiReconnectState(const ReconnectProgress& p) {
  GUIReconnectState r;
  if (p.empty()) return r;
  r.Attempt = p.Attempt;
  r.Limit = p.Limit;
  r.Step = p.Step;
  // An unset time stays an empty string; formatted, it would show as the epoch.
  if (p.NextAttemptAt != WallTime{}) r.NextAttemptAt = formatGUITime(p.NextAttemptAt);
  r.Reason = p.Reason;
  r.ReasonCode = p.ReasonKind;
  r.LastError = p.LastErrorText;
  r.LastErrorCode = guiErrorCode(p.LastError);
  // The details describe LastError, so they go along only when its message is the very text shown.
  // If LastErrorText says something else, the details stay empty rather than contradict it.
  if (p.LastError.message() == p.LastErrorText) r.LastErrorDetails = GUIErrorText::of(p.LastError);
  return r;
}

// Each dependency comes from the options or falls back to a default. The default callbacks capture
// the host and the trust store by value, never the app, so they hold no reference that would keep
// the app alive.
GUIAppPtr NewGUIAppWithOptions(GUIAppOptions options) {
  GUIAppPtr app(new GUIApp());
  app->profileStore = options.ProfileStore ? options.ProfileStore : GUIProfileStorePtr(NewMemoryGUIProfileStore());
  app->openProfileID = options.OpenProfileID;
  app->credentials = options.CredentialStore ? options.CredentialStore : NewMemoryCredentialStore();
  app->host = options.Host ? options.Host : processHost();
  HostPtr host = app->host;
  std::shared_ptr<SystemTrustStore> trust = options.TrustStore ? options.TrustStore : processSystemTrustStore();
  trust->prefetch();
  if (options.SessionFactory) {
    app->factory = options.SessionFactory;
  } else {
    app->factory = [host, trust](const Config& config) {
      return newSstpGUISession(config, SessionDeps{.host = host, .trustStore = trust});
    };
  }
  if (options.RepairNetwork) {
    app->repair = options.RepairNetwork;
  } else {
    app->repair = [host](bool dryRun) { return defaultGUIRepairNetwork(host, dryRun); };
  }
  if (options.GatewayReports) {
    app->gatewayReports = options.GatewayReports;
  } else {
    app->gatewayReports = [host](const Config& config, const GUIGatewayReportOptions& reports, bool list) {
      return controlAPIGatewayReports(config, reports, list, host);
    };
  }
  app->resumeLinkReady = options.ResumeLinkReady;
  if (!app->resumeLinkReady) {
    app->resumeLinkReady = [host](const ContextPtr& ctx, const Config& config) {
      return waitForGUIResumePhysicalLinkWith(host, ctx, config);
    };
  }
  app->resumeNetworkReady = options.ResumeNetworkReady;
  if (!app->resumeNetworkReady) {
    app->resumeNetworkReady = [host](const ContextPtr& ctx, const Config& config) {
      return waitForGUIResumePhysicalNetworkWith(host, ctx, config);
    };
  }
  app->resumeRetryWait = options.ResumeRetryWait ? options.ResumeRetryWait : waitForGUIResumeRetry;
  // This and the channels below must exist before start(), whose threads use them at once.
  app->networkExit_ = std::make_unique<NetworkExitOperations>(options.NetworkExit);
  app->commands = std::make_shared<Channel<guiCommand>>(8);
  app->done = std::make_shared<Channel<int>>(1);
  // Senders use trySend and ignore its result: an emission that cannot be queued is lost, and the
  // sender, which may hold mu, goes on.
  app->stateEvents = std::make_shared<Channel<GUIApp::guiStateEmission>>(64);
  app->logEvents = std::make_shared<Channel<GUIApp::guiLogEmission>>(128);
  app->shutdownDone = std::make_shared<Channel<int>>(1);
  app->start();
  return app;
}

// If no profile path can be determined, profiles live in memory and are gone when the process
// ends.
GUIAppPtr NewGUIApp() {
  GUIAppOptions options;
  if (auto path = DefaultGUIProfilePath()) {
    options.ProfileStore = NewFileGUIProfileStore(*path);
  } else {
    options.ProfileStore = NewMemoryGUIProfileStore();
  }
  options.CredentialStore = NewPlatformCredentialStore();
  return NewGUIAppWithOptions(std::move(options));
}

void GUIApp::start() {
  loopThread_ = std::thread([this] { commandLoop(); });
  pumpThread_ = std::thread([this] { emitterLoop(); });
  // Without a host there is nothing to watch and the thread is never started, which is why the
  // destructor tests joinable() before joining it.
  if (networkExit_->hasHost()) exitWatchThread_ = std::thread([this] { networkExit_->watchNetworkExit(); });
}

// Ends the sources of work first, then joins the threads, which use members of this object. A
// std::thread destroyed while still joinable would terminate the process.
GUIApp::~GUIApp() {
  StopFunction stopPower;
  {
    std::lock_guard lock(powerObserverMu_);
    // Moved out under the lock but called after it is released, so stopping the observer cannot
    // deadlock with code that takes powerObserverMu_.
    stopPower = std::move(stopPowerObserver_);
  }
  if (stopPower) stopPower();
  // A controller is never dropped with a tunnel up: the shutdown takes the
  // session down and ends the loop, whose end ends the pump.
  (void)shutdown();
  if (loopThread_.joinable()) loopThread_.join();
  if (pumpThread_.joinable()) pumpThread_.join();
  // The host's shutdown ended its lifetime, which closes the engine's events.
  if (exitWatchThread_.joinable()) exitWatchThread_.join();
  runThreads_.joinAll();
}

GUIRuntimeInfo GUIApp::GetRuntimeInfo() const { return {kGUIPlatform, kGUIVersion, kMaxDirectRoutes}; }

// Copies the stored state under the lock, then asks the session for live values after releasing
// it. The local shared pointer keeps the session alive meanwhile. The live values go into the copy
// alone; the stored state does not change.
GUIState GUIApp::GetState() {
  GUIState copy;
  GUISessionPtr session;
  bool paused = false;
  {
    std::shared_lock lock(mu);
    copy = state;
    session = currentSession;
    paused = systemSuspended || resumePending;
  }
  // During a system suspend or a pending resume the stored state is returned as it is, without
  // asking the session.
  if (!session || paused) return copy;
  if (copy.Status == "connected" || copy.Status == "reconnecting") {
    if (auto* m = dynamic_cast<GUISessionMetrics*>(session.get())) {
      GUIMetricsValue v = m->GUIMetrics();
      copy.AssignedIP = v.assignedIP;
      copy.BytesIn = v.bytesIn;
      copy.BytesOut = v.bytesOut;
    }
  }
  // "disconnecting" and "error" stand as stored: a session still reporting "connected" must not
  // cover them.
  if (copy.Status != "disconnecting" && copy.Status != "error") {
    if (auto* s = dynamic_cast<GUICoreSnapshotSource*>(session.get())) {
      CoreSnapshot snap = s->GUICoreSnapshot();
      // Other snapshot statuses leave the stored status and reconnect details alone, while address
      // and counters are taken over in either case, replacing those from the metrics above.
      if (snap.Status == "connected" || snap.Status == "reconnecting" || snap.Status == "authenticating" ||
          snap.Status == "configuring_network") {
        copy.Status = snap.Status;
        copy.Reconnect = guiReconnectState(snap.Reconnect);
      }
      copy.AssignedIP = snap.AssignedIP;
      copy.BytesIn = snap.BytesIn;
      copy.BytesOut = snap.BytesOut;
      if (!snap.Message.empty()) copy.Message = snap.Message;
      if (snap.ConnectedAt != WallTime{}) copy.ConnectedAt = formatGUITime(snap.ConnectedAt);
    }
  }
  return copy;
}

bool GUIApp::isClosed() {
  std::shared_lock lock(mu);
  return closed;
}

// ---- state and log events ----

void GUIApp::updateState(const std::function<void(GUIState&)>& change) {
  std::string before, after;
  {
    std::unique_lock lock(mu);
    before = state.Status;
    // Runs with mu held exclusively, so the change must not call anything that locks mu, such as
    // emitLog or isClosed.
    change(state);
    after = state.Status;
    // Queued while mu is still held, so listeners get states in the order in which they were made.
    if (stateEmitter) (void)stateEvents->trySend({stateEmitter, state});
  }
  // Only a move into one of these statuses notifies, and after mu is released: "connecting" to
  // "connected" does, a new message while "connected" does not.
  if (after != before && (after == "connected" || after == "disconnected" || after == "error")) {
    networkExit_->notify("vpn_changed");
  }
}

void GUIApp::emitLog(const std::string& level, const std::string& message, const BilingualText& texts) {
  appendGUIActivityLog(level, message);
  GUILogEntry entry;
  std::function<void(const GUILogEntry&)> emitter;
  {
    std::unique_lock lock(mu);
    ++nextLogSequence;
    // The number is drawn and the entry stored under one lock, so recentLogs stays in sequence
    // order.
    entry = {nextLogSequence, formatGUITime(std::chrono::system_clock::now()), level, message, texts};
    // Drops the oldest entry at the limit: with 200 kept, the next one pushes out the first.
    if (recentLogs.size() >= kRecentLogLimit) recentLogs.erase(recentLogs.begin());
    recentLogs.push_back(entry);
    emitter = logEmitter;
  }
  // The emission carries its own copy of the emitter, so an entry already queued still goes to the
  // old one after setLogEmitter.
  if (emitter) (void)logEvents->trySend({emitter, entry});
}

// Writes to the activity log alone: no sequence number, no place in the recent logs, nothing sent
// to the emitter.
void GUIApp::emitTrace(const std::string& level, const std::string& message) { appendGUIActivityLog(level, message); }

void GUIApp::setStateEmitter(std::function<void(const GUIState&)> emitter) {
  std::unique_lock lock(mu);
  stateEmitter = std::move(emitter);
  // A new listener is sent the current state at once instead of waiting for the next change. Since
  // mu is held, no change can slip in between.
  if (stateEmitter) (void)stateEvents->trySend({stateEmitter, state});
}

void GUIApp::setLogEmitter(std::function<void(const GUILogEntry&)> emitter) {
  std::unique_lock lock(mu);
  logEmitter = std::move(emitter);
}

void GUIApp::setNetworkExitEmitter(std::function<void(const exitsdk::Snapshot&)> emitter) {
  networkExit_->setNetworkExitEmitter(std::move(emitter));
}

void GUIApp::setFileDialogs(GUIFileDialogs dialogs) {
  // Copied before the move below, after which the member's content could no longer be relied on.
  std::function<Result<std::string>()> diagnostics = dialogs.SaveExitDiagnostics;
  {
    std::unique_lock lock(mu);
    fileDialogs = std::move(dialogs);
  }
  networkExit_->setDiagnosticsDialog(std::move(diagnostics));
}

void GUIApp::setExitHandler(std::function<void()> handler) {
  std::unique_lock lock(mu);
  exitHandler = std::move(handler);
}

// Delivers queued emissions on a thread of its own and without mu, so an emitter may call back
// into the app. Each round takes at most one log entry and one state, so a flood of logs cannot
// hold back the states.
void GUIApp::emitterLoop() {
  auto signal = std::make_shared<ChannelSignal>();
  done->attachSignal(signal);
  stateEvents->attachSignal(signal);
  logEvents->attachSignal(signal);
  for (;;) {
    // Read before the queues are polled. Something queued after the polls then changes the version
    // and the wait below returns at once; read later, that wake-up would be missed.
    uint64_t seen = signal->version();
    // Checked ahead of the queues, so emissions still waiting when done closes are not delivered.
    if (done->tryReceive().status == RecvStatus::Closed) break;
    bool delivered = false;
    if (auto log = logEvents->tryReceive(); log.status == RecvStatus::Ok) {
      try {
        log.value->emitter(log.value->entry);
      } catch (...) {
        // A failing emitter loses its emission; the pump goes on.
      }
      delivered = true;
    }
    if (auto st = stateEvents->tryReceive(); st.status == RecvStatus::Ok) {
      try {
        st.value->emitter(st.value->state);
      } catch (...) {
      }
      delivered = true;
    }
    if (!delivered) signal->waitChange(seen, std::chrono::steady_clock::time_point::max());
  }
  done->detachSignal(signal);
  stateEvents->detachSignal(signal);
  logEvents->detachSignal(signal);
}

CoreEventSink GUIApp::eventSinkFor(uint64_t id, GUISessionPtr session, guiConnectCommand command) {
  // The sink runs on the session's own threads, so it must never hold a
  // reference of its own: were the controller to let go meanwhile, the last
  // reference would end on that thread, and the session would be destroyed
  // on a thread it joins. The address is only compared, under `mu`.
  const GUISession* const mine = session.get();
  return [this, id, mine, command](const CoreEvent& event) {
    {
      std::shared_lock lock(mu);
      // Turns away events of a session that has been replaced, log lines included.
      if (currentID != id || currentSession.get() != mine) return;
    }
    if (event.Kind == "log") {
      emitLog(event.Level, event.Message, event.Texts);
      return;
    }
    if (event.Kind != "state") return;
    const std::string status = event.Status;
    if (status != "connected" && status != "connecting" && status != "reconnecting" && status != "authenticating" &&
        status != "configuring_network")
      return;
    // Past authentication: the server has accepted the password.
    if (status == "configuring_network") rememberAcceptedPassword(command);
    GUIReconnectState reconnect = guiReconnectState(event.Reconnect);
    updateState([&](GUIState& s) {
      // Checked again because mu was released since the first test and another connect may have
      // taken over. On a mismatch the state stays as it is; updateState still queues it, but sees
      // no change of status to notify.
      if (currentID != id || currentSession.get() != mine || !connectCommandCurrentLocked(command)) return;
      // While a resume is pending, the session's own "connected" is not shown.
      if (resumePending && status == "connected") return;
      s.Status = status;
      s.Message = event.Message;
      s.Reconnect = reconnect;
      // Address and connection time belong to an established connection; going from "connected" to
      // "reconnecting" clears both, so no old values stay on display.
      if (status != "connected") {
        s.AssignedIP.clear();
        s.ConnectedAt.clear();
      }
    });
  };
}

// ---- window activity ----

GUIWindowActivityState GUIApp::GetWindowActivityState() {
  std::shared_lock lock(mu);
  return windowActivity;
}

std::vector<GUILogEntry> GUIApp::GetRecentLogs() {
  std::shared_lock lock(mu);
  return recentLogs;
}

void GUIApp::ReportFrontendActivity(const GUIFrontendActivity& activity) {
  // This is 2^53; below it a double holds every whole number exactly. A report with either count
  // at or past it is dropped whole, without a trace.
  constexpr uint64_t kExactLimit = 9007199254740992ULL;
  if (activity.StateReads >= kExactLimit || activity.LogRenders >= kExactLimit) return;
  emitTrace("info", Sprintf("gui_frontend_activity active=%t state_reads=%d log_renders=%d", activity.Active,
                            activity.StateReads, activity.LogRenders));
}

void GUIApp::traceWindowActivity(const GUIWindowActivityState& s) {
  emitTrace("INFO", Sprintf("gui_window_activity revision=%d request=%d visible=%t native_status=%s pid=%d",
                            s.Revision, s.Request, s.Visible, s.NativeStatus, static_cast<int64_t>(::getpid())));
}

// Records a change of visibility that no request asked for. The flag returned is false when the
// app is closed or nothing changed, and the state beside it is then only a blank.
std::pair<GUIWindowActivityState, bool> GUIApp::observeNativeWindowActivity(bool visible) {
  GUIWindowActivityState copy;
  {
    std::unique_lock lock(mu);
    if (closed || windowActivity.Visible == visible) return {GUIWindowActivityState{false, 0, 0, ""}, false};
    // Takes a new request number, which outdates a request still under way: if request 5 is
    // pending, this becomes 6 and completeWindowActivity(5) is refused.
    windowActivity.Request = ++windowActivityRequest;
    ++windowActivity.Revision;
    windowActivity.Visible = visible;
    windowActivity.NativeStatus = visible ? "visible" : "paused";
    copy = windowActivity;
  }
  traceWindowActivity(copy);
  return {copy, true};
}

// First half of a requested change; the number returned must be handed to completeWindowActivity.
// Hiding clears Visible at once, while showing leaves it as it was until completion.
std::pair<uint64_t, GUIWindowActivityState> GUIApp::beginWindowActivity(bool visible) {
  GUIWindowActivityState copy;
  {
    std::unique_lock lock(mu);
    windowActivity.Request = ++windowActivityRequest;
    ++windowActivity.Revision;
    if (!visible) {
      windowActivity.Visible = false;
      windowActivity.NativeStatus = "suspending";
    } else {
      windowActivity.NativeStatus = "resuming";
    }
    copy = windowActivity;
  }
  traceWindowActivity(copy);
  return {copy.Request, copy};
}

std::pair<GUIWindowActivityState, bool> GUIApp::completeWindowActivity(uint64_t request, bool visible,
                                                                       const std::string& status) {
  static const char* known[] = {"visible", "suspended", "hidden-failed", "visible-failed", "hidden-unsupported",
                                "visible-unsupported"};
  GUIWindowActivityState copy;
  {
    std::unique_lock lock(mu);
    // Only the latest request may complete, so a slow answer to an earlier one cannot overwrite a
    // newer state.
    if (closed || request != windowActivityRequest) return {GUIWindowActivityState{false, 0, 0, ""}, false};
    // An unlisted status is stored as a failure of the direction asked for: "stopped" with visible
    // true becomes "visible-failed".
    std::string stored = visible ? "visible-failed" : "hidden-failed";
    for (const char* k : known)
      if (status == k) stored = status;
    // Follows the argument even when the status is a failure, so the caller must pass the
    // visibility that really holds.
    windowActivity.Visible = visible;
    windowActivity.NativeStatus = stored;
    ++windowActivity.Revision;
    copy = windowActivity;
  }
  traceWindowActivity(copy);
  return {copy, true};
}

// Only writes a trace and leaves windowActivity alone. The status is matched against a fixed list,
// wider than that of completeWindowActivity, so no other text gets into the log line.
void GUIApp::traceNativeWindowActivity(uint64_t request, const std::string& status) {
  static const char* known[] = {"stopped",        "visible",        "suspended",           "hidden-failed",
                                "stale-ignored",  "visible-failed", "hidden-unsupported",  "visible-unsupported",
                                "stale-visible-failed", "stale-visible-restored"};
  std::string shown = "invalid-status";
  for (const char* k : known)
    if (status == k) shown = status;
  emitTrace("INFO", Sprintf("gui_webview_native request=%d status=%s pid=%d", request, shown,
                            static_cast<int64_t>(::getpid())));
}

}  // namespace tessaro
