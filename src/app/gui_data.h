// The application data directory with its two log files, and the activity
// log: a plain-text record, kept across runs, of every log line the
// controller shows in the window.
#pragma once

#include <string>

#include "base/data_directory.h"
#include "runtime/error.h"

namespace tessaro {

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
