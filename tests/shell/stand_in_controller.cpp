/*
 * Serves the page's bound calls from fixed values and from a few fields guarded by mu_. The shell
 * first installs its dialogs, exit handler and emitters; bound calls such as Connect and Quit then
 * change status_ and report back through them. Callbacks are copied out under the lock and run
 * after it is released, because a callback that re-entered the controller would block on the same
 * non-recursive mutex. Window activity carries a revision for changes and a request number that
 * tells a current completion from an outdated one.
 */
#include "shell/stand_in_controller.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tessaro {

using json = nlohmann::json;

// Several entries capture this, so the controller has to outlive the returned table.
GUIBoundMethods StandInController::boundMethods() {
  GUIBoundMethods m;
  m.push_back({"GetRuntimeInfo", [](const json&) -> Result<json> {
                 return json{{"platform", "darwin"}, {"version", "1.2.27"}};
               }});
  // The text round trip turns the Json built by getState() into the nlohmann::json that a bound
  // call returns.
  m.push_back({"GetState", [this](const json&) -> Result<json> { return json::parse(getState().dump()); }});
  m.push_back({"GetWindowActivityState", [this](const json&) -> Result<json> { return json::parse(getWindowActivityState().dump()); }});
  m.push_back({"GetRecentLogs", [](const json&) -> Result<json> { return json::array(); }});
  // Captured by value in the three entries below, since this local is gone by the time they are
  // called.
  const json profile = {{"id", "default"}, {"name", "Stand-in"}, {"server", "127.0.0.1"}, {"port", 443},
                        {"username", "vpnuser"}, {"language", "en"}};
  m.push_back({"ListProfiles", [profile](const json&) -> Result<json> { return json::array({profile}); }});
  m.push_back({"LoadProfile", [profile](const json&) -> Result<json> { return profile; }});
  m.push_back({"GetProfile", [profile](const json&) -> Result<json> { return profile; }});
  // Echoes the first argument as the saved profile; at(0) throws when the argument array is empty.
  m.push_back({"SaveProfile", [](const json& args) -> Result<json> { return args.at(0); }});
  m.push_back({"Echo", [](const json& args) -> Result<json> { return args; }});
  // A gate the test opens (ShellProcess::openGate): true once it is open. A
  // page script waits at one for what only the test sees (a dialog on the
  // screen, a navigation the shell refused) instead of guessing a delay.
  m.push_back({"Gate", [](const json& args) -> Result<json> {
                 const char* dir = std::getenv("STAND_IN_GATES");
                 // Anything but exactly one string argument becomes an empty name, which the next
                 // check turns into an error.
                 const std::string name = args.size() == 1 && args[0].is_string() ? args[0].get<std::string>() : "";
                 // A slash is refused so that the name stays one file name inside the gate
                 // directory. The error differs from a false result: false means the gate is not
                 // open yet and can be asked again.
                 if (!dir || name.empty() || name.find('/') != std::string::npos) return Fail(Error::New("no such gate"));
                 struct stat st{};
                 // The gate is a file's existence: with STAND_IN_GATES=/tmp/g, the name "shown" is
                 // open once /tmp/g/gate.shown exists. A stat failure of whatever kind reads as
                 // closed.
                 return json(::stat((std::string(dir) + "/gate." + name).c_str(), &st) == 0);
               }});
  m.push_back({"Fail", [](const json&) -> Result<json> { return Fail(Error::New("stand-in failure: 失败")); }});
  m.push_back({"ImportProfile", [this](const json&) -> Result<json> {
                 ShellFileDialogs d;
                 {
                   std::lock_guard lock(mu_);
                   d = dialogs_;
                 }
                 if (!d.openConfig) return Fail(Error::New("no dialogs"));
                 // Three outcomes: an error is passed on, an empty path means the user cancelled,
                 // and another path is returned to the page.
                 auto path = d.openConfig();
                 if (!path) return Fail(path.error());
                 if (path->empty()) return Fail(Error::New("import cancelled"));
                 return json{{"path", *path}};
               }});
  m.push_back({"Connect", [this](const json&) -> Result<json> {
                 {
                   std::lock_guard lock(mu_);
                   status_ = "connected";
                 }
                 // emitLog() and emitState() lock mu_ themselves, so the block above must have
                 // released it by now.
                 emitLog("info", "stand-in connected");
                 emitState();
                 return json();
               }});
  m.push_back({"Disconnect", [this](const json&) -> Result<json> {
                 {
                   std::lock_guard lock(mu_);
                   status_ = "disconnected";
                 }
                 emitState();
                 return json();
               }});
  m.push_back({"Quit", [this](const json&) -> Result<json> {
                 if (auto err = quit()) return Fail(err);
                 return json();
               }});
  return m;
}

void StandInController::setFileDialogs(ShellFileDialogs dialogs) {
  std::lock_guard lock(mu_);
  dialogs_ = std::move(dialogs);
}

void StandInController::setExitHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  exitHandler_ = std::move(handler);
}

void StandInController::setNetworkExitEmitter(std::function<void(const Json&)>) {}

void StandInController::setStateEmitter(std::function<void()> emitter) {
  {
    std::lock_guard lock(mu_);
    stateEmitter_ = std::move(emitter);
  }
  // Fires once on installation, so a new listener learns of the current state without waiting for
  // the next change.
  emitState();
}

void StandInController::setLogEmitter(std::function<void(const Json&)> emitter) {
  std::lock_guard lock(mu_);
  logEmitter_ = std::move(emitter);
}

void StandInController::emitLog(const std::string& level, const std::string& message, const BilingualText&) {
  std::function<void(const Json&)> emitter;
  Json entry;
  {
    std::lock_guard lock(mu_);
    emitter = logEmitter_;
    // The number advances even when no emitter is installed, so the first entry a listener sees
    // may be above 1.
    entry = {{"sequence", ++logSequence_}, {"timestamp", "2026-01-01T00:00:00Z"}, {"level", level},
             {"message", message}};
  }
  if (emitter) emitter(entry);
}

void StandInController::emitState() {
  std::function<void()> emitter;
  {
    std::lock_guard lock(mu_);
    emitter = stateEmitter_;
  }
  if (emitter) emitter();
}

Json StandInController::getState() {
  std::lock_guard lock(mu_);
  return {{"status", status_}, {"server", "127.0.0.1:443"}, {"assignedIP", ""}, {"connectedAt", ""},
          {"bytesIn", 0},      {"bytesOut", 0},             {"message", ""},    {"error", ""},
          {"cleanupRequired", false}};
}

// The caller must hold mu_; locking it here would deadlock the callers, which build their reply
// under the same lock.
Json StandInController::activityLocked() const {
  return {{"visible", visible_}, {"revision", revision_}, {"nativeStatus", nativeStatus_}};
}

Json StandInController::getWindowActivityState() {
  std::lock_guard lock(mu_);
  return activityLocked();
}

Json StandInController::networkExitSnapshot() {
  return {{"schemaVersion", 1}, {"sdkVersion", "0.1.0-p4.1"}, {"runID", ""}, {"sequence", 0}, {"state", "off"},
          {"code", "unsupported_platform"}, {"sessions", 0}, {"bytesIn", 0}, {"bytesOut", 0}};
}

std::pair<Json, bool> StandInController::observeNativeWindowActivity(bool visible) {
  std::lock_guard lock(mu_);
  // Only a real change counts: from the initial visible state, observing true returns revision 0
  // and false, while observing false returns revision 1 and true.
  if (visible_ == visible) return {activityLocked(), false};
  visible_ = visible;
  ++revision_;
  nativeStatus_ = visible ? "visible" : "hidden";
  return {activityLocked(), true};
}

std::pair<uint64_t, Json> StandInController::beginWindowActivity(bool visible) {
  std::lock_guard lock(mu_);
  ++request_;
  visible_ = visible;
  ++revision_;
  // nativeStatus_ keeps its previous value until completeWindowActivity() supplies the new one.
  return {request_, activityLocked()};
}

std::pair<Json, bool> StandInController::completeWindowActivity(uint64_t request, bool, const std::string& status) {
  std::lock_guard lock(mu_);
  nativeStatus_ = status;
  // True only for the newest request: after two begins numbered 1 and 2, completing 1 yields false
  // and completing 2 yields true.
  return {activityLocked(), request == request_};
}

Error StandInController::quit() {
  // The simulated restore failure returns before the exit handler is looked up, so the shell stays
  // running and shows the error state.
  if (failQuit) {
    {
      std::lock_guard lock(mu_);
      status_ = "error";
    }
    emitState();
    return Error::New("network restore failed");
  }
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    status_ = "disconnected";
    handler = exitHandler_;
  }
  if (handler) handler();
  return {};
}

Error StandInController::shutdown() {
  ++shutdowns;
  return {};
}

}  // namespace tessaro
