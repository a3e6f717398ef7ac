#include "runtime/time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "runtime/format.h"

namespace tessaro {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

namespace {

// Writes the fraction of v/10^prec into the tail ending at w, without trailing
// zeros (and without the point when the fraction is zero); returns v/10^prec.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(Duration d) {
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1000000000) {
    // Under a second: the largest unit that keeps an integer part, "1.2ms".
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Splits a wall time into whole seconds (rounded down, also before 1970) and
// the nanoseconds past them.
// Integer arithmetic: chrono's would overflow near the ends of the range.
std::pair<std::chrono::sys_seconds, int64_t> splitSeconds(WallTime t) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    secs--;
    rem += 1000000000;
  }
  return {std::chrono::sys_seconds(seconds(secs)), rem};
}

bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string formatRFC3339Nano(WallTime t) {
  auto [secs, nanos] = splitSeconds(t);
  sys_days day = floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<seconds> hms{secs - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

Result<WallTime> parseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("parsing time %q: %s", text, why)); };
  constexpr std::string_view kForm = "not in RFC 3339 form 2006-01-02T15:04:05Z07:00";

  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !parseDigits(text, 0, 4, year) || text[4] != '-' || !parseDigits(text, 5, 2, month) ||
      text[7] != '-' || !parseDigits(text, 8, 2, day) || text[10] != 'T' || !parseDigits(text, 11, 2, hour) ||
      text[13] != ':' || !parseDigits(text, 14, 2, minute) || text[16] != ':' || !parseDigits(text, 17, 2, second)) {
    return fail(kForm);
  }
  if (month < 1 || month > 12) return fail("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
    if (n == 1) return fail(kForm);
    int64_t scale = 100000000;
    for (size_t i = 1; i < n && i <= 9; i++, scale /= 10) nanos += (rest[i] - '0') * scale;
    rest.remove_prefix(n);
  }

  int64_t offsetSeconds = 0;
  if (rest == "Z") {
    // UTC
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (!parseDigits(rest, 1, 2, oh) || !parseDigits(rest, 4, 2, om)) return fail(kForm);
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offsetSeconds = (oh * 60 + om) * 60;
    if (rest[0] == '-') offsetSeconds = -offsetSeconds;
  } else {
    return fail(kForm);
  }

  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
                 second - offsetSeconds;
  __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
    return fail("outside the representable range 1677-09-21 to 2262-04-11");
  return WallTime(duration_cast<WallTime::duration>(nanoseconds(static_cast<int64_t>(total))));
}

std::string formatLogTime(WallTime t) {
  std::time_t secs = static_cast<std::time_t>(splitSeconds(t).first.time_since_epoch().count());
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return formatRFC3339Nano(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// ---- clocks

void Interrupt::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Interrupt::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

bool Interrupt::woken() const {
  std::lock_guard lock(mu_);
  return woken_;
}

bool Clock::sleepUntil(MonoTime deadline, Interrupt& interrupt) const {
  std::unique_lock lock(interrupt.mu_);
  return !interrupt.cv_.wait_until(lock, deadline, [&] { return interrupt.woken_; });
}

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime start)
    : wallNs_(duration_cast<nanoseconds>(start.time_since_epoch()).count()),
      monoNs_(duration_cast<nanoseconds>(std::chrono::hours(24)).count()) {}

WallTime ManualClock::now() const { return WallTime(duration_cast<WallTime::duration>(nanoseconds(wallNs_.load()))); }

MonoTime ManualClock::monotonicNow() const {
  return MonoTime(duration_cast<MonoTime::duration>(nanoseconds(monoNs_.load())));
}

bool ManualClock::sleepUntil(MonoTime deadline, Interrupt& interrupt) const {
  {
    std::lock_guard lock(mu_);
    sleepers_.push_back({&interrupt, deadline});
  }
  sleepersChanged_.notify_all();
  bool reached;
  {
    // advance() updates the time before it takes this lock to notify, so a
    // deadline it passes is either seen here or wakes the wait below.
    std::unique_lock lock(interrupt.mu_);
    interrupt.cv_.wait(lock, [&] { return interrupt.woken_ || monotonicNow() >= deadline; });
    reached = !interrupt.woken_;
  }
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sleepers_.begin(), sleepers_.end(),
                           [&](const Sleeper& s) { return s.interrupt == &interrupt && s.deadline == deadline; });
    if (it != sleepers_.end()) sleepers_.erase(it);
  }
  sleepersChanged_.notify_all();
  return reached;
}

void ManualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  wallNs_ += d.count();
  monoNs_ += d.count();
  MonoTime now = monotonicNow();
  // Under mu_ a listed sleeper is still inside sleepUntil, so its Interrupt is alive.
  for (const Sleeper& s : sleepers_) {
    if (s.deadline <= now) {
      { std::lock_guard ilock(s.interrupt->mu_); }
      s.interrupt->cv_.notify_all();
    }
  }
}

void ManualClock::setWallTime(WallTime t) { wallNs_ = duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool ManualClock::waitForSleepers(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return sleepersChanged_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

std::optional<MonoTime> ManualClock::nextDeadline() const {
  std::lock_guard lock(mu_);
  std::optional<MonoTime> next;
  for (const Sleeper& s : sleepers_) {
    if (!next || s.deadline < *next) next = s.deadline;
  }
  return next;
}

}  // namespace tessaro
