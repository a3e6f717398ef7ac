// The demo's entry (scripts/run --demo): the desktop application with the
// local test server's profile ready, from the account file named by its one
// argument. A program of its own, so that nothing in the production program
// reads a profile with a password in it from a file or the environment.
#include <cstdio>

#include "base/instance_guard.h"
#include "platform/allocator_heaps.h"
#include "shell/gui_program.h"

namespace tessaro {
std::span<const EmbeddedFile> guiAssets();
}

int main(int argc, char** argv) {
  using namespace tessaro;
  limitAllocatorHeaps();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ACCOUNT_FILE (the demo server's account.json)\n", argv[0]);
    return 2;
  }
  auto app = demoGUIApp(argv[1]);
  if (!app) {
    std::fprintf(stderr, "Unable to start Harborline GUI: %s\n", app.error().message().c_str());
    exitApplication(1);
  }
  guiNativeOptions options;
  options.assets = guiAssets();
  runHarborlineGUIProgram(*app, options);
}
