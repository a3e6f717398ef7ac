// Reading back a file the program wrote (journals, state files, profiles,
// keys): whole, within a limit set by its owner. A longer file is refused,
// never cut and read up to the cut: a damaged or planted file must not
// pass for a shorter, valid one, nor make its reader hold or build more
// than the limit allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/regular_file.h"

namespace tessaro {

// What the refusal of a file longer than its reader's limit wraps.
extern const Error ErrFileTooLarge;

// The rest of the open file `fd`, at most `limit` bytes; one byte more is
// "file exceeds %d bytes" (ErrFileTooLarge). The read stops there, so a
// file that never ends (a device, a pipe) ends it too. A read error keeps
// its errno (and the text of strerror alone, for the caller to name the file).
Result<std::string> readLimitedFile(int fd, size_t limit);

// The whole file at `path` within `limit`, opened by openRegularFile (a
// FIFO, device or directory there is refused as not a regular file) and
// read as above: errors "open <path>: <errno text>" and "read <path>: ..."
// (for a longer file "read <path>: file exceeds %d bytes", wrapping
// ErrFileTooLarge).
Result<std::string> readLimitedPath(const std::string& path, size_t limit, FinalLink link = FinalLink::kFollow);

// The same into the caller's buffer, for contents that must not be copied
// where they cannot be wiped (keys): the number of bytes read, refused as
// above when the file holds more than `into` does.
Result<size_t> readLimitedFileInto(int fd, std::span<uint8_t> into);

// One JSON value from the rest of `fd` within `limits`: a longer file is
// parseJson's "json: input exceeds %d bytes" (also ErrFileTooLarge), a
// deeper one "json: nesting exceeds depth %d", found before anything is
// built, so no reader ever walks a value nested deeper than its limit.
Result<Json> readLimitedJsonFile(int fd, const JsonLimits& limits);

// Every refusal below names the file and what is wrong with it, so that
// whoever finds it refused knows what to repair or remove; the reader's own
// text (a parser's, one a caller matches) follows or stays in the chain.

// "<path> holds %d bytes, more than %d" (the file's size, its reader's
// limit), wrapping ErrFileTooLarge.
Error fileTooLargeError(const std::string& path, uint64_t size, size_t limit);
// The same for the open file `fd`, read past `limit`, whose size is looked up.
Error fileTooLargeError(int fd, const std::string& path, size_t limit);

// A file that must hold exactly `want` bytes and holds `size`: "<path> is
// empty" or "<path> holds %d bytes, not %d"; success when they agree.
Error fileSizeFault(const std::string& path, uint64_t size, uint64_t want);

// What is wrong with the JSON text of the file at `path` that parseJson
// refused with `refused` under `limits`:
//   "<path> is empty", "<path> holds only white space",
//   "<path> holds %d bytes, more than %d" (ErrFileTooLarge),
//   "<path> nests deeper than %d levels",
//   "<path> is cut short after %d bytes" (a torn write),
//   "<path> holds a NUL byte at offset %d", "<path> is not UTF-8 at offset %d",
//   "<path> holds more than one JSON value (the second at offset %d)",
//   "<path> is not valid JSON at offset %d",
// each followed by ": " and the parser's text where it says more
// ("unexpected end of JSON input"). `refused` stays in the chain, so its
// sentinels (ErrJsonTooDeep, ErrJsonTrailingData, ...) are still found.
Error jsonFileFault(const std::string& path, std::string_view text, const Error& refused, const JsonLimits& limits);

// readLimitedJsonFile for a reader that knows the file's path: a refusal
// is jsonFileFault's, or fileTooLargeError's, or "read <path>: <errno
// text>" with the errno kept.
Result<Json> readNamedJsonFile(int fd, const std::string& path, const JsonLimits& limits);

// Keeps a file its reader refused under a new name next to it,
// "<path>.unreadable-<UTC time>" (never over an earlier one), and returns
// that name. The file itself stays where it is: its owner decides whether
// to write over it or remove it. A directory, which no second name may
// link, is moved there instead: nothing stands at the path afterwards.
Result<std::string> keepUnreadableFile(const std::string& path);

}  // namespace tessaro
