// A LAN gateway on the session's data path whose decisions the test sets and
// whose calls it records.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/session_engine.h"

namespace tessaro::fakes {

class FakeSessionGateway : public SessionGateway {
 public:
  explicit FakeSessionGateway(std::string mode) : mode_(std::move(mode)) {}

  std::atomic<bool> allowInbound{true};   // AllowsPacket and the service filter of writeServicePacket
  std::atomic<bool> admitReplies{true};   // writeServiceReply
  std::atomic<int> allowsCalls{0};
  std::atomic<int> serviceWrites{0};      // writeServicePacket calls
  std::atomic<int> replyCalls{0};         // writeServiceReply calls

  std::string configuredMode() const override { return mode_; }
  bool AllowsPacket(std::span<const uint8_t>) override {
    ++allowsCalls;
    return allowInbound.load();
  }
  Error writeServicePacket(std::span<const uint8_t>, const std::function<Error()>& write,
                           const std::function<bool()>& current) override {
    std::lock_guard lock(mu_);
    ++serviceWrites;
    if (current && !current()) return {};
    if (!allowInbound.load()) return {};
    return write();
  }
  Outcome writeServiceReply(std::span<const uint8_t>, const std::function<Error()>& write,
                            const std::function<bool()>& current) override {
    std::lock_guard lock(mu_);
    ++replyCalls;
    if (!current() || !admitReplies.load()) return {};
    return Outcome{true, write()};
  }

 private:
  std::string mode_;
  std::mutex mu_;
};

}  // namespace tessaro::fakes
