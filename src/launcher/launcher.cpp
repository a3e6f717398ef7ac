/*
 * Starts the desktop application as root from a user's session, in two runs of the same program.
 * runLauncher, as the user, first tries to wake a running window, then has pkexec run the
 * privileged step with the session variables as arguments. runPrivilegedStep checks those
 * arguments again, builds a shell script and runs it through su. The script's process id travels
 * back on standard output, and runLauncher takes a valid id as proof of the start. Exit statuses
 * carry the failures between the two runs, so their values must stay in step.
 */
#include "launcher/launcher.h"

#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tessaro::launcher {

// Inside apostrophes a POSIX shell expands nothing, so only the apostrophe itself needs care: it's
// becomes 'it'"'"'s'.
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
    // The range 0x0A to 0x0D covers LF, VT, FF and CR.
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

// The whole text must be the number: "4242" and "+7" pass, while "", "+", "0", "-5" and "42\n" do
// not.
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
    // Stopping here keeps value far below the limit of long long, however many digits follow.
    // 2147483648 still gets past this test and is refused by the final range check.
    if (value > static_cast<long long>(INT32_MAX) + 1) return false;
  }
  if (negative) return false;
  return value > 0 && value <= INT32_MAX;
}

// Leaves out values that are empty or hold a line break, since parseSessionArguments would refuse
// the whole argument list because of one of them.
SessionEnvironment sessionEnvironmentFromProcess() {
  SessionEnvironment env;
  for (const char* name : kSessionVariables) {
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

// Splits at the first '=', so a value may itself contain one. "DISPLAY=:0" passes; "DISPLAY=",
// "PATH=/bin" and a second DISPLAY are refused. After a refusal, out may still hold the pairs read
// before it.
bool parseSessionArguments(const std::vector<std::string>& args, SessionEnvironment& out) {
  out.variables.clear();
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size() || containsLineBreak(arg)) return false;
    const std::string name = arg.substr(0, eq);
    bool known = false;
    for (const char* allowed : kSessionVariables) known = known || name == allowed;
    if (!known) return false;
    for (const auto& [seen, value] : out.variables)
      if (seen == name) return false;
    out.variables.emplace_back(name, arg.substr(eq + 1));
  }
  return true;
}

// umask comes before mkdir and the log's creation, so that what they create is open to root alone.
// The redirections matter to runProcess too: it reads until its pipes close, and an application
// that inherited them would keep it waiting. The last line prints the id of the background
// process.
std::string privilegedCommand(const std::string& engine, const std::string& logDirectory,
                              const SessionEnvironment& session) {
  std::string logFile = logDirectory + kLogFileName;
  std::string start = "/usr/bin/env";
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

// The script already holds quoted words; quoting it once more as a whole hands it to su as one
// argument.
std::string suCommand(const std::string& privileged) { return "/usr/bin/su -l root -c " + shellQuote(privileged); }

namespace {

// echo ends the process id with a line feed, which isPositiveProcessID would refuse.
std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool executable(const std::string& path) { return !containsLineBreak(path) && ::access(path.c_str(), X_OK) == 0; }

// This program's path, as pkexec and the polkit action name it.
std::string selfPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// With self at /opt/app/launcher, the result is /opt/app/ followed by name.
std::string besideSelf(const std::string& self, const char* name) {
  return (self.empty() ? std::filesystem::path(".") : std::filesystem::path(self).parent_path()) / name;
}

}  // namespace

// started stays false for a program that is missing or not executable and for a failed pipe or
// fork. An exec that fails after the fork shows up as status 127 with started true. execv does no
// PATH search, hence the demand for a slash in argv[0].
PrivilegedResult runProcess(const std::vector<std::string>& argv) {
  PrivilegedResult result;
  if (argv.empty() || argv[0].find('/') == std::string::npos || ::access(argv[0].c_str(), X_OK) != 0) return result;
  int out[2], err[2];
  // Close-on-exec drops the child's spare pipe ends at execv; the copies dup2 makes do not carry
  // the flag and stay open as its output.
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
    // pkexec's own messages in a form the launcher recognises; the program
    // it runs gets a clean environment either way.
    ::setenv("LC_ALL", "C", 1);
    ::unsetenv("LANGUAGE");
    ::execv(args[0], args.data());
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
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // close its output. The loop normally ends when both have reached end of file.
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
        // poll skips negative descriptors, so the other pipe can still be waited on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way a shell does it: signal 9 gives 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A relative XDG_RUNTIME_DIR is ignored; the directory then stays empty and runLauncher does not
// look for a running window.
LauncherDeps defaultLauncherDeps() {
  LauncherDeps deps;
  deps.self = selfPath();
  deps.engine = besideSelf(deps.self, "harborline-gui");
  // Root's window is in root's directory even where root has a runtime
  // directory of its own (a root login, or sudo keeping the variable).
  if (::getuid() == 0) {
    deps.runtimeDirectory = kRootWindowDirectory;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    deps.runtimeDirectory = runtime;
  }
  deps.language = launcherLanguage();
  deps.session = sessionEnvironmentFromProcess();
  deps.runPrivileged = runProcess;
  deps.alert = showAlertDialog;
  return deps;
}

// The application is checked before the user is asked for a password, so an incomplete
// installation is reported without one.
int runLauncher(const LauncherDeps& deps) {
  const LauncherTexts& texts = launcherTexts(deps.language);
  auto fail = [&](const std::string& message) {
    deps.alert(LaunchAlert{texts.title, message, texts.button});
    return 1;
  };
  if (!executable(deps.engine)) return fail(texts.incompleteApplication);
  // A window of this user that is already running (perhaps minimised and
  // hidden) comes back without another authorisation.
  if (!deps.runtimeDirectory.empty() && askRunningWindowToShow(deps.runtimeDirectory)) {
    std::printf("%s\n", texts.windowShown);
    return 0;
  }
  std::vector<std::string> argv = {deps.pkexec, deps.self, kPrivilegedStep};
  for (const auto& [name, value] : deps.session.variables) argv.push_back(name + "=" + value);
  PrivilegedResult r = deps.runPrivileged(argv);
  if (!r.started) return fail(texts.cannotPrepareAuthorization);
  // pkexec: 126 when the user dismissed the authentication dialog, 127 when
  // authorisation failed or pkexec itself failed; otherwise the status of
  // the privileged step (2 for its own failures).
  if (r.exitStatus == 126) return 0;
  // The two searches rely on pkexec's English messages, which runProcess gets by setting LC_ALL to
  // C. Other errors show a general text with the detail below it, such as "(launcher: cannot run
  // /usr/bin/su)" for status 2.
  if (r.exitStatus != 0) {
    const std::string detail = trimLineEnd(r.errorOutput);
    if (detail.find("Error getting authority") != std::string::npos) return fail(texts.noAuthority);
    if (detail.find("No authentication agent found") != std::string::npos) return fail(texts.noAgent);
    const char* what = r.exitStatus == 2 ? texts.cannotStartInterface : texts.authorizationFailed;
    return fail(detail.empty() ? std::string(what) : std::string(what) + "\n\n(" + detail + ")");
  }
  // Standard output must hold the process id and nothing else. Extra text, for instance from
  // root's login profile, ends in the alert even though the status was 0.
  if (!isPositiveProcessID(trimLineEnd(r.output))) return fail(texts.cannotStartInterface);
  return 0;
}

PrivilegedStepDeps defaultPrivilegedStepDeps() {
  PrivilegedStepDeps deps;
  deps.engine = besideSelf(selfPath(), "harborline-gui");
  return deps;
}

int runPrivilegedStep(const std::vector<std::string>& args, const PrivilegedStepDeps& deps) {
  SessionEnvironment session;
  if (!parseSessionArguments(args, session)) {
    std::fprintf(stderr, "launcher: unexpected arguments for the privileged step\n");
    return 2;
  }
  if (!executable(deps.engine)) {
    std::fprintf(stderr, "launcher: %s is not an executable\n", deps.engine.c_str());
    return 2;
  }
  // su receives the script as a single argument with no shell in between, so it is not quoted
  // again here.
  PrivilegedResult r = runProcess({deps.su, "-l", "root", "-c", privilegedCommand(deps.engine, deps.logDirectory, session)});
  if (!r.started) {
    std::fprintf(stderr, "launcher: cannot run %s\n", deps.su.c_str());
    return 2;
  }
  std::fwrite(r.output.data(), 1, r.output.size(), stdout);
  std::fwrite(r.errorOutput.data(), 1, r.errorOutput.size(), stderr);
  // Failures of su or the script become 2, so that a 126 or 127 from them is not read by
  // runLauncher as pkexec's own.
  return r.exitStatus == 0 ? 0 : 2;
}

}  // namespace tessaro::launcher
