// The launcher and a window that already runs: the window's own
// single-instance lock (the shell's, as the program holds it) answers the
// launcher's request to show itself, and no authorisation is asked for.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "launcher/launcher.h"
#include "shell/gui_native.h"
#include "shell/shell_instance_lock.h"

namespace tessaro::launcher {
namespace {

// Runs `body` in a child with a mount namespace of its own and a fresh,
// empty /run, so that the root window's directory there is the test's alone
// (a window on this machine, or another test, may hold the real one). The
// child's answer: empty when all went well, else what went wrong; "skip:"
// when the namespace could not be had.
std::string inPrivateRun(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string said;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      said = std::string("skip: no private /run: ") + std::strerror(errno);
    } else {
      said = body();
    }
    (void)!::write(report[1], said.data(), said.size());
    _exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child did not end normally)";
  return said;
}

// Started as root (sudo, a root login), the launcher finds the window root
// started: root's window keeps its lock and socket in root's directory under
// /run, not in the runtime directory root's environment may name.
TEST(LauncherRunningWindow, RootBringsBackRootsWindowWithoutAskingPolkit) {
  if (::getuid() != 0 || ::geteuid() != 0) GTEST_SKIP() << "the launcher runs as root here";
  const std::string said = inPrivateRun([]() -> std::string {
    // Root's own runtime directory, where no window listens.
    const std::string runtime = "/run/user-0";
    if (::mkdir(runtime.c_str(), 0700) != 0) return "mkdir " + runtime + " failed";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ShellInstanceLock window(kGUIInstanceID);
    auto held = window.acquire();
    if (!held || !*held) return "the window could not take its lock";
    std::atomic<int> asked{0};
    if (Error err = window.listen([&](Json) { ++asked; })) return "listen: " + err.message();

    LauncherDeps deps = defaultLauncherDeps();
    deps.engine = "/bin/true";
    bool polkit = false;
    deps.runPrivileged = [&](const std::vector<std::string>&) {
      polkit = true;
      return PrivilegedResult{};
    };
    std::string alert;
    deps.alert = [&](const LaunchAlert& a) { alert = a.message; };
    const int status = runLauncher(deps);
    window.stop();  // joins the listener: its message, if any, has been taken

    std::string wrong;
    if (status != 0) wrong += "exit status " + std::to_string(status) + "; ";
    if (polkit) wrong += "asked polkit; ";
    if (!alert.empty()) wrong += "alert: " + alert + "; ";
    if (asked != 1) wrong += "the window was asked " + std::to_string(asked.load()) + " times; ";
    if (deps.runtimeDirectory != window.lockPath().substr(0, window.lockPath().rfind('/')))
      wrong += "looked in " + deps.runtimeDirectory + ", the window is in " + window.lockPath() + "; ";
    return wrong;
  });
  if (said.rfind("skip:", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace tessaro::launcher
