// The real window under a private X display, started as the demo starts it
// (an account file with one profile and its remembered password) against
// the SSTP peer through the test's server front. Screenshots go to
// <build>/artefacts.
#pragma once

#ifdef HARBORLINE_GUI_TEST

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/host_rig_helper.h"
#include "e2e/sstp_peer_helper.h"
#include "runtime/json.h"
#include "shell/private_display.h"
#include "shell/shell_process_helper.h"

namespace tessaro::e2e {

class WindowTest : public ::testing::Test {
 protected:
  // How long a test waits for one stage of the window (the window shown,
  // the page at a stage, a click acting). On an idle machine each comes in
  // seconds; the bound only ends a failed test, and a machine under heavy
  // load takes minutes over the page's start alone.
  static constexpr std::chrono::seconds kStage{240};

  explicit WindowTest(std::string dirPrefix) : dirPrefix_(std::move(dirPrefix)) {}

  void SetUp() override {
    peer = peerSettings();
    if (!peer.present) GTEST_SKIP() << "run through ctest (e2e.window.*): the peer's settings are not in the environment";
    display.start();
    front = std::make_unique<ServerFront>(peer.frontPort);
    ASSERT_TRUE(front->ok());
    rig.reset();
    dir = testing::makeTempDir(dirPrefix_);
    ASSERT_FALSE(dir.empty());
    artefacts = std::string(TESSARO_BINARY_DIR) + "/artefacts";
    ::mkdir(artefacts.c_str(), 0755);
  }
  void TearDown() override {
    app.reset();
    if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir);
  }

  // A profile of the peer behind the front: `extra` adds to or overrides
  // the settings every window test shares.
  Json peerProfile(const Json& extra) const {
    Json profile = {{"server", ServerFront::kAddress}, {"port", peer.frontPort}, {"username", peer.user},
                    {"verifyCertificate", false}, {"rememberPassword", true}, {"language", "en"}};
    profile.update(extra);
    return profile;
  }
  // Starts the window with `profile` and its password (`password`, else
  // the peer's) remembered, the page running `pageScript`, and gives it the
  // focus so that the page follows the state.
  void startWindow(const Json& profile, const std::string& pageScript, const std::string& password = "") {
    const std::string account = dir + "/account.json";
    testing::writeFile(account,
                       Json{{"profile", profile}, {"password", password.empty() ? peer.password : password}}.dump());
    ::chmod(account.c_str(), 0600);
    app = std::make_unique<testing::ShellProcess>(HARBORLINE_GUI_TEST, dir, std::map<std::string, std::string>{},
                                                  std::vector<std::string>{account});
    app->setPageScript(pageScript);
    app->start();
    ASSERT_EQ(testing::x11Tool({"wait", "Tessaro", std::to_string(std::chrono::milliseconds(kStage).count())}), 0)
        << app->errors();
    ASSERT_EQ(testing::x11Tool({"focus", "Tessaro"}), 0);
  }
  // What the page script last said it waits for (its `until`, which has no
  // limit of its own: the test's bound ends a failed test, and this says
  // where the page was then).
  std::string pageWaitsFor() const {
    std::string what = "nothing";
    for (const Json& r : app->trace())
      if (testing::isPageRecord(r, "step", "waiting")) what = r["record"].value("what", "");
    return what;
  }
  // Index of the first trace record from `from` on that matches, or -1
  // when none came within the limit.
  int waitFor(size_t from, const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
    int found = -1;
    app->waitForTrace(
        [&](const Json&) {
          auto records = app->trace();
          for (size_t i = from; i < records.size(); ++i) {
            if (match(records[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  // A page script's "go on": the window loses the focus until the page
  // heard it (its script traces {step: "visibility", visible: "false"}),
  // then gets it back. The script waits for the focus to come back, so a
  // stage the test looks at stays on the screen until then.
  void letThePageGoOn() {
    const size_t seen = app->trace().size();
    EXPECT_EQ(testing::x11Tool({"focus", "-"}), 0);
    EXPECT_GE(waitFor(seen,
                      [](const Json& r) {
                        return testing::isPageRecord(r, "step", "visibility") &&
                               r["record"].value("visible", "") == "false";
                      },
                      kStage),
              0)
        << "the page never heard the window lose the focus";
    EXPECT_EQ(testing::x11Tool({"focus", "Tessaro"}), 0);
  }
  // Closing the window disconnects with the host restored.
  void closeWindow() {
    ASSERT_EQ(testing::x11Tool({"close", "Tessaro"}), 0);
    EXPECT_EQ(app->wait(kStage), 0) << app->errors();
    EXPECT_EQ(rig.addedRoutes(), std::vector<std::string>{}) << "nothing of the tunnel stays on the host";
  }

  SstpPeerSettings peer;
  testing::PrivateDisplay display;
  std::unique_ptr<ServerFront> front;
  HostRig rig;
  std::string dir;
  std::string artefacts;
  std::unique_ptr<testing::ShellProcess> app;

 private:
  std::string dirPrefix_;
};

}  // namespace tessaro::e2e

#endif
