/*
 * Drives the pool to its limits by parking its workers on a shared future, so the test decides
 * when they finish. Tasks are offered while the workers are held, then the future is released and
 * Stop is expected to leave no threads.
 */
#include "dns/dnspolicy/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tessaro::dnspolicy {
namespace {

// Two busy workers and a backlog of three: the next offers are refused and
// counted, each refused task is destroyed unrun, and Stop still runs what
// was waiting before it joins.
TEST(WorkerPool, FullBacklogRefusesCountsAndDrainsOnStop) {
  WorkerPool pool(2, 3);
  std::promise<void> release;
  // Shared, because both workers wait on the same release and each task holds its own copy.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0}, started{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.trySubmit([&, gate] {
      ++started;
      gate.wait();
      ++ran;
    }));
  }
  // Both blockers must have left the backlog first, or they would take some of its three places.
  // Waits about 1 s at most.
  for (int i = 0; i < 200 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(started.load(), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.trySubmit([&] { ++ran; }));
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  EXPECT_FALSE(pool.trySubmit([&, owned = std::move(owned)] { ++ran; }));
  EXPECT_TRUE(watch.expired()) << "a refused task is released at once";
  EXPECT_FALSE(pool.trySubmit([&] { ++ran; }));
  EXPECT_EQ(pool.dropped(), 2u);
  EXPECT_EQ(pool.threadCount(), 2u) << "never more threads than the limit";
  release.set_value();
  pool.Stop();
  // Two held tasks plus three from the backlog; the refused ones add nothing.
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(pool.trySubmit([] {})) << "a stopped pool takes nothing";
  EXPECT_EQ(pool.dropped(), 3u);
}

TEST(WorkerPool, StopWithinReportsBusyThreadsAndStopJoinsThemLater) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.trySubmit([&, gate] {
    started = true;
    gate.wait();
  }));
  for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The worker is still parked, so the 50 ms run out. The release must come before Stop, which
  // joins the thread.
  EXPECT_FALSE(pool.StopWithin(std::chrono::milliseconds(50)));
  release.set_value();
  pool.Stop();
  EXPECT_EQ(pool.threadCount(), 0u);
}

}  // namespace
}  // namespace tessaro::dnspolicy
