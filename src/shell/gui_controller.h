// What the shell wiring needs of the desktop controller: the bound method
// table, the emitter and hook setters, the window-activity bookkeeping, quit
// and shutdown. Records cross as the JSON the page receives. The program
// implements it over GUIApp (gui_app_controller.cpp); tests use a stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "runtime/json.h"

#include "app/gui_binding.h"
#include "base/i18n.h"
#include "runtime/error.h"

namespace tessaro {

struct ShellFileDialogs {
  std::function<Result<std::string>()> openConfig;
  std::function<Result<std::string>(const std::string& defaultName)> saveConfig;
  std::function<Result<std::string>()> saveLogs;
  std::function<Result<std::string>()> saveExitDiagnostics;
};

using StopFunction = std::function<void()>;

class GUIShellController {
 public:
  virtual ~GUIShellController() = default;

  virtual GUIBoundMethods boundMethods() = 0;

  virtual void setFileDialogs(ShellFileDialogs dialogs) = 0;
  virtual void setExitHandler(std::function<void()> handler) = 0;
  virtual Error initializeActivityLogging() = 0;
  // Empty function: remove the emitter.
  virtual void setNetworkExitEmitter(std::function<void(const Json& snapshot)> emitter) = 0;
  virtual void startNetworkExitLifecycle() = 0;
  virtual void setStateEmitter(std::function<void()> emitter) = 0;
  virtual void setLogEmitter(std::function<void(const Json& entry)> emitter) = 0;
  // The native power observer feeding the controller's suspend and resume
  // hooks; returns its stop function.
  virtual Result<StopFunction> startSystemPowerNotifications() = 0;
  virtual void setStartupNetworkRecoveryNeeded(bool needed) = 0;
  // `texts`: the line in each language of the window (GUIApp::emitLog).
  virtual void emitLog(const std::string& level, const std::string& message, const BilingualText& texts = {}) = 0;
  // A trace for the activity log file alone (GUIApp::emitTrace).
  virtual void emitTrace(const std::string& level, const std::string& message) = 0;

  virtual Json getState() = 0;
  virtual Json getWindowActivityState() = 0;
  // The network-exit host's snapshot, or the fixed one without a host.
  virtual Json networkExitSnapshot() = 0;

  // Window activity: {new state, changed}.
  virtual std::pair<Json, bool> observeNativeWindowActivity(bool visible) = 0;
  // {request number, state after the request began}.
  virtual std::pair<uint64_t, Json> beginWindowActivity(bool visible) = 0;
  virtual void traceNativeWindowActivity(uint64_t request, const std::string& status) = 0;
  // {new state, still the current request}.
  virtual std::pair<Json, bool> completeWindowActivity(uint64_t request, bool visible,
                                                                 const std::string& status) = 0;

  virtual Error quit() = 0;
  virtual Error shutdown() = 0;
};

}  // namespace tessaro
