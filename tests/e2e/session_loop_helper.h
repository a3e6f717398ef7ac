// The session's message loop on a thread of its own while a test watches
// what it does: cancelled and joined when the test leaves its scope, also
// when an assertion leaves it early.
#pragma once

#include <thread>

#include "runtime/context.h"
#include "runtime/error.h"
#include "tunnel/client.h"

namespace tessaro::e2e {

class SessionLoop {
 public:
  explicit SessionLoop(Harborline& session) : thread_([this, &session] { err_ = session.RunContext(ctx_.ctx); }) {}
  ~SessionLoop() { stop(); }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Cancels the loop and waits for it; what the loop returned.
  Error stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  CancelableContext ctx_ = WithCancel(Background());
  Error err_;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace tessaro::e2e
