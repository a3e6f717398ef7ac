// The demo's controller (scripts/run --demo, which tells the user to press
// Connect on its test server's profile): the window opens that profile,
// also when the demo's store holds another that sorts before it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/scratch_dir.h"
#include "shell/gui_program.h"

namespace tessaro {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DemoProgram, TheWindowOpensTheProfileTheDemoTellsTheUserToConnect) {
  apptest::Scratch dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.file("config"));
  ScopedEnv mac("TESSARO_MACHOST_STATE", dir.file("simulated-mac.json"));
  // A profile the user saved in an earlier demo, first by name.
  std::filesystem::create_directories(dir.file("config/harborline"));
  const std::string store = dir.file("config/harborline/gui-profiles.json");
  apptest::spit(store, R"({"version": 1, "profiles": [{"id": "another-server", "name": "Another server",
    "server": "10.9.9.9", "port": 443, "username": "someone", "language": "zh-CN"}]})");
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  apptest::spit(dir.file("account.json"), R"({"profile": {"id": "local-test-server", "name": "Local test server",
    "server": "127.0.0.1", "port": 8443, "username": "demo", "rememberPassword": true, "language": "en"},
    "password": "demo-password"})");

  auto app = demoGUIApp(dir.file("account.json"));
  ASSERT_TRUE(app) << app.error().message();
  auto opened = (*app)->LoadProfile();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Name, "Local test server");
  EXPECT_TRUE(opened->CredentialAvailable) << "Connect works with nothing typed";
  EXPECT_EQ((*app)->windowLanguage(), "en") << "the window speaks the opened profile's language";
  auto listed = (*app)->ListProfiles();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().Name, "Another server") << "the list keeps its order";
  app->reset();
}

}  // namespace
}  // namespace tessaro
