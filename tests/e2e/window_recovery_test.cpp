// The real window under a private X display, connected to the SSTP peer
// through the test's server front:
//  - killed (SIGKILL) while connected, it leaves the Mac with the tunnel's
//    DNS servers and IPv6 off; the next start gives them back before anyone
//    clicks, and the card and the activity log say what it restored, in
//    both languages (tools/machost no longer lists the dead utun); with its route journal
//    unreadable, the start keeps the journal aside, gives back the rest and
//    says the routes stay;
//  - a password the server refused is not remembered, whether it was typed
//    or remembered from before, and the card asks for it again; only the
//    password the server accepted is kept;
//  - a password typed while the server is away waits for it, and after a
//    mistyped one the card says what a Connect with the field empty does.
// Screenshots go to <build>/artefacts.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/window_fixture.h"
#include "platform/mac_host_sim.h"
#include "runtime/json.h"
#include "shell/shell_process_helper.h"

#ifdef HARBORLINE_GUI_TEST

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::isPageRecord;
using testing::x11Tool;

// Every change of the status card goes into the trace; `until` waits for
// the page; `goOn` holds the script at a stage the test takes a screenshot
// of, until the test lets it go on (letThePageGoOn).
constexpr const char* kScriptHead = R"JS(
  const T = (r) => window.__tessaro.trace(r);
  const q = (id) => document.getElementById(id);
  const shown = (id) => (q(id).hidden ? '' : q(id).textContent);
  const card = () => ({
    status: q('status-card').dataset.status, title: q('status-title').textContent,
    message: q('status-message').textContent, hint: shown('status-hint'),
    credentialHint: shown('credential-hint'), lang: document.documentElement.lang,
  });
  let last = '';
  new MutationObserver(() => {
    if (!q('status-card')) return;
    const c = card();
    const key = JSON.stringify(c);
    if (key !== last) { last = key; T({ step: 'card', card: c }); }
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  // Waits for the page with no limit of its own: the test's bound ends a
  // failed test, and names what the page waited for.
  const until = (test, what) => new Promise((resolve) => {
    if (test()) { resolve(); return; }
    T({ step: 'waiting', what });
    const poll = () => (test() ? resolve() : setTimeout(poll, 50));
    poll();
  });
  const idle = () => q('app') && !q('app').classList.contains('is-loading') && q('server') &&
    q('server').value === '10.77.0.1';
  const language = (lang) => document.querySelector(`[data-lang="${lang}"]`).click();
  let held = null;
  window.runtime.EventsOn('gui:visibility', (s) => {
    T({ step: 'visibility', visible: String(s.visible) });
    if (!held) return;
    if (!s.visible) held.hidden = true;
    else if (held.hidden) { const h = held; held = null; h.resume(); }
  });
  // Call before tracing the stage, await after.
  const goOn = () => new Promise((resume) => { held = { hidden: false, resume }; })
    .then(() => until(() => !q('app').classList.contains('ui-paused'), 'the page active again'));
)JS";

// Connects with the remembered password once the profile is painted.
constexpr const char* kConnectScript = R"JS(
  (async () => {
    await until(idle, 'the saved profile painted');
    q('connection-action').click();
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// Never clicks: waits for the card to say what the start gave back, then
// reads it in Chinese too; then the activity log's line of the restore, as
// the drawer shows it in each language.
constexpr const char* kWatchScript = R"JS(
  (async () => {
    await until(() => idle() && card().status === 'disconnected' && card().hint !== '', 'the restore reported');
    const going = goOn();
    T({ step: 'restored', card: card() });
    await going;
    language('zh-CN');
    await until(() => card().lang.startsWith('zh') && /[\u4e00-\u9fff]/.test(card().hint), 'the card in Chinese');
    T({ step: 'restored-zh', card: card() });
    const restoreLine = (words) => [...document.querySelectorAll('#log-list li')]
      .map((li) => li.textContent).find((text) => text.includes(words));
    q('activity-toggle').click();
    await until(() => restoreLine('遗留的网络设置已恢复'), 'the restore line in Chinese');
    T({ step: 'log-zh', line: restoreLine('遗留的网络设置已恢复') });
    language('en');
    await until(() => card().lang === 'en', 'the card in English');
    await until(() => restoreLine('left by an earlier run restored'), 'the restore line in English');
    T({ step: 'log-en', line: restoreLine('left by an earlier run restored') });
    q('close-activity').click();
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// Never clicks: waits for the card to say what the start gave back, with
// the activity log as the controller keeps it.
constexpr const char* kWatchWithLogScript = R"JS(
  (async () => {
    await until(() => idle() && card().status === 'disconnected' && card().hint !== '', 'the restore reported');
    const logs = await window.go.main.GUIApp.GetRecentLogs();
    T({ step: 'restored', card: card(), logs: logs.map((l) => `${l.level}: ${l.message}`) });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// What the password scripts share: the attempts that ended in an error so
// far, as the card showed them, and the connect button pressed once the
// page's last operation is over (with a password typed first).
constexpr const char* kPasswordHead = R"JS(
  const api = window.go.main.GUIApp;
  let errors = 0, status = '';
  new MutationObserver(() => {
    if (!q('status-card')) return;
    const now = card().status;
    if (now === 'error' && status !== 'error') errors += 1;
    status = now;
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  const press = async () => {
    await until(() => !q('connection-action').disabled, 'the button free');
    q('connection-action').click();
  };
  const typeAndConnect = async (password) => {
    q('password').value = password;
    q('password').dispatchEvent(new Event('input', { bubbles: true }));
    await press();
  };
)JS";

// The remembered password (a wrong one) is refused; then a typed wrong one;
// then a connect that counts on a remembered password; then the right one.
constexpr const char* kPasswordScript = R"JS(
  const profileNow = async () => api.GetProfile('window-password');
  const failedAgain = async () => {
    const before = errors;
    await until(() => errors > before, 'the attempt refused');
    // The page learns from the controller whether a password is still kept.
    await until(() => card().credentialHint === '', 'no saved password offered');
  };
  (async () => {
    await until(idle, 'the saved profile painted');
    T({ step: 'painted', card: card() });
    await press();
    await failedAgain();
    const credentialAvailable = String((await profileNow()).credentialAvailable);
    const going = goOn();
    T({ step: 'remembered-refused', card: card(), credentialAvailable });
    await going;

    await typeAndConnect('TYPED_WRONG');
    await failedAgain();
    T({ step: 'typed-refused', card: card(), credentialAvailable: String((await profileNow()).credentialAvailable) });

    let rejection = '';
    try { const p = await profileNow(); await api.Connect({ profile: p, password: '', rememberPassword: true }); }
    catch (e) { rejection = String(e.message); }
    T({ step: 'asked', rejection });

    await typeAndConnect('RIGHT_PASSWORD');
    await until(() => card().status === 'connected', 'connected');
    await until(() => card().credentialHint !== '', 'the accepted password offered');
    T({ step: 'accepted', card: card(), credentialAvailable: String((await profileNow()).credentialAvailable) });
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

// A typed password meets no server (it is away): held for the next
// attempt, which the page makes with the field empty until the server is
// back. Then a mistyped one is refused while the accepted one stays kept,
// and the card says that a Connect with the field empty uses it, which the
// next one does.
constexpr const char* kHeldPasswordScript = R"JS(
  const profileNow = async () => api.GetProfile('window-held');
  const settled = () => card().status === 'error' || card().status === 'connected';
  (async () => {
    await until(idle, 'the saved profile painted');
    let before = errors;
    await typeAndConnect('RIGHT_PASSWORD');
    await until(() => errors > before, 'the server away');
    await until(() => !q('connection-action').disabled, 'the connect over');
    T({ step: 'away', card: card(), field: q('password').value });

    // Connect with the field empty until the server is back.
    let clicks = 0;
    while (card().status !== 'connected') {
      before = errors;
      clicks += 1;
      await press();
      await until(() => errors > before || card().status === 'connected', 'the attempt ended');
    }
    T({ step: 'back', clicks, card: card() });

    await press();
    await until(() => card().status === 'disconnected', 'disconnected');
    before = errors;
    await typeAndConnect('TYPED_WRONG');
    await until(() => errors > before, 'the typo refused');
    T({ step: 'typo-refused', card: card(), credentialAvailable: String((await profileNow()).credentialAvailable) });
    await press();
    await until(settled, 'the connect with the field empty');
    T({ step: 'kept-used', card: card() });
    T({ step: 'done' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
)JS";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

class WindowRecoveryTest : public e2e::WindowTest {
 protected:
  WindowRecoveryTest() : WindowTest("tessaro-e2e-recovery") {}

  // The first page record of `step` from trace record `from` on; null when
  // none came in time or the script failed.
  Json waitForStep(const std::string& step, size_t from = 0, std::chrono::seconds limit = kStage) {
    if (HasFailure()) return Json();
    Json found;
    app->waitForTrace(
        [&](const Json&) {
          auto records = app->trace();
          for (size_t i = from; i < records.size(); ++i) {
            const Json& r = records[i];
            if (isPageRecord(r, "step", step) || isPageRecord(r, "step", "failed")) {
              found = r["record"];
              return true;
            }
          }
          return false;
        },
        limit);
    if (found.is_object() && found.value("step", "") != step) {
      ADD_FAILURE() << "the page script stopped: " << found.dump();
      return Json();
    }
    if (!found.is_object())
      ADD_FAILURE() << "no page record \"" << step << "\"; the page waited for " << pageWaitsFor() << ": " << app->errors();
    return found;
  }
  std::string ipv6Of(const std::string& service) const {
    const machost::State st = rig.state();
    const machost::NetworkService* s = st.findService(service);
    return s ? s->ipv6Mode : "<no such service>";
  }
  static std::string at(const Json& card, const std::string& key) { return card.value(key, ""); }
  // A full tunnel that changes the Mac's DNS, IPv6 and routes.
  Json recoveryProfile() const {
    return peerProfile({{"id", "window-recovery"}, {"name", "Window recovery"}, {"setDefaultRoute", true},
                        {"manageIPv6", true}, {"autoReconnect", false}});
  }
  // Starts the window with `profile`, clicks Connect and waits until connected.
  void connectWithTheWindow(const Json& profile) {
    startWindow(profile, "(() => {" + std::string(kScriptHead) + kConnectScript + "})();");
    ASSERT_TRUE(app->waitForTrace(
        [](const Json& r) {
          return isPageRecord(r, "step", "card") && r["record"]["card"].value("status", "") == "connected";
        },
        kStage))
        << "never connected: " << app->errors();
  }
};

class WindowRecovery : public WindowRecoveryTest {};
class WindowPassword : public WindowRecoveryTest {};

// What tools/machost shows of the Mac kept at `statePath`.
std::string machostShow(const std::string& statePath) {
  const std::string command =
      "ASAN_OPTIONS=detect_leaks=0 '" + std::string(MACHOST_TOOL) + "' --state '" + statePath + "' show 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(WindowRecovery, AfterAKillWhileConnectedTheNextStartRestoresTheMacBeforeAnyClickAndSaysSo) {
  const std::vector<std::string> dnsBefore = rig.serviceDNS("Wi-Fi");
  const std::string ipv6Before = ipv6Of("Wi-Fi");
  ASSERT_NE(ipv6Before, "off");
  const Json profile = recoveryProfile();
  connectWithTheWindow(profile);
  if (HasFatalFailure()) return;
  ASSERT_NE(rig.serviceDNS("Wi-Fi"), dnsBefore) << "the session points the Mac's DNS at the tunnel";
  ASSERT_EQ(ipv6Of("Wi-Fi"), "off");

  // Killed: no teardown runs. The kept state still holds the dead tunnel,
  // which the tool, reading the Mac as the program does, no longer shows.
  const size_t firstRun = app->trace().size();
  app->kill();
  auto kept = loadMacHostState(rig.statePath);
  ASSERT_TRUE(kept);
  bool utunKept = false;
  for (const auto& i : kept->interfaces) utunKept = utunKept || i.name.starts_with("utun");
  ASSERT_TRUE(utunKept) << "nothing has read the Mac since the kill";
  const std::string shown = machostShow(rig.statePath);
  EXPECT_EQ(shown.find("utun"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Wi-Fi"), std::string::npos) << shown;
  EXPECT_NE(rig.serviceDNS("Wi-Fi"), dnsBefore) << "the dead tunnel's DNS stays until the program restores it";
  EXPECT_EQ(ipv6Of("Wi-Fi"), "off");

  // Started again, nobody clicks: the Mac is given back and the card says so.
  startWindow(profile, "(() => {" + std::string(kScriptHead) + kWatchScript + "})();");
  Json restored = waitForStep("restored", firstRun);
  ASSERT_TRUE(restored.is_object());
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), dnsBefore);
  EXPECT_EQ(ipv6Of("Wi-Fi"), ipv6Before);
  EXPECT_EQ(rig.addedRoutes(), std::vector<std::string>{});
  EXPECT_EQ(at(restored["card"], "title"), "Disconnected");
  // The routes the session owned outside the tunnel (the server's own)
  // are given back too; those through the dead utun went with it.
  EXPECT_EQ(at(restored["card"], "hint"),
            "The last run ended unexpectedly; the network settings it left were restored: DNS servers, IPv6, routes.");
  EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/window-restored-after-kill-en.png"}), 0);
  letThePageGoOn();
  Json zh = waitForStep("restored-zh", firstRun);
  ASSERT_TRUE(zh.is_object());
  EXPECT_EQ(at(zh["card"], "hint"), "上次运行意外结束，遗留的网络设置已恢复：DNS 服务器、IPv6、路由。");
  // The activity log's line follows the window's language as the card does.
  Json logZh = waitForStep("log-zh", firstRun);
  ASSERT_TRUE(logZh.is_object());
  EXPECT_TRUE(at(logZh, "line").ends_with("上次运行遗留的网络设置已恢复: DNS 服务器、IPv6、路由")) << logZh.dump();
  Json logEn = waitForStep("log-en", firstRun);
  ASSERT_TRUE(logEn.is_object());
  EXPECT_TRUE(at(logEn, "line").ends_with("Network settings left by an earlier run restored: DNS servers, IPv6, routes"))
      << logEn.dump();
  ASSERT_TRUE(waitForStep("done", firstRun).is_object());
  // The card went through "restoring" or came up restored; never an error.
  const std::vector<Json> records = app->trace();
  for (size_t i = firstRun; i < records.size(); ++i) {
    if (isPageRecord(records[i], "step", "card")) {
      EXPECT_NE(records[i]["record"]["card"].value("status", ""), "error") << records[i].dump();
    }
  }
  closeWindow();
}

// A route journal that can never be read (here 10,000 levels deep) would
// crash every start, or block every connection: the start keeps it aside,
// gives back what the other records hold, and the card and the activity
// log say what stays.
TEST_F(WindowRecovery, AnUnreadableRouteJournalIsKeptAsideAndTheCardSaysTheRoutesStay) {
  const std::vector<std::string> dnsBefore = rig.serviceDNS("Wi-Fi");
  const Json profile = recoveryProfile();
  connectWithTheWindow(profile);
  if (HasFatalFailure()) return;
  const size_t firstRun = app->trace().size();
  app->kill();
  // The window keeps its state in its own configuration directory.
  const std::string stateDir = dir + "/config/harborline";
  const std::string journal = stateDir + "/owned-routes-v1.json";
  ASSERT_TRUE(std::filesystem::exists(journal));
  testing::writeFile(journal, "{\"version\":1,\"marker\":1073741825,\"entries\":" + std::string(10000, '[') +
                                  std::string(10000, ']') + "}");
  ::chmod(journal.c_str(), 0600);

  startWindow(profile, "(() => {" + std::string(kScriptHead) + kWatchWithLogScript + "})();");
  Json restored = waitForStep("restored", firstRun);
  ASSERT_TRUE(restored.is_object());
  EXPECT_EQ(at(restored["card"], "title"), "Disconnected");
  EXPECT_EQ(at(restored["card"], "hint"),
            "The last run ended unexpectedly; the network settings it left were restored: DNS servers, IPv6. "
            "Not restored: routes. Their record could not be read and was kept aside; see the activity log.");
  EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/window-unreadable-journal-en.png"}), 0);
  EXPECT_EQ(rig.serviceDNS("Wi-Fi"), dnsBefore);
  EXPECT_FALSE(rig.addedRoutes().empty()) << "routes no record proves this client's stay where they are";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(stateDir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".lock") == std::string::npos && name.find("owned-") == 0) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0].rfind("owned-routes-v1.json.unreadable-", 0), 0u) << left[0];
  // The core's line as the activity log shows it, after its time and category.
  std::string said;
  for (const auto& line : restored["logs"]) {
    const std::string text = line.get<std::string>();
    if (const size_t at = text.find("Recovery file " + journal); at != std::string::npos && text.starts_with("warn: "))
      said = text.substr(at);
  }
  EXPECT_EQ(said, "Recovery file " + journal + " could not be read (read recovery state " + journal +
                      ": json: nesting exceeds depth 32); kept as " + stateDir + "/" + left[0] +
                      ". The routes it recorded are not restored: check them by hand");
  // The routes stay on the Mac, so the window closes without the check
  // that nothing of the tunnel is left.
  ASSERT_EQ(x11Tool({"close", "Tessaro"}), 0);
  EXPECT_EQ(app->wait(kStage), 0) << app->errors();
}

TEST_F(WindowPassword, ARefusedPasswordIsNotRememberedAndTheCardAsksForItAgain) {
  const std::string script = replaced(replaced(kPasswordScript, "TYPED_WRONG", peer.password + "-typo"),
                                      "RIGHT_PASSWORD", peer.password);
  startWindow(peerProfile({{"id", "window-password"}, {"name", "Window password"}, {"setDefaultRoute", false},
                           {"autoReconnect", false}}),
              "(() => {" + std::string(kScriptHead) + kPasswordHead + script + "})();", peer.password + "-old");
  Json painted = waitForStep("painted");
  ASSERT_TRUE(painted.is_object());
  EXPECT_EQ(at(painted["card"], "credentialHint"),
            "Credentials are available for this run only; enter the password again after quitting");

  // The remembered password is refused: forgotten, and the card asks for it.
  Json refused = waitForStep("remembered-refused");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(at(refused["card"], "message"), "The server refused the sign-in");
  EXPECT_EQ(at(refused["card"], "hint"),
            "The password was not kept. Check the username and enter the password again to connect.");
  EXPECT_EQ(at(refused, "credentialAvailable"), "false");
  EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/window-password-refused-en.png"}), 0);
  letThePageGoOn();

  // A typed wrong one is not kept either, and nothing is sent again
  // without asking.
  Json typed = waitForStep("typed-refused");
  ASSERT_TRUE(typed.is_object());
  EXPECT_EQ(at(typed["card"], "message"), "The server refused the sign-in");
  EXPECT_EQ(at(typed, "credentialAvailable"), "false");
  Json asked = waitForStep("asked");
  ASSERT_TRUE(asked.is_object());
  EXPECT_TRUE(at(asked, "rejection").starts_with("load saved credential: credential not found"))
      << at(asked, "rejection");

  // The password the server accepts is the one kept.
  Json accepted = waitForStep("accepted");
  ASSERT_TRUE(accepted.is_object());
  EXPECT_EQ(at(accepted, "credentialAvailable"), "true");
  EXPECT_EQ(at(accepted["card"], "credentialHint"),
            "Credentials are available for this run only; enter the password again after quitting");
  ASSERT_TRUE(waitForStep("done").is_object());
  closeWindow();
}

// A password typed while the server is away is kept for the next attempt
// (the page empties the field after every Connect) until a server answers
// it; and after a mistyped one was refused, the card's words say what a
// Connect with the field empty does.
TEST_F(WindowPassword, ATypedPasswordWaitsForTheServerAndTheCardSaysWhatAnEmptyFieldDoes) {
  const std::string script = replaced(replaced(kHeldPasswordScript, "TYPED_WRONG", peer.password + "-typo"),
                                      "RIGHT_PASSWORD", peer.password);
  front->stop();
  startWindow(peerProfile({{"id", "window-held"}, {"name", "Window held"}, {"setDefaultRoute", false},
                           {"autoReconnect", false}}),
              "(() => {" + std::string(kScriptHead) + kPasswordHead + script + "})();", peer.password + "-old");
  Json away = waitForStep("away");
  ASSERT_TRUE(away.is_object());
  EXPECT_EQ(at(away, "field"), "") << "the page keeps no password";
  ASSERT_TRUE(front->start());

  // The server refuses the old remembered password: only the typed one,
  // held meanwhile, connects.
  Json back = waitForStep("back");
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(at(back["card"], "status"), "connected");

  Json typo = waitForStep("typo-refused");
  ASSERT_TRUE(typo.is_object());
  EXPECT_EQ(at(typo["card"], "message"), "The server refused the sign-in");
  EXPECT_EQ(at(typo["card"], "hint"),
            "The password you typed was not kept. The password saved before is still kept: a connect with the "
            "password field empty uses it.");
  EXPECT_EQ(at(typo, "credentialAvailable"), "true");
  Json used = waitForStep("kept-used");
  ASSERT_TRUE(used.is_object());
  EXPECT_EQ(at(used["card"], "status"), "connected") << "as the card said";
  ASSERT_TRUE(waitForStep("done").is_object());
  closeWindow();
}

}  // namespace
}  // namespace tessaro

#endif
