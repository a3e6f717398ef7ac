/*
 * Runs each task on its own thread and joins it after its finished flag is set; entries leave the
 * shared list under the lock and are joined outside it, so a join does not block other callers.
 */
#include "app/reaped_threads.h"

namespace tessaro {

void ReapedThreads::start(std::function<void()> task) {
  reap();
  std::lock_guard lock(mu_);
  Entry& entry = entries_.emplace_back();
  // List nodes keep their address through splice and swap, so the thread can hold a reference to
  // its entry.
  entry.thread = std::thread([&entry, task = std::move(task)]() mutable {
    task();
    task = nullptr;
    entry.finished.store(true, std::memory_order_release);
  });
}

void ReapedThreads::reap() {
  std::list<Entry> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->finished.load(std::memory_order_acquire)) done.splice(done.end(), entries_, it);
      it = next;
    }
  }
  // A finished thread has only its return left to do.
  for (Entry& e : done)
    if (e.thread.joinable()) e.thread.join();
}

void ReapedThreads::joinAll() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(entries_);
  }
  for (Entry& e : all)
    if (e.thread.joinable()) e.thread.join();
}

size_t ReapedThreads::held() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tessaro
