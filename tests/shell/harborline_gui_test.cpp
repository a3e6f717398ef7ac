// The real program, harborline-gui, with the real controller, on a private
// X display: the embedded page loads, calls the controller through the
// bound object and gets replies, receives "vpn:state", opens and cancels a
// file dialog; a second launch is refused and the first shows its window;
// closing quits through the before-close path. A screenshot of the window
// is kept in <build>/artefacts.
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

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

// The programs people run as root read none of the test programs' hooks
// (a page script with the root bridge, a trace file at any path, the lock
// elsewhere) nor a profile with a password from the environment: not even
// the names are in them.
TEST(HarborlineGui, TheProgramsRunAsRootCarryNoTestHooks) {
  const std::string hooks[] = {"TESSARO_SHELL_TEST_SCRIPT", "TESSARO_SHELL_TRACE", "TESSARO_SHELL_INSTANCE_DIR",
                               "TESSARO_DEMO_PROFILE"};
  for (const char* program : {HARBORLINE_GUI, HARBORLINE_GUI_DEMO}) {
    const std::string bytes = testing::readFile(program);
    ASSERT_GT(bytes.size(), 100000u) << program;
    for (const std::string& hook : hooks) EXPECT_EQ(bytes.find(hook), std::string::npos) << program << " reads " << hook;
  }
  // The test program is built from the same parts, and has them.
  EXPECT_NE(testing::readFile(HARBORLINE_GUI_TEST).find("TESSARO_SHELL_TEST_SCRIPT"), std::string::npos);
}

TEST(HarborlineGui, RealProgramServesThePageAndQuitsThroughBeforeClose) {
  std::string dir = testing::makeTempDir("harborline-gui");
  ShellProcess app(HARBORLINE_GUI_TEST, dir);
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    const api = window.go.main.GUIApp;
    T({ step: 'served', left: String(document.getElementById('tessaro-answers-with-page') !== null) });
    // The page's own inline script and style ran; one put in later does not.
    window.injected = 'no';
    const s = document.createElement('script');
    s.textContent = "window.injected = 'yes'";
    document.head.appendChild(s);
    const st = document.createElement('style');
    st.textContent = '#app { outline: 7px solid red }';
    document.head.appendChild(st);
    T({ step: 'policy', built: String(document.getElementById('status-title') !== null),
        styled: getComputedStyle(document.body).backgroundColor, script: String(window.injected),
        outline: getComputedStyle(document.getElementById('app')).outlineWidth });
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
  // The page's first questions were answered with its document, and the
  // answers were taken out of the page once read.
  for (const char* method : {"GetRuntimeInfo", "GetWindowActivityState", "LoadProfile", "GetState", "ListProfiles"}) {
    EXPECT_TRUE(app.waitForTrace([&](const Json& r) { return r.value("method", "") == method && r.value("with", "") == "page"; },
                                 kLimit))
        << method;
  }
  EXPECT_EQ(pageStep(app, "served").value("left", ""), "false");
  Json policy = pageStep(app, "policy");
  EXPECT_EQ(policy.value("built", ""), "true");
  EXPECT_EQ(policy.value("styled", ""), "rgb(245, 247, 251)") << "the page's own style sheet";
  EXPECT_EQ(policy.value("script", ""), "no");
  EXPECT_EQ(policy.value("outline", ""), "0px");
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

  ShellProcess second(HARBORLINE_GUI_TEST, dir);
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

// What reaches the page's message handler is read without trust. A field of
// the wrong type, missing arguments or a message that is not a string gets
// "malformed message" (a type error once ended the root process); a
// sub-frame, which can reach the handler too, is refused; and ten thousand
// generated messages of every JSON shape and type later, the window still
// answers. Nothing the generator sends may run a method that changes
// anything: those get arguments that cannot be decoded.
TEST(HarborlineGui, MalformedAndForeignMessagesAreRefusedAndTheWindowKeepsAnswering) {
  std::string dir = testing::makeTempDir("harborline-gui-bridge");
  ShellProcess app(HARBORLINE_GUI_TEST, dir);
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    const raw = (v) => window.__tessaro.postRaw(v);
    const api = window.go.main.GUIApp;
    const outcome = async (p) => { try { await p; return 'answered'; } catch (e) { return String(e && e.message); } };

    const table = [
      ['kind-number', '{"kind":5}'],
      ['method-number', '{"kind":"call","method":7}'],
      ['method-number-with-args', '{"kind":"call","method":7,"args":[]}'],
      ['args-missing', '{"kind":"call","method":"Disconnect"}'],
      ['args-object', '{"kind":"call","method":"Disconnect","args":{}}'],
      ['args-null', '{"kind":"call","method":"Quit","args":null}'],
      ['not-json', '{"kind":"call",'],
    ];
    for (const [name, text] of table) T({ step: 'table', name, result: await outcome(raw(text)) });
    T({ step: 'table', name: 'not-a-string', result: await outcome(raw({ kind: 'call', method: 'Disconnect', args: [] })) });
    T({ step: 'table', name: 'no-key', result: await outcome(window.webkit.messageHandlers.tessaro.postMessage(
      JSON.stringify({ kind: 'call', method: 'GetRuntimeInfo', args: [] }))) });

    // A sub-frame's document calls. A frame given content of its own (srcdoc)
    // never gets it: the shell refuses the navigation (the test sees that in
    // the trace) and no load comes, so that frame calls from the document it
    // holds at once, which is the one it keeps; a blank frame calls once loaded.
    const fromFrame = async (name, setup, loads) => {
      const frame = document.createElement('iframe');
      setup(frame);
      const loaded = new Promise((r) => { frame.onload = r; });
      document.body.appendChild(frame);
      if (loads) await loaded;
      const w = frame.contentWindow;
      const h = w && w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.tessaro;
      const result = h ? await outcome(h.postMessage(JSON.stringify({ kind: 'call', method: 'GetRuntimeInfo', args: [] })))
                       : 'no handler';
      T({ step: 'frame', name, result, href: String(w && w.location.href) });
      frame.remove();
    };
    await fromFrame('blank', () => {}, true);
    await fromFrame('srcdoc', (f) => { f.srcdoc = '<p>inner</p>'; }, false);

    // The generator: every message carries what must come back.
    let seed = 0x2545f491;
    const rnd = () => { seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5; return (seed >>> 0) / 4294967296; };
    const int = (n) => Math.floor(rnd() * n);
    const pick = (a) => a[int(a.length)];
    const scalars = [null, true, false, 0, -1, 1.5, 1e308, -0, 'x', '', 'call', 'trace', '\u0000', '\u{1F4A5}',
                     'a'.repeat(300), '__proto__', 'constructor'];
    const value = (depth) => {
      const r = rnd();
      if (depth > 3 || r < 0.45) return pick(scalars);
      if (r < 0.7) return Array.from({ length: int(4) }, () => value(depth + 1));
      const o = {};
      for (let i = int(4); i > 0; i--) o[pick(['kind', 'method', 'args', 'record', 'x', '__proto__', ''])] = value(depth + 1);
      return o;
    };
    const nonString = () => { let v; do { v = value(0); } while (typeof v === 'string'); return v; };
    const nonArray = () => { let v; do { v = value(0); } while (Array.isArray(v)); return v; };
    const badKind = () => { let v; do { v = value(0); } while (v === 'call' || v === 'trace' || v === 'dom-ready'); return v; };
    const deep = (n) => { let t = '0'; for (let i = 0; i < n; i++) t = '[' + t + ']'; return t; };
    const methods = Object.keys(api);
    const readOnly = ['GetRuntimeInfo', 'GetState', 'GetRecentLogs', 'GetWindowActivityState', 'ListProfiles',
                      'GetProfile', 'LoadProfile', 'GetNetworkExitSnapshot', 'GetNetworkExitInfo', 'CheckNetworkExit'];
    const M = 'malformed message';
    const generate = (i) => {
      switch (i % 10) {
        case 0: return { send: JSON.stringify({ kind: 'call', method: pick(methods), args: [value(0)] }).slice(0, -1 - int(5)), want: M };
        case 1: { let v; do { v = value(0); } while (v && typeof v === 'object' && !Array.isArray(v)); return { send: JSON.stringify(v) || 'undefined', want: M }; }
        case 2: {
          const o = {};
          if (rnd() < 0.5) o.kind = badKind();
          if (rnd() < 0.5) { o.method = 'Disconnect'; o.args = []; }
          return { send: JSON.stringify(o), want: M };
        }
        case 3: return { send: JSON.stringify({ kind: 'call', method: nonString(), args: value(0) }), want: M };
        case 4: { const m = { kind: 'call', method: pick(methods) }; if (rnd() < 0.7) m.args = nonArray(); return { send: JSON.stringify(m), want: M }; }
        case 5: { const method = pick(methods); return { send: JSON.stringify({ kind: 'call', method, args: Array.from({ length: 3 + int(3) }, () => value(1)) }), want: method + ': expected' }; }
        case 6: { const method = 'Not' + pick(methods) + int(100); return { send: JSON.stringify({ kind: 'call', method, args: [] }), want: 'unknown method: ' + method }; }
        case 7: return { send: JSON.stringify({ kind: 'call', method: pick(readOnly), args: Array.from({ length: int(3) }, () => value(1)) }), want: null };
        case 8: {
          // Not a string, nested too deep, or a lone surrogate (not valid JSON text).
          const r = rnd();
          if (r < 0.4) return { send: nonString(), want: M };
          if (r < 0.7) return { send: deep(65 + int(40)), want: M };
          return { send: JSON.stringify({ kind: 'call', method: pick(readOnly), args: [value(1), '\ud800'] }), want: M };
        }
        default: return { send: JSON.stringify({ kind: 'trace', record: { fuzz: value(1) } }), want: 'answered' };
      }
    };
    const total = 10000;
    let mismatches = 0, answered = 0, refused = 0;
    const examples = [];
    for (let start = 0; start < total; start += 500) {
      const batch = [];
      for (let i = start; i < Math.min(total, start + 500); i++) {
        const m = generate(i);
        batch.push(outcome(raw(m.send)).then((got) => {
          if (got === 'answered') answered++; else refused++;
          if (m.want !== null && !got.startsWith(m.want)) {
            mismatches++;
            if (examples.length < 5) examples.push({ sent: String(typeof m.send === 'string' ? m.send : JSON.stringify(m.send)).slice(0, 200), want: m.want, got });
          }
        }));
      }
      await Promise.all(batch);
    }
    T({ step: 'fuzz', total: String(answered + refused), answered: String(answered), mismatches: String(mismatches), examples: JSON.stringify(examples) });
    const info = await api.GetRuntimeInfo();
    const state = await api.GetState();
    T({ step: 'after', platform: String(info.platform), status: String(state.status) });
  })();)JS");
  app.start();

  std::map<std::string, std::string> table;
  ASSERT_TRUE(app.waitForTrace(
      [&](const Json& r) {
        if (isPageRecord(r, "step", "table")) table[r["record"].value("name", "")] = r["record"].value("result", "");
        return table.size() == 9;
      },
      kLimit))
      << app.errors();
  for (const auto& [name, result] : table) {
    EXPECT_EQ(result, name == "no-key" ? "refused: not the application page" : "malformed message") << name;
  }
  for (const char* frame : {"blank", "srcdoc"}) {
    EXPECT_TRUE(app.waitForTrace(
        [&](const Json& r) {
          return isPageRecord(r, "step", "frame") && r["record"].value("name", "") == frame &&
                 r["record"].value("result", "") == "refused: not the application page";
        },
        kLimit))
        << "a call from the " << frame << " sub-frame was not refused";
  }
  EXPECT_TRUE(app.waitForTrace(
      [](const Json& r) { return r.value("t", "") == "navigation-refused" && r.value("uri", "") == "about:srcdoc"; }, kLimit))
      << "the srcdoc frame's own content was not refused";
  Json fuzz = pageStep(app, "fuzz");
  ASSERT_TRUE(fuzz.is_object()) << "the generated messages were not all answered: " << app.errors();
  EXPECT_EQ(fuzz.value("total", ""), "10000");
  EXPECT_EQ(fuzz.value("mismatches", ""), "0") << fuzz.value("examples", "");
  EXPECT_NE(fuzz.value("answered", "0"), "0");
  Json after = pageStep(app, "after");
  ASSERT_TRUE(after.is_object()) << "the window no longer answers";
  EXPECT_EQ(after.value("platform", ""), "darwin");
  EXPECT_EQ(after.value("status", ""), "disconnected");
  // Only what may run ran.
  std::set<std::string> ran;
  for (const auto& r : app.trace())
    if (r.value("t", "") == "call" && r.value("ok", false)) ran.insert(r.value("method", ""));
  for (const char* changing : {"Disconnect", "Quit", "Connect", "DeleteProfile", "SaveProfile", "ExportLogs",
                               "ImportProfile", "RepairNetwork", "LANPairPublicKey"}) {
    EXPECT_EQ(ran.count(changing), 0u) << changing << " ran";
  }

  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0);
  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_EQ(app.wait(kLimit), 0) << app.errors();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// The observer gives the window the application's image; minimising the
// window (as a window manager does it) hides it, the
// controller's window activity turns to not visible ("paused") and the page
// hears it; a second launch brings the window back and the state with it.
TEST(HarborlineGui, MinimiseHidesTheWindowAndTheControllerSeesItUntilASecondLaunch) {
  std::string dir = testing::makeTempDir("harborline-gui-minimise");
  ShellProcess app(HARBORLINE_GUI_TEST, dir);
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

  ShellProcess second(HARBORLINE_GUI_TEST, dir);
  second.start();
  EXPECT_EQ(second.wait(kLimit), 0) << second.errors();
  EXPECT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0) << "a second launch brings the window back";
  EXPECT_GT(visibility("true", minimised), minimised) << "and the controller sees it visible again";

  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_EQ(app.wait(kLimit), 0) << app.errors();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// The file dialogs of the window's import, profile export and log export,
// as the page's buttons open them, each wholly on the test display's
// 1280 by 800 screen (a file chooser takes some 1100 by 820 of its own).
TEST(HarborlineGui, TheImportAndExportDialogsFitAScreenEightHundredPixelsTall) {
  std::string dir = testing::makeTempDir("harborline-gui-dialogs");
  ShellProcess app(HARBORLINE_GUI_TEST, dir);
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    const q = (id) => document.getElementById(id);
    const until = (test) => new Promise((resolve) => { const poll = () => (test() ? resolve() : setTimeout(poll, 50)); poll(); });
    // One operation at a time: the sidebar's buttons are off while one runs.
    const press = async (id) => {
      q(id).click();
      await until(() => q('import-profile').disabled);
      await until(() => !q('import-profile').disabled);
    };
    await until(() => q('app') && !q('app').classList.contains('is-loading') && q('server'));
    await press('import-profile');
    T({ step: 'imported' });
    for (const [id, value] of [['server', 'vpn.example.com'], ['username', 'alice']]) {
      q(id).value = value;
      q(id).dispatchEvent(new Event('input', { bubbles: true }));
    }
    await press('export-profile');
    T({ step: 'exported' });
    await press('export-logs');
    T({ step: 'logs-exported' });
  })();)JS");
  app.start();
  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0) << app.errors();
  const std::string artefacts = std::string(TESSARO_BINARY_DIR) + "/artefacts";
  ::mkdir(artefacts.c_str(), 0755);
  const std::vector<std::tuple<std::string, std::string, std::string>> dialogs = {
      {"Import configuration / 导入配置", "imported", "dialog-import.png"},
      {"Export configuration without password / 导出无密码配置", "exported", "dialog-export-profile.png"},
      {"Export logs / 导出日志", "logs-exported", "dialog-export-logs.png"},
  };
  for (const auto& [title, step, shot] : dialogs) {
    ASSERT_EQ(x11Tool({"wait", title, "60000"}), 0) << title << "\n" << app.errors();
    EXPECT_EQ(x11Tool({"fits", title}), 0) << title << " reaches past the screen";
    EXPECT_EQ(x11Tool({"shot", title, artefacts + "/" + shot}), 0) << title;
    ASSERT_EQ(x11Tool({"close", title}), 0);
    EXPECT_TRUE(pageStep(app, step).is_object()) << title << ": the page never went on";
    EXPECT_EQ(x11Tool({"gone", title, "60000"}), 0);
  }
  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_EQ(app.wait(kLimit), 0) << app.errors();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// Delete asks in the page's own dialog in the real web view, in either
// language: the engine's confirm box (a window of its own, titled with the
// page's address, that holds the page's script until it is answered) never
// comes. The X server's click on the dialog's Cancel deletes nothing; on
// its Delete button, the profile is deleted.
TEST(HarborlineGui, DeleteAsksInThePagesOwnDialogAndOnlyItsDeleteButtonDeletes) {
  std::string dir = testing::makeTempDir("harborline-gui-delete");
  ShellProcess app(HARBORLINE_GUI_TEST, dir);
  app.setPageScript(R"JS((async () => {
    const T = (r) => window.__tessaro.trace(r);
    const q = (id) => document.getElementById(id);
    const until = (test) => new Promise((resolve) => { const poll = () => (test() ? resolve() : setTimeout(poll, 50)); poll(); });
    const idle = () => until(() => !q('delete-profile').disabled);
    await until(() => q('app') && !q('app').classList.contains('is-loading') && q('server'));
    for (const [id, value] of [['server', 'vpn.example.com'], ['username', 'alice']]) {
      q(id).value = value;
      q(id).dispatchEvent(new Event('input', { bubbles: true }));
    }
    const saved = async () => (await window.go.main.GUIApp.ListProfiles()).length;
    q('save-profile').click();
    while ((await saved()) === 0) await new Promise((r) => setTimeout(r, 50));
    await idle();
    T({ step: 'saved', profiles: String(await saved()) });
    for (const [round, language] of [['1', 'en'], ['2', 'zh-CN']]) {
      document.querySelector(`[data-lang="${language}"]`).click();
      q('delete-profile').click();
      const dialog = q('confirm-dialog');
      await until(() => dialog.open);
      const at = (id) => {
        const box = q(id).getBoundingClientRect();
        return `${Math.round(box.left + box.width / 2)},${Math.round(box.top + box.height / 2)}`;
      };
      T({ step: `asked-${round}`, title: q('confirm-dialog-title').textContent, modal: String(dialog.matches(':modal')),
          focused: String(document.activeElement && document.activeElement.id),
          cancel: at('confirm-dialog-cancel'), confirm: at('confirm-dialog-confirm') });
      await until(() => !dialog.open);
      await idle();
      T({ step: `answered-${round}`, value: dialog.returnValue, profiles: String(await saved()) });
    }
  })();)JS");
  app.start();
  ASSERT_EQ(x11Tool({"wait", "Tessaro", "60000"}), 0) << app.errors();
  ASSERT_EQ(pageStep(app, "saved").value("profiles", ""), "1") << app.errors();
  const auto deletes = [&] {
    int n = 0;
    for (const auto& r : app.trace()) n += r.value("t", "") == "call" && r.value("method", "") == "DeleteProfile";
    return n;
  };
  const std::string artefacts = std::string(TESSARO_BINARY_DIR) + "/artefacts";
  ::mkdir(artefacts.c_str(), 0755);
  struct Round {
    const char* n;
    const char* title;
    const char* press;  // the button the user clicks
    const char* profilesAfter;
  };
  for (const Round& round : {Round{"1", "Delete profile", "cancel", "1"}, Round{"2", "删除配置", "confirm", "0"}}) {
    SCOPED_TRACE(round.n);
    Json asked = pageStep(app, std::string("asked-") + round.n);
    ASSERT_TRUE(asked.is_object()) << "the page's script never went on past Delete: " << app.errors();
    EXPECT_EQ(asked.value("title", ""), round.title);
    EXPECT_EQ(asked.value("modal", ""), "true");
    EXPECT_EQ(asked.value("focused", ""), "confirm-dialog-cancel");
    EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/delete-confirmation-" + round.n + ".png"}), 0);
    const std::string at = asked.value(round.press, "");
    const size_t comma = at.find(',');
    ASSERT_NE(comma, std::string::npos) << at;
    ASSERT_EQ(x11Tool({"click", "Tessaro", at.substr(0, comma), at.substr(comma + 1)}), 0);
    Json answered = pageStep(app, std::string("answered-") + round.n);
    ASSERT_TRUE(answered.is_object()) << "the click never closed the dialog";
    EXPECT_EQ(answered.value("value", ""), round.press);
    EXPECT_EQ(answered.value("profiles", ""), round.profilesAfter);
  }
  EXPECT_EQ(deletes(), 1) << "only the Delete button deleted";
  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_EQ(app.wait(kLimit), 0) << app.errors();
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaro

#endif
