// The desktop application's body, shared by its entry programs: the
// production program, the demo, and the test programs (which alone fill the
// shell's diagnostics). Each entry builds the controller its own way and
// hands it here.
#pragma once

#include <string>

#include "app/gui_app.h"
#include "runtime/error.h"
#include "shell/gui_native.h"

namespace tessaro {

// Runs the shell wiring over `app` until the window quits, then ends the
// process: status 0, or 1 with "Unable to start Harborline GUI: %v" on
// standard error when the shell cannot start.
[[noreturn]] void runHarborlineGUIProgram(GUIAppPtr app, guiNativeOptions options);

// The demo's controller: the production one with the local test server's
// profile saved and its account's password remembered, so that Connect
// works with nothing typed. `accountFile` is {"profile": <GUIProfile>,
// "password": "..."}, written by the demo server's script.
Result<GUIAppPtr> demoGUIApp(const std::string& accountFile);

}  // namespace tessaro
