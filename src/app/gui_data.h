// The application data directory with its two log files, and the activity
// log: a plain-text record, kept across runs, of every log line the
// controller shows in the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/data_directory.h"
#include "runtime/error.h"

namespace tessaro {

std::string guiCoreLogPath();      // <data>/logs/core.log, or empty
std::string guiActivityLogPath();  // <data>/logs/activity.log, or empty
// The part before it, "<activity log>.1", or empty.
std::string guiOlderActivityLogPath();

// The most each part of the activity log holds, which is what the log
// export reads of each: a line that would take the file past it first
// moves the file to the older part (replacing an earlier one).
inline constexpr size_t kMaxActivityLogBytes = 32 * 1024 * 1024;

// The activity log as the log export gives it: the older part (when there
// is one), then the current one. A part longer than kMaxActivityLogBytes,
// as a release before this one left it (it kept the log in one file of
// any size), gives its newest whole lines within that limit after a line
// saying the export begins mid-log and how many bytes it leaves out;
// OmittedBytes counts those bytes of both parts.
// Errors: the opener's ("open <path>: ...", "<path> is not a regular file
// (a FIFO)"), "stat <path>: ..." and "read <path>: ..."; a missing older
// part is no error.
struct GUIActivityLogExport {
  std::string Data;
  uint64_t OmittedBytes = 0;
};
Result<GUIActivityLogExport> readGUIActivityLogForExport();

// Creates the directory that holds `path` (parents included, mode 0700);
// nothing for an empty path.
Error prepareGUILogDirectory(const std::string& path);

// Prepares the activity log's directory and switches the activity log on.
Error initializeGUIActivityLogging();
// One line "<local RFC 3339 time> [<level>] <message>\n" (line feeds in the
// message become blanks; a line longer than a part is cut to fit); silently
// dropped while logging is off or when the file cannot be written (also
// when anything but a regular file stands at its name).
void appendGUIActivityLog(const std::string& level, const std::string& message);

}  // namespace tessaro
