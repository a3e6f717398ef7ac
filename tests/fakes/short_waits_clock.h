// A clock that runs in real time but lets short waits pass at once: a sleep
// of at most `limit` moves the clock to its deadline instead of waiting
// (the pauses and back-off between reconnect attempts), while longer ones
// (a statistics period) wait in real time. For tests against a live server,
// where a manual clock would stop the keepalive and the link's own timers.
#pragma once

#include <atomic>
#include <chrono>

#include "runtime/time.h"

namespace tessaro::fakes {

class ShortWaitsClock : public Clock {
 public:
  explicit ShortWaitsClock(Duration limit = std::chrono::seconds(30)) : limit_(limit) {}

  WallTime now() const override {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<WallTime::duration>(skipped());
  }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now() + skipped(); }

  bool sleepUntil(MonoTime deadline, Interrupt& interrupt) const override {
    if (interrupt.woken()) return false;
    const Duration d = deadline - monotonicNow();
    if (d <= Duration::zero()) return true;
    if (d <= limit_) {
      skippedNs_ += d.count();
      return !interrupt.woken();
    }
    return Clock::sleepUntil(std::chrono::steady_clock::now() + d, interrupt);
  }

  // How far ahead of real time the skipped waits have moved the clock.
  Duration skipped() const { return Duration(skippedNs_.load()); }

  // Moves the clock `d` ahead at once, as a long wait that passed would
  // (time a test would otherwise spend waiting, such as a cache's age).
  void skip(Duration d) {
    if (d > Duration::zero()) skippedNs_ += d.count();
  }

 private:
  Duration limit_;
  mutable std::atomic<int64_t> skippedNs_{0};
};

}  // namespace tessaro::fakes
