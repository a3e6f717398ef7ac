// Keeps a flood of identical complaints out of the log: a burst of lines
// per time window is written, the rest only counted, and the count is
// reported in one summary line when the next window opens or the source
// ends. Time comes from the caller (the session's clock).
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/time.h"

namespace tessaro {

class LogBurstLimiter {
 public:
  LogBurstLimiter(int64_t burst, Duration window) : burst_(burst), window_(window) {}

  struct Decision {
    bool write = false;
    // Lines suppressed before this one, to be reported first (0: none).
    int64_t suppressedBefore = 0;
  };

  // One line at `now`.
  Decision admit(MonoTime now) {
    std::lock_guard lock(mu_);
    Decision d;
    if (!started_ || now - windowStart_ >= window_) {
      started_ = true;
      windowStart_ = now;
      written_ = 0;
      d.suppressedBefore = suppressed_;
      suppressed_ = 0;
    }
    if (written_ < burst_) {
      ++written_;
      d.write = true;
    } else {
      ++suppressed_;
    }
    return d;
  }

  // The lines suppressed so far, which the caller reports now (at the end
  // of the source). The window goes on.
  int64_t flush() {
    std::lock_guard lock(mu_);
    const int64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

  // The lines suppressed in a window that has ended by `now` (the burst is
  // over), which the caller reports now; 0 while the window lasts.
  int64_t flushIfEnded(MonoTime now) {
    std::lock_guard lock(mu_);
    if (!started_ || now - windowStart_ < window_) return 0;
    const int64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

 private:
  std::mutex mu_;
  const int64_t burst_;
  const Duration window_;
  bool started_ = false;
  MonoTime windowStart_{};
  int64_t written_ = 0;
  int64_t suppressed_ = 0;
};

}  // namespace tessaro
