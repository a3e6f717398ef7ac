/*
 * Keeps small private JSON records in the directory that holds the lock file. That directory
 * follows from one process-wide path behind a mutex, so replacing the path moves where later
 * networkStatePath calls point. Reading examines the path, opens it, confirms that both steps saw
 * the same file and only then decodes. Writing checks size, directory and any existing file, fills
 * a temporary file beside the target, flushes it, renames it into place and flushes the directory.
 * After a crash a reader should therefore find the old record or the new one, not a mixture.
 */
#include "base/process_state.h"

#include "runtime/write_steps.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/unique_fd.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

const Error ErrUnreadableNetworkState = Error::Sentinel("unreadable recovery state");
const Error ErrNetworkStateTooLarge = Error::Sentinel("recovery state too large");

namespace {

std::mutex& lockPathMu() {
  static std::mutex mu;
  return mu;
}

std::string& lockPathSlot() {
  static std::string path;
  return path;
}

// Gives the last component without trailing slashes: "/a/b/" gives "b", while "/" stays "/".
std::string baseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1);
}

// Reads errno, so call it straight after the failing system call, before anything else can change
// it.
Error osError(std::string_view op, const std::string& path) {
  return Error::FromErrno(errno, std::string(op) + " " + path);
}

// What stands in a state file's place, named: the path and its kind.
Error invalidStateFile(const Error& notRegular) { return Errorf("invalid recovery state file: %w", notRegular); }

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path);
    }
    // write may take less than it was given: if it accepts 60 of 100 bytes, the next round offers
    // the remaining 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string defaultInstanceLockPath() {
  // Go's os.UserConfigDir on this platform: $XDG_CONFIG_HOME when absolute,
  // else $HOME/.config; undeterminable without a home directory.
  std::string configDir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME decides, so the state directory does not depend
  // on the working directory here.
  if (xdg && xdg[0] == '/') {
    configDir = xdg;
  } else if (home && home[0] != '\0') {
    configDir = std::string(home) + "/.config";
  }
  if (!configDir.empty()) return configDir + "/harborline/harborline.lock";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && tmp[0] != '\0' ? tmp : "/tmp";
  // The effective user id keeps users of a shared temporary directory apart: id 1000 without
  // TMPDIR gives "/tmp/harborline-1000/harborline.lock".
  return base + "/harborline-" + std::to_string(geteuid()) + "/harborline.lock";
}

std::string lockFilePath() {
  std::lock_guard lock(lockPathMu());
  // The default is worked out once and kept, so later changes to the environment do not move the
  // state. Setting an empty path brings the default back on the next call.
  if (lockPathSlot().empty()) lockPathSlot() = defaultInstanceLockPath();
  return lockPathSlot();
}

void setLockFilePath(std::string path) {
  std::lock_guard lock(lockPathMu());
  lockPathSlot() = std::move(path);
}

std::string directoryOf(const std::string& path) {
  // "a/b" gives "a", "/x" gives "/", and a bare "x" has no parent and gives ".".
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return ".";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + path);
  }
  std::string parent = directoryOf(path);
  // Recursion climbs until it meets an existing directory or a root: for "a/b/c" with nothing
  // there, "a" is made first, then "a/b", then the path itself.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // The lstat below may overwrite errno, and the caller should get mkdir's reason.
    int saved = errno;
    // Lost a race with another creator: fine when a directory is there now.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(saved, "mkdir " + path);
  }
  return {};
}

std::string networkStatePath(std::string_view name) {
  const std::string dir = directoryOf(lockFilePath());
  if (dir == ".") return std::string(name);
  return (std::filesystem::path(dir) / std::string(name)).string();
}

Error checkPrivateState(const std::string& path, const struct stat& info) {
  // This works only on lstat's result; stat would describe the link's target and never report a
  // link.
  if (S_ISLNK(info.st_mode)) {
    return Errorf("recovery state must be private and not a symlink: %s", baseName(path));
  }
  return checkPlatformStateProtection(path, info);
}

Error checkPlatformStateProtection(const std::string& path, const struct stat& info) {
  // The mask covers group and other bits: 0640 & 077 is 040 and is refused, 0600 & 077 is 0 and
  // passes.
  if ((info.st_mode & 077) != 0) return Errorf("recovery state must be private: %s", path);
  if (info.st_uid != geteuid()) return Errorf("recovery state is not owned by this user: %s", baseName(path));
  return {};
}

Error readNetworkState(const std::string& path, const NetworkStateDecoder& decode) {
  return detail::readNetworkStateWithHook(path, decode, nullptr);
}

Error readNetworkState(const std::string& path, const NetworkStateTextDecoder& asWritten,
                       const NetworkStateDecoder& decode) {
  return detail::readNetworkStateWithHook(path, decode, nullptr, asWritten);
}

Error detail::readNetworkStateWithHook(const std::string& path, const NetworkStateDecoder& decode,
                                       const std::function<void()>& beforeOpen,
                                       const NetworkStateTextDecoder& asWritten) {
  struct stat examined {};
  if (::lstat(path.c_str(), &examined) != 0) return osError("lstat", path);
  if (!S_ISREG(examined.st_mode)) return invalidStateFile(notRegularFileError(path, examined.st_mode));
  if (Error err = checkPrivateState(path, examined)) return err;
  if (beforeOpen) beforeOpen();
  // A link or a FIFO swapped in after the examination is refused by its
  // kind here, never followed nor waited on.
  auto fd = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!fd) {
    if (errorIs(fd.error(), ErrNotRegularFile)) return invalidStateFile(fd.error());
    return fd.error();
  }
  UniqueFd file(*fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return osError("stat", path);
  // The privacy check judged the file that lstat saw. Device and inode together identify a file,
  // so equality here carries that verdict over to the descriptor about to be read.
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return Errorf("recovery state changed while opening: %s", path);
  }
  if (asWritten) {
    if (auto text = readLimitedFile(file.get(), kStateFileLimits.maxBytes)) {
      // There are three outcomes: nullopt means the text is not in the writer's own form and goes
      // on to the JSON reader, an error refuses the record, and an empty Error finishes the read
      // without calling decode. A failed limited read also goes on to the JSON reader.
      if (std::optional<Error> decoded = asWritten(*text)) {
        if (*decoded) return Errorf("read recovery state %s: %w", path, *decoded);
        return {};
      }
    }
    // Read again as JSON, which says what is wrong with it.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return osError("seek", path);
  }
  auto value = readLimitedJsonFile(file.get(), kStateFileLimits);
  if (!value) {
    // An errno means that reading failed, which says nothing about the file's form, so
    // ErrUnreadableNetworkState is not attached.
    if (value.error().errnum() != 0) return Errorf("read recovery state %s: %w", path, value.error());
    Error refused = errorIs(value.error(), ErrJsonTrailingData)
                        ? Errorf("trailing data in recovery state: %s", path)
                        : Errorf("read recovery state %s: %w", path, value.error());
    // The message stays that of refused, while both causes are wrapped, so callers can test for
    // the general sentinel or the particular reason.
    return Error::WithCauses(refused.message(), {ErrUnreadableNetworkState, refused});
  }
  // Without a decoder only the form of the file is checked. A decoder's refusal concerns the
  // record's meaning and so does not carry ErrUnreadableNetworkState.
  if (decode) {
    if (Error err = decode(*value)) return Errorf("read recovery state %s: %w", path, err);
  }
  return {};
}

Error writeNetworkState(const std::string& path, const Json& value) {
  std::string encoded;
  // Encoding can throw; the exception becomes an Error here, before any file is touched.
  try {
    encoded = encodeJsonCompact(value);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  return writeNetworkStateText(path, encoded);
}

Error writeNetworkStateText(const std::string& path, const std::string& encoded) {
  // What the reader would refuse is never written: the file it replaces
  // stays readable.
  if (encoded.size() > kMaxNetworkStateBytes) {
    return Error::WithCauses(Sprintf("recovery state %s would hold %d bytes, more than the %d it may", path,
                                     encoded.size(), kMaxNetworkStateBytes),
                             {ErrNetworkStateTooLarge});
  }
  noteWriteStep("state: write " + std::filesystem::path(path).filename().string());
  const std::string dir = directoryOf(path);
  // A directory created here with 0700 has no group or other bits and so passes the privacy check
  // below; an existing one keeps its mode and may be refused.
  if (Error err = mkdirAll(dir, 0700)) return err;
  struct stat dirInfo {};
  if (::lstat(dir.c_str(), &dirInfo) != 0) return osError("lstat", dir);
  if (!S_ISDIR(dirInfo.st_mode)) return Errorf("invalid recovery state directory: %s", dir);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // rename would silently replace a link or another user's file, so whatever is already there
    // must pass the reader's checks first. ENOENT is the ordinary first write.
    if (!S_ISREG(existing.st_mode)) return invalidStateFile(notRegularFileError(path, existing.st_mode));
    if (Error err = checkPrivateState(path, existing)) return err;
  } else if (errno != ENOENT) {
    return osError("lstat", path);
  }
  // The directory must be private too: write access to it is enough to replace a file, whatever
  // that file's own mode.
  if (Error err = checkPrivateState(dir, dirInfo)) return err;

  // The temporary file sits in the target's directory because rename cannot cross file systems.
  std::string temp = (std::filesystem::path(dir) / ".recovery-XXXXXX").string();
  // mkostemp creates the name exclusively with mode 0600.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", temp);
  bool renamed = false;
  // Removes the temporary file on each return before the rename succeeds. It holds references, so
  // it sees the later change to renamed and must be declared after both variables.
  struct Cleanup {
    const std::string& name;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{temp, renamed};

  Error writeErr = writeAll(fd, encoded, temp);
  Error syncErr;
  // The data must reach storage before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (!writeErr && ::fsync(fd) != 0) syncErr = osError("sync", temp);
  Error closeErr;
  // close runs even after a failed write or sync, so the descriptor does not leak. The earliest
  // error is the one returned.
  if (::close(fd) != 0) closeErr = osError("close", temp);
  if (writeErr) return writeErr;
  if (syncErr) return syncErr;
  if (closeErr) return closeErr;

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + temp + " " + path);
  }
  renamed = true;
  // The rename itself lasts through a crash only once the directory is flushed. An error from this
  // step comes after the new record has already taken the old one's place.
  return syncStateDirectory(dir);
}

Error removeNetworkState(const std::string& path) {
  // The step is noted only when there may be something to remove.
  if (stateFilePresent(path)) noteWriteStep("state: remove " + std::filesystem::path(path).filename().string());
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return osError("remove", path);
  }
  return syncStateDirectory(directoryOf(path));
}

bool stateFilePresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Any failure other than ENOENT, such as a denied search permission, counts as present, so
  // callers do not mistake an unknown state for an absent file.
  return errno != ENOENT;
}

bool persistentRecoveryEvidence() {
  static constexpr std::string_view kEvidence[] = {
      kStartupRecoveryMarkerFile,   kNetworkSnapshotFile,        kOwnedRoutesFile,  kOwnedIPv6File,
      "windows-owned-routes-v1.json", "windows-owned-dns-v1.json", "windows-ipv6-guard-v1.json"};
  // Presence alone counts: contents are not read, so an empty or damaged file is evidence too.
  for (std::string_view name : kEvidence) {
    if (stateFilePresent(networkStatePath(name))) return true;
  }
  return false;
}

Error markStartupRecoveryRequired() {
  return writeNetworkState(networkStatePath(kStartupRecoveryMarkerFile), Json{{"required", true}});
}

Error markStartupRecoveryRequiredIn(const std::string& dir) {
  // The path comes from dir alone, so the process-wide lock path plays no part.
  return writeNetworkState((std::filesystem::path(dir) / std::string(kStartupRecoveryMarkerFile)).string(),
                           Json{{"required", true}});
}

Error syncStateDirectory(const std::string& dir) {
  // A read-only descriptor is enough to fsync a directory, which cannot be opened for writing.
  UniqueFd file(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return osError("open", dir);
  if (::fsync(file.get()) != 0) return osError("sync", dir);
  return {};
}

}  // namespace tessaro
