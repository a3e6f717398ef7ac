// The application data directory: saved profiles, the logs and the
// LAN-pairing identity live under it, so the window, the paired gateway and
// the visitor all present one and the same key.
#pragma once

#include <string>

#include "runtime/error.h"

namespace tessaro {

// Empty in the program as shipped; tests point the data directory elsewhere.
extern std::string guiDataDirectoryOverride;

// The user configuration directory of the effective user, or an error when
// it cannot be determined.
Result<std::string> guiUserConfigDirectory();

// The override when set, else <user configuration directory>/harborline;
// empty when neither can be found.
std::string guiDataDirectory();

}  // namespace tessaro
