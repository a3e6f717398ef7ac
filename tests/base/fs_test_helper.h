// Small file-system helpers and a forked child for the cross-process tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tessaro {

// nobody:nogroup, the "another user" of the ownership tests.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A forked child that runs `body`, which returns the child's exit status.
// Pipes let the child report that it is ready and wait until released.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(release_[1]);
      int status = body(*this);
      ::_exit(status);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(ready_[0]);
    ::close(release_[1]);
  }

  pid_t pid() const { return pid_; }

  // In the child.
  void signalReady() {
    char c = 'r';
    (void)!::write(ready_[1], &c, 1);
  }
  void waitForRelease() {
    char c;
    (void)!::read(release_[0], &c, 1);
  }

  // In the parent.
  bool waitReady() {
    char c;
    return ::read(ready_[0], &c, 1) == 1;
  }
  void release() {
    char c = 'g';
    (void)!::write(release_[1], &c, 1);
  }
  // The raw wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

#define TESSARO_REQUIRE_ROOT()                                                   \
  do {                                                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown to another user"; \
  } while (0)

}  // namespace tessaro
