// The real program, harborline-gui, with the real controller, on a private
// X display: the embedded page loads, calls the controller through the
// bound object and gets replies, receives "vpn:state", opens and cancels a
// file dialog; a second launch is refused and the first shows its window;
// closing quits through the before-close path. A screenshot of the window
// is kept in <build>/artefacts.
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "shell/shell_process_helper.h"

#ifdef HARBORLINE_GUI

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::ShellProcess;
using testing::isPageRecord;
using testing::x11Tool;

constexpr auto kLimit = 90s;

Json pageStep(const ShellProcess& p, const std::string& step) {
  Json found;
  p.waitForTrace(
      [&](const Json& r) {
        if (!isPageRecord(r, "step", step)) return false;
        found = r["record"];
        return true;
      },
      kLimit);
  return found;
}

// The program lends none of its own code to the libraries it loads: were
// its copies of standard library templates exported, WebKit and
// JavaScriptCore would call them instead of their own (under the
// sanitizers, that stopped the program when JavaScriptCore freed a VM).
// Only the sanitizers' hooks and the libraries' own versioned data may
// appear in its dynamic symbol table.
TEST(HarborlineGui, ExportsNoCodeOfItsOwnToTheLibrariesItLoads) {
  const std::string command = std::string("nm -D --defined-only '") + HARBORLINE_GUI + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(nm);
  std::vector<std::string> own;
  size_t lines = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, nm.get())) {
    ++lines;
    std::string name(buf);
    name = name.substr(name.find_last_of(' ') + 1);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const bool sanitizerHook = name.starts_with("__asan") || name.starts_with("__ubsan") ||
                               name.starts_with("__lsan") || name.starts_with("__sanitizer");
    const bool libraryData = name.find('@') != std::string::npos;  // a copy of a library's versioned data
    if (!sanitizerHook && !libraryData) own.push_back(name);
  }
  ASSERT_GT(lines, 0u) << "nm printed nothing";
  EXPECT_TRUE(own.empty()) << own.size() << " exported, the first: " << own.front();
}

TEST(HarborlineGui, RealProgramServesThePageAndQuitsThroughBeforeClose) {
  std::string dir = testing::makeTempDir("harborline-gui");
  ShellProcess app(HARBORLINE_GUI, dir);
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    const api = window.go.main.GUIApp;
    window.runtime.EventsOn('vpn:state', (s) => T({ step: 'state', status: String(s.status) }));
    const info = await api.GetRuntimeInfo();
    T({ step: 'info', platform: String(info.platform), version: String(info.version) });
    const state = await api.GetState();
    T({ step: 'getstate', status: String(state.status) });
    try { await api.GetProfile('no-such-profile'); T({ step: 'missing', error: '' }); }
    catch (e) { T({ step: 'missing', error: e.message }); }
    T({ step: 'methods', count: String(Object.keys(api).length) });
    try { const p = await api.ImportProfile(''); T({ step: 'import', value: JSON.stringify(p) }); }
    catch (e) { T({ step: 'import', error: e.message }); }
  })();)JS");
  app.start();

  EXPECT_EQ(pageStep(app, "info").value("platform", ""), "darwin") << app.errors();
  EXPECT_EQ(pageStep(app, "getstate").value("status", ""), "disconnected");
  // A refusal reaches the page as the controller's error text.
  EXPECT_NE(pageStep(app, "missing").value("error", "").find("GUI profile not found"), std::string::npos);
  EXPECT_EQ(pageStep(app, "methods").value("count", ""), "34");
  EXPECT_TRUE(app.waitForTrace([](const Json& r) { return isPageRecord(r, "event", "vpn:state"); }, kLimit));
  EXPECT_EQ(pageStep(app, "state").value("status", ""), "disconnected");

  ASSERT_EQ(x11Tool({"wait", "Import configuration / 导入配置", "60000"}), 0) << app.errors();
  ASSERT_EQ(x11Tool({"close", "Import configuration / 导入配置"}), 0);
  Json import = pageStep(app, "import");
  EXPECT_FALSE(import.is_null()) << "the import call never returned after the dialog was cancelled";
  EXPECT_EQ(x11Tool({"gone", "Import configuration / 导入配置", "60000"}), 0);

  ShellProcess second(HARBORLINE_GUI, dir);
  second.start();
  EXPECT_EQ(second.wait(kLimit), 0) << second.errors();
  EXPECT_TRUE(app.waitForTrace([](const Json& r) { return r.value("t", "") == "second-instance"; }, kLimit));
  EXPECT_TRUE(app.waitForTrace([](const Json& r) { return r.value("t", "") == "show"; }, kLimit));

  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0);
  std::string artefacts = std::string(TESSARO_BINARY_DIR) + "/artefacts";
  ::mkdir(artefacts.c_str(), 0755);
  EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/harborline-gui-window.png"}), 0);

  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  int status = app.wait(kLimit);
  EXPECT_EQ(status, 0) << app.errors();
  auto trace = app.trace();
  bool quit = false;
  for (const auto& r : trace) quit = quit || r.value("t", "") == "quit";
  EXPECT_TRUE(quit) << "the UI loop did not end through the quit path";
}

// The observer gives the window the application's image; minimising the
// window (as a window manager does it) hides it, the
// controller's window activity turns to not visible ("paused") and the page
// hears it; a second launch brings the window back and the state with it.
TEST(HarborlineGui, MinimiseHidesTheWindowAndTheControllerSeesItUntilASecondLaunch) {
  std::string dir = testing::makeTempDir("harborline-gui-minimise");
  ShellProcess app(HARBORLINE_GUI, dir);
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    window.runtime.EventsOn('gui:visibility', (s) =>
      T({ step: 'visibility', visible: String(s.visible), status: String(s.nativeStatus), revision: String(s.revision) }));
    T({ step: 'listening' });
  })();)JS");
  app.start();
  // A "gui:visibility" the page heard, newer than `after`; its revision.
  auto visibility = [&](const std::string& visible, int after) {
    int revision = -1;
    app.waitForTrace(
        [&](const Json& r) {
          if (!isPageRecord(r, "step", "visibility") || r["record"].value("visible", "") != visible) return false;
          const int rev = std::stoi(r["record"].value("revision", "-1"));
          if (rev <= after) return false;
          revision = rev;
          return true;
        },
        kLimit);
    return revision;
  };
  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0) << app.errors();
  ASSERT_TRUE(pageStep(app, "listening").is_object());
  ASSERT_TRUE(app.waitForTrace([](const Json& r) { return r.value("t", "") == "visibility" && r.value("visible", false); },
                               kLimit))
      << "the window in front with the focus counts as visible";
  EXPECT_EQ(x11Tool({"icon", "Tessaro"}), 0) << "the application's image is the window's icon";

  // The user works elsewhere: the window on screen without the focus is not in use.
  ASSERT_EQ(x11Tool({"focus", "-"}), 0);
  const int unfocused = visibility("false", 0);
  EXPECT_EQ(unfocused, 1) << "losing the focus pauses";
  ASSERT_EQ(x11Tool({"focus", "Tessaro"}), 0);
  const int refocused = visibility("true", unfocused);
  EXPECT_EQ(refocused, 2) << "getting it back resumes";

  ASSERT_EQ(x11Tool({"iconify", "Tessaro"}), 0);
  EXPECT_TRUE(app.waitForTrace([](const Json& r) { return r.value("t", "") == "minimize-hides"; }, kLimit));
  const int minimised = visibility("false", refocused);
  EXPECT_EQ(minimised, 3) << "the controller's activity state: not visible, one revision on";
  EXPECT_TRUE(app.waitForTrace(
      [](const Json& r) {
        return isPageRecord(r, "step", "visibility") && r["record"].value("revision", "") == "3" &&
               r["record"].value("status", "") == "paused";
      },
      kLimit));
  EXPECT_EQ(x11Tool({"gone", "Tessaro", "30000"}), 0) << "the window is hidden, not left minimised";

  ShellProcess second(HARBORLINE_GUI, dir);
  second.start();
  EXPECT_EQ(second.wait(kLimit), 0) << second.errors();
  EXPECT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0) << "a second launch brings the window back";
  EXPECT_GT(visibility("true", minimised), minimised) << "and the controller sees it visible again";

  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_EQ(app.wait(kLimit), 0) << app.errors();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaro

#endif
