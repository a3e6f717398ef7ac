// The shell wiring over the stand-in controller, as a program: the shell
// tests start it the way a user starts the application.
// STAND_IN_QUIT_FAILS=1 makes the controller's quit fail (window stays).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/instance_guard.h"
#include "base/process_state.h"
#include "shell/gui_native.h"
#include "shell/program_diagnostics.h"
#include "shell/stand_in_controller.h"

namespace tessaro {
std::span<const EmbeddedFile> standInPageAssets();
}

int main() {
  using namespace tessaro;
  if (const char* lock = std::getenv("STAND_IN_LOCK"); lock && *lock) setLockFilePath(lock);
  StandInController controller;
  if (const char* f = std::getenv("STAND_IN_QUIT_FAILS"); f && std::string(f) == "1") controller.failQuit = true;
  guiNativeOptions options;
  options.assets = standInPageAssets();
  testing::shellDiagnosticsFromEnvironment(options);
  if (auto err = runGUINative(controller, options)) {
    std::fprintf(stderr, "Unable to start Harborline GUI: %s\n", err.message().c_str());
    exitApplication(1);
  }
  std::printf("stand-in exit shutdowns=%d recovery=%d\n", controller.shutdowns.load(),
              controller.recoveryNeeded.load() ? 1 : 0);
  return 0;
}
