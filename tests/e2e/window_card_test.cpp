// The real window under a private X display, connected to the SSTP peer
// through the test's server front: what the status card says when a
// profile with a remembered password is edited away from it, when its
// direct-route subscription cannot be loaded, what it shows after the
// server ends a session, and what it says while the computer goes to
// sleep. The page script reports the card
// at each stage and waits; the test takes a screenshot (kept in
// <build>/artefacts) in each language, then lets the page go on by taking
// the window's focus away and giving it back.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/route_feed.h"
#include "e2e/icmp_ping_helper.h"
#include "e2e/window_fixture.h"
#include "fakes/chinese_text.h"
#include "fakes/fake_logind.h"
#include "fakes/local_http.h"
#include "fakes/netns.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"
#include "shell/shell_process_helper.h"

#ifdef HARBORLINE_GUI_TEST

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::isPageRecord;
using testing::x11Tool;

// What every script shares: the card as the user sees it, a wait for the
// page, and the pause at each stage until the test has its screenshot.
constexpr const char* kScriptHead = R"JS(
  const T = (r) => window.__tessaro.trace(r);
  // The page's notice goes away on a timer of its own a few seconds after
  // it came, however far the test got meanwhile. `holdTimers(act)` keeps
  // every timer the page sets while `act` runs from starting until
  // `releaseTimers()`: a notice raised by a click stays on the screen until
  // the test has its screenshot. The page clears a held timer as it clears
  // any, before or after the release.
  const realSetTimeout = window.setTimeout.bind(window);
  const realClearTimeout = window.clearTimeout.bind(window);
  const heldTimers = new Map();     // id the page has -> start of the held timer
  const releasedTimers = new Map(); // id the page has -> the real timer's id
  let holding = false;
  window.setTimeout = (fn, ms, ...args) => {
    if (!holding) return realSetTimeout(fn, ms, ...args);
    const id = realSetTimeout(() => {}, 2147483647);
    heldTimers.set(id, () => releasedTimers.set(id, realSetTimeout(() => { releasedTimers.delete(id); fn(...args); }, ms)));
    return id;
  };
  window.clearTimeout = (id) => {
    heldTimers.delete(id);
    if (releasedTimers.has(id)) realClearTimeout(releasedTimers.get(id));
    releasedTimers.delete(id);
    realClearTimeout(id);
  };
  const holdTimers = (act) => { holding = true; try { act(); } finally { holding = false; } };
  const releaseTimers = () => {
    const starts = [...heldTimers.entries()];
    heldTimers.clear();
    for (const [id, start] of starts) { realClearTimeout(id); start(); }
  };
  const q = (id) => document.getElementById(id);
  const shown = (id) => (q(id).hidden ? '' : q(id).textContent);
  const card = () => ({
    status: q('status-card').dataset.status, title: q('status-title').textContent,
    message: q('status-message').textContent, hint: shown('status-hint'),
    details: q('status-details').hidden ? '' : q('status-details-text').textContent,
    progress: shown('status-progress'), caption: shown('stats-caption'), ip: q('assigned-ip').textContent, duration: q('connection-duration').textContent,
    bytesIn: q('bytes-in').textContent, bytesOut: q('bytes-out').textContent,
    credentialHint: shown('credential-hint'), toast: shown('toast'), lang: document.documentElement.lang,
  });
  // Waits for the page with no limit of its own: the test's bound ends a
  // failed test, and names what the page waited for.
  const until = (test, what) => new Promise((resolve) => {
    if (test()) { resolve(); return; }
    T({ step: 'waiting', what });
    const poll = () => (test() ? resolve() : realSetTimeout(poll, 50));
    poll();
  });
  // Resolves once the element `id` has been shown, however briefly.
  const shownOnce = (id) => new Promise((resolve) => {
    const seen = new MutationObserver(() => { if (!q(id).hidden) { seen.disconnect(); resolve(); } });
    seen.observe(q(id), { attributes: true });
  });
  // Taking the focus away and giving it back is the test's "go on".
  let paused = null;
  window.runtime.EventsOn('gui:visibility', (s) => {
    T({ step: 'visibility', visible: String(s.visible) });
    if (!paused) return;
    if (!s.visible) paused.hidden = true;
    else if (paused.hidden) { const p = paused; paused = null; p.resume(); }
  });
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // The card in view (or, with `keep`, what the page scrolled to), no
  // caret blinking, the stage laid out and painted.
  const shot = async (name, keep = false) => {
    if (!keep) q('main-column').scrollTop = 0;
    document.activeElement?.blur?.();
    await frame();
    await frame();
    const going = new Promise((resume) => { paused = { hidden: false, resume }; });
    T({ step: 'shot', name, card: card() });
    await going;
    await until(() => !q('app').classList.contains('ui-paused'), 'the page active again');
  };
  const language = (lang) => document.querySelector(`[data-lang="${lang}"]`).click();
  // Connects the saved profile with its remembered password; reports the
  // connected card as step "connected".
  const connectRemembered = async () => {
    await until(() => idle() && q('server').value === '10.77.0.1', 'the saved profile painted');
    q('connection-action').click();
    await until(() => card().status === 'connected', 'connected');
    T({ step: 'connected', card: card() });
  };
  // Reports the card, as step "card", each time it changes.
  const reportCardChanges = () => {
    let last = '';
    new MutationObserver(() => {
      if (!q('status-card')) return;
      const c = card();
      const key = JSON.stringify(c);
      if (key !== last) { last = key; T({ step: 'card', card: c }); }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  };
  const idle = () => q('app') && !q('app').classList.contains('is-loading') && q('server');
)JS";

// Edits the address of the profile whose password is remembered, asks to
// connect without a password, saves the edit, and then connects the way a
// page that still counted on the saved password would.
constexpr const char* kEditedAddressScript = R"JS(
  (async () => {
    await until(() => idle() && q('server').value === '10.77.0.1', 'the saved profile painted');
    T({ step: 'painted', card: card() });
    const server = q('server');
    server.value = '10.77.0.9';
    server.dispatchEvent(new Event('input', { bubbles: true }));
    await shot('window-password-asked-en.png');
    language('zh-CN');
    await shot('window-password-asked-zh.png');

    holdTimers(() => q('connection-action').click());
    await until(() => q('toast').classList.contains('visible'), 'the notice shown');
    T({ step: 'refused-by-form', invalid: String(q('password').classList.contains('is-invalid')), card: card() });
    await shot('window-password-required-zh.png', true);
    language('en');
    holdTimers(() => q('connection-action').click());
    await until(() => q('toast').classList.contains('visible') && /password/.test(q('toast').textContent), 'the notice in English');
    await shot('window-password-required-en.png', true);
    releaseTimers();

    const saved = shownOnce('saved-mark');
    q('save-profile').click();
    await saved;
    const api = window.go.main.GUIApp;
    const profile = await api.GetProfile('window-card');
    T({ step: 'saved', credentialAvailable: String(profile.credentialAvailable) });
    let rejection = '';
    try { await api.Connect({ ...profile, profile, password: '', rememberPassword: true }); }
    catch (e) { rejection = String(e.message); }
    T({ step: 'controller-refused', rejection });
    await until(() => card().status === 'error', 'the card shows the failure');
    await shot('window-credential-missing-en.png');
    language('zh-CN');
    await shot('window-credential-missing-zh.png');
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// Connects a profile whose direct-route subscription cannot be loaded and
// shows the card of the failure in English, then in Chinese.
constexpr const char* kSubscriptionScript = R"JS(
  (async () => {
    await until(() => idle() && q('server').value === '10.77.0.1', 'the saved profile painted');
    q('connection-action').click();
    await until(() => card().status === 'error', 'the card shows the failure');
    await shot('window-subscription-en.png');
    language('zh-CN');
    await shot('window-subscription-zh.png');
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// Connects with the remembered password, reports the figures while
// connected, and after the server has ended the session shows the card
// before and after the user moves on.
constexpr const char* kServerEndsScript = R"JS(
  reportCardChanges();
  (async () => {
    await connectRemembered();
    await until(() => card().status === 'error', 'the session ended');
    await shot('window-last-session-en.png');
    language('zh-CN');
    await shot('window-last-session-zh.png');
    q('new-profile').click();
    await until(() => card().status === 'disconnected', 'the error put aside');
    await shot('window-after-session-zh.png');
    language('en');
    await shot('window-after-session-en.png');
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// Connects, then shows the card while the computer goes to sleep (the test
// has logind announce it) in both languages, and reports the card once the
// wake brought the tunnel back.
constexpr const char* kSleepScript = R"JS(
  reportCardChanges();
  (async () => {
    await connectRemembered();
    await until(() => /closed for sleep/.test(card().progress), 'the tunnel closed for sleep');
    await shot('window-asleep-en.png');
    language('zh-CN');
    await shot('window-asleep-zh.png');
    language('en');
    T({ step: 'asleep-shown' });
    await until(() => card().status === 'connected', 'connected again after the wake');
    T({ step: 'awake', card: card() });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// Connects with a password the server refuses, then shows the activity log
// in Chinese and in English.
constexpr const char* kRefusedLogScript = R"JS(
  const lines = () => [...document.querySelectorAll('#log-list li')].map((li) => li.textContent);
  (async () => {
    await until(() => idle() && q('server').value === '10.77.0.1', 'the saved profile painted');
    q('connection-action').click();
    await until(() => card().status === 'error', 'the refusal');
    q('activity-toggle').click();
    await until(() => lines().some((l) => l.includes('连接失败')), 'the failure in the log');
    T({ step: 'log', lang: 'zh-CN', lines: JSON.stringify(lines()) });
    await shot('window-log-zh.png', true);
    q('close-activity').click();
    language('en');
    q('activity-toggle').click();
    await until(() => lines().some((l) => l.includes('Connection failed')), 'the log in English');
    T({ step: 'log', lang: 'en', lines: JSON.stringify(lines()) });
    await shot('window-log-en.png', true);
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

class WindowCard : public e2e::WindowTest {
 protected:
  WindowCard() : WindowTest("tessaro-e2e-card") {}

  // The window as the demo starts it: one profile, its password remembered.
  void startWindow(const std::string& script, bool autoReconnect, const Json& extra = Json::object(),
                   const std::string& password = "") {
    Json profile = {{"id", "window-card"}, {"name", "Window card"}, {"setDefaultRoute", false},
                    {"autoReconnect", autoReconnect}};
    profile.update(extra);
    WindowTest::startWindow(peerProfile(profile), "(() => {" + std::string(kScriptHead) + script + "})();", password);
  }
  // The first page record of `step` (and, for shots, of that name) from
  // `from` on; null when none came in time or the script failed.
  Json waitForStep(const std::string& step, const std::string& name = "", std::chrono::seconds limit = kStage) {
    // Once the test has failed (a stage the page never reached, most
    // often), waiting for later stages would only run it into its time
    // limit and lose its output.
    if (HasFailure()) return Json();
    Json found;
    app->waitForTrace(
        [&](const Json& r) {
          if (isPageRecord(r, "step", "failed")) {
            found = r["record"];
            return true;
          }
          if (!isPageRecord(r, "step", step) || (!name.empty() && r["record"].value("name", "") != name)) return false;
          found = r["record"];
          return true;
        },
        limit);
    if (found.is_object() && found.value("step", "") != step) {
      ADD_FAILURE() << "the page script stopped: " << found.dump();
      return Json();
    }
    if (!found.is_object()) ADD_FAILURE() << "no page record \"" << step << "\"; the page waited for " << pageWaitsFor();
    return found;
  }
  // Waits for the page at the stage `name`, keeps its screenshot, lets it go on;
  // the card as the page reported it. A busy card's shield pulses, so its
  // picture never settles: `settle` false takes it as it is.
  Json shoot(const std::string& name, bool settle = true) {
    Json r = waitForStep("shot", name);
    if (!r.is_object()) return Json::object();
    if (settle) EXPECT_TRUE(shootSettled(artefacts + "/" + name)) << name;
    else EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/" + name}), 0) << name;
    letThePageGoOn();
    return r["card"];
  }
  // The window reaches the screen a moment after the page painted it (on a
  // loaded machine, many moments): the picture is kept once two in a row
  // agree. The bound only ends a failed test.
  bool shootSettled(const std::string& path) {
    const std::string a = path + ".a.png", b = path + ".b.png";
    if (x11Tool({"shot", "Tessaro", a}) != 0) return false;
    for (const auto end = std::chrono::steady_clock::now() + kStage; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      if (x11Tool({"shot", "Tessaro", b}) != 0) return false;
      if (testing::readFile(a) == testing::readFile(b)) {
        std::filesystem::rename(b, path);
        std::filesystem::remove(a);
        return true;
      }
      std::filesystem::rename(b, a);
    }
    std::filesystem::rename(a, path);
    return false;
  }
  static std::string at(const Json& card, const std::string& key) { return card.value(key, ""); }
  // "15.3 KB" and the like in bytes, from the page's own rounding.
  static double bytesShown(const std::string& text) {
    const double value = std::atof(text.c_str());
    if (text.ends_with(" KB")) return value * 1024;
    if (text.ends_with(" MB")) return value * 1024 * 1024;
    return value;
  }

};

TEST_F(WindowCard, AnEditedAddressAsksForThePasswordAndAConnectWithoutOneIsExplainedInTheUsersWords) {
  startWindow(kEditedAddressScript, true);
  Json painted = waitForStep("painted");
  ASSERT_TRUE(painted.is_object()) << app->errors();
  EXPECT_EQ(at(painted["card"], "message"), "Ready: press Connect VPN to create an encrypted tunnel");
  EXPECT_EQ(at(painted["card"], "credentialHint"),
            "Credentials are available for this run only; enter the password again after quitting");

  // The remembered password was for the address as it was.
  Json card = shoot("window-password-asked-en.png");
  EXPECT_EQ(at(card, "message"), "Enter the password to connect");
  EXPECT_EQ(at(card, "credentialHint"), "") << "no saved password is offered for the new address";
  card = shoot("window-password-asked-zh.png");
  EXPECT_EQ(at(card, "message"), "输入密码后即可连接");

  // Connect without a password is stopped in the form, in the user's words.
  Json refused = waitForStep("refused-by-form");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(at(refused, "invalid"), "true") << "the password field is marked";
  EXPECT_EQ(at(refused["card"], "toast"), "请输入密码");
  EXPECT_EQ(at(refused["card"], "status"), "disconnected");
  card = shoot("window-password-required-zh.png");
  card = shoot("window-password-required-en.png");
  EXPECT_EQ(at(card, "toast"), "Enter a password");

  // Saved, the edit drops the password; a connect that counts on it is
  // explained by its class, the credential key only under the details.
  Json saved = waitForStep("saved");
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(at(saved, "credentialAvailable"), "false");
  Json controller = waitForStep("controller-refused");
  ASSERT_TRUE(controller.is_object());
  EXPECT_TRUE(at(controller, "rejection").starts_with("load saved credential: credential not found: profile/window-card/"))
      << at(controller, "rejection");
  card = shoot("window-credential-missing-en.png");
  EXPECT_EQ(at(card, "title"), "Connection error");
  EXPECT_EQ(at(card, "message"), "No password is saved for this connection");
  EXPECT_EQ(at(card, "hint"), "A remembered password belongs to one server, port and username. Enter the password to connect.");
  EXPECT_EQ(at(card, "details"), at(controller, "rejection"));
  card = shoot("window-credential-missing-zh.png");
  EXPECT_EQ(at(card, "title"), "连接异常");
  EXPECT_EQ(at(card, "message"), "此连接没有保存的密码");
  for (const std::string key : {"title", "message", "hint", "toast"})
    EXPECT_EQ(at(card, key).find("credential"), std::string::npos) << key << ": " << at(card, key);
  ASSERT_TRUE(waitForStep("done").is_object());
  closeWindow();
}

// The list is larger than the 4 MiB the window takes: the card says the
// subscription could not be loaded and what to do, in the window's
// language all through, its details included.
TEST_F(WindowCard, ASubscriptionThatCannotBeLoadedIsExplainedInTheWindowsLanguage) {
  fakes::LocalHTTP feed({{"/huge.txt", fakes::LocalHTTP::ok(std::string(kRouteFeedMaxBytes + 1, '#'))}});
  const std::string url = feed.url("127.0.0.1", "/huge.txt");
  startWindow(kSubscriptionScript, false, {{"excludeRoutesURL", url}});
  Json card = shoot("window-subscription-en.png");
  EXPECT_EQ(at(card, "title"), "Connection error");
  EXPECT_EQ(at(card, "message"), "The direct route subscription could not be loaded");
  EXPECT_EQ(at(card, "hint"),
            "Under IP routing, check that the direct route subscription URL can be reached, or clear it, then connect "
            "again.");
  EXPECT_EQ(at(card, "details"), "download direct-route rules: Failed to fetch exclude routes from " + url +
                                     ": Failed to read exclude routes from " + url + ": list larger than 4194304 bytes");
  for (const std::string key : {"title", "message", "hint", "details"})
    EXPECT_FALSE(testing::hasChinese(at(card, key))) << key << ": " << at(card, key);
  card = shoot("window-subscription-zh.png");
  EXPECT_EQ(at(card, "title"), "连接异常");
  EXPECT_EQ(at(card, "message"), "无法获取直连规则订阅");
  EXPECT_EQ(at(card, "details"), "下载直连路由规则失败: 无法从 " + url + " 获取排除路由: 读取 " + url +
                                     " 的排除路由失败: 列表超过 4194304 字节");
  EXPECT_EQ(feed.requests(), 1) << "a list refused for its size is not fetched again";
  ASSERT_TRUE(waitForStep("done").is_object());
  closeWindow();
}

TEST_F(WindowCard, AfterTheServerEndsTheSessionTheCardShowsItsLastFiguresAsTheLastSessions) {
  startWindow(kServerEndsScript, false);
  Json connected = waitForStep("connected");
  ASSERT_TRUE(connected.is_object()) << app->output();
  const std::string atConnect = at(connected["card"], "bytesIn");

  // Traffic through the tunnel, so that the figures move on from those of
  // the moment of connecting.
  const auto devices = e2e::tunDevices();
  ASSERT_EQ(devices.size(), 1u);
  const IPv4Addr remote = *IPv4Addr::parse("192.168.30.1");
  ASSERT_FALSE(testing::addDeviceRoute(IPv4Prefix{remote, 32}, devices.front()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e2e::ping(remote, std::string(1000, 'x')), std::string(1000, 'x'));
  std::string live;
  ASSERT_TRUE(app->waitForTrace(
      [&](const Json& r) {
        if (!isPageRecord(r, "step", "card") || r["record"]["card"].value("status", "") != "connected") return false;
        const std::string shown = r["record"]["card"].value("bytesIn", "");
        if (bytesShown(shown) < bytesShown(atConnect) + 4000) return false;
        live = shown;
        return true;
      },
      kStage))
      << "the card never showed the traffic";

  // The server goes away: with no reconnect the session ends.
  front->stop();
  Json card = shoot("window-last-session-en.png");
  EXPECT_EQ(at(card, "title"), "Connection error");
  EXPECT_EQ(at(card, "caption"), "Last session");
  EXPECT_GE(bytesShown(at(card, "bytesIn")), bytesShown(live)) << "not the figures of the moment of connecting";
  EXPECT_EQ(at(card, "ip"), "—") << "the address went with the session";
  EXPECT_EQ(at(card, "duration"), "—");
  card = shoot("window-last-session-zh.png");
  EXPECT_EQ(at(card, "caption"), "上次会话");

  // Put aside, the card is idle and shows no session's figures.
  card = shoot("window-after-session-zh.png");
  EXPECT_EQ(at(card, "title"), "未连接");
  card = shoot("window-after-session-en.png");
  EXPECT_EQ(at(card, "title"), "Disconnected");
  EXPECT_EQ(at(card, "caption"), "");
  EXPECT_EQ(std::vector<std::string>({at(card, "ip"), at(card, "duration"), at(card, "bytesIn"), at(card, "bytesOut")}),
            std::vector<std::string>({"—", "—", "0 B", "0 B"}));
  ASSERT_TRUE(waitForStep("done").is_object());
  ASSERT_TRUE(front->start());
  closeWindow();
}

// The session writes its lines in Chinese (the profile's language), the
// controller its own in English: the window shows every line the catalogue
// wrote in its own language, those it showed already too.
TEST_F(WindowCard, TheActivityLogReadsInTheWindowsLanguage) {
  startWindow(kRefusedLogScript, false, {{"language", "zh-CN"}}, "not-the-password");
  // The lines the drawer showed in `lang`, newest first.
  auto shown = [&](const std::string& lang) {
    std::vector<std::string> lines;
    app->waitForTrace(
        [&](const Json& r) {
          if (!isPageRecord(r, "step", "log") || r["record"].value("lang", "") != lang) return false;
          lines = Json::parse(r["record"].value("lines", "[]")).get<std::vector<std::string>>();
          return true;
        },
        kStage);
    return lines;
  };
  const std::vector<std::string> zh = shown("zh-CN");
  ASSERT_FALSE(zh.empty()) << app->output();
  shoot("window-log-zh.png");
  auto any = [](const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(any(zh, "PPP协商失败: ")) << Json(zh).dump(1);
  EXPECT_TRUE(any(zh, "连接失败: ")) << Json(zh).dump(1);
  EXPECT_TRUE(any(zh, "正在连接 10.77.0.1:")) << Json(zh).dump(1);
  for (const std::string english : {"Connection failed", "PPP negotiation failed"})
    EXPECT_FALSE(any(zh, english)) << english << " in " << Json(zh).dump(1);

  const std::vector<std::string> en = shown("en");
  ASSERT_FALSE(en.empty());
  shoot("window-log-en.png");
  EXPECT_GE(en.size(), zh.size());
  EXPECT_TRUE(any(en, "PPP negotiation failed: ")) << Json(en).dump(1);
  EXPECT_TRUE(any(en, "Connection failed: ")) << Json(en).dump(1);
  for (const auto& line : en) EXPECT_FALSE(testing::hasChinese(line)) << line;
  ASSERT_TRUE(waitForStep("done").is_object());
  closeWindow();
}

// The program's own sleep observer, on a private system bus with a
// stand-in logind that announces the sleep and the wake.
class WindowSleep : public WindowCard {
 protected:
  void SetUp() override {
    ASSERT_FALSE(logind.address().empty()) << logind.why();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    WindowCard::SetUp();
  }
  void TearDown() override {
    WindowCard::TearDown();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  fakes::FakeLogind logind;
};

TEST_F(WindowSleep, GoingToSleepTheCardSaysTheTunnelIsClosedForSleepAndTheWakeWordsWaitForTheWake) {
  startWindow(kSleepScript, true);
  ASSERT_TRUE(waitForStep("connected").is_object()) << app->output();
  ASSERT_TRUE(logind.waitInhibitorsHeld(1, kStage)) << "the window holds a sleep inhibitor";

  logind.prepareForSleep(true);
  ASSERT_TRUE(logind.waitInhibitorsHeld(0, kStage)) << "the tunnel came down for the sleep";
  Json card = shoot("window-asleep-en.png", false);
  EXPECT_EQ(at(card, "title"), "Reconnecting");
  EXPECT_EQ(at(card, "message"), "The computer is going to sleep");
  EXPECT_EQ(at(card, "progress"), "Tunnel closed for sleep; it reconnects once the computer wakes");
  EXPECT_EQ(at(card, "ip"), "—");
  card = shoot("window-asleep-zh.png", false);
  EXPECT_EQ(at(card, "message"), "电脑即将进入睡眠");
  EXPECT_EQ(at(card, "progress"), "隧道已为睡眠关闭，电脑唤醒后重新连接");
  ASSERT_TRUE(waitForStep("asleep-shown").is_object());

  // Before the wake was sent, no card spoke of one.
  const auto before = app->trace();
  int sleepCards = 0;
  for (const Json& r : before) {
    if (!isPageRecord(r, "step", "card")) continue;
    const Json& c = r["record"]["card"];
    if (at(c, "status") != "reconnecting") continue;
    ++sleepCards;
    EXPECT_EQ(at(c, "message").find("woke"), std::string::npos) << c.dump();
    EXPECT_EQ(at(c, "message").find("唤醒"), std::string::npos) << c.dump();
    EXPECT_EQ(at(c, "progress").find("network"), std::string::npos) << c.dump();
  }
  EXPECT_GT(sleepCards, 0);

  logind.prepareForSleep(false);
  Json awake = waitForStep("awake");
  ASSERT_TRUE(awake.is_object()) << app->output();
  EXPECT_NE(at(awake["card"], "ip"), "—") << "the wake reconnect brought an address";
  EXPECT_TRUE(logind.waitInhibitorsHeld(1, kStage)) << "ready for the next sleep";
  closeWindow();
}

}  // namespace
}  // namespace tessaro

#endif
