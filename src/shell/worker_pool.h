// A fixed set of threads running queued tasks in arrival order. Tasks that
// never started when the pool stops are cancelled instead, so whoever waits
// on them learns that they will not run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro {

struct ShellTask {
  std::function<void()> run;
  // Called instead of run when the task will never run; may be empty.
  std::function<void()> cancel;
};

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  // Stops and joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (after running the task's cancel on the caller's thread) once stopped.
  bool post(ShellTask task);
  // Cancels what has not started, waits for running tasks and joins the
  // threads. Idempotent; must not be called from one of the pool's threads.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ShellTask> tasks_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessaro
