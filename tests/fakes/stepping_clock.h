// A manual clock whose sleepers never wait: each sleep moves the clock to
// its deadline at once (unless its interrupt is already woken) and is
// recorded, so a test sees every wait of a back-off without spending it.
#pragma once

#include <mutex>
#include <vector>

#include "runtime/time.h"

namespace tessaro::fakes {

class SteppingClock : public ManualClock {
 public:
  using ManualClock::ManualClock;

  bool sleepUntil(MonoTime deadline, Interrupt& interrupt) const override {
    const Duration d = deadline - monotonicNow();
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    if (interrupt.woken()) return false;
    if (d > Duration::zero()) const_cast<SteppingClock*>(this)->advance(d);
    return !interrupt.woken();
  }

  // Every sleep asked for so far, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Duration> sleeps_;
};

}  // namespace tessaro::fakes
