// The shell's parts that need no window: the page bridge script, the
// embedded files, the single-instance hand-over, and the task queues.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <glib.h>

#include "runtime/json.h"
#include "shell/bridge_message.h"
#include "shell/bridge_script.h"
#include "shell/embedded_assets.h"
#include "shell/page_document.h"
#include "shell/ui_thread_queue.h"
#include "shell/shell_instance_lock.h"
#include "shell/shell_process_helper.h"
#include "shell/worker_pool.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Generous: ASan builds on a loaded machine run slowly; every wait ends as soon as its condition holds.
constexpr auto kLimit = 60s;

TEST(BridgeScript, NamesAndKeyGoInAsStringLiteralsAndDiagnosticsOnlyWhenAsked) {
  std::string s = bridgeScript("GUIApp", {"GetState", "Odd\"</script>\u2028__KEY__"}, "k3y", false);
  EXPECT_NE(s.find(R"(const METHODS = ["GetState","Odd\"</script>\u2028__KEY__"];)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(const OBJECT = "GUIApp";)"), std::string::npos);
  EXPECT_NE(s.find(R"(const KEY = "k3y";)"), std::string::npos);
  EXPECT_NE(s.find("const TRACE = false;"), std::string::npos);
  EXPECT_NE(bridgeScript("GUIApp", {}, "k", true).find("const TRACE = true;"), std::string::npos);
  const std::string key = newBridgeKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, newBridgeKey());
}

// Every message that is not one of the three kinds, whole and well typed,
// is turned away with the same words; none of them may throw.
TEST(BridgeMessage, OnlyWholeWellTypedMessagesWithTheKeyAreRead) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string text;
    const char* refusal;  // nullptr: read
  };
  const std::vector<Row> rows = {
      {R"({"kind":"call","method":"GetState","args":[]})", nullptr},
      {R"({"kind":"call","method":"GetProfile","args":["x"],"extra":1})", nullptr},
      {R"({"kind":"dom-ready"})", nullptr},
      {R"({"kind":"trace","record":{"step":"a"}})", nullptr},
      {R"({"kind":"trace"})", nullptr},
      {R"({"kind":5})", kBridgeMalformed},
      {R"({"kind":null})", kBridgeMalformed},
      {R"({"kind":["call"]})", kBridgeMalformed},
      {R"({"method":"Disconnect","args":[]})", kBridgeMalformed},
      {R"({"kind":"call","method":7,"args":[]})", kBridgeMalformed},
      {R"({"kind":"call","method":null,"args":[]})", kBridgeMalformed},
      {R"({"kind":"call","args":[]})", kBridgeMalformed},
      {R"({"kind":"call","method":"Disconnect"})", kBridgeMalformed},
      {R"({"kind":"call","method":"Disconnect","args":null})", kBridgeMalformed},
      {R"({"kind":"call","method":"Disconnect","args":{}})", kBridgeMalformed},
      {R"({"kind":"call","method":"Disconnect","args":"[]"})", kBridgeMalformed},
      {R"({"kind":"something-else"})", kBridgeMalformed},
      {R"(["call"])", kBridgeMalformed},
      {"5", kBridgeMalformed},
      {"", kBridgeMalformed},
      {"{\"kind\":\"call\"", kBridgeMalformed},
      {R"({"kind":"call","method":"GetState","args":[]} x)", kBridgeMalformed},
      {"{\"kind\":\"trace\",\"record\":\"\xff\xfe\"}", kBridgeMalformed},
      {std::string(70, '[') + std::string(70, ']'), kBridgeMalformed},
  };
  for (const Row& row : rows) {
    auto read = readBridgeMessage(key + row.text, key);
    if (!row.refusal) {
      EXPECT_TRUE(read) << row.text << ": " << read.error().message();
      continue;
    }
    ASSERT_FALSE(read) << row.text;
    EXPECT_EQ(read.error().message(), row.refusal) << row.text;
  }
  // A message without the key came from something other than the bridge of
  // the page's top frame: a sub-frame, or a script that took the handler.
  for (const std::string& raw : {std::string(R"({"kind":"call","method":"GetState","args":[]})"),
                                 std::string("0123") + R"({"kind":"dom-ready"})", std::string()}) {
    auto read = readBridgeMessage(raw, key);
    ASSERT_FALSE(read) << raw;
    EXPECT_EQ(read.error().message(), kBridgeNotThePage);
  }
  auto call = readBridgeMessage(key + R"({"kind":"call","method":"GetProfile","args":["x",[1,{"a":null}]]})", key);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, BridgeMessage::Kind::Call);
  EXPECT_EQ(call->method, "GetProfile");
  EXPECT_EQ(call->args.dump(), R"(["x",[1,{"a":null}]])");
}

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
  constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing (scripts/setup installs it)";
  const std::string odd = "Odd\"</script>\u2028";
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "tracing" : "not tracing");
    const std::string script =
        "const posted = []; const TEST_KEY = '" + std::string(kKey) + "';\n"
        "globalThis.window = { webkit: { messageHandlers: { tessaro: { postMessage(m) {\n"
        "  posted.push(m.startsWith(TEST_KEY) ? JSON.parse(m.slice(TEST_KEY.length)) : 'without the key'); return Promise.resolve('{\"ok\":1}'); } } } } };\n"
        "globalThis.document = { readyState: 'complete' };\n" +
        bridgeScript("GUIApp", {"GetState", odd}, kKey, trace) +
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

// The answers served with the document: a JSON data block before </head>
// that no reply text can end early, read back whole.
TEST(BridgeScript, AnswersServedWithTheDocumentStayDataTheyCannotEndEarly) {
  const Json answers = {{"GetState", R"({"message":"</script><script>alert(1)</script>","city":"上海"})"}};
  const std::string page = documentWithAnswers("<html><head><title>t</title></head><body></body></html>", answers);
  const std::string open = std::string("<script type=\"application/json\" id=\"") + kAnswersWithPageID + "\">";
  const auto at = page.find(open);
  ASSERT_NE(at, std::string::npos) << page;
  const auto close = page.find("</script>", at);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(page.substr(close), "</script>\n</head><body></body></html>") << "one element, ended by its own tag";
  EXPECT_EQ(Json::parse(page.substr(at + open.size(), close - at - open.size())), answers);
}

// The page's policy lets exactly the document's own inline script and style
// sheet run: each by the hash of its text (the expected values are
// openssl's), while a data block and a script with src add nothing.
TEST(PageDocument, PolicyNamesTheHashOfEachInlineScriptAndStyle) {
  const std::string go = " 'sha256-5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw='";
  const std::string old = " 'sha256-MTOuzg7Jj1srIlDCCzYeSmPpRNCqBZ79oRCui52sEhw='";
  const std::string sheet = " 'sha256-VWCtcqomXclmaq7LQ0DoJrdMZBu+xEuM64Ao+VyP0tg='";
  const auto policyWith = [](const std::string& scripts, const std::string& styles) {
    std::string p(kPageContentSecurityPolicy);
    p.insert(p.find(';', p.find("script-src ")), scripts);
    p.insert(p.find(';', p.find("style-src ")), styles);
    return p;
  };
  struct Case {
    const char* name;
    std::string document;
    std::string policy;
  } cases[] = {
      {"module script and style", "<head><style>b{c:d}</style><script type=\"module\">go()</script></head>",
       policyWith(go, sheet)},
      {"classic script", "<head><script>old()</script></head>", policyWith(old, "")},
      {"two scripts", "<head><script>old()</script><script type=\"module\">go()</script></head>", policyWith(old + go, "")},
      {"data block and outside script", "<head><script type=\"application/json\" id=\"x\">{\"a\":1}</script>"
                                        "<script type=\"module\" src=\"app.js\"></script></head>",
       std::string(kPageContentSecurityPolicy)},
      {"nothing inline", "<html><head><title>t</title></head></html>", std::string(kPageContentSecurityPolicy)},
  };
  for (const Case& c : cases) EXPECT_EQ(pageContentSecurityPolicy(c.document), c.policy) << c.name;
}

// A document loaded without headers holds the policy from its first element.
TEST(PageDocument, PolicyGoesFirstIntoTheHead) {
  const std::string page = documentWithPolicy("<!doctype html><html><head><script>go()</script></head></html>", "P 'x'");
  EXPECT_EQ(page, "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"P 'x'\">"
                  "<script>go()</script></head></html>");
}

// The bridge answers the first call of a method served with the document
// from it, once and only without arguments; every other call is posted.
TEST(BridgeScript, AServedAnswerIsUsedOnceForAFirstCall) {
  constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing (scripts/setup installs it)";
  const std::string served = Json({{"GetState", R"({"status":"connected"})"}, {"ListProfiles", "[]"}}).dump();
  const std::string script =
      "const posted = []; let removed = 0; const TEST_KEY = '" + std::string(kKey) + "';\n"
      "globalThis.window = { webkit: { messageHandlers: { tessaro: { postMessage(m) {\n"
      "  posted.push(JSON.parse(m.slice(TEST_KEY.length))); return Promise.resolve('{\"ok\":1}'); } } } } };\n"
      "const block = { tagName: 'SCRIPT', type: 'application/json', textContent: " + Json(served).dump() +
      ", remove() { removed += 1; } };\n"
      "globalThis.document = { readyState: 'complete', getElementById: (id) => (id === '" + kAnswersWithPageID +
      "' ? block : null) };\n" + bridgeScript("GUIApp", {"GetState", "ListProfiles", "LoadProfile"}, kKey, false) +
      "(async () => {\n"
      "  const api = window.go.main.GUIApp;\n"
      "  const got = [await api.GetState(), await api.GetState(), await api.ListProfiles('x'),\n"
      "               await api.ListProfiles(), await api.LoadProfile()];\n"
      "  console.log(JSON.stringify({ got, removed, calls: posted.filter((m) => m.kind === 'call') }));\n"
      "})();\n";
  const std::string out = runInNode(script);
  auto got = parseJson(out);
  ASSERT_TRUE(got) << out;
  EXPECT_EQ((*got)["got"], Json::parse(R"([{"status":"connected"},{"ok":1},{"ok":1},[],{"ok":1}])"));
  EXPECT_EQ((*got)["removed"], 1) << "the block is read once and taken out of the page";
  EXPECT_EQ((*got)["calls"], Json::parse(R"([{"kind":"call","method":"GetState","args":[]},
      {"kind":"call","method":"ListProfiles","args":["x"]},{"kind":"call","method":"LoadProfile","args":[]}])"));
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
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(future.get(), message);

  first.stop();
  EXPECT_NE(::stat(first.socketPath().c_str(), &st), 0) << "socket left behind";
  ShellInstanceLock third("id", dir);
  EXPECT_EQ(third.acquire().value_or(false), true) << "the lock was not released";
}

// A second start waits for the first's listener for as long as its patience
// lasts (the first may still be starting), then gives up with an error
// instead of waiting on (one that waited on would run into the test's time
// limit).
TEST_F(InstanceLock, HandOverWithoutAListenerFailsOnceItsPatienceIsOver) {
  ShellInstanceLock first("id", dir);
  ASSERT_EQ(first.acquire().value_or(false), true);
  ShellInstanceLock second("id", dir);
  ASSERT_EQ(second.acquire().value_or(true), false) << "the first holds it";
  const auto start = std::chrono::steady_clock::now();
  Error err = second.handOver(Json::object(), 300);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "it gave up before its patience was over";
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connect to running instance"), std::string::npos) << err.message();
}

TEST_F(InstanceLock, RefusesALockFileThatIsASymlink) {
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/id.lock").c_str()), 0);
  ShellInstanceLock lock("id", dir);
  auto r = lock.acquire();
  ASSERT_FALSE(r.has_value());
}

// Another local user must not be able to plant the lock (keeping the
// window from starting) or answer in its place: the directory is refused
// unless it is this user's own and closed to everyone else.
TEST_F(InstanceLock, RefusesADirectoryOthersCanWriteOrDoNotOwn) {
  struct Row {
    const char* name;
    mode_t mode;
    uid_t owner;
  } rows[] = {{"shared", 01777, 0}, {"group", 0770, 0}, {"foreign", 0700, 4321}};
  for (const Row& row : rows) {
    const std::string sub = dir + "/" + row.name;
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sub.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(sub.c_str(), row.owner, row.owner), 0);
    ShellInstanceLock lock("id", sub);
    auto r = lock.acquire();
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_NE(r.error().message().find("not private to this user"), std::string::npos) << r.error().message();
    struct stat st{};
    EXPECT_NE(::stat((sub + "/id.lock").c_str(), &st), 0) << row.name << ": nothing is created there";
  }
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/link").c_str()), 0);
  ShellInstanceLock linked("id", dir + "/link");
  EXPECT_FALSE(linked.acquire().has_value());
}

// Runs `body` in a child process as `uid` with `runtimeDir` as
// XDG_RUNTIME_DIR (unset when empty); the child's exit status.
int asUser(uid_t uid, const std::string& runtimeDir, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (runtimeDir.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(InstanceLock, AUserKeepsItInTheirOwnRuntimeDirectory) {
  const uid_t user = 65534;
  const std::string runtime = dir + "/run-user";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto takes = [&] {
    ShellInstanceLock lock("id");
    auto held = lock.acquire();
    return held && *held && lock.lockPath() == runtime + "/id.lock" ? 0 : 1;
  };
  auto refused = [] {
    auto where = defaultInstanceDirectory();
    return where ? 1 : 0;
  };
  EXPECT_EQ(asUser(user, runtime, takes), 0);
  EXPECT_EQ(asUser(user, "", refused), 0) << "without XDG_RUNTIME_DIR there is no private place";
  EXPECT_EQ(asUser(user, dir, refused), 0) << "a runtime directory of someone else";
}

// A root window started for a desktop user listens in that user's runtime
// directory too; the user's launcher, running as the user, reaches it there
// without any password, and the socket goes when the window does.
TEST_F(InstanceLock, TheDesktopUserReachesARootWindowInTheirRuntimeDirectory) {
  const uid_t user = 65534;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string own = dir + "/root-only";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  const std::string runtime = dir + "/run-user";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);

  ShellInstanceLock window("id", own);
  ASSERT_EQ(window.acquire().value_or(false), true);
  ASSERT_FALSE(window.listenForSessionUser(runtime));
  std::promise<Json> got;
  ASSERT_FALSE(window.listen([&](Json m) { got.set_value(std::move(m)); }));
  struct stat st{};
  ASSERT_EQ(::lstat((runtime + "/id.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);

  const int reached = asUser(user, runtime, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/id.sock", runtime.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const std::string show = R"({"args":[],"workingDirectory":""})";
    if (::send(fd, show.data(), show.size(), 0) != static_cast<ssize_t>(show.size())) return 2;
    ::shutdown(fd, SHUT_WR);
    char ack[4] = {};
    return ::recv(fd, ack, sizeof ack, 0) == 2 && std::string(ack, 2) == "ok" ? 0 : 3;
  });
  EXPECT_EQ(reached, 0);
  auto future = got.get_future();
  EXPECT_EQ(future.wait_for(kLimit), std::future_status::ready);

  // A link in place of the directory, or a directory open to others, is not used.
  ASSERT_EQ(::symlink(runtime.c_str(), (dir + "/link").c_str()), 0);
  ShellInstanceLock other("other", own);
  ASSERT_EQ(other.acquire().value_or(false), true);
  EXPECT_TRUE(other.listenForSessionUser(dir + "/link"));
  EXPECT_TRUE(other.listenForSessionUser(dir));

  window.stop();
  EXPECT_NE(::lstat((runtime + "/id.sock").c_str(), &st), 0) << "the user's socket stays behind";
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

// Work posted from other threads runs on the thread that opened the queue,
// each poster's tasks in their order, with what the poster wrote visible.
TEST(ShellQueues, WorkFromOtherThreadsRunsInOrderOnTheMainLoop) {
  UIThreadQueue queue;
  queue.open();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto mainThread = std::this_thread::get_id();
  constexpr int kPosters = 4, kTasks = 50;
  std::vector<std::vector<int>> seen(kPosters);
  int remaining = kPosters * kTasks;
  bool allOnMain = true;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        auto payload = std::make_shared<int>(i);  // written here, read on the main loop
        ASSERT_TRUE(queue.post({[&, p, payload] {
                                  allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
                                  seen[p].push_back(*payload);
                                  if (--remaining == 0) g_main_loop_quit(loop);
                                },
                                {}}));
      }
    });
  }
  guint guard = g_timeout_add_seconds(30, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  for (auto& t : posters) t.join();
  if (remaining == 0) g_source_remove(guard);
  g_main_loop_unref(loop);
  queue.close();

  EXPECT_EQ(remaining, 0) << "the loop gave up waiting";
  EXPECT_TRUE(allOnMain);
  std::vector<int> inOrder(kTasks);
  for (int i = 0; i < kTasks; ++i) inOrder[i] = i;
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(seen[p], inOrder) << "poster " << p;
}

}  // namespace
}  // namespace tessaro
