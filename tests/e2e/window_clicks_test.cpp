// The real window under a private X display, clicked the way a user's mouse
// clicks it: a press and a release through the X server's input, not the
// page's own click(). Connect pressed the moment the page shows its first
// state connects, and every click of connect/disconnect cycles acts: the page
// receives it and the card moves on. Each press is held across the page's
// redraw of the card (once a second), as a slow press of a user is: a click
// whose button was drawn again while it was down must still act. How soon a
// click acts is printed, not bounded: a loaded machine delays every step.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "e2e/window_fixture.h"
#include "runtime/json.h"
#include "shell/shell_process_helper.h"

#ifdef HARBORLINE_GUI_TEST

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::isPageRecord;
using testing::x11Tool;

// Once the page shows its first state (loaded, the saved profile painted),
// traces the card at every change with where its main button is, and every
// click that button receives.
constexpr const char* kPageScript = R"JS((() => {
  const T = (r) => window.__tessaro.trace(r);
  const q = (id) => document.getElementById(id);
  let last = '';
  const card = () => {
    const app = q('app');
    if (!app || app.classList.contains('is-loading') || !q('server') || q('server').value !== '10.77.0.1') return;
    const button = q('connection-action');
    const box = button.getBoundingClientRect();
    const r = { step: 'card', status: q('status-card').dataset.status, disabled: String(button.disabled),
      x: String(Math.round(box.left + box.width / 2)), y: String(Math.round(box.top + box.height / 2)) };
    const key = JSON.stringify(r);
    if (key !== last) { last = key; T(r); }
  };
  new MutationObserver(card).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  card();
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('#connection-action')) T({ step: 'clicked' });
  }, true);
  // Where each press and release landed, and what the button was then:
  // a click that never came says why.
  const where = (e) => {
    const button = q('connection-action');
    const box = button.getBoundingClientRect();
    T({ step: e.type, target: e.target.id || e.target.tagName, x: String(e.clientX), y: String(e.clientY),
      button: `${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}`,
      disabled: String(button.disabled), loading: String(q('app').classList.contains('is-loading')) });
  };
  for (const type of ['mousedown', 'mouseup']) document.addEventListener(type, where, true);
})();)JS";

// Longer than the page's one-second redraw: the card is drawn again while
// the button is down.
constexpr const char* kHoldMs = "2000";

class WindowClicks : public e2e::WindowTest {
 protected:
  WindowClicks() : WindowTest("tessaro-e2e-clicks") {}

  void startWindow() {
    WindowTest::startWindow(peerProfile({{"id", "window-clicks"}, {"name", "Window clicks"},
                                         {"setDefaultRoute", false}, {"autoReconnect", false}}),
                            kPageScript);
  }
  static bool cardShows(const Json& r, const std::vector<std::string>& statuses, bool enabled = false) {
    if (!isPageRecord(r, "step", "card")) return false;
    if (enabled && r["record"].value("disabled", "") != "false") return false;
    return std::find(statuses.begin(), statuses.end(), r["record"].value("status", "")) != statuses.end();
  }
  // The card from `from` on once it shows `status` with its button enabled;
  // null when it did not in time.
  Json waitForCard(size_t from, const std::string& status, std::chrono::seconds limit) {
    const int at = waitFor(from, [&](const Json& r) { return cardShows(r, {status}, true); }, limit);
    return at < 0 ? Json() : app->trace()[at]["record"];
  }
  // Clicks the card's button where `card` saw it and expects the click to
  // act: the page receives it and the card moves on to one of `next`.
  void clickActs(const Json& card, const std::vector<std::string>& next, const std::string& what) {
    const size_t before = app->trace().size();
    ASSERT_EQ(x11Tool({"click", "Tessaro", card.value("x", ""), card.value("y", ""), kHoldMs}), 0) << what;
    const auto released = std::chrono::steady_clock::now();
    ASSERT_GE(waitFor(before, [](const Json& r) { return isPageRecord(r, "step", "clicked"); }, kStage), 0)
        << what << ": the page never received the click; the press and release it saw: " << pressesSince(before);
    const int moved = waitFor(before, [&](const Json& r) { return cardShows(r, next); }, kStage);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    ASSERT_GE(moved, 0) << what << ": the card never moved on after the click";
    std::printf("%s acted %lld ms after the release\n", what.c_str(), static_cast<long long>(took.count()));
  }
  // The press and release records from `from` on, where each landed, and
  // whether the page was loaded again meanwhile (its web process ended):
  // a page loaded again no longer runs the test's script.
  std::string pressesSince(size_t from) const {
    std::string seen;
    const auto records = app->trace();
    for (size_t i = from; i < records.size(); ++i) {
      if (isPageRecord(records[i], "step", "mousedown") || isPageRecord(records[i], "step", "mouseup"))
        seen += records[i]["record"].dump() + " ";
      if (records[i].value("t", "") == "web-process-terminated") seen += "(the web process ended) ";
    }
    return seen.empty() ? "none" : seen;
  }
};

TEST_F(WindowClicks, ConnectPressedTheMomentThePageShowsItsFirstStateConnects) {
  startWindow();
  const Json first = waitForCard(0, "disconnected", kStage);
  ASSERT_TRUE(first.is_object()) << "the page never showed its first state: " << app->errors();
  clickActs(first, {"connecting", "authenticating", "configuring_network", "connected"}, "connect");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitForCard(0, "connected", kStage).is_object()) << app->output();
  closeWindow();
}

TEST_F(WindowClicks, EachClickOfConnectDisconnectCyclesActs) {
  startWindow();
  Json idle = waitForCard(0, "disconnected", kStage);
  ASSERT_TRUE(idle.is_object()) << "the page never showed its first state: " << app->errors();
  for (int cycle = 1; cycle <= 3; ++cycle) {
    const std::string n = std::to_string(cycle);
    size_t from = app->trace().size();
    clickActs(idle, {"connecting", "authenticating", "configuring_network", "connected"}, "connect-" + n);
    if (HasFatalFailure()) return;
    const Json up = waitForCard(from, "connected", kStage);
    ASSERT_TRUE(up.is_object()) << "cycle " << n << ": never connected";
    from = app->trace().size();
    clickActs(up, {"disconnecting", "disconnected"}, "disconnect-" + n);
    if (HasFatalFailure()) return;
    idle = waitForCard(from, "disconnected", kStage);
    ASSERT_TRUE(idle.is_object()) << "cycle " << n << ": never disconnected";
  }
  closeWindow();
}

}  // namespace
}  // namespace tessaro

#endif
