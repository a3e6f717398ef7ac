// The session's traffic statistics view, the boxed performance report and
// the monitor thread that measures latency and writes the report while the
// session is connected.
#include <chrono>

#include "platform/mac_host_sim.h"
#include "platform/mac_tools.h"
#include "tunnel/client.h"
#include "tunnel/sstp/tcp_connect.h"

namespace tessaro {

namespace {

constexpr Duration kDefaultStatsInterval = std::chrono::seconds(300);
constexpr auto kTCPLatencyLimit = std::chrono::seconds(3);

}  // namespace

// Each group of keys is present only when its source exists, so a reader must allow for missing
// keys rather than expect zeros.
PerfStats Harborline::GetPerformanceStats() const {
  PerfStats out;
  if (sendStats) {
    auto [packets, bytes, dropped, mbps] = sendStats->GetStats();
    out["packets_sent"] = packets;
    out["bytes_sent"] = bytes;
    out["packets_dropped"] = dropped;
    out["throughput_mbps"] = mbps;
  }
  if (receiveStats) {
    auto [packets, bytes] = receiveStats->GetReceiveStats();
    out["packets_received"] = packets;
    out["bytes_received"] = bytes;
  }
  if (latencyStats) {
    auto [current, average, max, min] = latencyStats->GetLatencyStats();
    out["current_latency"] = current;
    out["average_latency"] = average;
    out["max_latency"] = max;
    out["min_latency"] = min;
  }
  if (config) {
    out["mtu_optimized_buffer"] = int64_t{1472};
    out["worker_threads"] = config->WorkerThreads;
  }
  return out;
}

void Harborline::LogPerformanceStats() {
  perf::ReportValues v;
  if (sendStats) {
    auto [packets, bytes, dropped, mbps] = sendStats->GetStats();
    v.bytesSent = bytes;
    v.throughputMbps = mbps;
    // A default start time means no start was recorded; the duration then keeps its initial value
    // instead of being counted from the clock's epoch.
    if (WallTime start = sendStats->startTime(); start != WallTime{}) v.connectionDuration = clock->now() - start;
  }
  if (receiveStats) v.bytesReceived = receiveStats->GetReceiveStats().second;
  if (latencyStats) v.currentLatency = std::get<0>(latencyStats->GetLatencyStats());
  // More verbose levels compare greater, so this leaves when Info is filtered out, before any
  // report text is built.
  if (LevelInfo > currentLevel()) return;
  const std::vector<std::string> lines = perf::reportLines(translator, v);
  // The same rows in each language of the window.
  std::vector<std::string> english, chinese;
  if (linesWatched()) {
    english = perf::reportLines(Translator("en"), v);
    chinese = perf::reportLines(Translator("zh"), v);
  }
  // With nobody watching, english is empty and every row gets an empty BilingualText. The bound is
  // checked on english alone, so both languages must produce the same number of rows.
  for (size_t i = 0; i < lines.size(); ++i)
    logLine(LevelInfo, "SYS", lines[i], i < english.size() ? BilingualText{english[i], chinese[i]} : BilingualText{});
}

void Harborline::startPerformanceMonitor() {
  std::shared_ptr<Interrupt> stop;
  {
    // Testing the flag and publishing the stop object under one lock lets only one of two
    // simultaneous callers start a thread.
    std::unique_lock lock(mutex);
    if (!perfMonitorRunning) {
      stop = std::make_shared<Interrupt>();
      perfMonitorStop = stop;
      perfMonitorRunning = true;
    }
  }
  if (!stop) {
    logDebugKey("SYS", "performance_monitor_already_running");
    return;
  }
  // A missing config or an interval of zero or less falls back to 300 seconds.
  const Duration period = config && config->StatsInterval > 0 ? Duration(std::chrono::seconds(config->StatsInterval))
                                                               : kDefaultStatsInterval;
  perfMonitorThreads_.start(stop, [this, stop, period] {
    logDebugKey("SYS", "performance_monitor_started", period);
    MonoTime next = clock->monotonicNow() + period;
    for (;;) {
      // The stop is noticed only in this sleep; a measurement or report already under way is
      // finished first.
      if (!clock->sleepUntil(next, *stop)) {
        logDebugKey("SYS", "performance_monitor_stop_received");
        break;
      }
      // Like a ticker: a late tick is not followed by a burst of others.
      next += period;
      // With a 300 s period, a tick due at 300 that wakes at 310 keeps 600 as the next one, so
      // lateness does not add up. Waking at 1000 finds 600 already past and moves the next tick to
      // 1300.
      if (const MonoTime now = clock->monotonicNow(); next <= now) next = now + period;
      // The thread outlives a lost connection: ticks without one are skipped and the schedule goes
      // on.
      if (!IsConnected()) continue;
      logDebugKey("SYS", "client.running_periodic_perf_check");
      measureLatency();
      LogPerformanceStats();
    }
    {
      std::unique_lock lock(mutex);
      // A newer monitor owns the fields now; leave them to it.
      if (perfMonitorStop == stop) {
        perfMonitorStop.reset();
        perfMonitorRunning = false;
      }
    }
    logDebugKey("SYS", "performance_monitor_stopped");
  });
}

// Does not wait for the thread to finish. The fields are cleared at once, so a new monitor may
// start while the old one is still ending; the old one then finds a different stop object and
// leaves the fields alone.
void Harborline::stopPerformanceMonitor() {
  std::shared_ptr<Interrupt> stop;
  {
    std::unique_lock lock(mutex);
    stop = std::move(perfMonitorStop);
    perfMonitorStop.reset();
    perfMonitorRunning = false;
  }
  if (stop) stop->wake();
}

// The ping sample is the elapsed time of the whole command, process start included, not the round
// trip that ping prints.
void Harborline::measureLatency() {
  if (!IsConnected()) return;
  std::shared_ptr<CommandRunner> runner = host ? host->tools() : processHost()->tools();
  CommandSpec spec;
  spec.program = mactools::kPing;
  // One echo request; macOS ping takes -W in milliseconds, so the reply is awaited for 3 seconds.
  spec.args = {"-c", "1", "-W", "3000", serverHost};
  spec.mergeOutput = true;
  const auto start = std::chrono::steady_clock::now();
  CommandResult result = runner->run(spec);
  const Duration elapsed = std::chrono::steady_clock::now() - start;
  // Any ping failure, such as a server that ignores ICMP, discards this timing and times a TCP
  // connect instead.
  if (result.err) {
    measureTCPLatency();
    return;
  }
  if (latencyStats) latencyStats->UpdateLatency(elapsed, clock->now());
}

void Harborline::measureTCPLatency() {
  const auto start = std::chrono::steady_clock::now();
  // The limit is passed as a point in time counted from the same start as the sample. Durations
  // here use the steady clock directly, while the session's clock only stamps the sample.
  Error err = tcpConnectWithin(serverHost, static_cast<uint16_t>(serverPort), dialPath, start + kTCPLatencyLimit);
  // A failed connect adds no sample, so the latency figures stay at their earlier values.
  if (err) {
    logKey(LevelWarn, "SYS", "sys.latency_measure_failed", err);
    return;
  }
  if (latencyStats) latencyStats->UpdateLatency(std::chrono::steady_clock::now() - start, clock->now());
}

}  // namespace tessaro
