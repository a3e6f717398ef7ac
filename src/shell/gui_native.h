// The desktop application's shell wiring: opens the window with the
// embedded page, binds the controller's methods as the page's only object,
// and ties the shell's hooks, dialogs and events to the controller.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "runtime/error.h"
#include "shell/embedded_assets.h"
#include "shell/gui_controller.h"

namespace tessaro {

// The shell's single-instance identifier, the same in every build.
inline constexpr const char* kGUIInstanceID = "5f0c1b7e-3a9d-4c62-9e57-1d8b2a6f4c30";

struct guiNativeOptions {
  std::string Title;       // "Tessaro"
  std::string InstanceID;  // kGUIInstanceID
  // {stale lock of a dead instance taken over}; acquireSingleInstance.
  std::function<Result<bool>()> AcquireInstance;
  std::function<void()> CleanupInstance;  // cleanupLockFile

  // Not options of the application: where the page comes from, filled by
  // the program's entry, and what only test programs set: the lock's
  // directory and the shell's diagnostics (see WebShellOptions).
  std::span<const EmbeddedFile> assets;
  std::string singleInstanceDirectory;
  std::string tracePath;
  std::string testScript;
};

// Runs the shell until the application quits; the shell's start error, or none.
Error runGUINative(GUIShellController& app, guiNativeOptions options);

}  // namespace tessaro
