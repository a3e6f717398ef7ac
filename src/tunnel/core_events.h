// What the session tells the desktop controller: core events (state changes
// and log lines) through one callback, and a status snapshot on request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/time.h"

namespace tessaro {

struct CoreEvent {
  std::string Kind;     // "log" or "state"
  std::string Level;    // log: "error" ... "trace"; state: ""
  std::string Message;  // always redacted
  std::string Status;   // state: the state word; log: ""
  WallTime Timestamp{};  // zero: filled with now when emitted
};

struct CoreSnapshot {
  std::string Status;  // "disconnected" when no state was ever set
  std::string AssignedIP;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  WallTime ConnectedAt{};
  std::string Message;
  std::string Error;
};

using CoreEventSink = std::function<void(const CoreEvent&)>;

}  // namespace tessaro
