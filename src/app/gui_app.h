// `GUIApp`: the controller behind the window and the only object the page can
// call. It owns the displayed connection state, the last log entries, the
// profile and credential stores, the factory that creates one VPN session per
// connection and the repair action. Every change of the VPN lifecycle runs on
// one command-loop thread; the page's calls only check, update the displayed
// state and queue a command. An event-pump thread hands state and log
// emissions to the shell's emitters.
//
// Locks: `requestMu` (page requests and the shutdown) is always taken before
// `mu` (the fields); `mu` is never held across a session call, a store call,
// a queue send that can wait, or a call into the page. The command loop never
// takes `requestMu`.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/credential_store.h"
#include "app/gui_binding.h"
#include "app/gui_profile.h"
#include "app/gui_profile_store.h"
#include "app/gui_records.h"
#include "app/gui_session.h"
#include "app/gui_system_power_native_subscription.h"
#include "app/reaped_threads.h"
#include "hostnet/physical_interface.h"
#include "netexit/network_exit_controller.h"
#include "platform/command_runner.h"
#include "runtime/channel.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/once.h"
#include "runtime/time.h"

namespace tessaro {

inline const Error ErrGUIAppClosed = Error::Sentinel("GUI controller is shut down");
inline const Error ErrGUIAlreadyConnected = Error::Sentinel("VPN connection is already active or in progress");
inline const Error ErrGUINotConnected = Error::Sentinel("VPN connection is not active");
inline const Error ErrGUICleanupRequired = Error::Sentinel("VPN cleanup must be retried before connecting");

struct GUIFileDialogs {
  std::function<Result<std::string>()> OpenConfig;
  std::function<Result<std::string>(const std::string& defaultName)> SaveConfig;
  std::function<Result<std::string>()> SaveLogs;
  std::function<Result<std::string>()> SaveExitDiagnostics;
};

// The control API's route reports of a gateway (list or report) for a
// configuration; the address and CA file as the controller chose them.
struct GUIGatewayReportOptions {
  std::string ControlURL;
  std::string CACert;
};
using GUIGatewayReportsFunc =
    std::function<Result<GUIGatewayReportResult>(const Config& config, const GUIGatewayReportOptions& options, bool list)>;

// The default of GUIAppOptions.GatewayReports: the control API itself,
// reached where `host` (the controller's) routes it.
Result<GUIGatewayReportResult> controlAPIGatewayReports(const Config& config, const GUIGatewayReportOptions& options,
                                                       bool list, HostPtr host = processHost());

struct GUIAppOptions {
  GUIProfileStorePtr ProfileStore;          // null: a new memory store
  // The profile the window opens with (LoadProfile) while the store has
  // it; empty: the "default" profile, else the first by name. The demo
  // names its test server's profile, so that the window opens the profile
  // its words tell the user to connect.
  std::string OpenProfileID;
  CredentialStorePtr CredentialStore;       // null: a new memory store
  GUISessionFactory SessionFactory;         // null: newSstpGUISession
  GUIRepairFunc RepairNetwork;              // null: defaultGUIRepairNetwork
  GUIGatewayReportsFunc GatewayReports;     // null: the control API's gateway reports
  HostPtr Host;                             // null: the process's host (processHost)
  // The system's roots the server's certificate is checked against; null:
  // the process's (processSystemTrustStore). Their read begins when the
  // controller is built, off the first connect's path.
  std::shared_ptr<SystemTrustStore> TrustStore;
  // After a wake: the wait for a physical link with an address and a router
  // when no session from before sleep waits for it (null: the host's), and
  // the wait for a physical default route before each attempt (null: the
  // host's).
  std::function<Error(const ContextPtr&, const Config&)> ResumeLinkReady;
  std::function<Error(const ContextPtr&, const Config&)> ResumeNetworkReady;
  std::function<Error(const ContextPtr&, Duration)> ResumeRetryWait;
  // The network-exit host of a build that carries an exit engine; this
  // program builds none, so the exit operations answer "unsupported_platform".
  std::shared_ptr<networkExitHost> NetworkExit;
};

struct guiConnectCommand {
  WallTime requestedAt{};
  GUIConnectRequest request;  // password emptied
  std::string password;
  uint64_t intentGeneration = 0;
  uint64_t resumeEpoch = 0;
  // On the connection intent: a server refused `password` since (it is
  // then emptied), so a wake reconnect has nothing to send.
  bool passwordRefused = false;
};
struct guiDisconnectCommand {
  WallTime requestedAt{};
};
struct guiSessionEndedCommand {
  uint64_t id = 0;
  GUISessionPtr session;
  Error err;
  guiConnectCommand connect;  // what started the session: its password may have been refused since
};
struct guiStopLocalLANGatewayResult {
  GUIProfile profile;
  Error err;
};
struct guiStopLocalLANGatewayCommand {
  std::string profileID;
  uint64_t sessionID = 0;
  std::shared_ptr<Channel<guiStopLocalLANGatewayResult>> done;
};
struct guiPrepareQuitCommand {
  std::shared_ptr<Channel<Error>> done;
};
struct guiShutdownCommand {
  std::shared_ptr<Channel<Error>> done;
};
// The wake reconnect: a copy of the intent captured at sleep, for one power
// epoch, cancelled through `ctx`.
struct guiSystemResumeCommand {
  guiConnectCommand command;
  uint64_t epoch = 0;
  ContextPtr ctx;
  WallTime requestedAt{};
};
// The tunnel's teardown before the machine sleeps, for one power epoch;
// `done` receives the teardown's result.
struct guiSystemSleepCommand {
  uint64_t epoch = 0;
  std::shared_ptr<Channel<Error>> done;
};
// The repair of what an earlier run left on the host, queued once when the
// window starts and finds evidence of that run.
struct guiStartupRecoveryCommand {};
using guiCommand = std::variant<std::monostate, guiConnectCommand, guiDisconnectCommand, guiSessionEndedCommand,
                                guiStopLocalLANGatewayCommand, guiPrepareQuitCommand, guiShutdownCommand,
                                guiSystemResumeCommand, guiSystemSleepCommand, guiStartupRecoveryCommand>;

// What one run of the start-up repair did: its error (the marker then
// stays, for the next try), what it gave back of an earlier run's leftovers
// and what it could not because their record was unreadable ("dns", "ipv6",
// "routes").
struct guiStartupRepair {
  Error err;
  std::vector<std::string> restored;
  std::vector<std::string> unrestored;
};

struct guiConnectAttemptResult {
  GUISessionPtr session;
  Error err;
  std::string phase;
  bool connected = false;
};

class GUIApp {
 public:
  ~GUIApp();
  GUIApp(const GUIApp&) = delete;
  GUIApp& operator=(const GUIApp&) = delete;

  // ---- the methods the page calls (the binding table is boundMethods) ----
  GUIRuntimeInfo GetRuntimeInfo() const;
  GUIState GetState();
  Error Connect(const GUIConnectRequest& request);
  Error Disconnect();
  Result<GUIRepairResult> RepairNetwork(bool dryRun);
  Result<GUIProfile> StopLocalLANGateway(const std::string& profileID);
  Result<GUIProfile> LoadProfile();
  Result<GUIProfile> GetProfile(const std::string& id);
  Result<std::vector<GUIProfile>> ListProfiles();
  Result<GUIProfile> SaveProfile(const GUIProfile& profile);
  Error DeleteProfile(const std::string& id);
  Result<GUILogExport> ExportLogs(const std::string& path);
  Result<GUIProfile> ImportProfile(const std::string& path);
  Result<std::string> ExportProfile(const std::string& id, const std::string& path);
  Result<GUIEnrollmentResult> EnrollProfile(const GUIEnrollmentRequest& request);
  Error Quit();
  GUIWindowActivityState GetWindowActivityState();
  std::vector<GUILogEntry> GetRecentLogs();
  void ReportFrontendActivity(const GUIFrontendActivity& activity);
  Result<GUIGatewayReportResult> ReportGatewayRoutes(const GUIProfile& profile);
  Result<GUIGatewayReportResult> ListGatewayRoutes(const GUIProfile& profile);
  Result<std::string> LANPairPublicKey();
  Result<std::vector<GUIPhysicalInterface>> ListPhysicalInterfaces();
  NetworkExitOperations& networkExit() { return *networkExit_; }

  // The 34 page-callable methods, by name, each reading its positional JSON
  // arguments strictly.
  GUIBoundMethods boundMethods();

  // ---- what the shell calls directly ----
  void setStateEmitter(std::function<void(const GUIState&)> emitter);
  void setLogEmitter(std::function<void(const GUILogEntry&)> emitter);
  void setNetworkExitEmitter(std::function<void(const exitsdk::Snapshot&)> emitter);
  void setFileDialogs(GUIFileDialogs dialogs);
  void setExitHandler(std::function<void()> handler);
  Error shutdown();
  std::pair<GUIWindowActivityState, bool> observeNativeWindowActivity(bool visible);
  std::pair<uint64_t, GUIWindowActivityState> beginWindowActivity(bool visible);
  std::pair<GUIWindowActivityState, bool> completeWindowActivity(uint64_t request, bool visible,
                                                                 const std::string& status);
  void traceNativeWindowActivity(uint64_t request, const std::string& status);
  // Sleep and wake, in the order the power observer reports them.
  void notifySystemSuspend();
  void notifySystemResume();
  // After notifySystemSuspend: takes the tunnel down with a full network
  // restore on the command loop and returns once that has finished (or
  // `limit` passed), so that the machine sleeps with the host's network
  // given back. The wake reconnect then finds no session to retire.
  Error retireSessionBeforeSleep(Duration limit = std::chrono::seconds(20));
  // Registers the sleep and wake observer over `native` (logind when null):
  // before sleep the two steps above, after wake notifySystemResume. The
  // returned stop function is called before the controller shuts down.
  Result<StopFunction> startSystemPowerObserver(const NativeSystemPowerEntryPoints* native = nullptr);
  // Called once as the window starts: when the instance lock was taken
  // over from a dead process (`staleLock`) or a journal of an earlier run
  // is on disk, the card shows "recovering" and the start-up recovery runs
  // at once on the command loop, so that the host's DNS, IPv6 and routes
  // are given back before the user does anything. Returns without waiting.
  void recoverNetworkAtStart(bool staleLock);

  // ---- shared with the controller's own parts and tests ----
  // `texts`: the line in each language of the window, when its words came
  // from the catalogue; the page shows the one of its language. `message`
  // is what the activity log file keeps.
  void emitLog(const std::string& level, const std::string& message, const BilingualText& texts = {});
  // A trace of the controller's own (a stage reached, a timing, words as
  // key=value for whoever reads the file): kept in the activity log file,
  // never shown in the window, whose log shows sentences.
  void emitTrace(const std::string& level, const std::string& message);
  // A line of the controller's own, from the catalogue: its English text
  // is the message, and it follows the window's language.
  template <typename... A>
  void emitLogKey(const std::string& level, std::string_view key, const A&... args) {
    const BilingualText texts = bilingualText(key, args...);
    emitLog(level, texts.English, texts);
  }
  void updateState(const std::function<void(GUIState&)>& change);
  GUIProfile withCredentialAvailability(const GUIProfile& profile);
  Error requireProfileEditing();
  // A refusal of a profile operation as the page shows it, which is its
  // text alone: the parts the catalogue wrote rendered in `language` (a
  // profile's "zh-CN" or "en"), the chain kept for errorIs.
  static Error inWindowLanguage(const Error& err, const std::string& language);
  // The window's language where the request does not carry it: that of
  // the profile the window opens with.
  std::string windowLanguage();
  // The route journal's refusal of the routes a connection of `profile`
  // would install on this host, for their number, counted as the check
  // before its dial counts them: a profile the journal could not take here
  // is refused when saved. Nothing where the profile holds more direct
  // routes than any connection can route (the store says so), cannot be
  // connected as it stands (Connect says why), or where this host's
  // network is not known now (the check before the dial stays the guard).
  Error routePlanRefusalOnThisHost(const GUIProfile& profile);

 private:
  friend std::shared_ptr<GUIApp> NewGUIAppWithOptions(GUIAppOptions options);
  GUIApp() = default;

  void start();
  // command loop and handlers
  void commandLoop();
  void handleConnect(guiConnectCommand command);
  guiConnectAttemptResult handleConnectAttempt(guiConnectCommand command);
  Error cleanupFailedConnectSession(const GUISessionPtr& session);
  void finishConnectFailure(const guiConnectCommand& command, const GUISessionPtr& session, Error err,
                            const std::string& phase);
  // Passwords (gui_app_passwords.cpp): the one kept for a credential key
  // (typed for an attempt no server has answered yet, else remembered); a
  // typed one held for the next attempt; both forgotten for a key; whether
  // one is kept.
  Result<std::string> keptPassword(const std::string& key);
  void holdTypedPassword(const std::string& key, const std::string& password);
  Error forgetPasswords(const std::string& key);
  bool passwordKept(const std::string& key);
  // The password of `command` once the server accepted it (remembered when
  // the user asked for that); and forgotten wherever it was kept once the
  // server refused it, answering with the failure class the card shows for
  // the refusal ("auth_failed_saved_kept" when another password is still
  // kept for the profile, for a Connect with the field empty).
  void rememberAcceptedPassword(const guiConnectCommand& command);
  std::string forgetRefusedPassword(const guiConnectCommand& command);
  void handleDisconnect(WallTime requestedAt);
  void handleSessionEnded(const guiSessionEndedCommand& command);
  Error disconnectCurrentSession(bool abnormal);
  void handleStopLocalLANGateway(const guiStopLocalLANGatewayCommand& command);
  void startRunThread(uint64_t id, GUISessionPtr session, guiConnectCommand command);
  void handleStartupRecovery();
  // The start-up repair over `session`, wherever it runs (the window's
  // start, or the first Connect): the session's log lines go to the
  // activity log, and the account of what it gave back and kept aside
  // too.
  guiStartupRepair repairStartupLeftovers(GUISession& session);
  bool sendCommand(guiCommand command);
  // sleep and wake
  void handleSystemResume(guiSystemResumeCommand command);
  void finishSystemResumeFailure(const guiSystemResumeCommand& command, const Error& err, const std::string& reason);
  void handleSystemSleep(const guiSystemSleepCommand& command);
  // The tunnel is down for the sleep of `epoch`: the card says so until the wake.
  void noteTunnelClosedForSleep(uint64_t epoch);
  bool systemResumeCurrentLocked(const guiSystemResumeCommand& command) const;
  bool systemResumeCurrent(const guiSystemResumeCommand& command);
  void runBackground(std::function<void()> task);
  // intent
  void acceptConnectionIntentLocked(guiConnectCommand& command);
  void cancelSystemResumeIntentLocked();
  void cancelSystemResumeIntent();
  bool connectCommandCurrentLocked(const guiConnectCommand& command) const;
  bool connectCommandCurrent(const guiConnectCommand& command);
  void completeSystemResumeLocked(const guiConnectCommand& command);
  ContextPtr resumeContext(const guiConnectCommand& command);
  // events
  void emitterLoop();
  CoreEventSink eventSinkFor(uint64_t id, GUISessionPtr session, guiConnectCommand command);
  Result<GUIProfile> localLANGatewaySessionLocked(const std::string& profileID, uint64_t sessionID,
                                                  GUILocalLANGatewayStopper** stopper);
  Result<GUIGatewayReportResult> guiGatewayReports(const std::string& profileID, bool list);
  void traceWindowActivity(const GUIWindowActivityState& state);
  bool isClosed();

  std::unique_ptr<NetworkExitOperations> networkExit_;
  mutable std::shared_mutex mu;
  std::mutex requestMu;
  GUIState state;
  bool closed = false;
  GUIWindowActivityState windowActivity;
  uint64_t windowActivityRequest = 0;
  std::vector<GUILogEntry> recentLogs;
  uint64_t nextLogSequence = 0;
  GUIProfileStorePtr profileStore;
  std::string openProfileID;  // GUIAppOptions::OpenProfileID
  CredentialStorePtr credentials;
  // Typed passwords no server has answered yet, by credential key; never
  // the credential store's, never on disk.
  std::shared_ptr<MemoryCredentialStore> heldPasswords = NewMemoryCredentialStore();
  GUISessionFactory factory;
  GUIRepairFunc repair;
  GUIGatewayReportsFunc gatewayReports;
  HostPtr host;  // the one host the controller, its sessions and its actions work on
  GUIFileDialogs fileDialogs;
  std::function<void()> exitHandler;
  std::shared_ptr<Channel<guiCommand>> commands;
  std::shared_ptr<Channel<int>> done;  // closed when the command loop ends
  GUISessionPtr currentSession;
  uint64_t currentID = 0;
  uint64_t nextID = 0;
  std::function<void(const GUIState&)> stateEmitter;
  std::function<void(const GUILogEntry&)> logEmitter;
  struct guiStateEmission {
    std::function<void(const GUIState&)> emitter;
    GUIState state;
  };
  struct guiLogEmission {
    std::function<void(const GUILogEntry&)> emitter;
    GUILogEntry entry;
  };
  std::shared_ptr<Channel<guiStateEmission>> stateEvents;
  std::shared_ptr<Channel<guiLogEmission>> logEvents;
  bool startupPrepared = false;
  std::optional<guiConnectCommand> connectionIntent;
  uint64_t intentGeneration = 0;
  bool systemSuspended = false;
  uint64_t powerEpoch = 0;
  std::optional<guiConnectCommand> suspendIntent;
  bool resumePending = false;
  CancelFunc resumeCancel;
  ContextPtr resumeCtx;
  std::function<Error(const ContextPtr&, const Config&)> resumeLinkReady;
  std::function<Error(const ContextPtr&, const Config&)> resumeNetworkReady;
  std::function<Error(const ContextPtr&, Duration)> resumeRetryWait;
  bool suspendInterruptedAttempt = false;  // a connect attempt was running at the last sleep
  Once shutdownOnce;
  std::shared_ptr<Channel<int>> shutdownDone;
  Error shutdownErr;
  // The sleep observer's stop, run again by the destructor so that no
  // report can reach a controller that is gone.
  std::mutex powerObserverMu_;
  StopFunction stopPowerObserver_;

  std::thread loopThread_;
  std::thread pumpThread_;
  std::thread exitWatchThread_;  // only with a network-exit host
  // Session run threads and wake tasks; the command loop joins the
  // finished ones after each command.
  ReapedThreads runThreads_;
};

using GUIAppPtr = std::shared_ptr<GUIApp>;

// The production controller: the profiles file in the user configuration
// directory (memory when it cannot be found), a memory credential store, the
// tunnel session factory and the host's repair action.
GUIAppPtr NewGUIApp();
GUIAppPtr NewGUIAppWithOptions(GUIAppOptions options);

// The gateway rules of a save (may switch a newly enabled plain gateway to
// "nat_services") and the LAN-pairing visitor rules, for a platform word.
Error prepareGUIGatewayProfile(GUIProfile& profile, const GUIProfile& existing, const std::string& platform);
Error validateGUIPairVisitor(const GUIProfile& profile, const std::string& platform);
// The profile of an imported configuration (not yet normalised).
GUIProfile guiProfileFromConfig(const Config& config, const std::string& name);

// The default wait between wake-reconnect attempts: `delay`, or until ctx
// ends; the context's error either way.
Error waitForGUIResumeRetry(const ContextPtr& ctx, Duration delay);
// Whether a failed wake-reconnect connect may be tried again: only failures
// of the TLS connection set-up that a changed network explains.
bool guiResumeTransportRetryable(const ContextPtr& ctx, const Error& err);

// "2026-12-14T03:04:05Z": RFC 3339 in UTC with whole seconds.
std::string formatGUITime(WallTime t);

// The window's record of a session's reconnect progress (empty for none).
GUIReconnectState guiReconnectState(const ReconnectProgress& progress);

}  // namespace tessaro
