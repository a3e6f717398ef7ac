// The shell wiring in a real window on a private X display, over the
// stand-in controller: the page's calls and their replies, events, the
// content policy, navigation, file and message dialogs, the second launch,
// quit through the before-close hook, and the instance lock's outcomes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/instance_guard.h"
#include "launcher/launcher.h"
#include "shell/gui_native.h"
#include "shell/shell_process_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::ShellProcess;
using testing::isPageRecord;
using testing::x11Tool;

// Generous: ASan builds on a loaded machine start slowly; every wait ends as soon as its condition holds.
constexpr auto kLimit = 90s;

// Searches the whole trace, not just what follows the call: a record already there satisfies it at
// once, so it can't detect a second occurrence.
bool traceHas(const ShellProcess& p, const std::string& t) {
  return p.waitForTrace([&](const Json& r) { return r.value("t", "") == t; }, kLimit);
}

bool pageSaid(const ShellProcess& p, const std::string& key, const std::string& value) {
  return p.waitForTrace([&](const Json& r) { return isPageRecord(r, key, value); }, kLimit);
}

// The page record whose "step" is `step` (waits for it); null if none came.
Json pageStep(const ShellProcess& p, const std::string& step) {
  Json found;
  p.waitForTrace(
      [&](const Json& r) {
        if (!isPageRecord(r, "step", step)) return false;
        // The matcher copies the inner record out as a side effect. The scan stops at the first
        // match, so a step traced more than once yields its earliest record.
        found = r["record"];
        return true;
      },
      kLimit);
  return found;
}

// Closes windows titled `title` the way a window manager does until the
// process ends; its exit status.
int closeUntilExit(ShellProcess& p, const std::string& title) {
  // Each round sends a close and gives the program a second to end. The tool's status is ignored,
  // because a window with that title may not be there in a given round. A crash also ends the
  // loop, since a signal death is reported as 128 or more, and the caller's comparison with 0 then
  // fails.
  for (int i = 0; i < 60; ++i) {
    x11Tool({"close", title});
    int rc = p.wait(1s);
    if (rc >= 0) return rc;
  }
  return p.wait(30s);
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, so instance locks, traces and output of different tests
    // never meet. The assertion below stops the test body from running without one.
    dir = testing::makeTempDir("shell-window");
    ASSERT_FALSE(dir.empty());
  }
  std::string dir;
};

TEST_F(ShellWindow, PageCallsBoundMethodsReceivesEventsAndQuitsThroughBeforeClose) {
  ShellProcess app(SHELL_STAND_IN, dir);
  // The script works through its checks in order and reports each as a trace record with its own
  // "step". The vpn:state listener is registered before Connect, so the event can't be missed. The
  // navigation comes last, because the 'alive' step after it is what shows that the page survived.
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    const api = window.go.main.GUIApp;
    const gate = async (name) => { while (!(await api.Gate(name))) await new Promise((r) => setTimeout(r, 50)); };
    window.runtime.EventsOn('vpn:state', (s) => T({ step: 'state', status: String(s.status) }));
    const echo = await api.Echo(1, '二', { a: true });
    T({ step: 'echo', value: JSON.stringify(echo) });
    try { await api.Fail(); T({ step: 'fail', error: 'resolved' }); }
    catch (e) { T({ step: 'fail', error: e.message, isError: String(e instanceof Error) }); }
    try { await window.__tessaro.postRaw(JSON.stringify({ kind: 'call', method: 'Missing', args: [] })); }
    catch (e) { T({ step: 'missing', error: String(e && e.message || e) }); }
    window.inlineRan = 'false';
    const s = document.createElement('script');
    s.textContent = "window.inlineRan = 'true'";
    document.head.appendChild(s);
    T({ step: 'csp', inline: String(window.inlineRan) });
    T({ step: 'open', value: String(window.open('https://example.invalid/')) });
    T({ step: 'bound', value: Object.keys(api).includes('Connect') && !('shutdown' in api) ? 'yes' : 'no' });
    await api.Connect();
    location.href = 'https://example.invalid/';
    // Still here, on its own page, once the test has seen the navigation refused.
    await gate('refused');
    T({ step: 'alive', href: location.href });
  })();)JS");
  app.start();

  ASSERT_TRUE(traceHas(app, "dom-ready")) << app.errors();
  // The page itself asked the controller for its state at start.
  EXPECT_TRUE(app.waitForTrace([](const Json& r) { return r.value("method", "") == "GetState" && r.value("ok", false); },
                               kLimit));
  // The arguments come back as one array, so this covers a number, non-ASCII text and a nested
  // object across the bridge in both directions.
  EXPECT_EQ(pageStep(app, "echo").value("value", ""), R"([1,"二",{"a":true}])");
  Json fail = pageStep(app, "fail");
  EXPECT_EQ(fail.value("error", ""), "stand-in failure: 失败");
  EXPECT_EQ(fail.value("isError", ""), "true");
  EXPECT_EQ(pageStep(app, "missing").value("error", ""), "unknown method: Missing");
  // An inline script runs as soon as it is appended, so the flag can be read straight after. It
  // would have become 'true' had the content policy let the script run.
  EXPECT_EQ(pageStep(app, "csp").value("inline", ""), "false");
  // window.open returns null when no window is opened, and String() turns that into "null".
  EXPECT_EQ(pageStep(app, "open").value("value", ""), "null");
  EXPECT_EQ(pageStep(app, "bound").value("value", ""), "yes");
  EXPECT_TRUE(pageSaid(app, "status", "connected")) << "vpn:state after Connect";
  // The record counts the listeners an event reached; at least one shows that the subscription
  // itself was in place.
  EXPECT_TRUE(app.waitForTrace(
      [](const Json& r) { return isPageRecord(r, "event", "vpn:state") && r["record"].value("listeners", 0) >= 1; },
      kLimit));
  EXPECT_TRUE(traceHas(app, "navigation-refused"));
  // Opened only once the refusal is in the trace. Otherwise the page could report 'alive' before
  // the navigation had been decided, and the check would prove nothing.
  app.openGate("refused");
  EXPECT_EQ(pageStep(app, "alive").value("href", ""), "app://tessaro/index.html");

  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0);
  // The screenshot goes to the build directory rather than the test's own. The result of mkdir is
  // not checked, as the directory may exist from an earlier run; an unusable one shows up when the
  // shot is taken.
  std::string artefacts = std::string(TESSARO_BINARY_DIR) + "/artefacts";
  ::mkdir(artefacts.c_str(), 0755);
  std::string shot = artefacts + "/shell-stand-in-window.png";
  ASSERT_EQ(x11Tool({"shot", "Tessaro", shot}), 0);
  struct stat st{};
  ASSERT_EQ(::stat(shot.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 10000);

  EXPECT_EQ(closeUntilExit(app, "Tessaro"), 0) << app.errors();
  // The program prints this line after the GUI loop has returned, so it shows an orderly exit as
  // well as a single shutdown of the controller.
  EXPECT_NE(app.output().find("stand-in exit shutdowns=1"), std::string::npos) << app.output();
}

TEST_F(ShellWindow, FileDialogOpensFromThePageAndCancelGivesAnEmptyPath) {
  ShellProcess app(SHELL_STAND_IN, dir);
  // Two independent async functions: the first stays suspended in ImportProfile while the dialog
  // is open, the second polls its gate and then calls Echo. Both must finish for the test to pass.
  app.setPageScript(R"JS(const api = window.go.main.GUIApp;
  (async () => {
    const T = (r) => window.__tessaro.trace(r);
    try { const r = await api.ImportProfile(''); T({ step: 'import', value: JSON.stringify(r) }); }
    catch (e) { T({ step: 'import', error: e.message }); }
  })();
  // Calls keep being answered while the dialog is open: this one goes once the test has seen it on the screen.
  (async () => {
    while (!(await api.Gate('dialog'))) await new Promise((r) => setTimeout(r, 50));
    await api.Echo('during');
    window.__tessaro.trace({ step: 'during' });
  })();)JS");
  app.start();
  ASSERT_EQ(x11Tool({"wait", "Import configuration / 导入配置", "60000"}), 0) << app.errors();
  // The dialog is known to be on the screen by now and is closed only after 'during' has been
  // traced, so the Echo call certainly ran while it was open.
  app.openGate("dialog");
  EXPECT_TRUE(pageSaid(app, "step", "during"));
  ASSERT_EQ(x11Tool({"close", "Import configuration / 导入配置"}), 0);
  // Cancelling reaches the page as a rejected promise, so the text is in "error" and not in
  // "value".
  EXPECT_EQ(pageStep(app, "import").value("error", ""), "import cancelled");
  EXPECT_EQ(x11Tool({"gone", "Import configuration / 导入配置", "60000"}), 0);
  EXPECT_EQ(closeUntilExit(app, "Tessaro"), 0);
}

TEST_F(ShellWindow, SecondLaunchHandsOverAndTheFirstShowsItsWindow) {
  ShellProcess first(SHELL_STAND_IN, dir);
  first.start();
  ASSERT_TRUE(traceHas(first, "dom-ready")) << first.errors();
  // The same directory gives both processes the same TESSARO_SHELL_INSTANCE_DIR, which is how the
  // second finds the first. They also append to the same stdout.txt and trace.jsonl.
  ShellProcess second(SHELL_STAND_IN, dir);
  second.start();
  EXPECT_EQ(second.wait(kLimit), 0) << second.errors();
  // The output file is shared, but the first process is still running and prints its exit line
  // only at the end, so this line must come from the second.
  EXPECT_NE(second.output().find("shutdowns=0"), std::string::npos) << "the second never ran a shell";
  EXPECT_NE(second.output().find("Tessaro is already running: its window was asked to show itself"), std::string::npos)
      << "a start that hands over says so: " << second.output();
  EXPECT_TRUE(traceHas(first, "second-instance"));
  EXPECT_TRUE(traceHas(first, "show"));
  EXPECT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0);
  EXPECT_EQ(closeUntilExit(first, "Tessaro"), 0);
}

// A window that runs as root for a desktop user, minimised and hidden,
// comes back when the user opens the launcher again: the launcher, running
// as that user, asks it through the user's runtime directory and ends
// without asking for administrator rights.
TEST_F(ShellWindow, TheLauncherBringsBackTheWindowOfItsUserWithoutAPassword) {
  // The launcher and the GUI each have their own constant for the ID. They must stay equal, or the
  // launcher would look for a socket the window never creates.
  ASSERT_STREQ(launcher::kWindowInstanceID, kGUIInstanceID);
  // An unprivileged uid. Handing over the directory and switching to this user below both need the
  // test itself to run as root.
  const uid_t user = 65534;
  // mkdtemp creates the directory with mode 0700; the other user must be able to pass through it
  // to reach the bundle and the runtime directory.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string runtime = dir + "/run-user";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
  // Owned by root and closed to others, so the launcher, running as the user, can reach the window
  // only through the runtime directory.
  const std::string lockDir = dir + "/lock";
  ASSERT_EQ(::mkdir(lockDir.c_str(), 0700), 0);
  // The launcher's bundle: itself and the application beside it.
  const std::string bundle = dir + "/bundle";
  ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
  // The copy gets a directory of its own, so what lies beside it is under the test's control. The
  // application there is an empty script, so no second real window can start from it.
  testing::writeFile(bundle + "/launcher", testing::readFile(LAUNCHER_PROGRAM));
  testing::writeFile(bundle + "/harborline-gui", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((bundle + "/launcher").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((bundle + "/harborline-gui").c_str(), 0755), 0);

  ShellProcess window(SHELL_STAND_IN, dir, {{"XDG_RUNTIME_DIR", runtime}, {"TESSARO_SHELL_INSTANCE_DIR", lockDir}});
  window.start();
  ASSERT_TRUE(traceHas(window, "dom-ready")) << window.errors();
  struct stat st{};
  // The socket may appear later than dom-ready, hence the polling. If it never comes, st keeps its
  // zeroed uid 0, which differs from 65534, and the assertion below fails.
  for (auto end = std::chrono::steady_clock::now() + kLimit;
       ::lstat((runtime + "/" + kGUIInstanceID + ".sock").c_str(), &st) != 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(st.st_uid, user) << "the window listens in the user's runtime directory";

  // The launcher as the user, with no display to show an alert on.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // The group must change first: once the uid is given up, the process may no longer change its
    // gid. Status 100 tells this failure apart from 127, a launcher that could not be started.
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) _exit(100);
    const std::string program = bundle + "/launcher";
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // Ends at end of file, which comes only when every write end is closed; that is why the parent
  // closes its own first. The window was started before the pipe existed and holds no end of it.
  // Reading to the end before waitpid keeps the launcher from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("Tessaro is already running: its window was asked to show itself."), std::string::npos) << said;
  EXPECT_TRUE(traceHas(window, "second-instance"));
  EXPECT_TRUE(traceHas(window, "show"));
  EXPECT_EQ(closeUntilExit(window, "Tessaro"), 0);
  // lstat has to fail here: the socket must be gone once the window's process has ended.
  EXPECT_NE(::lstat((runtime + "/" + kGUIInstanceID + ".sock").c_str(), &st), 0) << "the socket stays behind";
}

TEST_F(ShellWindow, ClosingKeepsTheWindowWhenTheControllerCannotQuit) {
  ShellProcess app(SHELL_STAND_IN, dir, {{"STAND_IN_QUIT_FAILS", "1"}});
  app.setPageScript(R"JS(window.runtime.EventsOn('vpn:state', (s) => window.__tessaro.trace({ step: 'state', status: String(s.status) }));)JS");
  app.start();
  ASSERT_TRUE(traceHas(app, "dom-ready")) << app.errors();
  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0);
  // The close of the window, refused while the quit's network restore fails;
  // how many the trace holds.
  auto refusals = [&] {
    // Needed because traceHas is content with the first refusal; telling a second one apart takes
    // a count.
    int n = 0;
    for (const Json& r : app.trace()) n += r.value("t", "") == "close-refused";
    return n;
  };
  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_TRUE(traceHas(app, "close-refused"));
  EXPECT_TRUE(pageSaid(app, "status", "error"));
  // The failed quit has ended (it said so to the page): a second close is
  // refused too, and the program still runs after it.
  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  // Uses waitForTrace purely as a bounded polling loop: the matcher ignores its record and
  // recounts the file each time.
  EXPECT_TRUE(app.waitForTrace([&](const Json&) { return refusals() >= 2; }, kLimit));
  // A zero limit still polls once, so -1 here means that the process is running. Its window can't
  // be closed, so the destructor's kill() ends it.
  EXPECT_EQ(app.wait(0ms), -1) << "the program ended although the network was not restored";
  EXPECT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0);
  for (const Json& r : app.trace()) EXPECT_NE(r.value("t", ""), "quit") << "the UI loop was ended";
}

TEST_F(ShellWindow, ALiveInstanceLockShowsTheErrorAndQuits) {
  std::string lock = dir + "/state/harborline.lock";
  ::mkdir((dir + "/state").c_str(), 0700);
  // The test process holds the lock itself, so the program started below meets an owner that is
  // alive.
  InstanceGuard other(lock);
  ASSERT_TRUE(other.acquireSingleInstance().has_value());
  ShellProcess app(SHELL_STAND_IN, dir, {{"STAND_IN_LOCK", lock}});
  app.start();
  EXPECT_TRUE(app.waitForTrace(
      [](const Json& r) { return r.value("t", "") == "dialog" && r.value("title", "") == "Tessaro"; }, kLimit))
      << app.errors();
  // The error dialog has the same title as the main window, so closing by title dismisses it too.
  EXPECT_EQ(closeUntilExit(app, "Tessaro"), 0);
  // The controller is shut down even though the lock was refused, and a live owner must not count
  // as a crash to recover from.
  EXPECT_NE(app.output().find("shutdowns=1 recovery=0"), std::string::npos) << app.output();
  EXPECT_TRUE(other.isProcessRunning()) << "the other instance's lock was taken";
}

TEST_F(ShellWindow, TheLockOfADeadInstanceDemandsRecovery) {
  std::string state = dir + "/state";
  ::mkdir(state.c_str(), 0700);
  // A child that has exited and been reaped leaves a pid with no process behind it. Without the
  // waitpid it would linger as a zombie, whose pid still exists.
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  // The lock file holds the owner's pid as decimal text, so writing the dead child's pid imitates
  // an instance that ended without releasing its lock.
  testing::writeFile(state + "/harborline.lock", std::to_string(dead));
  ::chmod((state + "/harborline.lock").c_str(), 0600);
  ShellProcess app(SHELL_STAND_IN, dir, {{"STAND_IN_LOCK", state + "/harborline.lock"}});
  app.start();
  ASSERT_TRUE(traceHas(app, "dom-ready")) << app.errors();
  EXPECT_EQ(closeUntilExit(app, "Tessaro"), 0);
  // The stale lock doesn't prevent the start: the window came up, and the controller was told that
  // recovery is needed.
  EXPECT_NE(app.output().find("recovery=1"), std::string::npos) << app.output();
}

}  // namespace
}  // namespace tessaro
