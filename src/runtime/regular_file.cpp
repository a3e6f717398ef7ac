/*
 * Opens a path only when it names a regular file, and words the refusals for whatever else is
 * found. openRegularFile checks the kind by path, opens, then checks the descriptor again; its
 * refusals of a kind come from notRegularFileError, so callers can match ErrNotRegularFile. The
 * two fault functions open nothing: they judge a stat the caller took and collect the differences
 * as strings, which faultsOf joins into one error.
 */
#include "runtime/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tessaro {

const Error ErrNotRegularFile = Error::Sentinel("not a regular file");

std::string_view fileKindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFIFO:
      return "a FIFO";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "of an unknown kind";
  }
}

Error notRegularFileError(const std::string& path, mode_t mode) {
  std::vector<Error> causes{ErrNotRegularFile};
  // What the open without following it fails with, for callers that ask.
  if (S_ISLNK(mode)) causes.push_back(Error::FromErrno(ELOOP, "open " + path));
  return Error::WithCauses(path + " is not a regular file (" + std::string(fileKindName(mode)) + ")",
                           std::move(causes));
}

namespace {

std::string octalMode(mode_t mode) {
  // The mask leaves at most four octal digits, so eight bytes are enough with the terminator:
  // 0100644 becomes "0644".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "<path> " and the faults found, one after another; success for none.
Error faultsOf(const std::string& path, const std::vector<std::string>& faults) {
  if (faults.empty()) return {};
  std::string text = path;
  for (size_t i = 0; i < faults.size(); ++i) text += (i == 0 ? " " : "; ") + faults[i];
  return Error::New(std::move(text));
}

std::string ownerFault(uid_t owner) {
  return "is owned by uid " + std::to_string(owner) + ", not " + std::to_string(::geteuid());
}

}  // namespace

Error privateFileFault(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return notRegularFileError(path, st.st_mode);
  std::vector<std::string> faults;
  if ((st.st_mode & 0777) != 0600) faults.push_back("has mode " + octalMode(st.st_mode) + ", not 0600");
  if (st.st_uid != ::geteuid()) faults.push_back(ownerFault(st.st_uid));
  if (st.st_nlink != 1) faults.push_back("has " + std::to_string(st.st_nlink) + " hard links, not 1");
  return faultsOf(path, faults);
}

Error privateDirectoryFault(const std::string& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode))
    return Error::New(dir + " is not a directory (" + std::string(fileKindName(st.st_mode)) + ")");
  std::vector<std::string> faults;
  // Reading by others is accepted, writing is not: 0755 & 022 is 0, while 0775 & 022 is 020.
  if ((st.st_mode & 022) != 0) faults.push_back("is writable by group or others (mode " + octalMode(st.st_mode) + ")");
  if (st.st_uid != ::geteuid()) faults.push_back(ownerFault(st.st_uid));
  return faultsOf(dir, faults);
}

Result<int> openRegularFile(const std::string& path, int flags, FinalLink link, mode_t mode) {
  const bool follow = link == FinalLink::kFollow;
  struct stat seen {};
  // lstat sees the link itself, so under kRefuse a link is turned down here, before any open.
  const int looked = follow ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen);
  if (looked == 0) {
    if (!S_ISREG(seen.st_mode)) return Fail(notRegularFileError(path, seen.st_mode));
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    // A missing path with O_CREAT does not end here: it goes on to the open that creates the file.
    return Fail(Error::FromErrno(errno, "open " + path));
  }
  // Should a FIFO have taken the file's place since the look, O_NONBLOCK keeps this open from
  // waiting for its other end.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), mode);
  if (fd < 0) {
    // Saved first, since the lstat below may overwrite errno.
    const int e = errno;
    // Replaced since it was looked at: say what stands there now.
    struct stat now {};
    // These are the errors a link under O_NOFOLLOW, a FIFO without a reader or a directory opened
    // for writing gives. If a regular file stands there by now, the open's own errno is reported.
    if ((e == ELOOP || e == ENXIO || e == EISDIR) && ::lstat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
      return Fail(notRegularFileError(path, now.st_mode));
    return Fail(Error::FromErrno(e, "open " + path));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "stat " + path));
  }
  // A read-only open of a FIFO or directory succeeds, so one swapped in after the look is caught
  // here.
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Fail(notRegularFileError(path, opened.st_mode));
  }
  return fd;
}

}  // namespace tessaro
