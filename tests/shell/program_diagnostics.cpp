/*
 * Copies settings from the environment into the caller's options; a variable that is unset or
 * empty leaves its field as it was.
 */
#include "shell/program_diagnostics.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessaro::testing {

void shellDiagnosticsFromEnvironment(guiNativeOptions& options) {
  if (const char* trace = std::getenv("TESSARO_SHELL_TRACE"); trace && *trace) options.tracePath = trace;
  // The variable holds a path, not the script's text; a file that cannot be opened yields an empty
  // script.
  if (const char* script = std::getenv("TESSARO_SHELL_TEST_SCRIPT"); script && *script) {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    options.testScript = text.str();
  }
  if (const char* dir = std::getenv("TESSARO_SHELL_INSTANCE_DIR"); dir && *dir) options.singleInstanceDirectory = dir;
}

}  // namespace tessaro::testing
