#include "launcher/launcher.h"

#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tessaro::launcher {

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

bool containsLineBreak(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D) return true;
    // U+0085 is C2 85; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

bool isPositiveProcessID(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT32_MAX) + 1) return false;
  }
  if (negative) return false;
  return value > 0 && value <= INT32_MAX;
}

SessionEnvironment sessionEnvironmentFromProcess() {
  SessionEnvironment env;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    const char* value = std::getenv(name);
    if (value && *value && !containsLineBreak(value)) env.variables.emplace_back(name, value);
  }
  bool hasDisplay = std::getenv("DISPLAY") && *std::getenv("DISPLAY");
  bool hasAuthority = std::getenv("XAUTHORITY") && *std::getenv("XAUTHORITY");
  if (hasDisplay && !hasAuthority) {
    // X falls back to ~/.Xauthority of the user; as root that would be root's.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      std::string file = std::string(pw->pw_dir) + "/.Xauthority";
      if (!containsLineBreak(file)) env.variables.emplace_back("XAUTHORITY", file);
    }
  }
  return env;
}

std::string privilegedCommand(uint32_t consoleUID, const std::string& engine, const std::string& logDirectory,
                              const SessionEnvironment& session) {
  std::string logFile = logDirectory + kLogFileName;
  std::string start = "/usr/bin/env";
  // The user who asked; kept in the application's environment as the Mac
  // keeps it in the login session the application joins.
  start += " " + shellQuote("HARBORLINE_CONSOLE_UID=" + std::to_string(consoleUID));
  for (const auto& [name, value] : session.variables) start += " " + shellQuote(name + "=" + value);
  // setsid: a session of its own, so the end of pkexec's session does not end it.
  start += " /usr/bin/setsid " + shellQuote(engine) + " >> " + shellQuote(logFile) + " 2>&1 < /dev/null &";
  return "umask 077\n"
         "PATH='/usr/bin:/bin:/usr/sbin:/sbin'\n"
         "export PATH\n"
         "/bin/mkdir -p " + shellQuote(logDirectory) + "\n" +
         start + "\n"
         "/bin/echo $!";
}

std::string suCommand(const std::string& privileged) { return "/usr/bin/su -l root -c " + shellQuote(privileged); }

namespace {

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

PrivilegedResult runProcess(const std::vector<std::string>& argv) {
  PrivilegedResult result;
  if (argv.empty() || (argv[0].find('/') == std::string::npos && !onPath(argv[0]))) return result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  result.started = true;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? result.output : result.errorOutput).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

LauncherDeps defaultLauncherDeps() {
  LauncherDeps deps;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  deps.engine = (ec ? std::filesystem::path(".") : self.parent_path()) / "harborline-gui";
  deps.consoleUID = static_cast<uint32_t>(::getuid());
  deps.session = sessionEnvironmentFromProcess();
  deps.runPrivileged = runProcess;
  deps.alert = showAlertDialog;
  return deps;
}

int runLauncher(const LauncherDeps& deps) {
  auto fail = [&](const std::string& message) {
    deps.alert(message);
    return 1;
  };
  if (containsLineBreak(deps.engine) || ::access(deps.engine.c_str(), X_OK) != 0) {
    return fail(kIncompleteApplication);
  }
  std::string command = suCommand(privilegedCommand(deps.consoleUID, deps.engine, deps.logDirectory, deps.session));
  PrivilegedResult r = deps.runPrivileged({"pkexec", "/bin/sh", "-c", command});
  if (!r.started) return fail(kCannotPrepareAuthorization);
  // pkexec: 126 when the user dismissed the authentication dialog, 127 when
  // authorisation failed or pkexec itself failed; otherwise the script's status.
  if (r.exitStatus == 126) return 0;
  if (r.exitStatus != 0) {
    std::string message = trimLineEnd(r.errorOutput);
    return fail(message.empty() ? kAuthorizationFailed : message);
  }
  if (!isPositiveProcessID(trimLineEnd(r.output))) return fail(kCannotStartInterface);
  return 0;
}

}  // namespace tessaro::launcher
