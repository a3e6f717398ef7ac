/*
 * Checks how contexts end and what follows: a cancel or a passed deadline gives a context one
 * lasting reason, which spreads to its descendants, wakes threads waiting on them and starts the
 * functions registered with AfterFunc. The stop function that AfterFunc returns gets the closest
 * look, since its result tells whether the run was prevented, and a false result given to another
 * thread also means that the run is over. Promises line the threads up where the order matters,
 * and the racing tests leave the order open on purpose.
 */
#include "runtime/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Long enough that a passing test never waits for it; a failing one ends.
constexpr Duration kPatience = 10s;

TEST(Context, BackgroundNeverEnds) {
  ContextPtr bg = Background();
  EXPECT_TRUE(bg->err().ok());
  EXPECT_FALSE(bg->isDone());
  EXPECT_FALSE(bg->deadline().has_value());
  EXPECT_FALSE(bg->waitFor(5ms));
  // There is one background context, and each call hands out the same pointer.
  EXPECT_EQ(Background(), bg);
}

TEST(Context, SentinelsCarryGoTexts) {
  EXPECT_EQ(ErrContextCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto parent = WithCancel(Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithCancel(child.ctx);

  child.cancel();
  EXPECT_TRUE(errorIs(child.ctx->err(), ErrContextCanceled));
  EXPECT_TRUE(errorIs(grandchild.ctx->err(), ErrContextCanceled));
  // A zero wait works as a poll: true means the grandchild had ended by the time cancel()
  // returned.
  EXPECT_TRUE(grandchild.ctx->waitFor(0s));
  EXPECT_TRUE(parent.ctx->err().ok());

  parent.cancel();
  EXPECT_TRUE(parent.ctx->isDone());
  // A child of an ended context is born ended, with the parent's reason.
  auto late = WithTimeout(parent.ctx, 1h);
  EXPECT_TRUE(errorIs(late.ctx->err(), ErrContextCanceled));
}

TEST(Context, ParentCancelWakesWaitingChild) {
  auto parent = WithCancel(Background());
  auto child = WithCancel(parent.ctx);
  std::promise<void> waiting;
  std::thread waiter([&] {
    waiting.set_value();
    child.ctx->wait();
  });
  // The promise shows that the thread has started, not that it is waiting yet, so the cancel may
  // come before or during wait(); it must return in both cases.
  waiting.get_future().wait();
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(errorIs(child.ctx->err(), ErrContextCanceled));
}

TEST(Context, WaitForWithUnboundedTimeoutReturnsOnCancel) {
  auto c = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  // Duration::max() cannot be added to the present time without overflow, so the wait must last
  // until the cancel instead of ending at once.
  EXPECT_TRUE(c.ctx->waitFor(Duration::max()));
  canceller.join();
}

TEST(Context, DeadlineFiresWithDeadlineExceeded) {
  auto c = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(c.ctx->deadline().has_value());
  EXPECT_TRUE(WithTimeout(Background(), 1h).ctx->err().ok());
  ASSERT_TRUE(c.ctx->waitFor(kPatience));
  EXPECT_TRUE(errorIs(c.ctx->err(), ErrDeadlineExceeded));
  EXPECT_EQ(c.ctx->err().message(), "context deadline exceeded");
  // Cancelling afterwards does not change the reason.
  c.cancel();
  EXPECT_TRUE(errorIs(c.ctx->err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  auto c = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(errorIs(c.ctx->err(), ErrDeadlineExceeded));
  // A timeout of zero has already passed, so the context is ended when it is returned and no wait
  // is needed before err().
  auto zero = WithTimeout(Background(), 0s);
  EXPECT_TRUE(errorIs(zero.ctx->err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadlineAndEndsWithParent) {
  auto parent = WithTimeout(Background(), 20ms);
  auto child = WithTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx->deadline().has_value());
  // The child asked for an hour but takes over the parent's 20 ms deadline, as the very same time
  // point.
  EXPECT_EQ(*child.ctx->deadline(), *parent.ctx->deadline());
  ASSERT_TRUE(child.ctx->waitFor(kPatience));
  EXPECT_TRUE(errorIs(child.ctx->err(), ErrDeadlineExceeded));

  // The reverse case: 10 ms under an hour keeps the 10 ms. The parent's handle is a temporary that
  // is gone after this statement, and the child's deadline still has to fire.
  auto shorter = WithTimeout(WithTimeout(Background(), 1h).ctx, 10ms);
  ASSERT_TRUE(shorter.ctx->waitFor(kPatience));
  EXPECT_TRUE(errorIs(shorter.ctx->err(), ErrDeadlineExceeded));
}

TEST(Context, FirstReasonSticksWhenTheDeadlinePassesLater) {
  auto c = WithTimeout(Background(), 20ms);
  c.cancel();
  // Normally "canceled"; on a starved machine the deadline may have won the
  // race, and then that reason must stick instead.
  Error first = c.ctx->err();
  ASSERT_FALSE(first.ok());
  // This one is due after the 20 ms of c, so waiting for it gives the timer of c time to come due
  // before the reason is compared again.
  auto later = WithTimeout(Background(), 40ms);
  ASSERT_TRUE(later.ctx->waitFor(kPatience));
  EXPECT_TRUE(c.ctx->err().sameAs(first));
}

TEST(Context, ContextsDroppedWithPendingTimersAreHarmless) {
  // The timers of these contexts outlive the contexts themselves; a later
  // deadline then proves the timer thread went past them without touching
  // freed memory (ASan would report it).
  for (int i = 0; i < 50; ++i) {
    // The delays run from 1 to 5 ms and start over, and both handles go out of scope at the end of
    // each pass without a cancel.
    auto dropped = WithTimeout(Background(), std::chrono::milliseconds(1 + i % 5));
    auto child = WithCancel(dropped.ctx);
  }
  auto watched = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(watched.ctx->waitFor(kPatience));
  EXPECT_TRUE(errorIs(watched.ctx->err(), ErrDeadlineExceeded));
}

TEST(AfterFunc, RunsOnceOnAnotherThreadWhenContextEnds) {
  auto c = WithCancel(Background());
  std::promise<std::thread::id> ran;
  std::atomic<int> runs{0};
  StopFunc stop = AfterFunc(c.ctx, [&] {
    // Setting a promise twice throws, so the counter guards it; a second run then shows up as a
    // count of 2 instead of an exception on another thread.
    if (++runs == 1) ran.set_value(std::this_thread::get_id());
  });
  c.cancel();
  c.cancel();
  auto ranOn = ran.get_future();
  ASSERT_EQ(ranOn.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
  EXPECT_FALSE(stop());  // it already ran; stop waits for it and reports that
  EXPECT_EQ(runs.load(), 1);
}

TEST(AfterFunc, StopBeforeEndPreventsTheRun) {
  auto c = WithCancel(Background());
  std::atomic<int> runs{0};
  StopFunc stop = AfterFunc(c.ctx, [&] { ++runs; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());  // only the call that stopped it says so
  c.cancel();
  // A second after-function registered later proves the ended context has
  // dispatched everything it holds.
  std::promise<void> marker;
  StopFunc stopMarker = AfterFunc(c.ctx, [&] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(kPatience), std::future_status::ready);
  // Stopping waits until the marker function has returned, so it is no longer using the promise
  // when that goes out of scope.
  stopMarker();
  EXPECT_EQ(runs.load(), 0);
}

TEST(AfterFunc, OnEndedContextRunsAtOnceAndOnBackgroundNever) {
  auto c = WithCancel(Background());
  c.cancel();
  std::promise<void> ran;
  StopFunc stop = AfterFunc(c.ctx, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(stop());

  std::atomic<bool> bgRan{false};
  StopFunc bgStop = AfterFunc(Background(), [&] { bgRan = true; });
  // The background context never ends, so the function is still pending and this stop is the one
  // that prevents it.
  EXPECT_TRUE(bgStop());
  EXPECT_FALSE(bgRan.load());
}

TEST(AfterFunc, FiresOnDeadlineOfAncestor) {
  auto parent = WithTimeout(Background(), 10ms);
  auto child = WithCancel(parent.ctx);
  std::promise<Error> seen;
  StopFunc stop = AfterFunc(child.ctx, [&] { seen.set_value(child.ctx->err()); });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(errorIs(f.get(), ErrDeadlineExceeded));
  // Besides giving the result, this waits for the function to return; it holds references to
  // locals that are about to be destroyed.
  EXPECT_FALSE(stop());
}

TEST(AfterFunc, StopWaitsUntilARunningFunctionReturned) {
  auto c = WithCancel(Background());
  // The first promise tells the test that the function is running before stop is called, and the
  // second holds it there. The 20 ms sleep keeps it running past the release, so a stop that
  // returned early would find the flag still false.
  std::promise<void> started;
  std::promise<void> release;
  auto releasedFuture = release.get_future();
  std::atomic<bool> finished{false};
  StopFunc stop = AfterFunc(c.ctx, [&] {
    started.set_value();
    releasedFuture.wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  c.cancel();
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  std::thread releaser([&] { release.set_value(); });
  EXPECT_FALSE(stop());
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(AfterFunc, StopFromInsideTheFunctionDoesNotDeadlock) {
  auto c = WithCancel(Background());
  // The function calls its own stop, which exists only once AfterFunc has returned. It therefore
  // reaches it through a shared pointer and waits for the registered promise before reading it.
  auto stop = std::make_shared<StopFunc>();
  std::promise<bool> result;
  std::promise<void> registered;
  auto registeredFuture = registered.get_future();
  *stop = AfterFunc(c.ctx, [&, stop] {
    registeredFuture.wait();
    result.set_value((*stop)());
  });
  registered.set_value();
  c.cancel();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // The function has already started, so its own stop says false, and it says so without waiting
  // for the function to end.
  EXPECT_FALSE(f.get());
  (*stop)();
}

// Many threads cancel the same context while others stop its
// after-functions. Each function must run exactly when its stop said false,
// and must be finished when that stop returned: the function writes into a
// buffer freed right after stop, so a stop that did not wait shows up under
// ASan or TSan.
TEST(AfterFunc, CancelAndStopRacesKeepTheContract) {
  constexpr int kRounds = 60;
  constexpr int kFuncs = 8;
  constexpr int kCancellers = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto parent = WithCancel(Background());
    // The timeout goes through 0, 200, 400 and 600 microseconds, so the deadline competes with
    // both kinds of cancel. At 0 the context is ended from birth and the functions start as soon
    // as they are registered.
    auto c = WithTimeout(parent.ctx, std::chrono::microseconds(200 * (round % 4)));
    // Counters and buffers are allocated one by one, so the raw pointers held by the functions
    // stay valid while these vectors grow.
    std::vector<std::unique_ptr<std::atomic<int>>> runs;
    std::vector<std::unique_ptr<std::vector<int>>> buffers;
    std::vector<StopFunc> stops;
    for (int i = 0; i < kFuncs; ++i) {
      runs.push_back(std::make_unique<std::atomic<int>>(0));
      buffers.push_back(std::make_unique<std::vector<int>>(16, 0));
      std::atomic<int>* counter = runs.back().get();
      std::vector<int>* buffer = buffers.back().get();
      stops.push_back(AfterFunc(c.ctx, [counter, buffer] {
        // The pause makes it likelier that a stop arrives in the middle of a run.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        for (int& v : *buffer) ++v;
        ++*counter;
      }));
    }
    // The elements are int, not bool: each thread writes its own slot at the same time as the
    // others, and a vector<bool> packs several slots into one word, which would be a data race.
    std::vector<int> stopped(kFuncs, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCancellers; ++t) {
      threads.emplace_back([&, t] {
        // Two threads end the context itself and two end its parent, so the end arrives both
        // directly and from above.
        if (t % 2) {
          c.cancel();
        } else {
          parent.cancel();
        }
      });
    }
    for (int i = 0; i < kFuncs; ++i) {
      threads.emplace_back([&, i] {
        stopped[i] = stops[i]() ? 1 : 0;
        // Whatever stop said, the function is not running any more.
        int before = runs[i]->load();
        buffers[i].reset();
        EXPECT_EQ(before, stopped[i] ? 0 : 1);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(c.ctx->isDone());
    for (int i = 0; i < kFuncs; ++i) {
      // The count is read again after the join, to catch a function that ran, or ran once more,
      // after its stop had returned.
      EXPECT_EQ(runs[i]->load(), stopped[i] ? 0 : 1) << "round " << round << " func " << i;
    }
  }
}

TEST(Context, ChildrenCreatedWhileParentIsCancelledAllEnd) {
  for (int round = 0; round < 20; ++round) {
    auto parent = WithCancel(Background());
    std::vector<CancelableContext> children(64);
    std::thread maker([&] {
      for (auto& c : children) c = WithCancel(parent.ctx);
    });
    // With 64 children being made, the cancel may land before, between or after them. A child made
    // earlier must be reached by it, and one made later must be born ended.
    std::thread canceller([&] { parent.cancel(); });
    maker.join();
    canceller.join();
    for (auto& c : children) {
      ASSERT_TRUE(c.ctx->waitFor(kPatience));
      EXPECT_TRUE(errorIs(c.ctx->err(), ErrContextCanceled));
    }
  }
}

}  // namespace
}  // namespace tessaro
