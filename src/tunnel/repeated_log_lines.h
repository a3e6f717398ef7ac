// Lines a server can cause once for every packet it sends (an unknown
// message type, a frame of an unknown protocol, an Echo Response, an IPv4
// packet before the data phase) are limited per session: each kind (named
// by its catalogue key) writes a burst of lines per window and only counts
// the rest. The count is reported in one line, with the last line written
// as its example, once the window of the burst has ended.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/time.h"
#include "tunnel/sstp/log_burst_limiter.h"

namespace tessaro {

class RepeatedLogLines {
 public:
  static constexpr int64_t kBurst = 10;
  static constexpr Duration kWindow = std::chrono::seconds(60);

  RepeatedLogLines(int64_t burst = kBurst, Duration window = kWindow) : burst_(burst), window_(window) {}

  struct Summary {
    int level = 0;
    std::string category;
    int64_t suppressed = 0;
    std::string example;
  };

  // Whether a line of `kind` is written at `now`. When the kind's earlier
  // burst had lines suppressed and its window has ended, `ended` receives
  // the summary to report first.
  bool admit(std::string_view kind, MonoTime now, std::optional<Summary>& ended);
  // The line written for an admitted kind: the example of its summary.
  void wrote(std::string_view kind, int level, std::string_view category, const std::string& text);
  // The summaries of every kind whose window has ended by `now` with lines
  // suppressed; with `all`, of every kind that has lines suppressed.
  std::vector<Summary> takeEnded(MonoTime now, bool all);

 private:
  struct Kind {
    explicit Kind(int64_t burst, Duration window) : limiter(burst, window) {}
    LogBurstLimiter limiter;
    int level = 0;
    std::string category;
    std::string example;
  };
  Kind& kindLocked(std::string_view kind);

  const int64_t burst_;
  const Duration window_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Kind>, std::less<>> kinds_;
};

}  // namespace tessaro
