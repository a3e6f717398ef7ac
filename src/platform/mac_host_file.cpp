#include "platform/mac_host_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "runtime/limited_file.h"

namespace tessaro::machost {

const Error ErrUnreadableState = Error::Sentinel("unreadable simulated host state");

namespace {

// The state's directory, created private when missing.
Error ensureDirectory(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New("create " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

uint64_t randomVersion() {
  uint64_t v = 0;
  while (v == 0) {
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<uint64_t>(::time(nullptr));
  }
  return v;
}

}  // namespace

StateFileLock::StateFileLock(const std::string& path, bool exclusive) {
  if ((err_ = ensureDirectory(path))) return;
  fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    err_ = Error::FromErrno(errno, "open " + path + ".lock");
    return;
  }
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      err_ = Error::FromErrno(errno, "lock " + path + ".lock");
      return;
    }
  }
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void StateFileLock::bumpVersion() {
  if (fd_ < 0) return;
  const uint64_t v = randomVersion();
  (void)::pwrite(fd_, &v, sizeof v, 0);
}

namespace {

uint64_t versionAt(int fd) {
  uint64_t v = 0;
  if (fd < 0 || ::pread(fd, &v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return 0;
  return v;
}

}  // namespace

StateFileSignature stateFileSignature(const std::string& path) {
  StateFileSignature sig;
  int fd = ::open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  sig.version = versionAt(fd);
  if (fd >= 0) ::close(fd);
  sig.file = kernelnet::fileStamp(path.c_str());
  return sig;
}

StateFileWatch::~StateFileWatch() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

StateFileSignature StateFileWatch::current() {
  StateFileSignature sig;
  sig.file = kernelnet::fileStamp(path_.c_str());
  if (lockFd_ < 0 || sig.file.exists != lockedFor_.exists || sig.file.inode != lockedFor_.inode) {
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = ::open((path_ + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  }
  lockedFor_ = sig.file;
  sig.version = versionAt(lockFd_);
  return sig;
}

Result<State> readStateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  auto json = readLimitedJsonFile(fd, kStateFileLimits);
  ::close(fd);
  auto unreadable = [&](const Error& why) {
    return Fail(Error::WithCauses("simulated host state " + path + ": " + why.message(), {ErrUnreadableState, why}));
  };
  if (!json) {
    if (json.error().errnum() != 0) return Fail(Error::Wrap("read " + path, json.error()));
    return unreadable(json.error());
  }
  auto st = fromJson(*json);
  if (!st) return unreadable(st.error());
  return st;
}

Result<std::string> keepUnreadableStateFile(const std::string& path, StateFileLock&) {
  return keepUnreadableFile(path);
}

Error writeStateFile(const std::string& path, const State& state, StateFileLock& lock) {
  if (Error err = ensureDirectory(path)) return err;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::FromErrno(errno, "create " + tmp);
  std::string text = toJson(state).dump(2) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::FromErrno(e, "write " + tmp);
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(e, "rename " + tmp);
  }
  lock.bumpVersion();
  return {};
}

}  // namespace tessaro::machost
