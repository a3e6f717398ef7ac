// The threads a server loop starts, one per connection or peer session.
// Threads whose function returned are joined by reap(), which the loop
// calls as it comes round, so a long-running loop keeps no dead threads;
// joinAll() waits for the rest when the loop ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { joinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `fn` on a new thread of the group.
  void start(std::function<void()> fn);
  // How many threads of the group are still running their function.
  size_t running() const;
  // Joins the threads whose function has returned.
  void reap();
  // Waits for every thread of the group, those started meanwhile included.
  void joinAll();

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace tessaro
