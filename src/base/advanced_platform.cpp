/*
 * Refuses protected files and directories that are not private to this user, and locks files
 * against other holders. The checks work on lstat or fstat data, and each refusal wraps
 * ErrNotPrivate together with the specific fault, so a caller can test for the kind and still
 * report the detail. System call failures come back as plain errno errors without that sentinel.
 */
#include "base/advanced_platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process_state.h"
#include "runtime/format.h"
#include "runtime/regular_file.h"

namespace tessaro {

const Error ErrNotPrivate = Error::Sentinel("not a private file or directory of this user");

Result<UniqueFd> lockGatewayFile(const std::string& path, bool shared) {
  if (Error err = mkdirAll(directoryOf(path), 0700)) return Fail(err);
  // No FIFO, device or link is opened, let alone locked.
  auto opened = openRegularFile(path, O_RDWR | O_CREAT, FinalLink::kRefuse, 0600);
  if (!opened) return Fail(opened.error());
  UniqueFd file(*opened);
  // The lock belongs to this open of the file, so a second open conflicts even within the same
  // process.
  if (::flock(file.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // Captured first, before another call can overwrite errno.
    Error cause = Error::FromErrno(errno, "flock " + path);
    return Fail(Errorf("gateway state is in use (%s): %w", path, cause));
  }
  return file;
}

void unlockGatewayFile(int fd) {
  if (fd >= 0) ::flock(fd, LOCK_UN);
}

void unlockGatewayFile(const UniqueFd& file) { unlockGatewayFile(file.get()); }

bool gatewayPlatformPrivileged() { return ::geteuid() == 0; }

Error routeSyncStateDirectory(const std::string& path) {
  const std::string dir = directoryOf(path);
  if (Error err = mkdirAll(dir, 0700)) return err;
  struct stat info {};
  // With stat, a symbolic link would be judged by its target instead of as a link.
  if (::lstat(dir.c_str(), &info) != 0) return Error::FromErrno(errno, "lstat " + dir);
  if (Error fault = privateDirectoryFault(dir, info)) {
    return Error::WithCauses(
        "route journal directory must be owned by the current user and not writable by other users: " + fault.message(),
        {ErrNotPrivate, fault});
  }
  return {};
}

Error routeSyncSecureFile(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::FromErrno(errno, "stat " + path);
  if (Error fault = privateFileFault(path, info)) {
    return Error::WithCauses("route journal/lock must be an owned, private regular file: " + fault.message(),
                             {ErrNotPrivate, fault});
  }
  return {};
}

Result<UniqueFd> guiOpenProfileFile(const std::string& path) {
  // What stands there when it is no regular file is the reason given, not
  // the ownership check's text about journals.
  auto opened = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!opened) return Fail(opened.error());
  // Owned from here on, so a refusal by the check below also closes the descriptor.
  UniqueFd file(*opened);
  if (Error err = routeSyncSecureFile(file, path)) return Fail(err);
  return file;
}

Error advancedSyncDirectory(const std::string& path) {
  // Read-only is enough: a directory cannot be opened for writing, and fsync accepts this
  // descriptor.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dir) return Error::FromErrno(errno, "open " + path);
  if (::fsync(dir.get()) != 0) return Error::FromErrno(errno, "sync " + path);
  return {};
}

}  // namespace tessaro
