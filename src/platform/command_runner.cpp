#include "platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tessaro {

const Error ErrCommandStart = Error::Sentinel("command could not be started");
const Error ErrCommandTimeout = Error::Sentinel("command timed out");
const Error ErrCommandExit = Error::Sentinel("command failed");

namespace {

using Clock = std::chrono::steady_clock;

// How long output pipes are still read after the child is gone (exited or
// killed at its deadline). A grandchild that left the process group may hold
// them open for ever; we stop waiting for it after this.
constexpr std::chrono::milliseconds kWaitDelay{500};
// While pipes stay open we look for the child's exit this often.
constexpr std::chrono::milliseconds kReapTick{50};

// Go's duration text for whole milliseconds ("5s", "1.5s", "250ms", "1m30s").
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  long long h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  sec += "s";
  if (h) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
  if (m) return sign + std::to_string(m) + "m" + sec;
  return sign + sec;
}

// Signal names as Go's os.ProcessState prints them.
std::string signalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// Go's exec.LookPath: a name with a slash is used as given; otherwise the
// first executable regular file of that name along $PATH.
Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return Fail(Error::WithCauses("exec: no command", {ErrCommandStart}));
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error::WithCauses("exec: \"" + program + "\": executable file not found in $PATH",
                                {ErrCommandStart, Error::FromErrno(ENOENT)}));
}

// Moves fd to a number of at least `minFd` so the dup2 onto 0..3 below can
// never overwrite a descriptor still needed. Async-signal-safe.
int lift(int fd, int minFd) { return fd < 0 ? fd : ::fcntl(fd, F_DUPFD, minFd); }

[[noreturn]] void childFail(int errFd) {
  int e = errno;
  ssize_t n = ::write(errFd, &e, sizeof e);
  (void)n;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void execChild(const char* path, char* const argv[], int in, int out, int err, int errFd) {
  ::setpgid(0, 0);
  errFd = lift(errFd, 10);
  if (errFd < 0) ::_exit(127);
  in = lift(in, 10);
  out = lift(out, 10);
  err = lift(err, 10);
  if (in < 0 || out < 0 || err < 0) childFail(errFd);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(errFd);
  if (::dup2(errFd, 3) < 0) childFail(errFd);
  errFd = 3;
  ::fcntl(errFd, F_SETFD, FD_CLOEXEC);
  // Nothing else of ours may reach the program: not our sockets, not the
  // other pipes of a runner call happening on another thread.
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 4; fd < max; ++fd) ::close(fd);
  }
  // Dispositions set to "ignore" survive exec; a child expects defaults.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  childFail(errFd);
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Keeps a write to a pipe whose reader is gone from killing the process with
// SIGPIPE: the signal is blocked in this thread while the runner writes, and
// one raised by our write is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        struct timespec zero {};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

Error startError(const std::string& path, int errnum) {
  Error cause = Error::FromErrno(errnum);
  return Error::WithCauses("fork/exec " + path + ": " + cause.message(), {ErrCommandStart, cause});
}

}  // namespace

CommandResult ProcessCommandRunner::run(const CommandSpec& spec) {
  CommandResult result;
  auto path = lookPath(spec.program);
  if (!path) {
    result.err = path.error();
    return result;
  }

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, execRead, execWrite;
  bool pipesOk = makePipe(outRead, outWrite) && makePipe(execRead, execWrite);
  if (pipesOk && !spec.mergeOutput) pipesOk = makePipe(errRead, errWrite);
  if (pipesOk) {
    if (spec.stdinData) {
      pipesOk = makePipe(inRead, inWrite);
    } else {
      inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      pipesOk = inRead.valid();
    }
  }
  if (!pipesOk) {
    result.err = startError(*path, errno);
    return result;
  }

  // argv is built before fork: the child may not allocate.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (spec.timeout) deadline = started + *spec.timeout;

  SigpipeGuard sigpipeGuard;
  pid_t pid = ::fork();
  if (pid < 0) {
    result.err = startError(*path, errno);
    return result;
  }
  if (pid == 0) {
    int errOut = spec.mergeOutput ? outWrite.get() : errWrite.get();
    execChild(path->c_str(), argv.data(), inRead.get(), outWrite.get(), errOut, execWrite.get());
  }
  // Both sides set the group so that a kill at the deadline never races the
  // child's own setpgid.
  ::setpgid(pid, pid);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  execWrite.reset();

  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(execRead.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  execRead.reset();
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.err = startError(*path, childErrno);
    return result;
  }

  const std::string emptyInput;
  const std::string& input = spec.stdinData ? *spec.stdinData : emptyInput;
  size_t written = 0;
  if (inWrite.valid()) {
    if (input.empty()) inWrite.reset();
    else setNonBlocking(inWrite.get());
  }

  bool reaped = false;
  int status = 0;
  bool timedOut = false;
  std::optional<Clock::time_point> drainUntil;  // set once the child is gone
  auto reapNoHang = [&] {
    if (reaped) return;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      if (!drainUntil) drainUntil = Clock::now() + kWaitDelay;
    }
  };

  char buf[65536];
  while (outRead.valid() || errRead.valid() || inWrite.valid()) {
    auto now = Clock::now();
    if (deadline && !timedOut && now >= *deadline) {
      // Members of the group may still hold the pipes after the leader exited,
      // so the group id is still theirs and the kill cannot hit a stranger.
      ::kill(-pid, SIGKILL);
      inWrite.reset();
      if (!reaped) {
        timedOut = true;
        ::kill(pid, SIGKILL);
        drainUntil = now + kWaitDelay;
      } else {
        break;
      }
    }
    if (drainUntil && now >= *drainUntil) break;
    if (reaped && !outRead.valid() && !errRead.valid()) break;

    std::chrono::milliseconds wait = kReapTick;
    auto until = drainUntil ? drainUntil : (timedOut ? std::nullopt : deadline);
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      if (left < wait) wait = left;
    }
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);

    pollfd fds[3];
    int count = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outRead.valid()) { outIdx = count; fds[count++] = {outRead.get(), POLLIN, 0}; }
    if (errRead.valid()) { errIdx = count; fds[count++] = {errRead.get(), POLLIN, 0}; }
    if (inWrite.valid()) { inIdx = count; fds[count++] = {inWrite.get(), POLLOUT, 0}; }
    int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      reapNoHang();
      continue;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(outIdx, outRead, result.output);
    drain(errIdx, errRead, result.errorOutput);
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t put = ::write(inWrite.get(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A child that stops reading early is not an error of ours (EPIPE).
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) inWrite.reset();
    }
    if (!outRead.valid() && !errRead.valid() && !reaped) {
      // Output is complete; what is left is waiting for the exit, which the
      // deadline still bounds.
      break;
    }
    reapNoHang();
  }
  outRead.reset();
  errRead.reset();
  inWrite.reset();

  if (!reaped) {
    while (true) {
      if (deadline && !timedOut) {
        // Pipes are closed but the child lives on: wait for it no longer than its deadline.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (Clock::now() >= *deadline) {
          timedOut = true;
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          continue;
        }
        ::usleep(5000);
        continue;
      }
      if (::waitpid(pid, &status, 0) >= 0 || errno != EINTR) break;
    }
  }

  if (timedOut) {
    result.exitCode = -1;
    result.err = Error::WithCauses("command timed out after " + durationText(*spec.timeout), {ErrCommandTimeout});
    return result;
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0)
      result.err = Error::WithCauses("exit status " + std::to_string(result.exitCode), {ErrCommandExit});
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.err = Error::WithCauses("signal: " + signalText(WTERMSIG(status)), {ErrCommandExit});
  }
  return result;
}

}  // namespace tessaro
