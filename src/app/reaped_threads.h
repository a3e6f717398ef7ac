// Threads the controller starts for work that ends by itself (a session's
// run, a wake task). Each is joined soon after it finishes, by the next
// start or reap, so the process keeps no stack or thread handle of work that
// is over: only the running threads and those that finished since the last
// reap are held.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tessaro {

class ReapedThreads {
 public:
  ReapedThreads() = default;
  // Joins every thread, running ones included.
  ~ReapedThreads() { joinAll(); }
  ReapedThreads(const ReapedThreads&) = delete;
  ReapedThreads& operator=(const ReapedThreads&) = delete;

  // Runs `task` on a new thread. `task` (and what it holds) is destroyed on
  // that thread before it counts as finished.
  void start(std::function<void()> task);
  // Joins the threads that have finished. Never waits for a running one.
  void reap();
  void joinAll();
  // Threads held, running or finished and not yet joined.
  size_t held();

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace tessaro
