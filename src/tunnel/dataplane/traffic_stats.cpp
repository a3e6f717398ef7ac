/*
 * Keeps running totals of tunnel traffic and latency under per-record locks, formats such values
 * as a boxed terminal report, and runs background threads that can be stopped together. Updaters
 * take the record's mutex and then call the Locked helpers, which rely on it being held; getters
 * copy their fields under the same lock, so one call yields a consistent set. In the report code,
 * text is split into UTF-8 characters first, so cutting and padding count columns instead of
 * bytes. The thread list pairs each thread with an interrupt and a finished flag, which lets old
 * entries be reaped while others run.
 */
#include "tunnel/dataplane/traffic_stats.h"

#include <chrono>

#include "runtime/format.h"

namespace tessaro {

// Requires mu to be held. A zero StartTime means nothing has been counted yet, so only the first
// packet sets it.
void SendStats::countLocked(uint64_t bytes, WallTime now) {
  if (StartTime == WallTime{}) StartTime = now;
  ++PacketsSent;
  BytesSent += bytes;
  LastSentTime = now;
}

// Averages over the whole span since the first packet, not a recent window: 1,250,000 bytes across
// 2 s give 10,000,000 bits, hence 5 Mbps. While first and last times coincide, the old value
// stays, which avoids dividing by zero.
void SendStats::throughputLocked() {
  const double seconds = std::chrono::duration<double>(LastSentTime - StartTime).count();
  if (seconds > 0) ThroughputMbps = static_cast<double>(BytesSent) * 8 / seconds / 1000000;
}

void SendStats::UpdateStats(uint64_t bytes, WallTime now) {
  std::lock_guard lock(mu);
  countLocked(bytes, now);
  throughputLocked();
}

void SendStats::updateStatsFast(uint64_t bytes, WallTime now) {
  std::lock_guard lock(mu);
  countLocked(bytes, now);
  // Between multiples of ten the stored throughput lags behind the byte count; if only this path
  // is used, it stays 0 until the tenth packet.
  if (PacketsSent % 10 == 0) throughputLocked();
}

std::tuple<uint64_t, uint64_t, uint64_t, double> SendStats::GetStats() const {
  std::lock_guard lock(mu);
  return {PacketsSent, BytesSent, PacketsDropped, ThroughputMbps};
}

void ReceiveStats::UpdateReceiveStats(uint64_t bytes, WallTime now) {
  std::lock_guard lock(mu);
  if (StartTime == WallTime{}) StartTime = now;
  ++PacketsReceived;
  BytesReceived += bytes;
  LastRecvTime = now;
}

std::pair<uint64_t, uint64_t> ReceiveStats::GetReceiveStats() const {
  std::lock_guard lock(mu);
  return {PacketsReceived, BytesReceived};
}

void LatencyStats::UpdateLatency(Duration latency, WallTime now) {
  std::unique_lock lock(mu);
  CurrentLatency = latency;
  LastPingTime = now;
  // Zero doubles as "no minimum yet"; without that test the initial zero would beat every positive
  // sample.
  if (MinLatency == Duration::zero() || MinLatency > latency) MinLatency = latency;
  if (MaxLatency < latency) MaxLatency = latency;
  ++MeasurementCount;
  LatencySum += latency;
  // The count was raised just above, so the divisor is at least 1. Integer division drops the
  // fraction of a tick.
  AverageLatency = Duration(LatencySum.count() / static_cast<int64_t>(MeasurementCount));
}

std::tuple<Duration, Duration, Duration, Duration> LatencyStats::GetLatencyStats() const {
  std::shared_lock lock(mu);
  return {CurrentLatency, AverageLatency, MaxLatency, MinLatency};
}

namespace perf {

std::string formatBytes(uint64_t bytes) {
  if (bytes < 1024) return Sprintf("%d B", bytes);
  uint64_t div = 1024;
  int exp = 0;
  // For 1048576 bytes n starts at 1024, so one pass sets div to 1048576 and exp to 1, giving "1.0
  // MB". Even the largest uint64_t stops at exp 5, the last letter.
  for (uint64_t n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return Sprintf("%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string formatLatency(Duration d) {
  const auto ns = d.count();
  if (ns < 1000) return Sprintf("%.0fns", static_cast<double>(ns));
  if (ns < 1000000) return Sprintf("%.1fμs", static_cast<double>(ns) / 1000);
  if (ns < 1000000000) return Sprintf("%.1fms", static_cast<double>(ns) / 1000000);
  return Sprintf("%.2fs", static_cast<double>(ns) / 1e9);
}

std::string formatDuration(Duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  if (seconds < 60) return Sprintf("%.0fs", seconds);
  const int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 3600) return Sprintf("%dm%ds", whole / 60, whole % 60);
  return Sprintf("%dh%dm", whole / 3600, (whole % 3600) / 60);
}

namespace {

// The UTF-8 sequence lengths of `text`'s characters, in order.
std::vector<std::pair<size_t, size_t>> characters(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;  // {offset, length}
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the string is shortened, so callers never index past it.
    if (i + len > text.size()) len = text.size() - i;
    out.push_back({i, len});
    i += len;
  }
  return out;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The box has 35 columns between its borders; a space on each side leaves 33, which is also a
// row's 20 + 1 + 12.
constexpr size_t kInner = 33;

}  // namespace

std::string centredTitle(const std::string& title) {
  std::string kept;
  size_t width = 0;
  for (auto [off, len] : characters(title)) {
    const size_t w = len == 1 && static_cast<unsigned char>(title[off]) < 0x80 ? 1 : 2;
    if (width + w > kInner) break;
    kept.append(title, off, len);
    width += w;
  }
  // A title 10 columns wide leaves 23: 11 go left and 12 right.
  const size_t left = (kInner - width) / 2;
  return spaces(left) + kept + spaces(kInner - width - left);
}

std::string reportRow(const std::string& label, const std::string& value) {
  const size_t lw = displayWidth(label), vw = displayWidth(value);
  // The comparisons keep the unsigned subtractions from wrapping when a text exceeds its column;
  // such a row just grows wider.
  return "│ " + label + spaces(lw < 20 ? 20 - lw : 0) + " " + spaces(vw < 12 ? 12 - vw : 0) + value + " │";
}

size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (auto [off, len] : characters(text)) width += len == 1 && static_cast<unsigned char>(text[off]) < 0x80 ? 1 : 2;
  return width;
}

std::vector<std::string> reportLines(const Translator& tr, const ReportValues& v) {
  std::vector<std::string> lines;
  lines.push_back("┌" + repeat("─", 35) + "┐");
  lines.push_back("│ " + centredTitle(tr.Translate("performance_stats_report")) + " │");
  lines.push_back("├" + repeat("─", 35) + "┤");
  if (v.bytesSent) lines.push_back(reportRow(tr.Translate("bytes_sent_label"), formatBytes(*v.bytesSent)));
  if (v.bytesReceived) lines.push_back(reportRow(tr.Translate("bytes_received_label"), formatBytes(*v.bytesReceived)));
  if (v.throughputMbps) lines.push_back(reportRow(tr.Translate("average_speed_label"), Sprintf("%.2f Mbps", *v.throughputMbps)));
  if (v.currentLatency && *v.currentLatency > Duration::zero())
    lines.push_back(reportRow(tr.Translate("current_latency_label"), formatLatency(*v.currentLatency)));
  if (v.connectionDuration)
    lines.push_back(reportRow(tr.Translate("connection_duration"), formatDuration(*v.connectionDuration)));
  lines.push_back("└" + repeat("─", 35) + "┘");
  return lines;
}

}  // namespace perf

PerformanceMonitorThreads::~PerformanceMonitorThreads() { stopAll(); }

void PerformanceMonitorThreads::start(std::shared_ptr<Interrupt> stop, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The flag is set as the thread's last step, so joining here waits only for its exit, even
    // though mu_ is held.
    if (it->finished->load()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.push_back(Entry{std::thread([body = std::move(body), finished] {
                             body();
                             finished->store(true);
                           }),
                           std::move(stop), finished});
}

void PerformanceMonitorThreads::stopAll() {
  // Entries are moved out under the lock and joined without it, so a slow monitor does not block
  // start().
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(entries_);
  }
  for (auto& e : all) {
    // The wake must precede the join, or a body waiting on its interrupt would never return.
    // Without an interrupt, the join waits for the body to end by itself.
    if (e.stop) e.stop->wake();
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace tessaro
