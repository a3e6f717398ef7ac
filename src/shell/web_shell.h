// The desktop web-view shell on this platform: one GTK window holding a
// WebKitGTK view of the embedded page, handed over whole as app://tessaro/
// (its other files served from there) under a strict Content-Security-Policy. The page can call exactly the methods it
// is given (window.go.main.<object>), each on a worker thread, and receives
// the events the program emits, in order, from any thread. The shell offers
// the message and file dialogs, show and hide, quit through the before-close
// hook, and the single-instance hand-over to an already running process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gui_binding.h"
#include "runtime/error.h"
#include "runtime/json.h"
#include "shell/embedded_assets.h"

namespace tessaro {

class WebShell;

struct FileFilter {
  std::string displayName;
  std::string pattern;  // patterns separated by ";", e.g. "*.json;*.yaml"
};

enum class MessageDialogType { Info, Warning, Error, Question };

struct SecondInstanceData {
  std::vector<std::string> args;
  std::string workingDirectory;
};

struct WebShellOptions {
  std::string title;
  int width = 1040;
  int height = 720;
  int minWidth = 0;
  int minHeight = 0;
  uint8_t background[4] = {255, 255, 255, 255};  // red, green, blue, alpha
  std::span<const EmbeddedFile> assets;
  // The page finds the bound methods at window.go.main.<boundObjectName>.
  std::string boundObjectName;
  GUIBoundMethods methods;
  int callWorkers = 4;
  // Methods without arguments whose answers go out with the page's document,
  // so that its first questions need no round trip to this process: each
  // bound method named here is called as the document is handed over, and the
  // bridge answers the page's first call of it from what was served.
  std::vector<std::string> answersWithPage;

  // Empty: no single-instance lock. Otherwise a later launch hands
  // `arguments` and its working directory to the running process.
  std::string singleInstanceID;
  // Empty: defaultInstanceDirectory() (shell_instance_lock.h).
  std::string singleInstanceDirectory;
  // The runtime directory of the desktop user this process serves, when it
  // is another user's (a root window started for a user): that user's
  // launcher may ask the running window to show itself there. Empty: none.
  std::string sessionRuntimeDirectory;
  std::vector<std::string> arguments;
  // On the main thread, in the first process.
  std::function<void(const SecondInstanceData&)> onSecondInstance;

  // Hooks, all on the main thread. onStartup runs before the page loads;
  // onDomReady after each load of the page's document; onShutdown after the
  // UI loop has ended. onBeforeClose returns true to keep the window open.
  std::function<void(WebShell&)> onStartup;
  std::function<void(WebShell&)> onDomReady;
  std::function<bool(WebShell&)> onBeforeClose;
  std::function<void(WebShell&)> onShutdown;

  // Diagnostics for automated runs: a file that receives one JSON line per
  // load, call, event, page trace record and each of the view's first frames
  // drawn on the screen ("draw"), and a script run in the page
  // after its first load. Both empty in normal use.
  std::string tracePath;
  std::string testScript;
};

enum class ShellOutcome {
  Quit,        // the window ran and the UI loop has ended
  HandedOver,  // another process holds the single-instance lock and has our arguments
};

class WebShell {
 public:
  explicit WebShell(WebShellOptions options);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // On the thread that owns GTK (the process's main thread). Returns when the
  // application has quit; an error when the shell cannot start.
  Result<ShellOutcome> run();

  // Any thread. Sends `name` with `payload` to the page's listeners; events
  // arrive in the order they were emitted.
  void emitEvent(const std::string& name, const Json& payload);
  // Any thread. Asks the before-close hook, then ends the UI loop.
  void quit();
  // Runs `task` on a background thread of the shell (never the main thread).
  void runInBackground(std::function<void()> task);

  // Any thread; modal over the window. From a thread other than the main
  // thread the caller waits for the user. An error once the shell has
  // stopped. The message dialog returns the label of the chosen button
  // (empty when closed without one); the file dialogs the chosen path, or
  // an empty path when the user cancels.
  Result<std::string> messageDialog(MessageDialogType type, const std::string& title, const std::string& message,
                                    const std::vector<std::string>& buttons);
  Result<std::string> openFileDialog(const std::string& title, const std::vector<FileFilter>& filters);
  Result<std::string> saveFileDialog(const std::string& defaultName, const std::string& title,
                                     const std::vector<FileFilter>& filters);

  // Shows (and raises) or hides the window, then calls `report` with the
  // native status, "visible-unsupported" or "hidden-unsupported": this
  // platform does not observe the result. False when the shell is not running.
  bool setWindowVisible(bool visible, const std::function<void(const std::string& status)>& report);

  // The native window observer. Reports, on the main thread and only when
  // it changed (the first value always), whether the user can see and use
  // the window: shown, not minimised, not fully covered, and holding the
  // focus. While an observer runs, minimising hides the window instead (a
  // second launch shows it again). Any thread; start waits for the main
  // thread. Start returns 1, or 0 when there is no window.
  using WindowActivityReport = void (*)(uint64_t token, int visible);
  int startWindowActivityObserver(uint64_t token, WindowActivityReport report);
  void stopWindowActivityObserver(uint64_t token);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro
