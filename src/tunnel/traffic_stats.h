// Counters of the tunnel's traffic, each record under its own lock. The
// session's writers and frame reader update them; the status snapshot reads
// the byte totals.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "runtime/time.h"

namespace tessaro {

struct SendStats {
  mutable std::shared_mutex mu;
  uint64_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint64_t PacketsDropped = 0;
  WallTime StartTime{};
  WallTime LastSentTime{};
  double ThroughputMbps = 0;

  void addSent(uint64_t bytes, WallTime now) {
    std::unique_lock lock(mu);
    ++PacketsSent;
    BytesSent += bytes;
    LastSentTime = now;
  }
  void addDropped() {
    std::unique_lock lock(mu);
    ++PacketsDropped;
  }
  uint64_t bytesSent() const {
    std::shared_lock lock(mu);
    return BytesSent;
  }
};

struct ReceiveStats {
  mutable std::shared_mutex mu;
  uint64_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  WallTime StartTime{};
  WallTime LastRecvTime{};

  void addReceived(uint64_t bytes, WallTime now) {
    std::unique_lock lock(mu);
    ++PacketsReceived;
    BytesReceived += bytes;
    LastRecvTime = now;
  }
  uint64_t bytesReceived() const {
    std::shared_lock lock(mu);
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
};

}  // namespace tessaro
