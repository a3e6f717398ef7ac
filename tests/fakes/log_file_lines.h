// The messages a log file holds, for tests that look for a trace the
// window never shows: the activity log's ("<time> [<level>] <message>")
// and the core log's ("[<time>] [<LEVEL>] [<CAT>] <message>") alike.
#pragma once

#include <string>
#include <vector>

namespace tessaro::testing {

// Each line's message, from byte `from` of the file on (a missing file
// holds none).
std::vector<std::string> logFileMessages(const std::string& path, size_t from = 0);

// How many of the file's messages contain `text`.
int logFileCount(const std::string& path, const std::string& text);

// The file's size now (0 when missing): where lines written from now on
// begin, for logFileMessages.
size_t logFileEnd(const std::string& path);

}  // namespace tessaro::testing
