// The desktop application as the shell tests and the demo benchmark run it:
// the program's own controller and body, plus the diagnostics only test
// programs have. With one argument, the demo's account file, it starts as
// the demo does.
#include <cstdio>

#include "base/instance_guard.h"
#include "platform/allocator_heaps.h"
#include "shell/gui_program.h"
#include "shell/program_diagnostics.h"

namespace tessaro {
std::span<const EmbeddedFile> guiAssets();
}

int main(int argc, char** argv) {
  using namespace tessaro;
  limitAllocatorHeaps();
  GUIAppPtr app;
  if (argc > 1) {
    auto demo = demoGUIApp(argv[1]);
    if (!demo) {
      std::fprintf(stderr, "Unable to start Harborline GUI: %s\n", demo.error().message().c_str());
      exitApplication(1);
    }
    app = *demo;
  } else {
    app = NewGUIApp();
  }
  guiNativeOptions options;
  options.assets = guiAssets();
  testing::shellDiagnosticsFromEnvironment(options);
  runHarborlineGUIProgram(app, options);
}
