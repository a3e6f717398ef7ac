// The bundle's entry program. Run by the user it takes no options; pkexec
// runs it again as root with kPrivilegedStep and the session variables.
#include <string>
#include <vector>

#include "launcher/launcher.h"

int main(int argc, char** argv) {
  using namespace tessaro::launcher;
  if (argc > 1 && std::string(argv[1]) == kPrivilegedStep) {
    return runPrivilegedStep(std::vector<std::string>(argv + 2, argv + argc), defaultPrivilegedStepDeps());
  }
  return runLauncher(defaultLauncherDeps());
}
