// The session's traffic statistics view, the boxed performance report and
// the monitor thread that measures latency and writes the report while the
// session is connected.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/mac_host_sim.h"
#include "platform/mac_tools.h"
#include "tunnel/client.h"

namespace tessaro {

namespace {

constexpr Duration kDefaultStatsInterval = std::chrono::seconds(300);
constexpr auto kTCPLatencyLimit = std::chrono::seconds(3);

// Connects to host:port by the deadline; the name is looked up, and the
// socket made, as the session's server dial does it (`path`), so the probe
// takes the server connection's path.
Error connectWithin(const std::string& host, int64_t port, const DialPath& path,
                    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> addresses{host};
  if (!isIPLiteral(host)) {
    auto limited = WithDeadline(Background(), deadline);
    auto found = path.lookup(limited.ctx, host);
    limited.cancel();
    if (!found) return found.error();
    addresses = std::move(*found);
  }
  Error last = Error::New("no address");
  for (const std::string& address : addresses) {
    auto target = ipSocketAddress(address, static_cast<uint16_t>(port));
    if (!target) continue;
    auto made = path.socket(target->get(), SOCK_STREAM);
    if (!made) {
      last = made.error();
      continue;
    }
    const int fd = *made;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, target->get(), target->length);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::FromErrno(errno, "dial tcp");
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      if (ready <= 0) {
        last = Error::New("dial tcp: i/o timeout");
        ::close(fd);
        continue;
      }
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error::FromErrno(soerr, "dial tcp");
        ::close(fd);
        continue;
      }
    }
    ::close(fd);
    return {};
  }
  return last;
}

}  // namespace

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
    if (WallTime start = sendStats->startTime(); start != WallTime{}) v.connectionDuration = clock->now() - start;
  }
  if (receiveStats) v.bytesReceived = receiveStats->GetReceiveStats().second;
  if (latencyStats) v.currentLatency = std::get<0>(latencyStats->GetLatencyStats());
  for (const auto& line : perf::reportLines(translator, v)) logWithLevel(LevelInfo, "SYS", "%s", line);
}

void Harborline::startPerformanceMonitor() {
  std::shared_ptr<Interrupt> stop;
  {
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
  const Duration period = config && config->StatsInterval > 0 ? Duration(std::chrono::seconds(config->StatsInterval))
                                                               : kDefaultStatsInterval;
  perfMonitorThreads_.start(stop, [this, stop, period] {
    logDebugKey("SYS", "performance_monitor_started", period);
    MonoTime next = clock->monotonicNow() + period;
    for (;;) {
      if (!clock->sleepUntil(next, *stop)) {
        logDebugKey("SYS", "performance_monitor_stop_received");
        break;
      }
      // Like a ticker: a late tick is not followed by a burst of others.
      next += period;
      if (const MonoTime now = clock->monotonicNow(); next <= now) next = now + period;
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

void Harborline::measureLatency() {
  if (!IsConnected()) return;
  std::shared_ptr<CommandRunner> runner = host ? host->tools() : processHost()->tools();
  CommandSpec spec;
  spec.program = mactools::kPing;
  spec.args = {"-c", "1", "-W", "3000", serverHost};
  spec.mergeOutput = true;
  const auto start = std::chrono::steady_clock::now();
  CommandResult result = runner->run(spec);
  const Duration elapsed = std::chrono::steady_clock::now() - start;
  if (result.err) {
    measureTCPLatency();
    return;
  }
  if (latencyStats) latencyStats->UpdateLatency(elapsed, clock->now());
}

void Harborline::measureTCPLatency() {
  const auto start = std::chrono::steady_clock::now();
  Error err = connectWithin(serverHost, serverPort, dialPath, start + kTCPLatencyLimit);
  if (err) {
    logKey(LevelWarn, "SYS", "sys.latency_measure_failed", err);
    return;
  }
  if (latencyStats) latencyStats->UpdateLatency(std::chrono::steady_clock::now() - start, clock->now());
}

}  // namespace tessaro
