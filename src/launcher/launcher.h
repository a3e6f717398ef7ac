// The bundle's entry program: asks for administrator authorisation (polkit's
// pkexec on this platform) and starts the desktop application as root in the
// user's session, detached, with its output appended to the launch log. It
// never waits for the application and never talks to it.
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

// Root's launch log on this platform: beside the application's own logs in
// root's configuration directory.
inline constexpr const char* kLogDirectory = "/root/.config/harborline/logs";
inline constexpr const char* kLogFileName = "/macos-gui-launch.log";

// The text in apostrophes for a POSIX shell; each inner apostrophe becomes '"'"'.
std::string shellQuote(const std::string& text);
// Any line or paragraph break: LF, VT, FF, CR, U+0085, U+2028, U+2029.
bool containsLineBreak(const std::string& text);
// A base-10 signed 32-bit number ("+" or "-" allowed) greater than 0.
bool isPositiveProcessID(const std::string& text);

// The session variables the detached application needs to reach the user's
// display; pkexec starts its program with a clean environment.
struct SessionEnvironment {
  std::vector<std::pair<std::string, std::string>> variables;
};
SessionEnvironment sessionEnvironmentFromProcess();

// The root shell script: umask, fixed search path, log directory, the
// detached start of the application with its output appended to the log,
// and the echo of its process id.
std::string privilegedCommand(uint32_t consoleUID, const std::string& engine, const std::string& logDirectory,
                              const SessionEnvironment& session);
// "/usr/bin/su -l root -c " followed by the quoted script.
std::string suCommand(const std::string& privileged);

struct PrivilegedResult {
  bool started = false;  // false: pkexec could not be run at all
  int exitStatus = -1;
  std::string output;
  std::string errorOutput;
};

struct LauncherDeps {
  std::string engine;       // the desktop application's executable
  uint32_t consoleUID = 0;  // the user who opened the launcher
  std::string logDirectory = kLogDirectory;
  SessionEnvironment session;
  // Runs argv (argv[0] "pkexec", looked up on PATH) and collects its output.
  std::function<PrivilegedResult(const std::vector<std::string>& argv)> runPrivileged;
  // Shows the critical alert with the message as informative text; the
  // launcher then ends with status 1.
  std::function<void(const std::string& message)> alert;
};

// The production defaults: the application beside this executable, the real
// user id, pkexec from PATH, a GTK alert.
LauncherDeps defaultLauncherDeps();
PrivilegedResult runProcess(const std::vector<std::string>& argv);
void showAlertDialog(const std::string& message);

// The launcher's steps; returns the exit status (0 or 1).
int runLauncher(const LauncherDeps& deps);

}  // namespace tessaro::launcher
