// Opening a file the program reads back (journals, baselines, state files
// and their change logs, profiles, keys, configurations, lock files). What
// stands at such a path may be anything another process put there: a FIFO
// would block the open (or the first read) for ever, a device may act when
// opened, a directory reads as an error far from its cause. One opener
// refuses them all, at once, with a reason a person can act on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace tessaro {

// What the refusal of a path that names no regular file wraps. Its text is
// "<path> is not a regular file (a FIFO)", with the kind found: "a FIFO",
// "a directory", "a character device", "a block device", "a socket" or "a
// symbolic link". Nothing failed but the file's kind, so it carries no
// errno, except for a link not followed: ELOOP, as the open would fail.
extern const Error ErrNotRegularFile;

// Whether a symbolic link in the last component is followed. The program's
// own files are refused when they are links (kRefuse): nothing it writes
// is one, and one planted there would steer a root process's reads and
// writes elsewhere. Files a person names (a configuration to import, a CA
// file, a token) follow links as any program's would (kFollow).
enum class FinalLink { kRefuse, kFollow };

// Opens `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT,
// O_APPEND, O_TRUNC as needed; `mode` for a file created) when it names a
// regular file, and returns the descriptor, which the caller owns and
// closes. O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added (O_NOFOLLOW
// for kRefuse); O_NONBLOCK changes nothing for a regular file's reads and
// writes, so the descriptor is handed over with it set.
//
// The path's own status is looked at first, so that no device or FIFO is
// ever opened, and the open file's status again, since the path may have
// been replaced in between. A missing path without O_CREAT, and any failure
// of the system, give "open <path>: <errno text>" with the errno kept.
Result<int> openRegularFile(const std::string& path, int flags, FinalLink link, mode_t mode = 0);

// The kind of a file mode as the refusal names it ("a FIFO"); "a regular
// file" for one.
std::string_view fileKindName(mode_t mode);

// The refusal openRegularFile gives for `path` when what stands there has
// `mode` (as lstat or stat found it), for a caller that looked already.
Error notRegularFileError(const std::string& path, mode_t mode);

// What is wrong with a file the program keeps private to its own user (a
// journal, its lock, the saved profiles, a key), `st` as fstat found it,
// so that whoever finds it refused knows what to repair: what stands there
// when it is no regular file (notRegularFileError), else every attribute
// that differs, in one text: "<path> has mode 0644, not 0600; is owned by
// uid 501, not 0; has 2 hard links, not 1". Success when nothing is wrong.
Error privateFileFault(const std::string& path, const struct stat& st);

// The same for the directory that holds such files (`st` as lstat found
// it): "<dir> is not a directory (a symbolic link)", or "<dir> is writable
// by group or others (mode 0777); is owned by uid 501, not 0".
Error privateDirectoryFault(const std::string& dir, const struct stat& st);

}  // namespace tessaro
