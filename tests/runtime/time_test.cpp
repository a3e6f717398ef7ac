#include "runtime/time.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

WallTime unixNanos(int64_t ns) { return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(ns))); }

// ---- durations: rows are Go's time.Duration.String() outputs.

struct DurationRow {
  int64_t nanos;
  std::string text;
};

class GoDuration : public ::testing::TestWithParam<DurationRow> {};

TEST_P(GoDuration, PrintsLikeGo) { EXPECT_EQ(formatDuration(Duration(GetParam().nanos)), GetParam().text); }

const DurationRow kDurations[] = {
    {0, "0s"},
    {1, "1ns"},
    {999, "999ns"},
    {1000, "1µs"},
    {1500, "1.5µs"},
    {999999, "999.999µs"},
    {1000000, "1ms"},
    {1001000, "1.001ms"},
    {250000000, "250ms"},
    {999999999, "999.999999ms"},
    {1000000000, "1s"},
    {1500000000, "1.5s"},
    {90000000000, "1m30s"},
    {3599999999999, "59m59.999999999s"},
    {7200000000000, "2h0m0s"},
    {360000000000001, "100h0m0.000000001s"},
    {-1, "-1ns"},
    {-1500000000, "-1.5s"},
    {-90000000000, "-1m30s"},
    {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
    {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
};

INSTANTIATE_TEST_SUITE_P(Table, GoDuration, ::testing::ValuesIn(kDurations));

// ---- RFC 3339

struct TimestampRow {
  int64_t unixNanos;
  std::string text;
};

class RFC3339Format : public ::testing::TestWithParam<TimestampRow> {};

TEST_P(RFC3339Format, PrintsUTCWithTrailingZerosTrimmedAndReadsBack) {
  const TimestampRow& row = GetParam();
  EXPECT_EQ(formatRFC3339Nano(unixNanos(row.unixNanos)), row.text);
  auto parsed = parseRFC3339(row.text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, unixNanos(row.unixNanos));
}

const TimestampRow kTimestamps[] = {
    {0, "1970-01-01T00:00:00Z"},
    {1797189480123456789, "2026-12-13T19:18:00.123456789Z"},
    {1797189480120000000, "2026-12-13T19:18:00.12Z"},
    {1797189480000000001, "2026-12-13T19:18:00.000000001Z"},
    {-500000000, "1969-12-31T23:59:59.5Z"},
    {951782400000000000, "2000-02-29T00:00:00Z"},
    {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
    {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
};

INSTANTIATE_TEST_SUITE_P(Table, RFC3339Format, ::testing::ValuesIn(kTimestamps));

struct ParseRow {
  std::string text;
  int64_t unixNanos;  // when valid
  std::string error;  // "" when valid
};

class RFC3339Parse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(RFC3339Parse, AcceptsRFC3339AndRefusesTheRestClearly) {
  const ParseRow& row = GetParam();
  auto parsed = parseRFC3339(row.text);
  if (row.error.empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, unixNanos(row.unixNanos));
  } else {
    ASSERT_FALSE(parsed.has_value()) << row.text;
    EXPECT_EQ(parsed.error().message(), row.error);
  }
}

const std::string kNotRFC3339 = "not in RFC 3339 form 2006-01-02T15:04:05Z07:00";

const ParseRow kParseRows[] = {
    {"2026-12-13T19:18:00Z", 1797189480000000000, ""},
    {"2026-12-13T19:18:00.5Z", 1797189480500000000, ""},
    {"2026-12-14T03:18:00.123456789+08:00", 1797189480123456789, ""},
    {"2026-12-13T14:48:00-04:30", 1797189480000000000, ""},
    {"2026-12-13T19:18:00.1234567891234Z", 1797189480123456789, ""},
    {"2024-02-29T00:00:00Z", 1709164800000000000, ""},
    {"1970-01-01T00:00:00+00:00", 0, ""},
    {"1969-12-31T23:59:59.999999999Z", -1, ""},
    {"2026-12-13t19:18:00Z", 0, "parsing time \"2026-12-13t19:18:00Z\": " + kNotRFC3339},
    {"2026-12-13T19:18:00z", 0, "parsing time \"2026-12-13T19:18:00z\": " + kNotRFC3339},
    {"2026-12-13T19:18:00", 0, "parsing time \"2026-12-13T19:18:00\": " + kNotRFC3339},
    {"2026-12-13T19:18:00+0800", 0, "parsing time \"2026-12-13T19:18:00+0800\": " + kNotRFC3339},
    {"2026-12-13T19:18:00.Z", 0, "parsing time \"2026-12-13T19:18:00.Z\": " + kNotRFC3339},
    {"2026-12-13T19:18:00Z ", 0, "parsing time \"2026-12-13T19:18:00Z \": " + kNotRFC3339},
    {" 2026-12-13T19:18:00Z", 0, "parsing time \" 2026-12-13T19:18:00Z\": " + kNotRFC3339},
    {"2026-1-13T19:18:00Z", 0, "parsing time \"2026-1-13T19:18:00Z\": " + kNotRFC3339},
    {"", 0, "parsing time \"\": " + kNotRFC3339},
    {"2026-12-13T19:18:00\n", 0, "parsing time \"2026-12-13T19:18:00\\n\": " + kNotRFC3339},
    {"2026-13-13T19:18:00Z", 0, "parsing time \"2026-13-13T19:18:00Z\": month out of range"},
    {"2026-02-29T00:00:00Z", 0, "parsing time \"2026-02-29T00:00:00Z\": day out of range"},
    {"2026-12-00T19:18:00Z", 0, "parsing time \"2026-12-00T19:18:00Z\": day out of range"},
    {"2026-12-13T24:00:00Z", 0, "parsing time \"2026-12-13T24:00:00Z\": hour out of range"},
    {"2026-12-13T19:60:00Z", 0, "parsing time \"2026-12-13T19:60:00Z\": minute out of range"},
    {"2026-12-13T19:18:60Z", 0, "parsing time \"2026-12-13T19:18:60Z\": second out of range"},
    {"2026-12-13T19:18:00+24:00", 0, "parsing time \"2026-12-13T19:18:00+24:00\": time zone offset out of range"},
    {"2026-12-13T19:18:00+08:60", 0, "parsing time \"2026-12-13T19:18:00+08:60\": time zone offset out of range"},
    {"9999-12-31T23:59:59Z", 0,
     "parsing time \"9999-12-31T23:59:59Z\": outside the representable range 1677-09-21 to 2262-04-11"},
    {"0001-01-01T00:00:00Z", 0,
     "parsing time \"0001-01-01T00:00:00Z\": outside the representable range 1677-09-21 to 2262-04-11"},
};

INSTANTIATE_TEST_SUITE_P(Table, RFC3339Parse, ::testing::ValuesIn(kParseRows));

// ---- log time

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // A POSIX zone string needs no zone database: eight hours east of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LogTimeIsLocalWithoutFraction) {
  EXPECT_EQ(formatLogTime(unixNanos(1797189480999999999)), "2026-12-14 03:18:00");
  EXPECT_EQ(formatLogTime(unixNanos(-500000000)), "1970-01-01 07:59:59");
}

// ---- clocks

TEST(SystemClock, TellsTheRealTime) {
  auto clock = systemClock();
  EXPECT_EQ(clock, systemClock());
  auto wall = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(clock->now() - wall), 5s);
  auto mono = std::chrono::steady_clock::now();
  EXPECT_LT(std::chrono::abs(clock->monotonicNow() - mono), 5s);
}

TEST(SystemClock, SleepEndsAtTheDeadlineOrAtAWake) {
  auto clock = systemClock();
  Interrupt interrupt;
  EXPECT_TRUE(clock->sleepUntil(clock->monotonicNow() - 1s, interrupt));
  EXPECT_TRUE(clock->sleepFor(1ms, interrupt));

  // A sleep of an hour ends as soon as its owner wakes it.
  bool result = true;
  std::thread sleeper([&] { result = clock->sleepFor(1h, interrupt); });
  std::this_thread::sleep_for(5ms);
  interrupt.wake();
  sleeper.join();
  EXPECT_FALSE(result);
}

TEST(Interrupt, WakeIsStickyUntilReset) {
  ManualClock clock;
  Interrupt interrupt;
  interrupt.wake();
  EXPECT_TRUE(interrupt.woken());
  // Woken wins even over a deadline already passed.
  EXPECT_FALSE(clock.sleepUntil(clock.monotonicNow() - 1s, interrupt));
  EXPECT_FALSE(clock.sleepFor(1h, interrupt));
  EXPECT_FALSE(systemClock()->sleepFor(1h, interrupt));
  interrupt.reset();
  EXPECT_FALSE(interrupt.woken());
  EXPECT_TRUE(clock.sleepUntil(clock.monotonicNow(), interrupt));
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  WallTime start = unixNanos(1797189480000000000);
  ManualClock clock(start);
  EXPECT_EQ(clock.now(), start);
  MonoTime mono = clock.monotonicNow();
  EXPECT_NE(mono, MonoTime{});

  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), start + 1500ms);
  EXPECT_EQ(clock.monotonicNow(), mono + 1500ms);

  clock.advance(-1h);  // ignored: monotonic time never goes back
  EXPECT_EQ(clock.monotonicNow(), mono + 1500ms);

  // A changed system clock moves the wall time alone.
  clock.setWallTime(start - 24h);
  EXPECT_EQ(clock.now(), start - 24h);
  EXPECT_EQ(clock.monotonicNow(), mono + 1500ms);
}

// A background timer as the protocol code runs one: sleep until the next
// deadline, count a tick, stop when woken.
class TimerThread {
 public:
  TimerThread(const Clock& clock, Duration interval)
      : thread_([this, &clock, interval] {
          MonoTime next = clock.monotonicNow() + interval;
          while (clock.sleepUntil(next, stop_)) {
            ticks_++;
            next += interval;
          }
        }) {}
  ~TimerThread() { stop(); }
  void stop() {
    stop_.wake();
    if (thread_.joinable()) thread_.join();
  }
  int ticks() const { return ticks_.load(); }

 private:
  Interrupt stop_;
  std::atomic<int> ticks_{0};
  std::thread thread_;
};

TEST(ManualClock, AdvancePastTheDeadlineWakesTheSleeper) {
  ManualClock clock;
  TimerThread timer(clock, 30s);
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_EQ(clock.nextDeadline(), clock.monotonicNow() + 30s);

  clock.advance(29s);
  std::this_thread::sleep_for(10ms);  // room for a wrong wake to show
  EXPECT_EQ(timer.ticks(), 0);

  clock.advance(1s);
  // The timer ticks once and goes back to sleep for the next 30 s.
  for (int i = 0; i < 1000 && clock.nextDeadline() != clock.monotonicNow() + 30s; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.nextDeadline(), clock.monotonicNow() + 30s);
  EXPECT_EQ(timer.ticks(), 1);

  // One big step passes the deadline once; the timer catches up tick by tick.
  clock.advance(95s);
  for (int i = 0; i < 1000 && timer.ticks() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(timer.ticks(), 4);
  timer.stop();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WakeStopsASleeperWithoutMovingTheClock) {
  ManualClock clock;
  MonoTime before = clock.monotonicNow();
  TimerThread timer(clock, 1h);
  ASSERT_TRUE(clock.waitForSleepers(1));
  timer.stop();
  EXPECT_EQ(timer.ticks(), 0);
  EXPECT_EQ(clock.monotonicNow(), before);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WakesOnlyTheSleepersWhoseDeadlinePassed) {
  ManualClock clock;
  Interrupt shared;
  MonoTime start = clock.monotonicNow();
  std::atomic<int> done{0};
  std::atomic<bool> shortResult{false}, longResult{true};
  std::thread shortSleeper([&] {
    shortResult = clock.sleepUntil(start + 10s, shared);
    done++;
  });
  std::thread longSleeper([&] {
    longResult = clock.sleepUntil(start + 60s, shared);
    done++;
  });
  ASSERT_TRUE(clock.waitForSleepers(2));
  EXPECT_EQ(clock.nextDeadline(), start + 10s);

  clock.advance(10s);
  shortSleeper.join();
  EXPECT_TRUE(shortResult);
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(clock.nextDeadline(), start + 60s);

  shared.wake();
  longSleeper.join();
  EXPECT_FALSE(longResult);
  EXPECT_FALSE(clock.nextDeadline().has_value());
}

TEST(ManualClock, WaitForSleepersGivesUpAfterItsTimeout) {
  ManualClock clock;
  EXPECT_FALSE(clock.waitForSleepers(1, 5ms));
}

}  // namespace
}  // namespace tessaro
