// Checks and locks shared by every owner of a protected file: journals,
// their companion ".lock" files, the saved profiles and protected
// configuration files. The client runs as root and these files decide what
// it may later remove, so a file another user could plant or alter is refused.
//
// Write discipline of an owner: routeSyncStateDirectory(target); write a
// temporary file in the same directory with mode 0600; flush; close; rename
// it over the target; advancedSyncDirectory(directory). Readers open without
// following links and check the open file with routeSyncSecureFile, so the
// object checked is the object read.
#pragma once

#include <string>

#include "base/unique_fd.h"
#include "runtime/error.h"

namespace tessaro {

// Opens (creating 0600, never through a final symbolic link) and takes a
// non-blocking advisory lock on the whole file: shared or exclusive. The
// parent directory is created 0700 when missing. A lock held elsewhere fails
// at once with "gateway state is in use (<path>): <cause>". The lock lasts
// until unlockGatewayFile or until the returned file is closed.
Result<UniqueFd> lockGatewayFile(const std::string& path, bool shared);
// Releases the advisory lock; does not close the file.
void unlockGatewayFile(const UniqueFd& file);
void unlockGatewayFile(int fd);

// Effective user id 0.
bool gatewayPlatformPrivileged();

// What the refusals of routeSyncStateDirectory and routeSyncSecureFile
// wrap, beside the fault they name; their other errors are the system's.
extern const Error ErrNotPrivate;

// `path` names a file inside the directory to check. Creates the directory
// (0700) when missing, then refuses a non-directory (a symbolic link to one
// included), group- or other-writable bits, and a foreign owner: "route
// journal directory must be owned by the current user and not writable by
// other users: " and what is wrong with which directory
// (privateDirectoryFault).
Error routeSyncStateDirectory(const std::string& path);

// An open file, opened from `path`, must be a regular file with permission
// bits exactly 0600, owned by the effective user, with one hard link:
// "route journal/lock must be an owned, private regular file: " and what
// is wrong with it (privateFileFault), so the file refused is named too.
Error routeSyncSecureFile(int fd, const std::string& path);
inline Error routeSyncSecureFile(const UniqueFd& file, const std::string& path) {
  return routeSyncSecureFile(file.get(), path);
}

// Opens read-only without following a final link and checks the open file
// with routeSyncSecureFile. A missing file gives the ENOENT error unchanged.
Result<UniqueFd> guiOpenProfileFile(const std::string& path);

// Opens the directory, flushes it to stable storage and closes it, so that a
// rename inside it survives a crash.
Error advancedSyncDirectory(const std::string& path);

}  // namespace tessaro
