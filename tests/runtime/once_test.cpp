/*
 * Checks that Once runs a function a single time across threads, holds other callers back until it
 * has returned, and does not count a run that threw.
 */
#include "runtime/once.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(Once, RunsExactlyOnceAndLetsNoCallerPassBeforeItReturned) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> earlyReturns{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once.run([&] {
        ++runs;
        // Keeps the function running while the other threads arrive; one let through early would
        // find finished still false.
        std::this_thread::sleep_for(10ms);
        finished = true;
      });
      if (!finished.load()) ++earlyReturns;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(earlyReturns.load(), 0);
  EXPECT_TRUE(once.done());
  once.run([&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(Once, AFunctionThatThrowsCountsAsNotRun) {
  Once once;
  EXPECT_THROW(once.run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(once.done());
  int runs = 0;
  // The failed attempt left the Once open, so this call runs its function.
  once.run([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.done());
}

}  // namespace
}  // namespace tessaro
