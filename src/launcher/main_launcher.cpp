// The bundle's entry program; takes no command-line options.
#include "launcher/launcher.h"

int main() { return tessaro::launcher::runLauncher(tessaro::launcher::defaultLauncherDeps()); }
