// The launcher's quoting, its privileged step, and every outcome of its
// steps with a stand-in pkexec that answers as polkit's would.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/launcher.h"

namespace tessaro::launcher {
namespace {

std::string tempDir() {
  std::string pattern = "/tmp/launcher-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// The stream is a temporary, closed at the end of its statement. That matters because Linux
// refuses to execute a file that is still open for writing.
void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened gives an empty string, so the caller's comparison fails and not
// this helper.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each literal reaches a real shell's command as the very text it quotes.
TEST(LauncherQuoting, ShellLiterals) {
  // An apostrophe cannot be escaped inside single quotes, so the literal is closed, the apostrophe
  // is put in double quotes and the literal is opened again. Everything else, backslashes and $( )
  // included, stays as it is.
  struct Row {
    std::string in, shell;
  } rows[] = {
      {"plain", "'plain'"}, {"it's", "'it'\"'\"'s'"}, {"a\\b\"c", "'a\\b\"c'"},
      {"\\\"", "'\\\"'"}, {"", "''"},           {"$(id) `id` * ; x", "'$(id) `id` * ; x'"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shellQuote(r.in), r.shell) << r.in;
    // The bar after %s marks where the text ends, so lost trailing characters would show and the
    // empty string still prints something.
    auto echoed = runProcess({"/bin/sh", "-c", "printf '%s|' " + shellQuote(r.in)});
    ASSERT_EQ(echoed.exitStatus, 0) << echoed.errorOutput;
    EXPECT_EQ(echoed.output, r.in + "|");
  }
}

TEST(LauncherQuoting, ThePrivilegedScriptRunsTheEngineWithItsApostrophesIntact) {
  std::string dir = tempDir();
  // The apostrophe and the space in this path, and the apostrophe in the log directory, would
  // split or end a literal that was not quoted properly.
  std::string bundle = dir + "/Tess'aro App";
  ::mkdir(bundle.c_str(), 0755);
  std::string marker = dir + "/ran";
  std::string engine = bundle + "/harborline-gui";
  // The echo comes before the touch, so once the marker exists the log line has been written.
  writeExecutable(engine, "#!/bin/sh\necho \"started as $(id -u) display=$DISPLAY\"\ntouch '" + marker + "'\n");
  std::string logDir = dir + "/lo'gs";
  SessionEnvironment session{{{"DISPLAY", ":7"}}};
  std::string script = privilegedCommand(engine, logDir, session);
  // The umask must come before anything is created: it turns the usual 0777 and 0666 into the 0700
  // and 0600 checked below for the log directory and the log file.
  EXPECT_EQ(script.substr(0, script.find('\n')), "umask 077");
  // $! is the id of the last background process, so this line has to follow the start of the
  // engine. Its output is what the launcher reads as the process id.
  EXPECT_EQ(script.substr(script.rfind('\n') + 1), "/bin/echo $!");
  // Run exactly what su would run, twice: the log is appended to.
  for (int i = 0; i < 2; ++i) {
    ::unlink(marker.c_str());
    auto r = runProcess({"/bin/sh", "-c", script});
    ASSERT_EQ(r.exitStatus, 0) << r.errorOutput;
    EXPECT_TRUE(isPositiveProcessID(r.output.substr(0, r.output.find('\n')))) << r.output;
    // The shell returns while the engine may still be running, so wait up to two seconds (200
    // times 10 ms). Removing the marker at the top of each round keeps the first run from
    // satisfying the second wait.
    for (int w = 0; w < 200 && ::access(marker.c_str(), F_OK) != 0; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string log = slurp(logDir + kLogFileName);
  EXPECT_EQ(log, "started as " + std::to_string(::getuid()) + " display=:7\nstarted as " +
                     std::to_string(::getuid()) + " display=:7\n");
  struct stat st{};
  ASSERT_EQ(::stat(logDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logDir + kLogFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // su's command line quotes the whole script once more.
  EXPECT_EQ(suCommand("echo 'x'"), "/usr/bin/su -l root -c 'echo '\"'\"'x'\"'\"''");
}

// The privileged step takes only the session's variables, by name; it runs
// no command it is given.
TEST(LauncherPrivilegedStep, TakesOnlyTheSessionVariables) {
  SessionEnvironment env;
  EXPECT_TRUE(parseSessionArguments({"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XAUTHORITY=/home/u/.Xauthority",
                                     "XDG_RUNTIME_DIR=/run/user/1000"},
                                    env));
  EXPECT_EQ(env.variables.size(), 4u);
  // No arguments at all is valid: a session may have none of these variables.
  EXPECT_TRUE(parseSessionArguments({}, env));
  // The rows cover a name outside the list, a missing equals sign, an empty value, a name given
  // twice, a line break within a value, and a shell option in place of a variable.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"PATH=/tmp"}, {"LD_PRELOAD=/tmp/x.so"}, {"DISPLAY"}, {"DISPLAY="},
                                             {"DISPLAY=:0", "DISPLAY=:1"}, {"DISPLAY=:0\n/bin/sh"}, {"-c", "id"}}) {
    EXPECT_FALSE(parseSessionArguments(bad, env)) << bad.front();
  }
}

// As root under pkexec: the window starts detached through su, with the
// session's variables (the runtime directory along with the Wayland
// display) and nothing else of ours, and its process id is printed.
TEST(LauncherPrivilegedStep, StartsTheEngineWithTheSessionVariablesAndPrintsItsProcessID) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privileged step runs su as root";
  std::string dir = tempDir();
  std::string engine = dir + "/harborline-gui";
  std::string marker = dir + "/environment";
  // Written under another name and then renamed, which is atomic within one directory: once the
  // marker is visible it holds the full environment, and the polling below cannot read half of it.
  writeExecutable(engine, "#!/bin/sh\nenv > '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n");
  PrivilegedStepDeps deps;
  deps.engine = engine;
  deps.logDirectory = dir + "/logs";
  ::testing::internal::CaptureStdout();
  int status = runPrivilegedStep({"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=/run/user/4242"}, deps);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(isPositiveProcessID(printed.substr(0, printed.find('\n')))) << printed;
  for (int w = 0; w < 500 && ::access(marker.c_str(), F_OK) != 0; ++w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string env = slurp(marker);
  EXPECT_NE(env.find("WAYLAND_DISPLAY=wayland-1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XDG_RUNTIME_DIR=/run/user/4242\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HARBORLINE_CONSOLE_UID"), std::string::npos) << "a variable nothing reads";

  // Status 2 is the step's own refusal, for a missing engine as well as for a variable outside the
  // list. It differs from pkexec's 126 and 127, so the launcher can tell them apart.
  deps.engine = dir + "/missing";
  EXPECT_EQ(runPrivilegedStep({}, deps), 2);
  deps.engine = engine;
  EXPECT_EQ(runPrivilegedStep({"PATH=/tmp"}, deps), 2);
}

// scripts/run installs the polkit action for this very program, so pkexec
// asks under Tessaro's own action, not its generic one for any command.
TEST(LauncherPolicy, TheActionNamesThisLauncher) {
  // pkexec picks its action by comparing this annotation with the path of the program it is asked
  // to run, so the two must be equal to the letter.
  const std::string policy = slurp(LAUNCHER_POLICY);
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + std::string(LAUNCHER_PROGRAM) +
                        "</annotate>"),
            std::string::npos)
      << policy;
  // With auth_admin an administrator has to authenticate for each start; polkit keeps the
  // authorisation for a while only with auth_admin_keep.
  EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
}

TEST(LauncherQuoting, ProcessIDsAndLineBreaks) {
  // 2147483647 is the largest 32-bit signed value and the last one accepted; one more is refused,
  // and so is a number too long for 64 bits. A leading plus is allowed, a leading space is not.
  for (const char* ok : {"1", "+123", "2147483647", "4242"}) EXPECT_TRUE(isPositiveProcessID(ok)) << ok;
  for (const char* bad : {"", "0", "-5", "abc", "+", "12a", "2147483648", "99999999999999999999", " 12"}) {
    EXPECT_FALSE(isPositiveProcessID(bad)) << bad;
  }
  // The last three are the Unicode line breaks, which take two or three bytes in UTF-8, so a
  // search for single control characters would miss them.
  for (const char* brk : {"a\nb", "a\rb", "a\vb", "a\fb", "a\u0085b", "a\u2028b", "a\u2029b"}) {
    EXPECT_TRUE(containsLineBreak(brk)) << brk;
  }
  EXPECT_FALSE(containsLineBreak("/Applications/Tessaro.app/Contents/MacOS/harborline-gui"));
}

// Each row: what the stand-in pkexec does (it stands at its own path, the
// way /usr/bin/pkexec does), the launcher's language, and its alert and status.
struct Outcome {
  // Used as the test's name, so it must be unique and free of spaces and punctuation.
  const char* name;
  const char* pkexec;  // body of the stand-in; empty: no pkexec there
  const char* language;
  std::string alert;   // empty: no alert
  int status;
};

class LauncherOutcomes : public ::testing::TestWithParam<Outcome> {};

TEST_P(LauncherOutcomes, AlertAndExitStatus) {
  const Outcome& o = GetParam();
  std::string dir = tempDir();
  std::string pkexec = dir + "/pkexec";
  if (*o.pkexec) writeExecutable(pkexec, std::string("#!/bin/sh\n") + o.pkexec + "\n");
  std::string engine = dir + "/harborline-gui";
  writeExecutable(engine, "#!/bin/sh\n");

  LauncherDeps deps;
  deps.self = dir + "/launcher";
  deps.engine = engine;
  deps.pkexec = pkexec;
  deps.language = o.language;
  deps.runPrivileged = runProcess;
  std::vector<LaunchAlert> alerts;
  deps.alert = [&](const LaunchAlert& a) { alerts.push_back(a); };
  EXPECT_EQ(runLauncher(deps), o.status);
  // A silent outcome ends here. The check that exactly one alert was shown applies to the other
  // rows.
  if (o.alert.empty()) {
    EXPECT_TRUE(alerts.empty()) << alerts[0].message;
    return;
  }
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, o.alert);
  const LauncherTexts& texts = launcherTexts(o.language);
  EXPECT_EQ(alerts[0].title, texts.title);
  EXPECT_EQ(alerts[0].button, texts.button);
}

// Status 127 covers several failures of pkexec, so its error text decides which message the user
// gets. This text and the next have messages of their own, while "Not authorized" falls under the
// general one.
const char* kNoAuthority =
    "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' >&2; "
    "exit 127";
const char* kNoAgent = "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127";

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherOutcomes,
    ::testing::Values(
        Outcome{"Cancelled", "exit 126", "zh", "", 0},
        Outcome{"NotAuthorized", "echo 'Error executing command as another user: Not authorized' >&2; exit 127", "zh",
                std::string(kAuthorizationFailed) + "\n\n(Error executing command as another user: Not authorized)", 1},
        Outcome{"ErrorWithoutMessage", "exit 127", "zh", kAuthorizationFailed, 1},
        // pkexec cannot ask at all: what happened and what to do, not its raw words.
        Outcome{"NoAuthorityChinese", kNoAuthority, "zh", launcherTexts("zh").noAuthority, 1},
        Outcome{"NoAuthorityEnglish", kNoAuthority, "en", launcherTexts("en").noAuthority, 1},
        Outcome{"NoAgentEnglish", kNoAgent, "en", launcherTexts("en").noAgent, 1},
        Outcome{"StepFailed", "echo 'launcher: cannot run /usr/bin/su' >&2; exit 2", "en",
                std::string(launcherTexts("en").cannotStartInterface) + "\n\n(launcher: cannot run /usr/bin/su)", 1},
        Outcome{"NoPkexec", "", "zh", kCannotPrepareAuthorization, 1},
        Outcome{"PidZero", "echo 0", "zh", kCannotStartInterface, 1},
        Outcome{"PidNegative", "echo -5", "zh", kCannotStartInterface, 1},
        Outcome{"PidText", "echo abc", "en", launcherTexts("en").cannotStartInterface, 1},
        Outcome{"PidEmpty", "true", "zh", kCannotStartInterface, 1},
        Outcome{"PidPlus", "echo +123", "zh", "", 0},
        // pkexec runs this launcher's privileged step and nothing else.
        Outcome{"GoodPid", "[ \"$1\" = \"$(dirname \"$0\")/launcher\" ] && [ \"$2\" = --start-desktop-application ] || exit 127\n"
                           "echo 4242", "zh", "", 0}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; });

TEST(Launcher, AsksPkexecByItsOwnPathWithTheSessionVariables) {
  std::string dir = tempDir();
  writeExecutable(dir + "/harborline-gui", "#!/bin/sh\n");
  ::setenv("WAYLAND_DISPLAY", "wayland-3", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  // The session variables are read here, which is why they are set just before and can be removed
  // right after. The run below works from this copy.
  LauncherDeps deps = defaultLauncherDeps();
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(deps.pkexec, "/usr/bin/pkexec");
  deps.engine = dir + "/harborline-gui";
  // The session's XDG_RUNTIME_DIR was taken over separately: it is still expected among the
  // arguments below although this field is emptied.
  deps.runtimeDirectory.clear();
  std::vector<std::string> asked;
  // Stands in for pkexec and records the argument list. The output "77" is a valid process id, so
  // the launcher reports success.
  deps.runPrivileged = [&](const std::vector<std::string>& argv) {
    asked = argv;
    return PrivilegedResult{true, 0, "77\n", ""};
  };
  deps.alert = [](const LaunchAlert& a) { FAIL() << a.message; };
  EXPECT_EQ(runLauncher(deps), 0);
  // Guards the indexing and the iterator begin() + 3 below, which would be out of range on a
  // shorter list.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/usr/bin/pkexec");
  EXPECT_EQ(asked[1], deps.self);
  EXPECT_EQ(asked[2], kPrivilegedStep);
  // The variables follow the three fixed arguments. They are searched for and not compared by
  // position, so their order is free.
  std::vector<std::string> session(asked.begin() + 3, asked.end());
  EXPECT_NE(std::find(session.begin(), session.end(), "WAYLAND_DISPLAY=wayland-3"), session.end());
  EXPECT_NE(std::find(session.begin(), session.end(), "XDG_RUNTIME_DIR=/run/user/4242"), session.end());
  // A program named like pkexec on the user's PATH is never looked up.
  EXPECT_FALSE(runProcess({"pkexec", "--version"}).started);
}

// LC_ALL outranks LANG: "C" gives English even though LANG is Chinese, and zh_TW gives Chinese
// over an English LANG. LC_MESSAGES is removed for each row so that the machine's own setting
// cannot decide. With nothing set the answer is English.
TEST(Launcher, TheLanguageFollowsTheLocale) {
  struct Row {
    const char* lcAll;
    const char* lang;
    const char* language;
  } rows[] = {{"", "zh_CN.UTF-8", "zh"}, {"", "en_US.UTF-8", "en"}, {"zh_TW.UTF-8", "en_US.UTF-8", "zh"},
              {"C", "zh_CN.UTF-8", "en"}, {"", "", "en"}};
  for (const Row& r : rows) {
    ::setenv("LC_ALL", r.lcAll, 1);
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", r.lang, 1);
    EXPECT_EQ(launcherLanguage(), r.language) << r.lcAll << " " << r.lang;
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

TEST(Launcher, RefusesAMissingOrOddEngineBeforeAskingForRights) {
  std::string dir = tempDir();
  // The engine in this directory exists and is executable, so the line break in its path is the
  // only reason left to refuse it.
  std::string odd = dir + "/bad\ndir";
  ::mkdir(odd.c_str(), 0755);
  writeExecutable(odd + "/harborline-gui", "#!/bin/sh\n");
  for (const std::string& engine : {dir + "/missing", odd + "/harborline-gui"}) {
    LauncherDeps deps;
    deps.engine = engine;
    deps.language = "zh";
    bool asked = false;
    deps.runPrivileged = [&](const std::vector<std::string>&) {
      asked = true;
      return PrivilegedResult{};
    };
    std::string alert;
    deps.alert = [&](const LaunchAlert& a) { alert = a.message; };
    EXPECT_EQ(runLauncher(deps), 1);
    EXPECT_EQ(alert, kIncompleteApplication);
    // The check must come before the request for rights: nobody should enter a password for an
    // application that cannot start.
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace tessaro::launcher
