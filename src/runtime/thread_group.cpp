#include "runtime/thread_group.h"

namespace tessaro {

void ThreadGroup::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  // The lock is held until the thread is recorded, so its end is always
  // noted after its start.
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard done(mu_);
                     finished_.push_back(id);
                   }));
}

size_t ThreadGroup::running() const {
  std::lock_guard lock(mu_);
  size_t ended = 0;
  for (uint64_t id : finished_) ended += threads_.count(id);
  return threads_.size() - ended;
}

void ThreadGroup::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> elsewhere;  // being joined by joinAll
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) {
        elsewhere.push_back(id);
        continue;
      }
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.swap(elsewhere);
  }
  for (auto& t : ended) t.join();
}

void ThreadGroup::joinAll() {
  for (;;) {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    for (auto& [id, t] : all) t.join();
    std::lock_guard lock(mu_);
    std::erase_if(finished_, [&](uint64_t id) { return all.count(id) > 0; });
  }
}

}  // namespace tessaro
