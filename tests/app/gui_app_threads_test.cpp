// Where the controller's sessions end and what its threads leave behind: a
// session is never destroyed on a thread of its own (it would join itself),
// and the threads of finished sessions and wake tasks are joined as they
// finish rather than kept until the controller goes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/fake_session.h"
#include "app/gui_app.h"
#include "app/gui_data.h"
#include "app/scratch_dir.h"

namespace tessaro {
namespace {

using apptest::eventually;

// A session that, as the tunnel session's set-up thread does, keeps
// reporting through its sink from a thread of its own; its connect fails
// once that thread reports, so the controller lets the session go while the
// reports still come. Like the tunnel session, it joins its thread when it
// is destroyed; destroyed on that very thread, it records the fault
// instead of joining itself.
class ReportingSession : public GUISession, public GUIEventSinkTarget {
 public:
  ReportingSession(CoreEvent event, std::shared_ptr<std::atomic<int>> destroyedOnOwnThread)
      : destroyedOnOwnThread_(std::move(destroyedOnOwnThread)) {
    shared_->event = std::move(event);
  }
  ~ReportingSession() override {
    shared_->stop = true;
    if (reporter_.get_id() == std::this_thread::get_id()) {
      ++*destroyedOnOwnThread_;
      reporter_.detach();  // it holds only the shared part from here on
      return;
    }
    if (reporter_.joinable()) reporter_.join();
  }
  void SetGUIEventSink(CoreEventSink sink) override { shared_->sink = std::move(sink); }
  Error Connect() override {
    reporter_ = std::thread([shared = shared_] {
      while (!shared->stop) {
        shared->sink(shared->event);
        shared->reported = true;
      }
    });
    while (!shared_->reported) std::this_thread::yield();
    return Error::New("server closed the connection during set-up");
  }
  Error Disconnect(bool) override { return {}; }
  Error Run() override { return {}; }

 private:
  struct Shared {
    CoreEvent event;
    CoreEventSink sink;
    std::atomic<bool> stop{false};
    std::atomic<bool> reported{false};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<std::atomic<int>> destroyedOnOwnThread_;
  std::thread reporter_;
};

GUIConnectRequest connectRequest() {
  GUIConnectRequest r;
  r.Profile = DefaultGUIProfile();
  r.Profile.Server = "vpn.example.test";
  r.Profile.Username = "alice";
  r.Password = "pw";
  return r;
}

TEST(GUIAppSessionThreads, ASessionIsNeverDestroyedOnOneOfItsOwnThreads) {
  apptest::Scratch dir;
  guiDataDirectoryOverride = dir.path();
  struct Row {
    const char* kind;
    CoreEvent event;
  };
  const std::vector<Row> rows = {
      {"log", CoreEvent{"log", "info", "[INFO ] [NET  ] still setting up", "", {}}},
      {"state", CoreEvent{"state", "info", "Negotiating", "configuring_network", {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    auto onOwnThread = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> made{0};
    GUIAppOptions options;
    options.SessionFactory = [&](const Config&) -> Result<GUISessionPtr> {
      ++made;
      return GUISessionPtr(std::make_shared<ReportingSession>(row.event, onOwnThread));
    };
    GUIAppPtr app = NewGUIAppWithOptions(options);
    for (int i = 1; i <= 30; ++i) {
      ASSERT_FALSE(app->Connect(connectRequest()));
      ASSERT_TRUE(eventually([&] { return made == i && app->GetState().Status == "error"; })) << i;
    }
    app.reset();
    EXPECT_EQ(onOwnThread->load(), 0) << "sessions destroyed on their own reporting thread";
  }
  guiDataDirectoryOverride.clear();
}

int memoryMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) ++n;
  return n;
}

// Each connect leaves a run thread behind and each wake a task or two; a
// thread that finished but was never joined keeps its stack mapped. After
// the first cycle (which makes what is made once) the count of mappings
// stays where it was: a few for the allocator's growth and the threads that
// finished since the last reap, far fewer than one per cycle.
TEST(GUIAppSessionThreads, RunThreadsAndWakeTasksAreJoinedAsTheyFinish) {
  constexpr int kSlack = 8;
  apptest::Scratch dir;
  guiDataDirectoryOverride = dir.path();
  std::mutex mu;
  std::shared_ptr<apptest::FakeSession> last;
  GUIAppOptions options;
  options.SessionFactory = [&](const Config&) -> Result<GUISessionPtr> {
    auto s = std::make_shared<apptest::FakeSession>();
    std::lock_guard lock(mu);
    last = s;
    return GUISessionPtr(s);
  };
  // The waits ask no host: their allocations would grow the sanitizer's
  // quarantine, not the threads' stacks this test counts.
  options.ResumeLinkReady = [](const ContextPtr& ctx, const Config&) { return ctx->err(); };
  options.ResumeNetworkReady = [](const ContextPtr& ctx, const Config&) { return ctx->err(); };
  GUIAppPtr app = NewGUIAppWithOptions(options);
  auto current = [&] {
    std::lock_guard lock(mu);
    return last;
  };
  auto connected = [&] { return app->GetState().Status == "connected"; };
  // A connect, then the session ends by itself (its run thread reports).
  auto connectCycle = [&] {
    if (app->Connect(connectRequest())) return false;
    if (!eventually(connected)) return false;
    current()->endRun({});
    return eventually([&] { return app->GetState().Status == "disconnected"; });
  };
  // Connected, then sleep and wake: the wake reconnect's tasks run beside the loop.
  auto wakeCycle = [&] {
    auto before = current();
    app->notifySystemSuspend();
    if (app->retireSessionBeforeSleep()) return false;
    app->notifySystemResume();
    return eventually([&] { return current() != before && connected(); });
  };

  ASSERT_TRUE(connectCycle());
  const int afterFirstConnect = memoryMappings();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(connectCycle()) << i;
  EXPECT_LE(memoryMappings(), afterFirstConnect + kSlack) << "finished run threads keep their stacks";

  ASSERT_FALSE(app->Connect(connectRequest()));
  ASSERT_TRUE(eventually(connected));
  ASSERT_TRUE(wakeCycle());
  const int afterFirstWake = memoryMappings();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(wakeCycle()) << i;
  EXPECT_LE(memoryMappings(), afterFirstWake + kSlack) << "finished wake tasks keep their stacks";
  app.reset();
  guiDataDirectoryOverride.clear();
}

}  // namespace
}  // namespace tessaro
