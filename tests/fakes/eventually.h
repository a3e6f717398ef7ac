// How a test waits for what another thread or process does: it looks again
// every few milliseconds until the state holds or the limit has passed.
// The limit only ends a wait for a fault; a loaded machine may use much of
// it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessaro::fakes {

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessaro::fakes
