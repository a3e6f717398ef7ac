// A bounded pool of threads for the DNS proxy's blocking work: at most
// `maxThreads` threads, started one at a time as work arrives and nobody
// is idle, and a backlog of at most `maxBacklog` waiting tasks. A task
// offered while the backlog is full is refused and counted, never queued
// without bound and never given a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro::dnspolicy {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t maxThreads, size_t maxBacklog);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and one more drop) when the backlog is full or the pool stopped;
  // the task is then destroyed on the caller's thread without running.
  bool trySubmit(Task task);
  // Refuses new tasks, runs those already waiting, and joins every thread.
  // Tasks are expected to end promptly once their owner has cancelled them.
  void Stop();
  // The same, but waits at most `limit` for the threads to finish; false
  // when some are still busy (a later Stop or the destructor joins them).
  bool StopWithin(std::chrono::steady_clock::duration limit);

  uint64_t dropped() const;
  size_t threadCount() const;

 private:
  void run();

  const size_t maxThreads_;
  const size_t maxBacklog_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable exited_;
  size_t live_ = 0;  // threads that have not left run()
  std::deque<Task> backlog_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace tessaro::dnspolicy
