// Waiting on one descriptor with a deadline, for the few places that talk
// to a local socket without an event loop. Header-only, so the launcher,
// which links none of the program's libraries, can use it too.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace tessaro {

// Whether `fd` became ready for `events` before `deadline`; an interrupted
// wait goes on, any other poll failure ends it.
inline bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace tessaro
