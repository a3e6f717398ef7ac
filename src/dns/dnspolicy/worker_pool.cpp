/*
 * Runs queued tasks on threads that are started on demand and stay until the pool stops.
 * trySubmit() queues a task and may add a thread, run() takes tasks from the front, and
 * StopWithin() waits for live_ to reach zero before it joins. The state they share is guarded by
 * mu_, which is released while a task runs.
 */
#include "dns/dnspolicy/worker_pool.h"

namespace tessaro::dnspolicy {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxBacklog)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxBacklog_(maxBacklog) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::trySubmit(Task task) {
  {
    std::lock_guard lock(mu_);
    // Tasks that idle threads are about to take do not count as waiting: with a limit of 64 and 2
    // idle threads, the 67th is refused.
    if (stopping_ || backlog_.size() >= maxBacklog_ + idle_) {
      ++dropped_;
    } else {
      backlog_.push_back(std::move(task));
      if (backlog_.size() > idle_ && threads_.size() < maxThreads_) {
        ++live_;
        threads_.emplace_back([this] { run(); });
      }
      ready_.notify_one();
      return true;
    }
  }
  return false;  // `task` is destroyed here, outside the lock
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !backlog_.empty(); });
    --idle_;
    if (backlog_.empty()) {  // stopping, nothing left
      --live_;
      exited_.notify_all();
      return;
    }
    Task task = std::move(backlog_.front());
    backlog_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::Stop() { StopWithin(std::chrono::steady_clock::duration::max()); }

bool WorkerPool::StopWithin(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  const auto pred = [&] { return live_ == 0; };
  // The longest duration has its own branch, since adding it to the current time would overflow.
  if (limit == std::chrono::steady_clock::duration::max()) {
    exited_.wait(lock, pred);
  } else if (!exited_.wait_for(lock, limit, pred)) {
    return false;
  }
  std::vector<std::thread> threads;
  // Swapped out under the lock, so that two stops at once do not join the same thread twice.
  threads.swap(threads_);
  lock.unlock();
  for (auto& t : threads) t.join();
  return true;
}

uint64_t WorkerPool::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tessaro::dnspolicy
