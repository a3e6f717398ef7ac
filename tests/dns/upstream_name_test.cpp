/*
 * Checks how one name lookup is shared, kept and ended, with a lookup the test holds at a gate in
 * place of a resolver. A wait asks the name, the name has the runner call the lookup, and the
 * outcome comes back either through a pollable descriptor or as the return value of a blocking
 * wait. The gate's mutex guards the call count, the open flag and the scripted outcomes, which the
 * runner and the test reach from different threads. A test that needs a lookup in progress must
 * see the call counted before it opens the gate or cancels.
 */
#include "dns/dnspolicy/upstream_name.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaro::dnspolicy {
namespace {

using namespace std::chrono_literals;

// A lookup that counts its calls and holds each until the test opens the
// gate (or the lookup's context ends); then the next scripted outcome.
class GatedLookup {
 public:
  explicit GatedLookup(std::vector<Result<NameAnswer>> outcomes) : outcomes_(std::move(outcomes)) {}
  UpstreamName::Lookup func() {
    return [this](const ContextPtr& ctx) -> Result<NameAnswer> {
      std::unique_lock lock(mu_);
      // Counted before the gate, so calledTimes returns while the lookup is still held. The 10 ms
      // wait below exists because an ending context does not notify gate_.
      ++calls_;
      called_.notify_all();
      while (!open_ && !ctx->isDone()) gate_.wait_for(lock, 10ms);
      // An ended context wins over an open gate and uses up no scripted outcome.
      if (ctx->isDone()) return Fail(ctx->err());
      Result<NameAnswer> out = outcomes_.front();
      // The last outcome stays and answers all later calls, so the list must start with at least
      // one.
      if (outcomes_.size() > 1) outcomes_.erase(outcomes_.begin());
      return out;
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    gate_.notify_all();
  }
  // Succeeds on n calls or more, and gives up with false after 10 s.
  bool calledTimes(int n) {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable gate_, called_;
  bool open_ = false;
  int calls_ = 0;
  std::vector<Result<NameAnswer>> outcomes_;
};

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and an error (-1) both read as not readable; with ms at 0 the call only looks
  // and does not block.
  return ::poll(&p, 1, ms) == 1;
}

ContextPtr within(Duration d) {
  auto c = WithTimeout(Background(), d);
  return c.ctx;
}

TEST(UpstreamName, OneLookupServesEveryWaiterAndItsAnswerIsKeptForItsTTL) {
  GatedLookup lookup({NameAnswer{{"192.0.2.7", "192.0.2.8"}, 60s}});
  auto runner = std::make_shared<NameLookupRunner>();
  auto name = std::make_shared<UpstreamName>("up.test", lookup.func(), runner);
  EXPECT_FALSE(name->fresh(std::chrono::steady_clock::now()));

  auto first = name->watch();
  auto second = name->watch();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(lookup.calledTimes(1));
  // Starts as a failure, so the checks below pass only if the worker stored an answer.
  Result<std::vector<std::string>> blocked = Fail(Error::New("not yet"));
  std::thread worker([&] { blocked = name->wait(within(30s)); });
  EXPECT_FALSE(readable(first->fd(), 0)) << "the lookup is still running";
  EXPECT_FALSE(first->outcome());

  lookup.open();
  ASSERT_TRUE(readable(first->fd(), 10000));
  ASSERT_TRUE(readable(second->fd(), 10000));
  worker.join();
  const std::vector<std::string> want = {"192.0.2.7", "192.0.2.8"};
  // The outcome has two layers: whether one has arrived, then whether it is an answer or an error.
  for (const auto* w : {&*first, &*second}) {
    auto got = w->outcome();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, want);
  }
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(*blocked, want);
  EXPECT_EQ(lookup.calls(), 1) << "the waiters shared one lookup";

  // Within its TTL the answer is there without a lookup; after it, not.
  const MonoTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(name->fresh(now).value_or(std::vector<std::string>{}), want);
  // The time was read after the answer came, so 61 s later lies beyond its 60 s TTL however slow
  // the test ran.
  EXPECT_FALSE(name->fresh(now + 61s));
  EXPECT_EQ(name->wait(within(5s)).value_or(std::vector<std::string>{}), want);
  EXPECT_EQ(lookup.calls(), 1);
}

TEST(UpstreamName, AFailureReachesEveryWaiterAndAnAnswerWithoutTTLIsNotKept) {
  GatedLookup lookup({Fail(Error::New("lookup up.test: i/o timeout")), NameAnswer{{"192.0.2.9"}, 0s}});
  lookup.open();
  auto name = std::make_shared<UpstreamName>("up.test", lookup.func(), std::make_shared<NameLookupRunner>());
  auto wait = name->watch();
  ASSERT_TRUE(wait);
  ASSERT_TRUE(readable(wait->fd(), 10000));
  auto got = wait->outcome();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "lookup up.test: i/o timeout");

  // The next wait asks again.
  EXPECT_EQ(name->wait(within(10s)).value_or(std::vector<std::string>{}), std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(lookup.calls(), 2);
  EXPECT_FALSE(name->fresh(std::chrono::steady_clock::now())) << "a TTL of 0 keeps nothing";
}

TEST(UpstreamName, AWaiterEndsWithItsContextAndAStoppedRunnerFailsEveryWaitAtOnce) {
  GatedLookup lookup({NameAnswer{{"192.0.2.7"}, 60s}});
  auto runner = std::make_shared<NameLookupRunner>();
  auto name = std::make_shared<UpstreamName>("up.test", lookup.func(), runner);
  auto cut = WithCancel(Background());
  // Cancels once the lookup is inside the gate. If it never gets there, the cancel still comes
  // after 10 s, so the wait below cannot hang.
  std::thread canceller([&] {
    lookup.calledTimes(1);
    cut.cancel();
  });
  auto got = name->wait(cut.ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), ErrContextCanceled)) << got.error().message();

  // Stop cancels the lookup still held at the gate and joins its thread.
  runner->Stop();
  auto wait = name->watch();
  ASSERT_TRUE(wait);
  ASSERT_TRUE(readable(wait->fd(), 0)) << "nothing runs the lookup: the wait ends at once";
  auto outcome = wait->outcome();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_FALSE(name->wait(within(5s)));
}

}  // namespace
}  // namespace tessaro::dnspolicy
