// A small controller for exercising the shell without the real one: it
// answers the page's start-up calls, simulates connect and disconnect,
// imports through the shell's open dialog, and quits through the exit
// handler like the real controller (after a "network restore" that can be
// told to fail).
#pragma once

#include <atomic>
#include <mutex>

#include "shell/gui_controller.h"

namespace tessaro {

class StandInController : public GUIShellController {
 public:
  GUIBoundMethods boundMethods() override;
  void setFileDialogs(ShellFileDialogs dialogs) override;
  void setExitHandler(std::function<void()> handler) override;
  Error initializeActivityLogging() override { return {}; }
  void setNetworkExitEmitter(std::function<void(const Json&)> emitter) override;
  void startNetworkExitLifecycle() override {}
  void setStateEmitter(std::function<void()> emitter) override;
  void setLogEmitter(std::function<void(const Json&)> emitter) override;
  Result<StopFunction> startSystemPowerNotifications() override { return StopFunction{}; }
  void setStartupNetworkRecoveryNeeded(bool needed) override { recoveryNeeded = needed; }
  void emitLog(const std::string& level, const std::string& message, const BilingualText& texts = {}) override;
  void emitTrace(const std::string&, const std::string&) override {}
  Json getState() override;
  Json getWindowActivityState() override;
  Json networkExitSnapshot() override;
  std::pair<Json, bool> observeNativeWindowActivity(bool visible) override;
  std::pair<uint64_t, Json> beginWindowActivity(bool visible) override;
  void traceNativeWindowActivity(uint64_t, const std::string&) override {}
  std::pair<Json, bool> completeWindowActivity(uint64_t request, bool visible,
                                                         const std::string& status) override;
  Error quit() override;
  Error shutdown() override;

  std::atomic<bool> failQuit{false};
  std::atomic<bool> recoveryNeeded{false};
  std::atomic<int> shutdowns{0};

 private:
  void emitState();
  Json activityLocked() const;

  std::mutex mu_;
  std::string status_ = "disconnected";
  bool visible_ = true;
  uint64_t revision_ = 0;
  uint64_t request_ = 0;
  std::string nativeStatus_ = "visible";
  uint64_t logSequence_ = 0;
  ShellFileDialogs dialogs_;
  std::function<void()> exitHandler_;
  std::function<void()> stateEmitter_;
  std::function<void(const Json&)> logEmitter_;
};

}  // namespace tessaro
