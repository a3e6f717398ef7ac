#include "base/advanced_platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process_state.h"
#include "runtime/format.h"

namespace tessaro {

Result<UniqueFd> lockGatewayFile(const std::string& path, bool shared) {
  if (Error err = mkdirAll(directoryOf(path), 0700)) return Fail(err);
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) return Fail(Error::FromErrno(errno, "open " + path));
  if (::flock(file.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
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
  if (::lstat(dir.c_str(), &info) != 0) return Error::FromErrno(errno, "lstat " + dir);
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 022) != 0 || info.st_uid != ::geteuid()) {
    return Error::New("route journal directory must be owned by the current user and not writable by other users");
  }
  return {};
}

Error routeSyncSecureFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::FromErrno(errno, "stat");
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0777) != 0600 || info.st_uid != ::geteuid() ||
      info.st_nlink != 1) {
    return Error::New("route journal/lock must be an owned, private regular file");
  }
  return {};
}

Result<UniqueFd> guiOpenProfileFile(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path is refused by the check instead of
  // blocking the open; reads of a regular file ignore the flag.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return Fail(Error::FromErrno(errno, "open " + path));
  if (Error err = routeSyncSecureFile(file)) return Fail(err);
  return file;
}

Error advancedSyncDirectory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dir) return Error::FromErrno(errno, "open " + path);
  if (::fsync(dir.get()) != 0) return Error::FromErrno(errno, "sync " + path);
  return {};
}

}  // namespace tessaro
