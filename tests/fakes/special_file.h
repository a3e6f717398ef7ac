// What a test puts where the program expects one of its own files: a FIFO,
// a device, a directory, a symbolic link or a socket, and a bounded wait
// for a reader that a FIFO could block for ever.
#pragma once

#include <functional>
#include <string>

#include "runtime/error.h"

namespace tessaro::testing {

enum class SpecialFile { kFifo, kCharDevice, kDirectory, kSymlink, kSocket };

// How the program's refusal names it: "a FIFO", "a character device", ...
const char* specialFileKind(SpecialFile kind);

// Makes one at `path` (which must not exist): the character device is
// /dev/null's (1,3), never opened by a test; the link points at
// `linkTarget`; the socket is a Unix socket bound there, nobody listening
// (`path` within the 107 bytes such a name may have). An error when this
// process may not make it (a device without root).
Error makeSpecialFile(const std::string& path, SpecialFile kind, const std::string& linkTarget = "/dev/null");

// Runs `fn` on a thread of its own and waits for it to return, within a
// bound generous for a loaded machine. True when it did. Otherwise the
// FIFO at `fifo` (while it is one) is opened at both ends, again and again,
// which frees a reader or writer blocked in it; `fn` is waited for, and the
// answer is false.
bool returnsWithoutBlocking(const std::function<void()>& fn, const std::string& fifo);

}  // namespace tessaro::testing
