// The application data directory with its two log files, and the activity
// log: a plain-text record, kept across runs, of every log line the
// controller shows in the window.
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
std::string guiCoreLogPath();      // <data>/logs/core.log, or empty
std::string guiActivityLogPath();  // <data>/logs/activity.log, or empty

// Creates the directory that holds `path` (parents included, mode 0700);
// nothing for an empty path.
Error prepareGUILogDirectory(const std::string& path);

// Prepares the activity log's directory and switches the activity log on.
Error initializeGUIActivityLogging();
// One line "<local RFC 3339 time> [<level>] <message>\n" (line feeds in the
// message become blanks); silently dropped while logging is off or when the
// file cannot be written.
void appendGUIActivityLog(const std::string& level, const std::string& message);

}  // namespace tessaro
