/*
 * Runs posted tasks on threads that share one queue; the stop flag, under the queue's mutex,
 * decides whether a task is queued or cancelled.
 */
#include "shell/worker_pool.h"

namespace tessaro {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(ShellTask task) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      tasks_.push_back(std::move(task));
      cv_.notify_one();
      return true;
    }
  }
  if (task.cancel) task.cancel();
  return false;
}

void WorkerPool::stop() {
  std::deque<ShellTask> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(tasks_);
    cv_.notify_all();
  }
  // Cancels run with the lock released, so one that calls post() does not deadlock.
  for (auto& t : dropped) {
    if (t.cancel) t.cancel();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::loop() {
  for (;;) {
    ShellTask task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      // Queued tasks come first; an empty queue here means stopped_ is set.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task.run();
  }
}

}  // namespace tessaro
