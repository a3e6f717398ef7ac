// A clock whose time moves only through the waits of the code under test:
// each sleep is recorded and ends at once with both times moved to its
// deadline, so a retry loop of minutes runs in a moment and a test can see
// every pause it took.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "runtime/time.h"

namespace tessaro::testing_hostnet {

class PausingClock : public Clock {
 public:
  WallTime now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime monotonicNow() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool sleepUntil(MonoTime deadline, Interrupt& interrupt) const override {
    if (interrupt.woken()) return false;
    std::function<void(Duration)> action;
    Duration d;
    {
      std::lock_guard lock(mu_);
      d = deadline - mono_;
      pauses_.push_back(d);
      if (d > Duration::zero()) {
        mono_ += d;
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      }
      action = action_;
    }
    if (action) action(d);
    return true;
  }

  // Moves both times (wall time alone when `d` is negative, as when the
  // user sets the system clock back).
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    if (d > Duration::zero()) mono_ += d;
  }
  // What each sleep asked for, in order.
  std::vector<Duration> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Runs after each sleep (outside the clock's lock), to change the world
  // the code under test polls.
  void afterEachPause(std::function<void(Duration)> action) {
    std::lock_guard lock(mu_);
    action_ = std::move(action);
  }

 private:
  mutable std::mutex mu_;
  mutable MonoTime mono_ = MonoTime{} + std::chrono::hours(24);
  mutable WallTime wall_ = WallTime{} + std::chrono::hours(500000);
  mutable std::vector<Duration> pauses_;
  std::function<void(Duration)> action_;
};

}  // namespace tessaro::testing_hostnet
