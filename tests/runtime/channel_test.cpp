/*
 * Exercises a bounded channel from one thread and from several: values go in by blocking or
 * non-blocking sends and come out in order with a status, and a close refuses further sends while
 * queued values still drain. Tests that need a blocked thread start it with std::async, pause
 * briefly, act from the main thread and then wait on the future with a long limit. The last group
 * waits on two channels at once and checks which of them answered.
 */
#include "runtime/channel.h"

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits on another thread's future; a passing test moves on as soon as the future
// is ready.
constexpr auto kPatience = 10s;

// receiveEither takes a point on the steady clock, so a relative wait is turned into one here,
// counted from the moment of this call.
std::chrono::steady_clock::time_point soon(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Gives a thread that is about to block a moment to get there. Tests stay
// correct if it has not; they only lose some of their power to find faults.
void letItBlock() { std::this_thread::sleep_for(20ms); }

TEST(Channel, DeliversInOrderWithinCapacity) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.capacity(), 3u);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_TRUE(ch.send(3));
  EXPECT_EQ(ch.size(), 3u);
  for (int want : {1, 2, 3}) {
    auto r = ch.receive();
    ASSERT_EQ(r.status, RecvStatus::Ok);
    EXPECT_EQ(*r.value, want);
  }
  // A requested capacity of 0 becomes 1, so even such a channel has room for a value.
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(Channel, TrySendDropsWhenFull) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.trySend("a"));
  EXPECT_TRUE(ch.trySend("b"));
  // With both slots taken this returns at once and leaves the queue as it was; the receives below
  // see a, b and c, without the dropped value.
  EXPECT_FALSE(ch.trySend("dropped"));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(*ch.receive().value, "a");
  EXPECT_TRUE(ch.trySend("c"));
  EXPECT_EQ(*ch.receive().value, "b");
  EXPECT_EQ(*ch.receive().value, "c");
}

TEST(Channel, QueuedValuesDrainAfterCloseThenClosed) {
  Channel<int> ch(4);
  ch.send(1);
  ch.send(2);
  ch.close();
  // A second close is allowed and changes nothing.
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send(3));
  EXPECT_FALSE(ch.trySend(4));
  auto first = ch.tryReceive();
  ASSERT_EQ(first.status, RecvStatus::Ok);
  EXPECT_EQ(*first.value, 1);
  // The hour is not waited out: a queued value answers a timed receive at once, and so does the
  // closed state further down.
  auto second = ch.receiveFor(1h);
  ASSERT_EQ(second.status, RecvStatus::Ok);
  EXPECT_EQ(*second.value, 2);
  // Closed is lasting: repeated receives keep reporting it, and with no value.
  for (int i = 0; i < 2; ++i) {
    auto r = ch.receive();
    EXPECT_EQ(r.status, RecvStatus::Closed);
    EXPECT_FALSE(r.value.has_value());
  }
  EXPECT_EQ(ch.tryReceive().status, RecvStatus::Closed);
  EXPECT_EQ(ch.receiveFor(1h).status, RecvStatus::Closed);
}

TEST(Channel, CloseWakesEveryBlockedReceiver) {
  Channel<int> ch(1);
  std::vector<std::future<RecvStatus>> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(std::async(std::launch::async, [&] { return ch.receive().status; }));
  }
  letItBlock();
  // This one close has to release all four receivers; waking a single thread would leave the other
  // three blocked.
  ch.close();
  for (auto& r : receivers) {
    ASSERT_EQ(r.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(r.get(), RecvStatus::Closed);
  }
}

TEST(Channel, CloseFailsABlockedSenderAndKeepsTheQueuedValue) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  auto sender = std::async(std::launch::async, [&] { return ch.send(2); });
  letItBlock();
  // The single slot still holds 1, so the send of 2 must be pending, whether its thread has
  // blocked yet or not.
  EXPECT_EQ(sender.wait_for(0s), std::future_status::timeout);
  ch.close();
  ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  auto r = ch.receive();
  ASSERT_EQ(r.status, RecvStatus::Ok);
  // The refused 2 never entered the queue: 1 comes out, and the next receive already reports
  // Closed.
  EXPECT_EQ(*r.value, 1);
  EXPECT_EQ(ch.receive().status, RecvStatus::Closed);
}

TEST(Channel, BlockedSenderProceedsOnceAReceiverMakesRoom) {
  Channel<int> ch(1);
  ch.send(1);
  auto sender = std::async(std::launch::async, [&] { return ch.send(2); });
  letItBlock();
  // Taking 1 frees the only slot, which lets the pending send of 2 finish with true.
  EXPECT_EQ(*ch.receive().value, 1);
  ASSERT_EQ(sender.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(*ch.receive().value, 2);
}

TEST(Channel, TimedReceiveTimesOutOnAnOpenEmptyChannel) {
  Channel<int> ch(1);
  // An open but empty channel gives Timeout even when there was no wait, so Closed keeps meaning
  // that nothing more will come.
  EXPECT_EQ(ch.tryReceive().status, RecvStatus::Timeout);
  auto r = ch.receiveFor(10ms);
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  EXPECT_FALSE(r.value.has_value());
  // A deadline that has already passed is an ordinary timeout.
  EXPECT_EQ(ch.receiveUntil(std::chrono::steady_clock::now() - 1s).status, RecvStatus::Timeout);
}

TEST(Channel, TimedReceiveWithAnEnormousTimeoutStillGetsTheValue) {
  Channel<int> ch(1);
  // Adding hours::max() to the present time would overflow the clock's finer count and could look
  // like a deadline in the past; the receive must treat it as a very long wait.
  auto receiver = std::async(std::launch::async, [&] { return ch.receiveFor(std::chrono::hours::max()); });
  letItBlock();
  ch.send(7);
  ASSERT_EQ(receiver.wait_for(kPatience), std::future_status::ready);
  auto r = receiver.get();
  ASSERT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(*r.value, 7);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  Channel<int> ch(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer has its own range, so all values differ: producer 2 sends 1000 to 1499.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
    });
  }
  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(std::async(std::launch::async, [&] {
      std::vector<int> got;
      for (;;) {
        auto r = ch.receive();
        if (r.status == RecvStatus::Closed) return got;
        got.push_back(*r.value);
      }
    }));
  }
  // The producers must be done before the close, since a send after it returns false. The
  // consumers then drain what is left and stop on Closed.
  for (auto& t : producers) t.join();
  ch.close();
  // A multiset keeps repeats, so 2000 entries with as many distinct values mean that nothing was
  // lost or delivered twice.
  std::multiset<int> all;
  for (auto& c : consumers) {
    for (int v : c.get()) all.insert(v);
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size());
}

TEST(ReceiveEither, TellsWhichChannelDelivered) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  b.send("from b");
  auto r = receiveEither(a, b, soon(1000ms));
  EXPECT_EQ(r.which, 1);
  EXPECT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(r.b, "from b");
  EXPECT_FALSE(r.a.has_value());

  a.send(5);
  r = receiveEither(a, b, soon(1000ms));
  EXPECT_EQ(r.which, 0);
  EXPECT_EQ(r.a, 5);
}

TEST(ReceiveEither, TimesOutWhenNeitherDelivers) {
  Channel<int> a(1);
  Channel<int> b(1);
  auto r = receiveEither(a, b, soon(10ms));
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  // Neither channel answered, so the index is -1 rather than 0 or 1.
  EXPECT_EQ(r.which, -1);
}

TEST(ReceiveEither, ReportsAClosedDrainedChannel) {
  Channel<int> a(1);
  Channel<int> b(1);
  b.close();
  // A closed, drained channel counts as an answer, so the call does not go on waiting for the open
  // one.
  auto r = receiveEither(a, b, soon(1000ms));
  EXPECT_EQ(r.which, 1);
  EXPECT_EQ(r.status, RecvStatus::Closed);
}

TEST(ReceiveEither, WakesForAValueSentWhileWaiting) {
  Channel<int> a(1);
  Channel<int> b(1);
  auto waiter = std::async(std::launch::async, [&] { return receiveEither(a, b, soon(10000ms)); });
  letItBlock();
  b.send(9);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  auto r = waiter.get();
  EXPECT_EQ(r.which, 1);
  EXPECT_EQ(r.b, 9);
}

// Two waiters watch a shared channel; the first one to leave must not take
// the other's wake-up with it.
TEST(ReceiveEither, OneWaiterLeavingDoesNotDeafenAnotherOnASharedChannel) {
  Channel<int> shared(1);
  Channel<int> first(1);
  Channel<int> second(1);
  // This is shorter than kPatience, so a waiter that misses its wake-up still returns by itself
  // before the test gives up on it.
  auto deadline = soon(5000ms);
  auto waiterA = std::async(std::launch::async, [&] { return receiveEither(shared, first, deadline); });
  letItBlock();
  auto waiterB = std::async(std::launch::async, [&] { return receiveEither(shared, second, deadline); });
  letItBlock();
  second.send(2);
  ASSERT_EQ(waiterB.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiterB.get().which, 1);
  shared.send(1);
  ASSERT_EQ(waiterA.wait_for(kPatience), std::future_status::ready);
  auto r = waiterA.get();
  EXPECT_EQ(r.which, 0);
  EXPECT_EQ(r.status, RecvStatus::Ok);
  EXPECT_EQ(r.a, 1);
}

}  // namespace
}  // namespace tessaro
