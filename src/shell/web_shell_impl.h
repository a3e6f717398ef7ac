// The inside of WebShell, shared by its source files (window, dialogs).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/json.h"
#include "shell/ui_thread_queue.h"
#include "shell/shell_instance_lock.h"
#include "shell/web_shell.h"
#include "shell/worker_pool.h"

namespace tessaro {

using DialogDone = std::function<void(Result<std::string>)>;

struct WebShell::Impl {
  Impl(WebShell* owner, WebShellOptions options);

  // Appends one record to the trace file, when there is one. Any thread.
  void trace(const Json& record);
  // A call whose reply can no longer be sent; released on the main thread
  // once the shell has stopped. Any thread.
  void orphan(void* pendingReply);
  void startCall(const GUIBoundMethod* method, nlohmann::json args, void* pendingReply);
  void finishCall(void* pendingReply, const Result<nlohmann::json>& result);
  // Main thread: asks the before-close hook and ends the UI loop.
  void requestQuit();
  // Main thread: hands the page's document to the web view (see
  // page_document.h), with the first answers when the options name them.
  void loadPage();

  // Main thread: show a dialog; `done` runs once, with the user's answer,
  // or with an error when the shell stops while the dialog is open.
  void showMessageDialog(MessageDialogType type, const std::string& title, const std::string& message,
                         const std::vector<std::string>& buttons, DialogDone done);
  void showFileDialog(bool save, const std::string& defaultName, const std::string& title,
                      const std::vector<FileFilter>& filters, DialogDone done);
  void closeOpenDialogs();
  // Runs `show` on the main thread and waits for its answer.
  Result<std::string> waitForDialog(const std::function<void(DialogDone)>& show);

  WebShell* self;
  WebShellOptions o;
  // Starts every message of the top frame's bridge (see bridge_script.h).
  const std::string bridgeKey;
  // The page's document as embedded, and the policy it runs under (with the
  // hashes of its inline script and style).
  const EmbeddedFile* pageFile = nullptr;
  std::string pagePolicy;
  std::unordered_map<std::string, const GUIBoundMethod*> methodIndex;
  UIThreadQueue mainQueue;
  std::unique_ptr<WorkerPool> calls;
  std::unique_ptr<WorkerPool> background;
  std::unique_ptr<ShellInstanceLock> instance;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> running{false};
  bool quitting = false;
  bool testScriptRun = false;
  int tracedDraws = 0;  // main thread only
  // The window observers by token (main thread only) and what the window
  // events told about the window.
  struct WindowObserver {
    WebShell::WindowActivityReport report = nullptr;
    bool reported = false;
    bool visible = false;
    bool dockHidden = false;  // hidden by this observer's minimise
  };
  std::map<uint64_t, WindowObserver> windowObservers;
  bool iconified = false;
  bool obscured = false;
  // The window counts as visible to the user; the observers report changes.
  bool windowUsable() const;
  void refreshWindowObservers();
  // The window was minimised: every observer reports "not visible" at once,
  // and the window is hidden instead.
  void minimizeToHidden();
  // The window is shown again after such a hide: bring it to the front.
  void restoreFromHidden();

  struct OpenDialog {
    GObject* dialog;
    DialogDone done;
  };
  std::vector<std::shared_ptr<OpenDialog>> openDialogs;  // main thread only

  std::mutex traceMu;
  FILE* traceFile = nullptr;
  std::mutex orphanMu;
  std::vector<void*> orphans;
};

}  // namespace tessaro
