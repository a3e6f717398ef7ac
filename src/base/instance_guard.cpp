/*
 * Keeps a second instance from starting by pairing a flock on a guard file with a lock file that
 * stores the process id. acquireSingleInstance takes the flock first and touches the lock file
 * only while holding it, which is what lets it treat a leftover lock file as stale.
 * cleanupLockFile works in reverse: file first, flock last. guardMu_ covers the guard descriptor
 * and ownedMu_ the ownership flag; the two are never held together.
 */
#include "base/instance_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/i18n.h"
#include "base/log.h"
#include "base/process_state.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

// Go's strconv.Atoi: optional sign, decimal digits, no overflow.
bool parseDecimal(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a leading minus but no plus, so the plus is stepped over here; a lone "+"
  // then fails as empty.
  if (*begin == '+') ++begin;
  if (begin == end) return false;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end;
}

// Removes the lock file; "does not exist" counts as removed.
Error removeLockFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove " + path);
  return {};
}

}  // namespace

bool processIDIsRunning(int pid) {
  // kill treats 0 and negative ids as process groups, so signal 0 could succeed there without
  // naming any single process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

InstanceGuard::InstanceGuard(std::string lockPath) : lockPath_(std::move(lockPath)) {}

InstanceGuard::~InstanceGuard() { cleanupLockFile(); }

Error InstanceGuard::acquireOSInstanceGuard() {
  std::lock_guard lock(guardMu_);
  if (guard_) return ErrInstanceAlreadyRunning;

  const std::string dir = directoryOf(lockPath_);
  if (Error err = mkdirAll(dir, 0700)) return Errorf("create instance guard directory: %w", err);
  struct stat dirInfo {};
  // lstat does not follow a link, so a link standing in for the directory fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &dirInfo) != 0) return Error::FromErrno(errno, "lstat " + dir);
  if (!S_ISDIR(dirInfo.st_mode)) return Errorf("invalid instance guard directory: %s", dir);
  if (Error err = checkPrivateState(dir, dirInfo)) return err;

  const std::string path = guardPath();
  // A FIFO, device or link planted at the guard's name is refused, never
  // opened or followed.
  auto guardFile = openRegularFile(path, O_RDWR | O_CREAT, FinalLink::kRefuse, 0600);
  if (!guardFile) return Errorf("open instance guard: %w", guardFile.error());
  UniqueFd file(*guardFile);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return Error::FromErrno(errno, "stat " + path);
  if (Error err = checkPrivateState(path, opened)) return err;

  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrInstanceAlreadyRunning;
    return Errorf("lock instance guard: %w", Error::FromErrno(errno, "flock " + path));
  }
  if (beforeGuardRecheck) beforeGuardRecheck();
  // The name may have been removed or replaced between open and flock. The lock would then sit on
  // an inode that later starts never open, and two instances could each hold a guard, so device
  // and inode must still match.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return Error::FromErrno(errno, "lstat " + path);
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return Errorf("instance guard changed while locking: %s", path);
  }
  guard_ = std::move(file);
  return {};
}

void InstanceGuard::releaseOSInstanceGuard() {
  std::lock_guard lock(guardMu_);
  guard_.reset();  // closing the descriptor drops the lock; the file stays
}

bool InstanceGuard::isProcessRunning() const {
  // The file holds a process id this program wrote; anything longer than
  // one is no lock of a running instance.
  auto opened = openRegularFile(lockPath_, O_RDONLY, FinalLink::kRefuse);
  if (!opened) return false;
  UniqueFd file(*opened);
  auto text = readLimitedFile(file.get(), 64);
  if (!text) return false;
  const char* blanks = " \t\n\v\f\r";
  const size_t begin = text->find_first_not_of(blanks);
  if (begin == std::string::npos) return false;
  // With " 4321\n" begin is 1, the next blank is at 5 and the length is 4. Without a trailing
  // blank, npos minus begin still exceeds the text, so substr takes the rest.
  const std::string field = text->substr(begin, text->find_first_of(blanks, begin) - begin);
  int64_t pid = 0;
  // Checked before the narrowing cast: 4294967297 would otherwise turn into process id 1.
  if (!parseDecimal(field, pid) || pid > INT32_MAX) return false;
  return processIDIsRunning(static_cast<int>(pid));
}

Result<bool> InstanceGuard::acquireSingleInstance() {
  // Returned without releasing: on a repeated call in this process the guard belongs to the
  // earlier successful call.
  if (Error err = acquireOSInstanceGuard()) return Fail(err);
  auto fail = [this](Error err) {
    releaseOSInstanceGuard();
    return Fail(std::move(err));
  };

  const std::string dir = directoryOf(lockPath_);
  if (dir != ".") {
    if (Error err = mkdirAll(dir, 0700)) return fail(Errorf("create instance lock directory: %w", err));
  }

  bool staleRecovered = false;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(lockPath_.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // We hold the guard, and every instance holds it for as long as it
    // runs, so whatever process the file names is not an instance: the file
    // is stale even when its id now belongs to an unrelated live process.
    if (isProcessRunning()) {
      LogWarn("Instance lock %s names a live process that does not hold the instance guard; taking it over",
              lockPath_);
    }
    // The marker goes to disk before the stale file is removed. If writing it fails, the file
    // stays and the next start finds the same leftover again.
    if (Error err = markStartupRecoveryRequiredIn(dir)) return fail(err);
    if (Error err = removeLockFile(lockPath_)) return fail(Errorf("remove stale instance lock: %w", err));
    staleRecovered = true;
    fd = ::open(lockPath_.c_str(), flags, 0600);
    if (fd < 0) {
      return fail(Errorf("create instance lock after stale recovery: %w",
                         Error::FromErrno(errno, "open " + lockPath_)));
    }
  } else if (fd < 0) {
    return fail(Errorf("create instance lock: %w", Error::FromErrno(errno, "open " + lockPath_)));
  }

  const std::string pid = std::to_string(::getpid());
  ssize_t written = ::write(fd, pid.data(), pid.size());
  if (written != static_cast<ssize_t>(pid.size())) {
    Error writeErr = written < 0 ? Error::FromErrno(errno, "write " + lockPath_)
                                 : Error::FromErrno(EIO, "write " + lockPath_);
    ::close(fd);
    // A partial file left here would make the next start go through stale recovery.
    if (::unlink(lockPath_.c_str()) != 0 && errno != ENOENT) {
      Error removeErr = Error::FromErrno(errno, "remove " + lockPath_);
      return fail(Errorf("write instance PID: %w; remove incomplete lock: %v", writeErr, removeErr));
    }
    return fail(Errorf("write instance PID: %w", writeErr));
  }
  if (::close(fd) != 0) {
    Error closeErr = Error::FromErrno(errno, "close " + lockPath_);
    ::unlink(lockPath_.c_str());
    return fail(Errorf("close instance lock: %w", closeErr));
  }
  {
    std::lock_guard lock(ownedMu_);
    lockFileOwned_ = true;
  }
  return staleRecovered;
}

void InstanceGuard::cleanupLockFile() {
  bool owned = false;
  {
    std::lock_guard lock(ownedMu_);
    // Clearing the flag in the same step means a repeated call, such as the destructor's, cannot
    // unlink a lock file that a later instance has since created.
    owned = std::exchange(lockFileOwned_, false);
  }
  if (owned) {
    if (Error err = removeLockFile(lockPath_)) {
      LogError("%s", TranslateGlobal("main.error_unable_to_remove_lock_file", err));
    }
  }
  // Last on purpose: with the guard free while the file still existed, a new instance could take
  // the file over and then lose its own lock file to the unlink above.
  releaseOSInstanceGuard();
}

InstanceGuard& processInstanceGuard() {
  static InstanceGuard guard(lockFilePath());
  return guard;
}

Result<bool> acquireSingleInstance() { return processInstanceGuard().acquireSingleInstance(); }

void cleanupLockFile() { processInstanceGuard().cleanupLockFile(); }

void exitApplication(int code) {
  // _Exit skips static destructors and stdio flushing, so the guard object's destructor will not
  // run and both jobs are done by hand.
  cleanupLockFile();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tessaro
