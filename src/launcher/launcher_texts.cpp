/*
 * Holds the launcher's messages in two languages and picks between them. launcherLanguage reduces
 * the locale variables to "zh" or "en", and launcherTexts maps that code to one of two constant
 * tables.
 */
#include <cstdlib>
#include <string>

#include "launcher/launcher.h"

namespace tessaro::launcher {

namespace {

// The initialisers go by position and the fields share one type, so a swapped or misplaced text
// would still compile. Keep the order of LauncherTexts in both tables.
constexpr LauncherTexts kChinese{
    kLaunchErrorTitle,
    kLaunchErrorButton,
    kIncompleteApplication,
    kCannotPrepareAuthorization,
    kAuthorizationFailed,
    kCannotStartInterface,
    "无法请求管理员权限：系统的授权服务（polkit）没有运行。请启动 polkit 和桌面的认证代理后再打开应用；"
    "或在终端中以 root 身份运行 scripts/run。",
    "无法请求管理员权限：没有可以询问密码的认证代理。请在桌面会话中启动 polkit 认证代理后再打开应用；"
    "或在终端中以 root 身份运行 scripts/run。",
    "Tessaro 已在运行，已请其窗口显示出来。",
};

constexpr LauncherTexts kEnglish{
    "Harborline could not start",
    "OK",
    "The application's files are incomplete. Please install it again.",
    "Administrator authorization could not be prepared. Please open the application again.",
    "Administrator authorization failed. Please try again.",
    "The VPN window could not be started. Please open the application again.",
    "Administrator rights could not be requested: the system's authorization service (polkit) is not running. "
    "Start polkit and your desktop's authentication agent, then open the application again; or run scripts/run "
    "as root from a terminal.",
    "Administrator rights could not be requested: no authentication agent is running to ask for the password. "
    "Start a polkit authentication agent in your desktop session, then open the application again; or run "
    "scripts/run as root from a terminal.",
    "Tessaro is already running: its window was asked to show itself.",
};

}  // namespace

// The first variable that is set and not empty decides alone: LC_ALL=en_US.UTF-8 with
// LANG=zh_CN.UTF-8 gives "en".
std::string launcherLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    return std::string(value).rfind("zh", 0) == 0 ? "zh" : "en";
  }
  return "en";
}

// Expects the short code; a full locale such as "zh_CN" gets English. The tables have static
// storage, so the reference stays valid.
const LauncherTexts& launcherTexts(const std::string& language) { return language == "zh" ? kChinese : kEnglish; }

}  // namespace tessaro::launcher
