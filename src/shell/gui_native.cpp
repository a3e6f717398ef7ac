/*
 * Ties a controller to one WebShell for the length of runGUINative: fills in missing options,
 * builds the shell's hooks over shared locals and runs the shell until it ends. Startup takes the
 * instance lock and registers dialogs, exit handler and emitters; document-ready starts the window
 * observer and sends the page its state; shutdown undoes these in a set order. State, log and
 * network-exit events are dropped while the window counts as hidden, and fresh snapshots go out
 * when it shows again. A close request goes through the controller's quit, which comes back by the
 * exit handler.
 */
#include "shell/gui_native.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "app/gui_window_native_subscription.h"
#include "base/instance_guard.h"
#include "runtime/format.h"
#include "runtime/once.h"
#include "shell/web_shell.h"

namespace tessaro {

namespace {

struct RunOnReturn {
  std::function<void()> fn;
  ~RunOnReturn() {
    if (fn) fn();
  }
};

}  // namespace

Error runGUINative(GUIShellController& app, guiNativeOptions options) {
  if (options.Title.empty()) options.Title = "Tessaro";
  if (options.InstanceID.empty()) options.InstanceID = kGUIInstanceID;
  if (!options.AcquireInstance) options.AcquireInstance = [] { return acquireSingleInstance(); };
  if (!options.CleanupInstance) options.CleanupInstance = [] { cleanupLockFile(); };
  // Declared before the shell, so it runs after the shell is destroyed, on the error return too.
  // onShutdown also calls CleanupInstance, so the function given must bear a second call.
  RunOnReturn cleanup{options.CleanupInstance};

  // State shared by the hooks for the life of the shell.
  std::shared_mutex contextMu;
  // Null until onStartup and again after onShutdown; contextMu guards both this pointer and
  // `exiting`.
  WebShell* appContext = nullptr;
  bool exiting = false;
  Once nativeWindowOnce;
  std::mutex nativeWindowMu;
  StopFunction stopNativeWindow;
  StopFunction stopSystemPower;

  auto setContext = [&](WebShell* shell) {
    std::unique_lock lock(contextMu);
    appContext = shell;
  };
  auto getContext = [&]() -> WebShell* {
    std::shared_lock lock(contextMu);
    return appContext;
  };
  // A state that is no object, or has no "visible" member, counts as hidden.
  auto visible = [](const Json& state) { return state.is_object() && state.value("visible", false); };

  // Reads both snapshots afresh, which makes up for the state events the emitters dropped while
  // the window was hidden.
  auto sendStateAndExit = [&app](WebShell& shell) {
    shell.emitEvent("vpn:state", app.getState());
    shell.emitEvent("network-exit:state", app.networkExitSnapshot());
  };

  // A show is announced to the page when the shell reports its outcome, and then only if no newer
  // request has replaced it: if request 8 begins before 7 completes, 7 is traced but sends
  // nothing.
  auto changeWindowActivity = [&](WebShell& shell, bool show) {
    auto [request, began] = app.beginWindowActivity(show);
    if (!show) shell.emitEvent("gui:visibility", began);
    bool done = shell.setWindowVisible(show, [&app, &shell, request, show, &sendStateAndExit](const std::string& s) {
      app.traceNativeWindowActivity(request, s);
      auto [state, current] = app.completeWindowActivity(request, show, s);
      if (current && show) {
        shell.emitEvent("gui:visibility", state);
        sendStateAndExit(shell);
      }
    });
    // The shell did not take the change, so the request is closed here with a failed status
    // instead of staying open.
    if (!done) {
      std::string status = show ? "visible-failed" : "hidden-failed";
      app.traceNativeWindowActivity(request, status);
      app.completeWindowActivity(request, show, status);
    }
  };

  // For changes the window system reports by itself; a repeat of the known state has `changed`
  // false and sends no second event.
  auto nativeWindowCallback = [&](WebShell& shell, bool isVisible) {
    auto [state, changed] = app.observeNativeWindowActivity(isVisible);
    if (!changed) return;
    shell.emitEvent("gui:visibility", state);
    if (isVisible) sendStateAndExit(shell);
  };

  WebShellOptions shellOptions;
  shellOptions.title = options.Title;
  shellOptions.width = 1040;
  shellOptions.height = 720;
  shellOptions.minWidth = 860;
  shellOptions.minHeight = 620;
  shellOptions.background[0] = 242;
  shellOptions.background[1] = 245;
  shellOptions.background[2] = 249;
  shellOptions.background[3] = 255;
  shellOptions.assets = options.assets;
  shellOptions.boundObjectName = "GUIApp";
  shellOptions.methods = app.boundMethods();
  // What the page asks before it can draw anything: served with its
  // document, so its first frame needs no further round trip.
  shellOptions.answersWithPage = {"GetRuntimeInfo", "GetWindowActivityState", "LoadProfile", "GetState",
                                  "ListProfiles"};
  shellOptions.singleInstanceID = options.InstanceID;
  shellOptions.singleInstanceDirectory = options.singleInstanceDirectory;
  // Root serving a desktop user (the launcher passes the user's runtime
  // directory along): that user may bring the window back without a password.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/' && ::geteuid() == 0) {
    // Reached with an absolute path only; an unset, empty or relative value leaves the option as
    // it was.
    shellOptions.sessionRuntimeDirectory = runtime;
  }
  shellOptions.tracePath = options.tracePath;
  shellOptions.testScript = options.testScript;

  // A second launch brings this window forward; before startup or after shutdown there is no
  // context and it does nothing.
  shellOptions.onSecondInstance = [&](const SecondInstanceData&) {
    if (WebShell* shell = getContext()) changeWindowActivity(*shell, true);
  };

  shellOptions.onStartup = [&](WebShell& shell) {
    setContext(&shell);
    const std::vector<FileFilter> json = {{"JSON", "*.json"}};
    // `json` is captured by value because it is a local of this hook, which has returned by the
    // time a dialog opens.
    app.setFileDialogs(ShellFileDialogs{
        [&shell] {
          return shell.openFileDialog("Import configuration / 导入配置",
                                      {{"VPN configuration / VPN 配置", "*.json;*.yaml;*.yml"}});
        },
        [&shell, json](const std::string& name) {
          return shell.saveFileDialog(name, "Export configuration without password / 导出无密码配置", json);
        },
        [&shell] { return shell.saveFileDialog("harborline.log", "Export logs / 导出日志", {{"Logs / 日志", "*.log"}}); },
        [&shell, json] {
          return shell.saveFileDialog("network-exit-diagnostics.json",
                                      "导出网络出口脱敏诊断 / Export exit diagnostics", json);
        },
    });
    // `exiting` is set before quit(), so that a close from then on passes onBeforeClose instead of
    // starting the controller's quit again. The lock is dropped first because onBeforeClose takes
    // the same mutex, which is not recursive.
    app.setExitHandler([&] {
      WebShell* shell = nullptr;
      {
        std::unique_lock lock(contextMu);
        exiting = true;
        shell = appContext;
      }
      if (shell) shell->quit();
    });

    // An error means no instance lock: the user sees its text and the shell quits, with no emitter
    // or lifecycle started. A value of true or false is success and is used further down.
    auto acquired = options.AcquireInstance();
    if (!acquired) {
      std::string text = acquired.error().message();
      shell.runInBackground([&, text] {
        (void)shell.messageDialog(MessageDialogType::Error, "Tessaro", text, {"OK"});
        {
          std::unique_lock lock(contextMu);
          exiting = true;
        }
        shell.quit();
      });
      return;
    }

    // A returned error is true in the condition; startup goes on without the activity log.
    if (app.initializeActivityLogging()) std::fprintf(stderr, "GUI logging unavailable\n");
    app.setNetworkExitEmitter([&app, &shell, visible](const Json& snapshot) {
      if (!visible(app.getWindowActivityState())) return;
      shell.emitEvent("network-exit:state", snapshot);
    });
    // Comes after the emitter is set, so that a snapshot sent right at the start has somewhere to
    // go.
    app.startNetworkExitLifecycle();
    // No tray and no session-end notifications on this platform.

    auto power = app.startSystemPowerNotifications();
    // Three outcomes: an error is logged and startup continues, an empty function leaves nothing
    // to stop, and a real one is kept for onShutdown.
    if (!power) {
      const BilingualText texts = bilingualText("gui.power_notifications_unavailable", power.error());
      app.emitLog("warn", texts.English, texts);
    } else if (*power) {
      stopSystemPower = std::move(*power);
      app.emitTrace("info", Sprintf("gui_system_power registration=active source=%s pid=%d", "logind",
                                    static_cast<int>(::getpid())));
    }
    // True when the lock was taken over from a dead instance, whose network changes may still need
    // repair.
    app.setStartupNetworkRecoveryNeeded(*acquired);
    app.setStateEmitter([&app, &shell, visible, &sendStateAndExit] {
      if (!visible(app.getWindowActivityState())) return;
      sendStateAndExit(shell);
    });
    // An entry that arrives while the window is hidden is not queued here for later.
    app.setLogEmitter([&app, &shell, visible](const Json& entry) {
      if (!visible(app.getWindowActivityState())) return;
      shell.emitEvent("vpn:log", entry);
    });
  };

  shellOptions.onDomReady = [&](WebShell& shell) {
    // The observer is registered once, however often a document becomes ready; the events below go
    // out each time. The `return` on failure leaves just this inner function, so the page still
    // gets its state.
    nativeWindowOnce.run([&] {
      NativeWindowEntryPoints native{
          [&shell](uint64_t token) { return shell.startWindowActivityObserver(token, sstpNativeWindowActivityChanged); },
          [&shell](uint64_t token) { shell.stopWindowActivityObserver(token); },
      };
      auto started =
          startGUINativeWindowActivity(native, [&](bool isVisible) { nativeWindowCallback(shell, isVisible); });
      if (!started) {
        const BilingualText texts = bilingualText("gui.window_activity_unavailable", started.error());
        app.emitLog("warn", texts.English, texts);
        return;
      }
      {
        std::lock_guard lock(nativeWindowMu);
        stopNativeWindow = std::move(*started);
      }
      app.emitTrace("info", Sprintf("gui_native_activity registration=active source=gtk pid=%d",
                                    static_cast<int>(::getpid())));
    });
    auto state = app.getWindowActivityState();
    shell.emitEvent("gui:visibility", state);
    if (visible(state)) sendStateAndExit(shell);
  };

  // True keeps the window open, false lets it close. The first close starts the controller's quit
  // in the background; once the exit handler has set `exiting`, the next close goes through.
  shellOptions.onBeforeClose = [&](WebShell& shell) {
    {
      std::shared_lock lock(contextMu);
      if (exiting) return false;
    }
    // The window stays until the controller's quit has restored the network
    // and called the exit handler; a failed quit leaves it open.
    shell.runInBackground([&app] { (void)app.quit(); });
    return true;
  };

  // Order matters: the observers stop and the emitters go before the controller shuts down, so
  // neither calls into a shell that is ending, and the context is cleared last.
  shellOptions.onShutdown = [&](WebShell&) {
    StopFunction stopWindow;
    {
      std::lock_guard lock(nativeWindowMu);
      stopWindow = std::move(stopNativeWindow);
      // A moved-from std::function has an unspecified value, so it is emptied explicitly; the stop
      // function itself runs after the lock is released.
      stopNativeWindow = nullptr;
    }
    if (stopWindow) stopWindow();
    if (stopSystemPower) stopSystemPower();
    app.setNetworkExitEmitter(nullptr);
    app.setStateEmitter(nullptr);
    app.setLogEmitter(nullptr);
    if (auto err = app.shutdown()) std::fprintf(stderr, "Harborline GUI shutdown failed: %s\n", err.message().c_str());
    // Nothing the controller keeps may point into this shell once it is gone.
    app.setFileDialogs(ShellFileDialogs{});
    app.setExitHandler(nullptr);
    // Follows app.shutdown(), so the instance lock is held until the controller has finished.
    options.CleanupInstance();
    setContext(nullptr);
  };

  // Declared after the state and lambdas its hooks refer to, so it is destroyed before them.
  WebShell shell(std::move(shellOptions));
  auto outcome = shell.run();
  if (!outcome) return outcome.error();
  return {};
}

}  // namespace tessaro
