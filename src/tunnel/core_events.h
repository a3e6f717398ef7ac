// What the session tells the desktop controller: core events (state changes
// and log lines) through one callback, and a status snapshot on request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/i18n.h"
#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

// Where a running reconnect stands, carried with its "reconnecting" states.
// All empty outside a reconnect.
struct ReconnectProgress {
  int64_t Attempt = 0;  // the attempt under way or waited for, from 1
  int64_t Limit = 0;    // the attempts this run may make
  // "waiting" (for the next attempt, until NextAttemptAt), "network" (for
  // the physical network), "connecting" or "verifying" (the new link's
  // health check).
  std::string Step;
  WallTime NextAttemptAt{};  // zero unless waiting
  std::string Reason;        // why the reconnect started, in the session's words
  // What kind of event started it: "server_silent" (the keepalive heard no
  // answer), "network_changed" (the host's route or gateway changed) or
  // "link_lost" (any other break of the link).
  std::string ReasonKind;
  Error LastError;  // why the previous attempt failed; empty before the first failure
  std::string LastErrorText;  // its text

  bool empty() const { return Attempt == 0 && Step.empty(); }
};

struct CoreEvent {
  // "log", "state", or "trace": a line of the core log for whoever follows
  // the session's stages and timings, which the window does not show.
  std::string Kind;
  std::string Level;    // log and trace: "error" ... "trace"; state: ""
  std::string Message;
  std::string Status;   // state: the state word; log: ""
  WallTime Timestamp{};  // zero: filled with now when emitted
  ReconnectProgress Reconnect{};  // state "reconnecting" of a reconnect run
  // log: the line in each language of the window when the catalogue wrote
  // its message (see LogSink); empty otherwise
  BilingualText Texts{};
};

struct CoreSnapshot {
  std::string Status;  // "disconnected" when no state was ever set
  std::string AssignedIP;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  WallTime ConnectedAt{};
  std::string Message;
  std::string Error;
  ReconnectProgress Reconnect{};  // while the status is "reconnecting"
};

using CoreEventSink = std::function<void(const CoreEvent&)>;

}  // namespace tessaro
