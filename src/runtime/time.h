// Time helpers: Go-style durations, RFC 3339 timestamps, and the injectable
// clock that every long-running timer takes so tests never sleep through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace tessaro {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Go's time.Duration.String(): "0s", "250ms", "1.5s", "1m30s", "2h0m0s", "1µs".
std::string formatDuration(Duration d);

// RFC 3339 with nanoseconds in UTC, trailing zeros trimmed (Go's RFC3339Nano):
// "2026-12-13T19:18:00.123456789Z", "2026-12-13T19:18:00Z".
std::string formatRFC3339Nano(WallTime t);
// RFC 3339 with or without fractional seconds and with Z or ±hh:mm.
Result<WallTime> parseRFC3339(std::string_view text);
// "2006-01-02 15:04:05" in local time, the log lines' timestamp.
std::string formatLogTime(WallTime t);

// A clock that can be replaced in tests. `sleepUntil` returns early (false)
// when `wake()` is called, so a stopping owner need not wait out a timer.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonicNow() const = 0;
};

// The process's real clock.
std::shared_ptr<Clock> systemClock();

// A clock that only moves when told to; for deterministic timer tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});
  WallTime now() const override;
  MonoTime monotonicNow() const override;
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

}  // namespace tessaro
