// The desktop application's process entry; takes no command-line options
// and reads nothing from its environment that a test would set.
#include "platform/allocator_heaps.h"
#include "shell/gui_program.h"

namespace tessaro {
std::span<const EmbeddedFile> guiAssets();
}

int main() {
  using namespace tessaro;
  limitAllocatorHeaps();
  guiNativeOptions options;
  options.assets = guiAssets();
  runHarborlineGUIProgram(NewGUIApp(), options);
}
