// What the shell's test programs (and only they) read from their
// environment: TESSARO_SHELL_TRACE (a trace file of loads, calls, events and
// page records), TESSARO_SHELL_TEST_SCRIPT (a script run in the page after
// its first load) and TESSARO_SHELL_INSTANCE_DIR (a private directory for
// the single-instance lock, so parallel runs never meet).
#pragma once

#include "shell/gui_native.h"

namespace tessaro::testing {

void shellDiagnosticsFromEnvironment(guiNativeOptions& options);

}  // namespace tessaro::testing
