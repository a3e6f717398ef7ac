#include "runtime/thread_group.h"
#include "fakes/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

using fakes::eventually;

TEST(ThreadGroup, CountsRunningThreadsAndJoinsOnlyThoseThatEnded) {
  ThreadGroup group;
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) group.start([&] { ++ended; });
  group.start([&] {
    std::lock_guard wait(gate);  // runs until the test lets it go
  });
  ASSERT_TRUE(eventually([&] { return group.running() == 1; }));
  EXPECT_EQ(ended, 3);
  group.reap();  // joins the three, leaves the blocked one
  EXPECT_EQ(group.running(), 1u);
  held.unlock();
  group.joinAll();
  EXPECT_EQ(group.running(), 0u);
  group.reap();  // nothing left to join
}

TEST(ThreadGroup, JoinAllWaitsForThreadsStartedByMembers) {
  ThreadGroup group;
  std::atomic<bool> inner{false};
  group.start([&] {
    std::this_thread::sleep_for(20ms);
    group.start([&] {
      std::this_thread::sleep_for(20ms);
      inner = true;
    });
  });
  group.joinAll();
  EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace tessaro
