// The shell's parts that need no window: the page bridge script, the
// embedded files, the single-instance hand-over, and the task queues.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "runtime/json.h"
#include "shell/bridge_script.h"
#include "shell/embedded_assets.h"
#include "shell/ui_thread_queue.h"
#include "shell/shell_instance_lock.h"
#include "shell/shell_process_helper.h"
#include "shell/worker_pool.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Runs `script` in node and returns what it printed; empty when node is
// missing or failed.
std::string runInNode(const std::string& script) {
  const std::string dir = testing::makeTempDir("bridge-script");
  testing::writeFile(dir + "/bridge.js", script);
  std::string out;
  if (FILE* p = ::popen(("node " + dir + "/bridge.js 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) out = "node failed: " + out;
  }
  std::filesystem::remove_all(dir);
  return out;
}

// The script in a JavaScript engine, against a stand-in for the web view's
// message handler: the bound object carries every method under its exact
// name (even one that would end a <script> element or a line inside a
// string), a call posts its name and arguments and resolves with the
// shell's reply, the page's readiness is told, and event tracing exists
// only when asked for.
TEST(BridgeScript, BindsEveryNameAndTracesOnlyWhenAsked) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing (scripts/setup installs it)";
  const std::string odd = "Odd\"</script>\u2028";
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "tracing" : "not tracing");
    const std::string script =
        "const posted = [];\n"
        "globalThis.window = { webkit: { messageHandlers: { tessaro: { postMessage(m) {\n"
        "  posted.push(JSON.parse(m)); return Promise.resolve('{\"ok\":1}'); } } } } };\n"
        "globalThis.document = { readyState: 'complete' };\n" +
        bridgeScript("GUIApp", {"GetState", odd}, trace) +
        "(async () => {\n"
        "  const api = window.go.main.GUIApp;\n"
        "  const reply = await api[" + Json(odd).dump() + "]('a', 1);\n"
        "  window.runtime.EventsOn('state', () => {});\n"
        "  window.__tessaro.dispatch('state', { x: 1 });\n"
        "  console.log(JSON.stringify({ methods: Object.keys(api), reply, posted,\n"
        "                               traceHook: typeof window.__tessaro.trace }));\n"
        "})();\n";
    const std::string out = runInNode(script);
    auto got = parseJson(out);
    ASSERT_TRUE(got) << out;
    EXPECT_EQ((*got)["methods"], Json::array({"GetState", odd}));
    EXPECT_EQ((*got)["reply"], Json::parse(R"({"ok":1})"));
    Json posted = Json::array({Json::parse(R"({"kind":"dom-ready"})"),
                               Json{{"kind", "call"}, {"method", odd}, {"args", Json::array({"a", 1})}}});
    if (trace) posted.push_back(Json::parse(R"({"kind":"trace","record":{"event":"state","listeners":1}})"));
    EXPECT_EQ((*got)["posted"], posted);
    EXPECT_EQ((*got)["traceHook"], trace ? "function" : "undefined");
  }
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
