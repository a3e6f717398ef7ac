// One-time initialisation that, unlike std::call_once, can be asked whether
// it has run and never leaves a thrown-through state behind.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace tessaro {

class Once {
 public:
  // Runs fn the first time only; concurrent callers wait until it returned.
  void run(const std::function<void()>& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    fn();
    done_.store(true, std::memory_order_release);
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace tessaro
