// The activity log in the window's language, through the program's own
// controller and session: a start-up repair of an earlier run's unreadable
// route journal, a password the server refuses while the keychain refuses
// to change, and the network repair with its preview. Every line of words
// reaches the window in both of its languages; only trace lines of
// key=value pairs come in one, and they read the same in both.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>

#include "app/credential_store.h"
#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/program_dirs.h"
#include "app/server_sessions.h"
#include "base/process_state.h"
#include "fakes/chinese_text.h"
#include "fakes/sstp_test_server.h"

namespace tessaro {
namespace {

using apptest::eventually;
using namespace std::chrono_literals;

// The platform's store whose keychain, once locked, refuses every change.
class LockedKeychain : public CredentialStore {
 public:
  void lock() { locked_ = true; }
  Error Delete(const std::string& key) override {
    return locked_ ? Error::FromErrno(EACCES, "keychain") : memory_.Delete(key);
  }
  Result<std::string> Get(const std::string& key) override { return memory_.Get(key); }
  Error Set(const std::string& key, const std::string& secret) override {
    return locked_ ? Error::FromErrno(EACCES, "keychain") : memory_.Set(key, secret);
  }

 private:
  std::atomic<bool> locked_{false};
  MemoryCredentialStore memory_;
};

// A trace line (a stage and its figures as key=value pairs) reads the same
// in both languages.
bool isTraceLine(const std::string& line) {
  static const std::regex pair(R"(\b[a-z_]+=\S)");
  return std::regex_search(line, pair);
}

// The entry whose English text (or, without one, message) contains `part`.
std::optional<GUILogEntry> findLine(GUIApp& app, const std::string& part) {
  for (const auto& e : app.GetRecentLogs())
    if ((e.Texts.empty() ? e.Message : e.Texts.English).find(part) != std::string::npos) return e;
  return std::nullopt;
}

TEST(ActivityLogLanguage, TheStartUpRepairARefusedPasswordAndTheNetworkRepairReadInBothLanguages) {
  apptest::ProgramDirs dirs;
  // An earlier run left a route journal that can never be read.
  const std::string journal = networkStatePath("owned-routes-v1.json");
  std::filesystem::create_directories(std::filesystem::path(journal).parent_path());
  ::chmod(std::filesystem::path(journal).parent_path().c_str(), 0700);
  apptest::spit(journal, "{\"version\":1,\"entries\":[");
  ::chmod(journal.c_str(), 0600);

  auto keychain = std::make_shared<LockedKeychain>();
  GUIAppOptions options;
  options.CredentialStore = keychain;
  auto app = NewGUIAppWithOptions(options);

  // The start-up repair keeps the journal aside and says the routes stay.
  app->recoverNetworkAtStart(true);
  ASSERT_TRUE(eventually([&] {
    const GUIState s = app->GetState();
    return s.Status == "disconnected" && !s.Unrestored.empty();
  }, 60s)) << app->GetState().toJson().dump();
  auto unrestored = findLine(*app, "not restored, their record unreadable");
  ASSERT_TRUE(unrestored.has_value());
  EXPECT_EQ(unrestored->Texts.English,
            "Network settings left by an earlier run not restored, their record unreadable: routes");
  EXPECT_EQ(unrestored->Texts.Chinese, "上次运行遗留的网络设置未恢复，其记录无法读取: 路由");
  // As the window receives it: the log's English line, both languages beside.
  const Json unrestoredSent = unrestored->toJson();
  EXPECT_EQ(unrestoredSent["message"], unrestored->Texts.English);
  EXPECT_EQ(unrestoredSent["texts"]["zh-CN"], unrestored->Texts.Chinese);
  EXPECT_EQ(unrestoredSent["texts"]["en"], unrestored->Texts.English);
  auto keptAside = findLine(*app, "Recovery file " + journal);
  ASSERT_TRUE(keptAside.has_value()) << "the session's own line of the repair";
  EXPECT_NE(keptAside->Texts.Chinese.find("恢复文件 " + journal + " 无法读取"), std::string::npos)
      << keptAside->Texts.Chinese;
  EXPECT_NE(keptAside->Texts.Chinese.find("其记录的路由未恢复, 请手动检查"), std::string::npos);

  // A Chinese window's profile whose remembered password the server
  // refuses, and the keychain will not let go of it.
  fakes::ScriptedSstpCallServer call(fakes::Misbehaviour::None);
  fakes::SstpTestServer server(call.script());
  GUIConnectRequest r = apptest::serverRequest(server.port());
  r.Profile.ID = "lang";
  r.Profile.Language = "zh-CN";
  r.Profile.SetDefaultRoute = false;
  r.Profile.CACertFile = server.certPath();
  r.Profile.RememberPassword = true;
  r.RememberPassword = true;
  ASSERT_TRUE(app->SaveProfile(r.Profile));
  ASSERT_FALSE(keychain->Set(guiCredentialKey(r.Profile), "not-the-password"));
  keychain->lock();
  r.Password = "";
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "error"; }, 60s));
  EXPECT_EQ(app->GetState().ErrorCode, "auth_failed_saved_kept") << "the keychain kept it";
  const std::string refusedHead = "The refused password could not be forgotten: ";
  auto notForgotten = findLine(*app, refusedHead);
  ASSERT_TRUE(notForgotten.has_value());
  EXPECT_EQ(notForgotten->Level, "warn");
  EXPECT_EQ(notForgotten->Message, notForgotten->Texts.English);
  EXPECT_EQ(notForgotten->Texts.Chinese, "无法清除被拒绝的密码: " + notForgotten->Message.substr(refusedHead.size()));

  // The right password is accepted, but cannot be remembered.
  r.Password = "s3cret-pass";
  ASSERT_FALSE(app->Connect(r));
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "connected"; }, 60s))
      << app->GetState().toJson().dump();
  const std::string unsavedHead = "The password could not be remembered: ";
  auto notRemembered = findLine(*app, unsavedHead);
  ASSERT_TRUE(notRemembered.has_value());
  EXPECT_EQ(notRemembered->Texts.Chinese, "无法记住密码: " + notRemembered->Message.substr(unsavedHead.size()));
  ASSERT_FALSE(app->Disconnect());
  ASSERT_TRUE(eventually([&] { return app->GetState().Status == "disconnected"; }, 60s));

  // The repair and its preview: the card's result and the log's line.
  auto preview = app->RepairNetwork(true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->Message, "Network repair preview completed");
  EXPECT_EQ(preview->MessageTexts.Chinese, "网络修复预览完成");
  ASSERT_FALSE(preview->Actions.empty());
  ASSERT_EQ(preview->ActionTexts.size(), preview->Actions.size());
  for (size_t i = 0; i < preview->Actions.size(); ++i) {
    EXPECT_EQ(preview->Actions[i].rfind("client.", 0), std::string::npos) << "a step, not its key";
    EXPECT_EQ(preview->ActionTexts[i].English, preview->Actions[i]);
    EXPECT_TRUE(testing::hasChinese(preview->ActionTexts[i].Chinese)) << preview->ActionTexts[i].Chinese;
  }
  const Json sent = preview->toJson();
  EXPECT_EQ(sent["texts"]["zh-CN"]["message"], "网络修复预览完成");
  EXPECT_EQ(sent["texts"]["zh-CN"]["actions"].size(), preview->Actions.size());
  GUIRepairResult stepWithoutTexts = *preview;
  stepWithoutTexts.ActionTexts.pop_back();
  EXPECT_FALSE(stepWithoutTexts.toJson().contains("texts")) << "the window shows every step, as sent";
  auto repaired = app->RepairNetwork(false);
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(repaired->MessageTexts, (BilingualText{"Network repair completed", "网络修复完成"}));
  auto repairLine = findLine(*app, "Network repair completed");
  ASSERT_TRUE(repairLine.has_value());
  EXPECT_EQ(repairLine->Texts.Chinese, "网络修复完成");

  // Every line, the controller's and the session's: in the English window
  // without Chinese, in the Chinese window in Chinese, unless it is a trace.
  const auto logs = app->GetRecentLogs();
  EXPECT_GT(logs.size(), 10u);
  for (const auto& e : logs) {
    if (e.Texts.empty()) {
      EXPECT_TRUE(isTraceLine(e.Message)) << "a line of words in one language only: " << e.Message;
      EXPECT_FALSE(testing::hasChinese(e.Message)) << e.Message;
      continue;
    }
    EXPECT_FALSE(testing::hasChinese(e.Texts.English)) << e.Texts.English;
    EXPECT_TRUE(testing::hasChinese(e.Texts.Chinese)) << "left in English in the Chinese window: " << e.Texts.Chinese;
  }
}

}  // namespace
}  // namespace tessaro
