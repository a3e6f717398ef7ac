// Time helpers: Go-style durations, RFC 3339 timestamps, and the injectable
// clock that every long-running timer takes so tests never sleep through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// RFC 3339 with or without fractional seconds and with Z or ±hh:mm, as
// strictly as Go reads it: upper-case T and Z, two-digit fields, seconds up
// to 59; digits past nanoseconds are dropped. Anything else, and times
// outside what WallTime holds (1677-09-21 to 2262-04-11), is refused with an error
// that quotes the text.
Result<WallTime> parseRFC3339(std::string_view text);
// "2006-01-02 15:04:05" in local time, the log lines' timestamp.
std::string formatLogTime(WallTime t);

// Lets the owner of a thread that sleeps on a Clock stop it without waiting
// out the timer: the owner calls wake() and then joins the thread. A wake is
// sticky: every sleepUntil with this Interrupt returns false at once until
// reset(), so a wake that comes before the thread reaches its sleep is not
// lost. One Interrupt may serve several sleeping threads. It must outlive
// every sleepUntil that uses it.
class Interrupt {
 public:
  Interrupt() = default;
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  void wake();
  void reset();
  bool woken() const;

 private:
  friend class Clock;
  friend class ManualClock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A clock that can be replaced in tests. Timers (LCP restart, keepalive,
// reconnect back-off) take a Clock and sleep through sleepUntil, so a test
// drives them with a ManualClock instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonicNow() const = 0;

  // Blocks until monotonicNow() reaches `deadline` (true) or `interrupt` is
  // woken (false; at once if it already is, and a wake wins when both hold).
  // This default waits on the real steady clock; a clock whose time is not
  // the real one overrides it (ManualClock does).
  virtual bool sleepUntil(MonoTime deadline, Interrupt& interrupt) const;
  bool sleepFor(Duration d, Interrupt& interrupt) const { return sleepUntil(monotonicNow() + d, interrupt); }
};

// The process's real clock.
std::shared_ptr<Clock> systemClock();

// A clock that only moves when told to; for deterministic timer tests.
// advance() wakes every thread whose sleepUntil deadline it reaches. The
// monotonic time starts at MonoTime{} + 24h, so it is never the zero value
// that callers may use for "unset".
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});
  WallTime now() const override;
  MonoTime monotonicNow() const override;
  bool sleepUntil(MonoTime deadline, Interrupt& interrupt) const override;

  // Moves both times forward; a negative `d` is ignored (monotonic time
  // never goes back).
  void advance(Duration d);
  // Sets the wall time alone, as when the user changes the system clock.
  void setWallTime(WallTime t);

  // For tests to synchronise with the threads under test: how many threads
  // are inside sleepUntil now, waiting (in real time, up to `timeout`) until
  // at least `n` are, and the earliest deadline they wait for.
  size_t sleepers() const;
  bool waitForSleepers(size_t n, Duration timeout = std::chrono::seconds(10)) const;
  std::optional<MonoTime> nextDeadline() const;

 private:
  struct Sleeper {
    Interrupt* interrupt;
    MonoTime deadline;
  };

  // Times are atomic so that a sleeper can test its deadline while holding
  // only its Interrupt's lock; mu_ guards the list of sleepers and is taken
  // before an Interrupt's lock, never after.
  std::atomic<int64_t> wallNs_;
  std::atomic<int64_t> monoNs_;
  mutable std::mutex mu_;
  mutable std::condition_variable sleepersChanged_;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace tessaro
