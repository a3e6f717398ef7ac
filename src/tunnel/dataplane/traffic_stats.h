// Counters of the tunnel's traffic, each record under its own lock. The
// session's writers and frame reader update them; the status snapshot and
// the performance report read them. Times come from the session's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/i18n.h"
#include "runtime/time.h"

namespace tessaro {

struct SendStats {
  mutable std::mutex mu;  // taken for every packet: a plain mutex costs less than a shared one
  uint64_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint64_t PacketsDropped = 0;  // frames whose write failed
  uint64_t PacketsOversize = 0; // packets read from the device longer than a frame may carry; dropped
  WallTime StartTime{};         // first counted packet; zero until then
  WallTime LastSentTime{};
  double ThroughputMbps = 0;

  // Counts one packet and recomputes the throughput.
  void UpdateStats(uint64_t bytes, WallTime now);
  // The send path's counter: the same, but the throughput only on every
  // tenth packet (one lock, no float work on the other nine).
  void updateStatsFast(uint64_t bytes, WallTime now);
  void addSent(uint64_t bytes, WallTime now) { updateStatsFast(bytes, now); }
  void addDropped() {
    std::lock_guard lock(mu);
    ++PacketsDropped;
  }
  void addOversize() {
    std::lock_guard lock(mu);
    ++PacketsOversize;
  }
  uint64_t packetsOversize() const {
    std::lock_guard lock(mu);
    return PacketsOversize;
  }
  // packetsSent, bytesSent, packetsDropped, throughputMbps
  std::tuple<uint64_t, uint64_t, uint64_t, double> GetStats() const;
  WallTime startTime() const {
    std::lock_guard lock(mu);
    return StartTime;
  }
  uint64_t bytesSent() const {
    std::lock_guard lock(mu);
    return BytesSent;
  }

 private:
  void countLocked(uint64_t bytes, WallTime now);
  void throughputLocked();
};

struct ReceiveStats {
  mutable std::mutex mu;
  uint64_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  WallTime StartTime{};
  WallTime LastRecvTime{};

  void UpdateReceiveStats(uint64_t bytes, WallTime now);
  void addReceived(uint64_t bytes, WallTime now) { UpdateReceiveStats(bytes, now); }
  // packetsReceived, bytesReceived
  std::pair<uint64_t, uint64_t> GetReceiveStats() const;
  uint64_t bytesReceived() const {
    std::lock_guard lock(mu);
    return BytesReceived;
  }
};

struct LatencyStats {
  mutable std::shared_mutex mu;
  Duration CurrentLatency{};
  Duration AverageLatency{};
  Duration MaxLatency{};
  Duration MinLatency{};
  WallTime LastPingTime{};
  Duration LatencySum{};
  uint64_t MeasurementCount = 0;

  void UpdateLatency(Duration latency, WallTime now);
  // current, average, max, min
  std::tuple<Duration, Duration, Duration, Duration> GetLatencyStats() const;
};

// One value of the performance statistics map.
using PerfValue = std::variant<uint64_t, int64_t, double, Duration>;
using PerfStats = std::map<std::string, PerfValue>;

namespace perf {

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P, E.
std::string formatBytes(uint64_t bytes);
// "999ns", "1.5μs", "1.0ms", "1.50s".
std::string formatLatency(Duration d);
// "59s", "1m1s", "1h2m" (the report's connection duration, not Go's form).
std::string formatDuration(Duration d);
// Columns on a terminal: one per character up to U+007F, two for any other.
size_t displayWidth(const std::string& text);

// What the boxed report shows; a row is left out when its value is absent.
struct ReportValues {
  std::optional<uint64_t> bytesSent;
  std::optional<uint64_t> bytesReceived;
  std::optional<double> throughputMbps;
  std::optional<Duration> currentLatency;      // shown only above zero
  std::optional<Duration> connectionDuration;  // since the first sent packet
};
std::vector<std::string> reportLines(const Translator& translator, const ReportValues& values);
// The title in 33 columns: cut to fit, the smaller half of the rest left.
std::string centredTitle(const std::string& title);
// "│ label value │": the label padded to 20 columns, the value to 12 on the
// left; neither is cut.
std::string reportRow(const std::string& label, const std::string& value);

}  // namespace perf

// The performance monitor's threads. Owned by the session and declared
// after everything the threads use, so its destructor wakes and joins them
// before any of that is destroyed.
class PerformanceMonitorThreads {
 public:
  PerformanceMonitorThreads() = default;
  PerformanceMonitorThreads(const PerformanceMonitorThreads&) = delete;
  PerformanceMonitorThreads& operator=(const PerformanceMonitorThreads&) = delete;
  ~PerformanceMonitorThreads();

  void start(std::shared_ptr<Interrupt> stop, std::function<void()> body);
  // Wakes every monitor and waits for them to end.
  void stopAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Interrupt> stop;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace tessaro
