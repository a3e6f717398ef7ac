// The shell's parts that need no window: the page bridge script, the
// embedded files, the single-instance hand-over, and the task queues.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "shell/bridge_script.h"
#include "shell/embedded_assets.h"
#include "shell/ui_thread_queue.h"
#include "shell/shell_instance_lock.h"
#include "shell/shell_process_helper.h"
#include "shell/worker_pool.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(BridgeScript, NamesGoInAsStringLiteralsAndTracingOnlyWhenAsked) {
  std::string s = bridgeScript("GUIApp", {"GetState", "Odd\"</script>\u2028"}, false);
  EXPECT_NE(s.find(R"(const METHODS = ["GetState","Odd\"</script>\u2028"];)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(const OBJECT = "GUIApp";)"), std::string::npos);
  EXPECT_NE(s.find("const TRACE = false;"), std::string::npos);
  EXPECT_NE(bridgeScript("GUIApp", {}, true).find("const TRACE = true;"), std::string::npos);
}

TEST(EmbeddedFiles, PathsResolveOnlyToEmbeddedFiles) {
  const EmbeddedFile files[] = {{"index.html", "<html>"}, {"assets/app.js", "x"}};
  struct Row {
    const char* path;
    const char* found;
  } rows[] = {
      {"/", "index.html"},          {"", "index.html"},        {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"}, {"/assets/../index.html", nullptr}, {"/missing.css", nullptr},
      {"//etc/passwd", nullptr},
  };
  for (const auto& r : rows) {
    const EmbeddedFile* f = findEmbeddedFile(files, r.path);
    if (r.found) {
      ASSERT_NE(f, nullptr) << r.path;
      EXPECT_EQ(f->path, r.found) << r.path;
    } else {
      EXPECT_EQ(f, nullptr) << r.path;
    }
  }
  EXPECT_EQ(contentTypeFor("assets/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("tessaro.png"), "image/png");
  EXPECT_EQ(contentTypeFor("LICENSE"), "application/octet-stream");
}

class InstanceLock : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::makeTempDir("shell-lock"); }
  std::string dir;
};

TEST_F(InstanceLock, TheSecondHolderHandsItsMessageToTheFirst) {
  ShellInstanceLock first("id", dir);
  ASSERT_EQ(first.acquire().value_or(false), true);
  std::promise<Json> got;
  ASSERT_FALSE(first.listen([&](Json m) { got.set_value(std::move(m)); }));
  struct stat st{};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ShellInstanceLock second("id", dir);
  ASSERT_EQ(second.acquire().value_or(true), false);
  Json message = {{"args", {"--x"}}, {"workingDirectory", "/srv"}};
  ASSERT_FALSE(second.handOver(message, 1000));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), message);

  first.stop();
  EXPECT_NE(::stat(first.socketPath().c_str(), &st), 0) << "socket left behind";
  ShellInstanceLock third("id", dir);
  EXPECT_EQ(third.acquire().value_or(false), true) << "the lock was not released";
}

TEST_F(InstanceLock, HandOverWithoutAListenerFailsInTime) {
  ShellInstanceLock first("id", dir);
  ASSERT_EQ(first.acquire().value_or(false), true);
  ShellInstanceLock second("id", dir);
  auto start = std::chrono::steady_clock::now();
  Error err = second.handOver(Json::object(), 200);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(InstanceLock, RefusesALockFileThatIsASymlink) {
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/id.lock").c_str()), 0);
  ShellInstanceLock lock("id", dir);
  auto r = lock.acquire();
  ASSERT_FALSE(r.has_value());
}

TEST(ShellQueues, WorkAfterStopIsCancelledOnThePostersThread) {
  WorkerPool pool(2);
  std::promise<int> ran;
  pool.post({[&] { ran.set_value(1); }, {}});
  EXPECT_EQ(ran.get_future().get(), 1);
  pool.stop();
  bool cancelled = false;
  EXPECT_FALSE(pool.post({[] { FAIL() << "ran after stop"; }, [&] { cancelled = true; }}));
  EXPECT_TRUE(cancelled);

  UIThreadQueue queue;  // never opened: no main loop runs it
  bool mainCancelled = false;
  EXPECT_FALSE(queue.post({[] { FAIL() << "ran without a main loop"; }, [&] { mainCancelled = true; }}));
  EXPECT_TRUE(mainCancelled);
}

}  // namespace
}  // namespace tessaro
