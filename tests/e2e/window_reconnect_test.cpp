// The real window under a private X display, connected to the SSTP peer
// through the test's server front: when the server goes away the window
// shows the reconnect with its attempt count and the wait for the next one,
// and when it comes back the window shows "connected" only after the new
// link passed its health check. Screenshots of each stage are kept in
// <build>/artefacts.
#include <regex>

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

// Records every change of the status card and the reconnect's log lines
// into the trace, and presses Connect once the saved profile is painted.
constexpr const char* kPageScript = R"JS((() => {
  const T = (r) => window.__tessaro.trace(r);
  const q = (id) => document.getElementById(id);
  let last = '';
  const card = () => {
    if (!q('status-card')) return;
    const shown = (id) => (q(id).hidden ? '' : q(id).textContent);
    const r = { step: 'card', status: q('status-card').dataset.status, title: q('status-title').textContent,
      message: q('status-message').textContent, progress: shown('status-progress'), hint: shown('status-hint') };
    const key = JSON.stringify(r);
    if (key !== last) { last = key; T(r); }
  };
  new MutationObserver(card).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  window.runtime.EventsOn('vpn:log', (e) => {
    if (/Health check|Reconnection successful/.test(String(e.message))) T({ step: 'log', message: String(e.message) });
  });
  const connect = () => {
    const app = q('app');
    if (!app || app.classList.contains('is-loading') || !q('server') || q('server').value !== '10.77.0.1') {
      setTimeout(connect, 100);
      return;
    }
    T({ step: 'connect' });
    q('connection-action').click();
  };
  connect();
})();)JS";

class WindowReconnect : public e2e::WindowTest {
 protected:
  WindowReconnect() : WindowTest("tessaro-e2e-window") {}

  static bool card(const Json& r, const std::string& status) {
    return isPageRecord(r, "step", "card") && r["record"].value("status", "") == status;
  }
  static std::string field(const Json& r, const std::string& key) { return r["record"].value(key, ""); }
  void shoot(const std::string& name) {
    EXPECT_EQ(x11Tool({"shot", "Tessaro", artefacts + "/" + name}), 0) << name;
  }
};

TEST_F(WindowReconnect, TheWindowShowsTheReconnectWithItsAttemptsAndConnectedOnlyAfterTheHealthCheck) {
  // The program's own controller and body started as the demo starts it.
  startWindow(peerProfile({{"id", "window-e2e"}, {"name", "Window e2e"}, {"setDefaultRoute", true},
                           {"autoReconnect", true}, {"maxReconnectTries", 10}, {"reconnectDelay", 1}}),
              kPageScript);
  ASSERT_GE(waitFor(0, [](const Json& r) { return isPageRecord(r, "step", "connect"); }, kStage), 0) << app->errors();
  const int connected = waitFor(0, [](const Json& r) { return card(r, "connected"); }, kStage);
  ASSERT_GE(connected, 0) << "the first connect never completed: " << app->output();
  shoot("window-connected.png");

  // The server goes away: the window says it reconnects, with the attempt.
  front->stop();
  const size_t outage = app->trace().size();
  const std::regex attempt("^Attempt \\d+/10 · ");
  const int reconnecting = waitFor(outage, [&](const Json& r) {
    return card(r, "reconnecting") && std::regex_search(field(r, "progress"), attempt);
  }, kStage);
  ASSERT_GE(reconnecting, 0);
  EXPECT_EQ(field(app->trace()[reconnecting], "title"), "Reconnecting");
  shoot("window-reconnecting.png");
  // A failed attempt: why, and the time to the next one.
  const std::regex next("^Attempt (\\d+)/10 · next in \\d+ s$");
  const int waiting = waitFor(outage, [&](const Json& r) {
    return card(r, "reconnecting") && std::regex_search(field(r, "progress"), next) &&
           field(r, "hint").starts_with("Last attempt: ");
  }, kStage);
  ASSERT_GE(waiting, 0);
  shoot("window-reconnect-waiting.png");

  // The server comes back: connected again, and only after the new link's
  // health check passed; meanwhile the window said it was checking it.
  ASSERT_TRUE(front->start());
  const size_t back = app->trace().size();
  const int reconnected = waitFor(back, [](const Json& r) { return card(r, "connected"); }, kStage);
  ASSERT_GE(reconnected, 0) << "no reconnect after the server came back";
  shoot("window-reconnected.png");
  const auto records = app->trace();
  int passed = -1, checking = -1;
  for (int i = static_cast<int>(outage); i < reconnected; ++i) {
    EXPECT_FALSE(card(records[i], "connected")) << "connected shown during the outage: " << records[i].dump();
    if (isPageRecord(records[i], "step", "log") && field(records[i], "message").find("Health check passed after reconnect") !=
                                                       std::string::npos)
      passed = i;
    if (card(records[i], "reconnecting") && field(records[i], "progress").ends_with("checking the new connection…"))
      checking = i;
  }
  EXPECT_GE(checking, 0) << "the window said it was checking the new connection";
  EXPECT_GE(passed, 0) << "the health check passed before the window said connected";
  EXPECT_LT(checking, passed);

  closeWindow();
}

}  // namespace
}  // namespace tessaro

#endif
