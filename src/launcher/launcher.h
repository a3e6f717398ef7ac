// The bundle's entry program. Run by the user, it first asks a window that
// already runs for this user to show itself (no password needed); else it
// asks for administrator authorisation through polkit's pkexec, which runs
// this same program's privileged step as root, and that step starts the
// desktop application in the user's session, detached, with its output
// appended to the launch log. The launcher never waits for the application.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaro::launcher {

inline constexpr const char* kLaunchErrorTitle = "Harborline 启动失败";
inline constexpr const char* kLaunchErrorButton = "好";
inline constexpr const char* kIncompleteApplication = "应用文件不完整，请重新安装。";
inline constexpr const char* kCannotPrepareAuthorization = "无法准备管理员授权，请重新打开应用。";
inline constexpr const char* kAuthorizationFailed = "管理员授权失败，请重试。";
inline constexpr const char* kCannotStartInterface = "无法启动 VPN 界面，请重新打开应用。";

// What the launcher tells the user, in Chinese or English.
struct LauncherTexts {
  const char* title;
  const char* button;
  const char* incompleteApplication;
  const char* cannotPrepareAuthorization;
  const char* authorizationFailed;
  const char* cannotStartInterface;
  // pkexec found no polkit authority to ask (polkit or the system bus is
  // not running), or no agent to ask the user for the password.
  const char* noAuthority;
  const char* noAgent;
  // Printed when a running window was asked to show itself.
  const char* windowShown;
};
// "zh" or "en": Chinese when the locale (LC_ALL, LC_MESSAGES, then LANG)
// starts with "zh", else English.
std::string launcherLanguage();
const LauncherTexts& launcherTexts(const std::string& language);

// Root's launch log on this platform: beside the application's own logs in
// root's configuration directory.
inline constexpr const char* kLogDirectory = "/root/.config/harborline/logs";
inline constexpr const char* kLogFileName = "/macos-gui-launch.log";
// pkexec by its own path, never through the user's PATH.
inline constexpr const char* kPkexec = "/usr/bin/pkexec";
// The argument that makes this program run its privileged step (pkexec
// passes it; the polkit action names this program's path).
inline constexpr const char* kPrivilegedStep = "--start-desktop-application";
// The desktop application's single-instance identifier: a running window
// serving this user listens on "<id>.sock" in the user's runtime directory.
inline constexpr const char* kWindowInstanceID = "5f0c1b7e-3a9d-4c62-9e57-1d8b2a6f4c30";
// Where a window started by root keeps its lock and that socket, whatever
// root's XDG_RUNTIME_DIR says (the shell's own rule for root).
inline constexpr const char* kRootWindowDirectory = "/run/tessaro";

// The text in apostrophes for a POSIX shell; each inner apostrophe becomes '"'"'.
std::string shellQuote(const std::string& text);
// Any line or paragraph break: LF, VT, FF, CR, U+0085, U+2028, U+2029.
bool containsLineBreak(const std::string& text);
// A base-10 signed 32-bit number ("+" or "-" allowed) greater than 0.
bool isPositiveProcessID(const std::string& text);

// The session variables the detached application needs to reach the user's
// display (X or Wayland, whose socket lies in the runtime directory);
// pkexec starts its program with a clean environment, so they travel as
// arguments of the privileged step.
struct SessionEnvironment {
  std::vector<std::pair<std::string, std::string>> variables;
};
inline constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"};
SessionEnvironment sessionEnvironmentFromProcess();
// The privileged step's arguments after kPrivilegedStep: "NAME=value" of
// the session variables; anything else, a repeated name or a value with a
// line break is refused (false).
bool parseSessionArguments(const std::vector<std::string>& args, SessionEnvironment& out);

// The root shell script: umask, fixed search path, log directory, the
// detached start of the application with the session variables and its
// output appended to the log, and the echo of its process id.
std::string privilegedCommand(const std::string& engine, const std::string& logDirectory,
                              const SessionEnvironment& session);
// "/usr/bin/su -l root -c " followed by the quoted script.
std::string suCommand(const std::string& privileged);

struct PrivilegedResult {
  bool started = false;  // false: the program could not be run at all
  int exitStatus = -1;
  std::string output;
  std::string errorOutput;
};
// Runs argv (argv[0] a path) and collects its output and status.
PrivilegedResult runProcess(const std::vector<std::string>& argv);

// Asks the window on "<id>.sock" in `runtimeDirectory` to show itself; true
// when it answered. The window must be this user's or root's (its
// credentials on the socket are checked), and the directory this user's own.
bool askRunningWindowToShow(const std::string& runtimeDirectory, int patienceMs = 2000);

struct LaunchAlert {
  std::string title;
  std::string message;
  std::string button;
};

struct LauncherDeps {
  std::string self;      // this program's path: what pkexec runs as root
  std::string engine;    // the desktop application's executable
  std::string pkexec = kPkexec;
  // Where a running window may listen: kRootWindowDirectory for root, else
  // the user's runtime directory; empty: none.
  std::string runtimeDirectory;
  std::string language = "en";
  SessionEnvironment session;
  std::function<PrivilegedResult(const std::vector<std::string>& argv)> runPrivileged;
  // Shows the critical alert; the launcher then ends with status 1.
  std::function<void(const LaunchAlert&)> alert;
};

// The production defaults: this program and the application beside it,
// the user's runtime directory and locale, pkexec, a GTK alert.
LauncherDeps defaultLauncherDeps();
void showAlertDialog(const LaunchAlert& alert);

// The launcher's steps as the user; returns the exit status (0 or 1).
int runLauncher(const LauncherDeps& deps);

struct PrivilegedStepDeps {
  std::string engine;
  std::string logDirectory = kLogDirectory;
  std::string su = "/usr/bin/su";
};
// The privileged step, as root under pkexec: starts the application with the
// session variables of `args` and prints its process id. Its own failures
// end with status 2 and a line on standard error.
int runPrivilegedStep(const std::vector<std::string>& args, const PrivilegedStepDeps& deps);
PrivilegedStepDeps defaultPrivilegedStepDeps();

}  // namespace tessaro::launcher
