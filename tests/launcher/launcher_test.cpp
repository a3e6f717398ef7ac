// The launcher's quoting and every outcome of its steps, with a stand-in
// pkexec on PATH that answers as polkit's would.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

void writeExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each literal reaches a real shell's command as the very text it quotes.
TEST(LauncherQuoting, ShellLiterals) {
  struct Row {
    std::string in, shell;
  } rows[] = {
      {"plain", "'plain'"}, {"it's", "'it'\"'\"'s'"}, {"a\\b\"c", "'a\\b\"c'"},
      {"\\\"", "'\\\"'"}, {"", "''"},           {"$(id) `id` * ; x", "'$(id) `id` * ; x'"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shellQuote(r.in), r.shell) << r.in;
    auto echoed = runProcess({"/bin/sh", "-c", "printf '%s|' " + shellQuote(r.in)});
    ASSERT_EQ(echoed.exitStatus, 0) << echoed.errorOutput;
    EXPECT_EQ(echoed.output, r.in + "|");
  }
}

TEST(LauncherQuoting, ThePrivilegedScriptRunsTheEngineWithItsApostrophesIntact) {
  std::string dir = tempDir();
  std::string bundle = dir + "/Tess'aro App";
  ::mkdir(bundle.c_str(), 0755);
  std::string marker = dir + "/ran";
  std::string engine = bundle + "/harborline-gui";
  writeExecutable(engine, "#!/bin/sh\necho \"started as $(id -u) display=$DISPLAY\"\ntouch '" + marker + "'\n");
  std::string logDir = dir + "/lo'gs";
  SessionEnvironment session{{{"DISPLAY", ":7"}}};
  std::string script = privilegedCommand(1000, engine, logDir, session);
  EXPECT_EQ(script.substr(0, script.find('\n')), "umask 077");
  EXPECT_EQ(script.substr(script.rfind('\n') + 1), "/bin/echo $!");
  // Run exactly what su would run, twice: the log is appended to.
  for (int i = 0; i < 2; ++i) {
    ::unlink(marker.c_str());
    auto r = runProcess({"/bin/sh", "-c", script});
    ASSERT_EQ(r.exitStatus, 0) << r.errorOutput;
    EXPECT_TRUE(isPositiveProcessID(r.output.substr(0, r.output.find('\n')))) << r.output;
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

TEST(LauncherQuoting, ProcessIDsAndLineBreaks) {
  for (const char* ok : {"1", "+123", "2147483647", "4242"}) EXPECT_TRUE(isPositiveProcessID(ok)) << ok;
  for (const char* bad : {"", "0", "-5", "abc", "+", "12a", "2147483648", "99999999999999999999", " 12"}) {
    EXPECT_FALSE(isPositiveProcessID(bad)) << bad;
  }
  for (const char* brk : {"a\nb", "a\rb", "a\vb", "a\fb", "a\u0085b", "a\u2028b", "a\u2029b"}) {
    EXPECT_TRUE(containsLineBreak(brk)) << brk;
  }
  EXPECT_FALSE(containsLineBreak("/Applications/Tessaro.app/Contents/MacOS/harborline-gui"));
}

// Each row: what the stand-in pkexec does, and the launcher's alert and status.
struct Outcome {
  const char* name;
  const char* pkexec;  // body of the stand-in; empty: no pkexec on PATH
  const char* alert;   // empty: no alert
  int status;
};

class LauncherOutcomes : public ::testing::TestWithParam<Outcome> {};

TEST_P(LauncherOutcomes, AlertAndExitStatus) {
  const Outcome& o = GetParam();
  std::string dir = tempDir();
  std::string bin = dir + "/bin";
  ::mkdir(bin.c_str(), 0755);
  if (*o.pkexec) writeExecutable(bin + "/pkexec", std::string("#!/bin/sh\n") + o.pkexec + "\n");
  std::string engine = dir + "/harborline-gui";
  writeExecutable(engine, "#!/bin/sh\n");

  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  // Only the stand-in: the machine's own pkexec must not answer.
  ::setenv("PATH", bin.c_str(), 1);
  LauncherDeps deps;
  deps.engine = engine;
  deps.consoleUID = 1000;
  deps.logDirectory = dir + "/logs";
  deps.runPrivileged = runProcess;
  std::vector<std::string> alerts;
  deps.alert = [&](const std::string& m) { alerts.push_back(m); };
  int status = runLauncher(deps);
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(status, o.status);
  if (*o.alert) {
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], o.alert);
  } else {
    EXPECT_TRUE(alerts.empty()) << alerts[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherOutcomes,
    ::testing::Values(
        Outcome{"Cancelled", "exit 126", "", 0},
        Outcome{"ErrorWithMessage", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
                "Error executing command as another user: Not authorized", 1},
        Outcome{"ErrorWithoutMessage", "exit 127", kAuthorizationFailed, 1},
        Outcome{"NoPkexec", "", kCannotPrepareAuthorization, 1},
        Outcome{"PidZero", "echo 0", kCannotStartInterface, 1},
        Outcome{"PidNegative", "echo -5", kCannotStartInterface, 1},
        Outcome{"PidText", "echo abc", kCannotStartInterface, 1},
        Outcome{"PidEmpty", "true", kCannotStartInterface, 1},
        Outcome{"PidPlus", "echo +123", "", 0},
        // The real path: the stand-in runs what it was asked to run.
        Outcome{"GoodPid", "[ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || exit 127\necho 4242", "", 0}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return info.param.name; });

TEST(Launcher, RefusesAMissingOrOddEngineBeforeAskingForRights) {
  std::string dir = tempDir();
  std::string odd = dir + "/bad\ndir";
  ::mkdir(odd.c_str(), 0755);
  writeExecutable(odd + "/harborline-gui", "#!/bin/sh\n");
  for (const std::string& engine : {dir + "/missing", odd + "/harborline-gui"}) {
    LauncherDeps deps;
    deps.engine = engine;
    bool asked = false;
    deps.runPrivileged = [&](const std::vector<std::string>&) {
      asked = true;
      return PrivilegedResult{};
    };
    std::string alert;
    deps.alert = [&](const std::string& m) { alert = m; };
    EXPECT_EQ(runLauncher(deps), 1);
    EXPECT_EQ(alert, kIncompleteApplication);
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace tessaro::launcher
