// The real window under a private X display, with direct routes typed into
// its advanced settings as far as the program takes them: a list one past
// what a connection can route is refused when saved, by the page and by the
// controller, in both languages and naming the limit; a list at that limit
// is refused when saved by the route journal's measure of the plan on this
// Mac, which says how many routes it holds, in both languages; that many
// are saved, and their Connect records every one in the journal and
// installs them, connected within the connect's wait for the network
// set-up; afterwards nothing of them stays.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/i18n.h"
#include "base/process_state.h"
#include "base/route_plan_limit.h"
#include "e2e/window_fixture.h"
#include "runtime/json.h"
#include "shell/shell_process_helper.h"

#ifdef HARBORLINE_GUI_TEST

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::isPageRecord;

// The page types the lists itself: `routes(n)` gives n distinct direct
// routes written alike ("1AA.BBB.CCC.0/24"), none the server's, the LAN's
// or loopback. LIMIT is the program's direct-route limit.
constexpr const char* kScript = R"JS((() => {
  const T = (r) => window.__tessaro.trace(r);
  const q = (id) => document.getElementById(id);
  const until = (test, what) => new Promise((resolve) => {
    if (test()) { resolve(); return; }
    T({ step: 'waiting', what });
    const poll = () => (test() ? resolve() : setTimeout(poll, 50));
    poll();
  });
  const idle = () => q('app') && !q('app').classList.contains('is-loading') && q('server')
    && q('server').value === '10.77.0.1';
  const status = () => q('status-card').dataset.status;
  const details = () => q('status-details-text').textContent;
  const routes = (n) => Array.from({ length: n },
    (_, k) => `${100 + Math.floor(k / 24336)}.${100 + Math.floor(k / 156) % 156}.${100 + k % 156}.0/24`);
  const type = (list) => {
    const field = q('exclude-routes');
    field.value = list.join('\n');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const language = (lang) => document.querySelector(`[data-lang="${lang}"]`).click();
  // No operation of the page pending (its main button is enabled again):
  // a click now acts, and nothing of the last one paints over what is typed.
  const ready = () => until(() => !q('connection-action').disabled, 'the page ready for the next click');
  // The notice a click raises that names the limit.
  const noticeOf = async (click, what) => {
    q('toast').textContent = '';
    click();
    await until(() => q('toast').textContent.includes(String(LIMIT)), what);
    return q('toast').textContent;
  };
  // The focus taken away and given back is the test's "go on".
  let paused = null;
  window.runtime.EventsOn('gui:visibility', (s) => {
    T({ step: 'visibility', visible: String(s.visible) });
    if (!paused) return;
    if (!s.visible) paused.hidden = true;
    else if (paused.hidden) { const p = paused; paused = null; p(); }
  });
  // Whether the controller reported a state other than "error" since the
  // last click: the attempt it started has begun.
  let attempted = false;
  window.runtime.EventsOn('vpn:state', (s) => { if (s.status !== 'error') attempted = true; });
  const goOn = () => new Promise((resolve) => { paused = resolve; paused.hidden = false; T({ step: 'paused' }); });

  (async () => {
    await until(idle, 'the saved profile painted');
    const api = window.go.main.GUIApp;
    const saved = await api.GetProfile('window-routes');
    for (const lang of ['en', 'zh-CN']) {
      language(lang);
      await ready();
      type(routes(LIMIT + 1));
      const notice = await noticeOf(() => q('save-profile').click(), `the page's refusal in ${lang}`);
      let rejection = '';
      try { await api.SaveProfile({ ...saved, excludeRoutes: routes(LIMIT + 1), language: lang }); }
      catch (e) { rejection = String(e.message); }
      T({ step: 'refused', lang, notice, rejection });
    }

    // At the limit the page and the call take the list, and the controller
    // measures the plan on this Mac as the check before the dial does.
    let journal = '';
    for (const lang of ['en', 'zh-CN']) {
      language(lang);
      await ready();
      type(routes(LIMIT));
      q('toast').textContent = '';
      q('save-profile').click();
      await until(() => q('toast').textContent !== '', `the route journal's refusal in ${lang}`);
      T({ step: 'journal-refused', lang, notice: q('toast').textContent,
        routes: String((await api.GetProfile('window-routes')).excludeRoutes.length) });
      if (lang === 'en') journal = q('toast').textContent;
    }
    language('en');

    // How many routes the journal holds of this plan, and how many of them
    // are not direct routes (the server's and the tunnel's own).
    const [, needed, most] = /needs (\d+) routes, but the route journal holds at most (\d+)/.exec(journal).map(Number);
    const fit = most - (needed - LIMIT);
    await ready();
    type(routes(fit));
    T({ step: 'largest', routes: String(fit) });
    attempted = false;
    q('connection-action').click();
    await until(() => attempted && (status() === 'connected' || status() === 'error'), 'connected');
    T({ step: 'connect-ended', status: status(), details: details() });
    if (status() !== 'connected') return;
    await goOn();
    await ready();
    q('connection-action').click();
    await until(() => status() === 'disconnected', 'disconnected');
    T({ step: 'disconnected' });
  })().catch((e) => T({ step: 'failed', error: String(e) }));
})();)JS";

class WindowRouteLimit : public e2e::WindowTest {
 protected:
  WindowRouteLimit() : WindowTest("tessaro-e2e-routes") {}

  // The first page record of `step`; null when none came within `limit`
  // or the script stopped first.
  Json waitForStep(const std::string& step, std::chrono::seconds limit = kStage) {
    if (HasFailure()) return Json();
    Json found;
    app->waitForTrace(
        [&](const Json& r) {
          if (isPageRecord(r, "step", "failed") || isPageRecord(r, "step", step)) {
            found = r["record"];
            return true;
          }
          return false;
        },
        limit);
    if (found.is_object() && found.value("step", "") != step) {
      ADD_FAILURE() << "the page script stopped: " << found.dump();
      return Json();
    }
    if (!found.is_object()) ADD_FAILURE() << "no page record \"" << step << "\"; the page waited for " << pageWaitsFor();
    return found;
  }
  // Every step of `step` so far.
  std::vector<Json> steps(const std::string& step) const {
    std::vector<Json> out;
    for (const Json& r : app->trace())
      if (isPageRecord(r, "step", step)) out.push_back(r["record"]);
    return out;
  }
};

// Installing the largest plan takes half a minute under the sanitizers on an
// idle machine, removing it (route by route) over two; more on a busy one.
constexpr auto kRoutesStage = 1500s;

TEST_F(WindowRouteLimit, TheLargestPlanTypedIsSavedAndConnectedAndOneRouteMoreIsRefusedWhenSaved) {
  std::string script = kScript;
  script.insert(script.find("const T ="), "const LIMIT = " + std::to_string(kMaxDirectRoutes) + ";\n  ");
  startWindow(peerProfile({{"id", "window-routes"}, {"name", "Window routes"}, {"setDefaultRoute", true},
                           {"autoReconnect", false}}),
              script);
  if (HasFatalFailure()) return;

  // One past the limit: the page refuses it before sending, and the
  // controller refuses it when the page's call carries it, in each language.
  const std::string limit = std::to_string(kMaxDirectRoutes);
  const std::string past = std::to_string(kMaxDirectRoutes + 1);
  ASSERT_TRUE(waitForStep("largest", kRoutesStage).is_object()) << app->errors();
  const std::vector<Json> refused = steps("refused");
  ASSERT_EQ(refused.size(), 2u);
  for (const Json& r : refused) {
    const std::string lang = r.value("lang", "");
    SCOPED_TRACE(lang);
    EXPECT_EQ(r.value("notice", ""),
              lang == "en" ? "Too many direct rules under IP routing: " + past +
                                 " entered, but one connection can route at most " + limit + ". Use fewer direct rules."
                           : "路由分流中的直连规则过多：已填写 " + past + " 条，但一次连接最多能设置 " + limit +
                                 " 条。请减少直连规则。");
    EXPECT_EQ(r.value("rejection", ""),
              Translator(lang).Translate("gui.profile_direct_routes_too_many", kMaxDirectRoutes + 1, kMaxDirectRoutes));
  }

  // At the limit: the route journal's refusal when saved, naming how many
  // routes it holds of this plan on this Mac, in each language; the saved
  // profile keeps its list.
  const std::vector<Json> journalRefused = steps("journal-refused");
  ASSERT_EQ(journalRefused.size(), 2u);
  std::smatch counts;
  const std::string english = journalRefused[0].value("notice", "");
  ASSERT_TRUE(std::regex_search(english, counts,
                                std::regex("Too many routes: this connection needs (\\d+) routes, but the route journal "
                                           "holds at most (\\d+)\\. ")))
      << english;
  const size_t needed = std::stoul(counts[1]);
  const size_t held = std::stoul(counts[2]);
  EXPECT_GT(needed, kMaxDirectRoutes) << "the direct routes and the tunnel's own";
  EXPECT_LT(held, kMaxDirectRoutes) << "on a Mac, a route takes more than its shortest form";
  const std::string chinese = journalRefused[1].value("notice", "");
  EXPECT_NE(chinese.find(Translator("zh").Translate("network.route_plan_too_large", needed, held)), std::string::npos)
      << chinese;
  for (const Json& r : journalRefused) EXPECT_EQ(r.value("routes", ""), "0") << "nothing of the list was saved";

  // The largest plan the journal takes on this Mac: saved, and its Connect
  // records every route of it in the journal (within one entry of the
  // journal's limit) before any route changes.
  Json largest = waitForStep("largest");
  ASSERT_TRUE(largest.is_object());
  const size_t fit = std::stoul(largest.value("routes", "0"));
  // The program's state directory: "harborline" in its user configuration directory.
  const std::string journal = dir + "/config/harborline/" + std::string(kOwnedRoutesFile);
  auto journalSize = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(journal, ec);
    return ec ? 0 : static_cast<size_t>(size);
  };
  ASSERT_TRUE(e2e::eventually([&] { return journalSize() + 200 > kMaxNetworkStateBytes; }, kRoutesStage))
      << "the journal recording the whole plan, within one entry (some 150 bytes) of its limit";
  EXPECT_LE(journalSize(), kMaxNetworkStateBytes);
  const std::string recorded = testing::readFile(journal);
  size_t direct = 0;
  for (size_t at = recorded.find("\"kind\":\"exclude\""); at != std::string::npos;
       at = recorded.find("\"kind\":\"exclude\"", at + 1))
    ++direct;
  EXPECT_EQ(direct, fit) << "every direct route of the plan is recorded";

  Json ended = waitForStep("connect-ended", kRoutesStage);
  ASSERT_TRUE(ended.is_object());
  ASSERT_EQ(ended.value("status", ""), "connected") << ended.value("details", "");
  size_t onTheMac = 0;
  for (const std::string& route : rig.addedRoutes()) {
    const std::string destination = route.substr(0, route.find(' '));
    if (destination.starts_with("10") && destination.size() == 16 && destination.ends_with(".0/24")) ++onTheMac;
  }
  EXPECT_EQ(onTheMac, fit) << "every direct route is on the Mac";
  letThePageGoOn();
  ASSERT_TRUE(waitForStep("disconnected", kRoutesStage).is_object());
  // The journal goes once every route it recorded is off the Mac.
  EXPECT_TRUE(e2e::eventually([&] { return journalSize() == 0; }, kRoutesStage)) << "the journal is gone";
  EXPECT_EQ(rig.addedRoutes(), std::vector<std::string>{}) << "the disconnect took every route off the Mac";
  closeWindow();
}

}  // namespace
}  // namespace tessaro

#endif
