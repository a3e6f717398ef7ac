#include "runtime/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaro {

const Error ErrContextCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class ContextNode;

namespace {

// Saturating `now + d`, so that "wait forever" style durations do not wrap.
MonoTime deadlineAfter(Duration d) {
  MonoTime now = std::chrono::steady_clock::now();
  if (d <= Duration::zero()) return now;
  if (d >= MonoTime::max() - now) return MonoTime::max();
  return now + std::chrono::duration_cast<MonoTime::duration>(d);
}

// The one process-wide thread behind every deadline and every after-function
// thread. Deadline timers hold only weak references, so a context destroyed
// with its timer pending is simply skipped; after-function threads are
// joined here once they have finished, so none is ever detached. The service
// itself lives for the whole process and is never destroyed, which keeps it
// clear of static destruction order.
class ContextRuntime {
 public:
  static ContextRuntime& instance() {
    static ContextRuntime* runtime = new ContextRuntime();
    return *runtime;
  }

  uint64_t addTimer(MonoTime when, std::weak_ptr<ContextNode> node) {
    std::lock_guard lock(mu_);
    startLocked();
    uint64_t id = ++nextId_;
    timers_.emplace(std::make_pair(when, id), std::move(node));
    timerIndex_.emplace(id, when);
    cv_.notify_all();
    return id;
  }

  void cancelTimer(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = timerIndex_.find(id);
    if (it == timerIndex_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    timerIndex_.erase(it);
  }

  // Runs fn on a new thread that this service joins after fn returned.
  void spawn(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    startLocked();
    uint64_t id = ++nextId_;
    try {
      // Created under the lock: the thread's final step takes the lock, so it
      // cannot report itself finished before its handle is stored.
      workers_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        {
          std::lock_guard inner(mu_);
          finished_.push_back(id);
        }
        cv_.notify_all();
      }));
    } catch (const std::system_error&) {
      // No thread to be had: run it here rather than lose it.
      lock.unlock();
      fn();
    }
  }

 private:
  ContextRuntime() = default;

  void startLocked() {
    if (started_) return;
    started_ = true;
    loop_ = std::thread([this] { run(); });
  }

  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::thread loop_;
  uint64_t nextId_ = 0;
  std::map<std::pair<MonoTime, uint64_t>, std::weak_ptr<ContextNode>> timers_;
  std::unordered_map<uint64_t, MonoTime> timerIndex_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
};

uint64_t nextNodeId() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

}  // namespace

// One registered after-function and the state that stop and the cancelling
// side race over; every transition happens under `mu`.
struct AfterFuncEntry : std::enable_shared_from_this<AfterFuncEntry> {
  enum class State { Pending, Running, Finished, Stopped };

  std::mutex mu;
  std::condition_variable cv;
  State state = State::Pending;
  std::function<void()> fn;
  std::thread::id runner;
  std::weak_ptr<ContextNode> ctx;
  uint64_t id = nextNodeId();

  // Called by the cancelling side once the context has ended.
  void start() {
    {
      std::lock_guard lock(mu);
      if (state != State::Pending) return;
      state = State::Running;
    }
    ContextRuntime::instance().spawn([self = shared_from_this()] { self->run(); });
  }

  void run() {
    {
      std::lock_guard lock(mu);
      runner = std::this_thread::get_id();
    }
    fn();
    // Captured state goes before stop() may return, so its owner can free it.
    fn = nullptr;
    {
      std::lock_guard lock(mu);
      state = State::Finished;
    }
    cv.notify_all();
  }

  bool stop();
};

class ContextNode final : public Context, public std::enable_shared_from_this<ContextNode> {
 public:
  ContextNode(std::shared_ptr<ContextNode> parent, std::optional<MonoTime> deadline, bool neverEnds)
      : parent_(std::move(parent)), deadline_(deadline), neverEnds_(neverEnds) {}

  ~ContextNode() override {
    if (parent_) parent_->removeChild(id_);
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu_);
      timer = timerId_;
    }
    if (timer) ContextRuntime::instance().cancelTimer(timer);
  }

  Error err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::optional<MonoTime> deadline() const override { return deadline_; }

  bool waitFor(Duration timeout) const override {
    std::unique_lock lock(mu_);
    auto ended = [&] { return !err_.ok(); };
    if (timeout <= Duration::zero()) return ended();
    MonoTime until = deadlineAfter(timeout);
    if (until == MonoTime::max()) {
      cv_.wait(lock, ended);
      return true;
    }
    return cv_.wait_until(lock, until, ended);
  }

  void wait() const override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !err_.ok(); });
  }

  bool neverEnds() const { return neverEnds_; }

  void cancel(const Error& reason) {
    std::map<uint64_t, std::weak_ptr<ContextNode>> children;
    std::map<uint64_t, std::shared_ptr<AfterFuncEntry>> afterFuncs;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu_);
      if (!err_.ok()) return;
      err_ = reason;
      children.swap(children_);
      afterFuncs.swap(afterFuncs_);
      timer = std::exchange(timerId_, 0);
    }
    cv_.notify_all();
    if (timer) ContextRuntime::instance().cancelTimer(timer);
    for (auto& [id, weak] : children) {
      if (auto child = weak.lock()) child->cancel(reason);
    }
    for (auto& [id, entry] : afterFuncs) entry->start();
    if (parent_) parent_->removeChild(id_);
  }

  // Links a new child so that this context's end reaches it.
  void adopt(const std::shared_ptr<ContextNode>& child) {
    if (neverEnds_) return;
    Error ended;
    {
      std::lock_guard lock(mu_);
      if (err_.ok()) {
        children_.emplace(child->id_, child);
        return;
      }
      ended = err_;
    }
    child->cancel(ended);
  }

  void addAfterFunc(const std::shared_ptr<AfterFuncEntry>& entry) {
    if (neverEnds_) return;
    {
      std::lock_guard lock(mu_);
      if (err_.ok()) {
        afterFuncs_.emplace(entry->id, entry);
        return;
      }
    }
    entry->start();
  }

  void removeAfterFunc(uint64_t id) {
    std::lock_guard lock(mu_);
    afterFuncs_.erase(id);
  }

  void armTimer(MonoTime when) {
    uint64_t timer = ContextRuntime::instance().addTimer(when, weak_from_this());
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      if (err_.ok()) {
        timerId_ = timer;
      } else {
        ended = true;
      }
    }
    if (ended) ContextRuntime::instance().cancelTimer(timer);
  }

 private:
  void removeChild(uint64_t id) {
    std::lock_guard lock(mu_);
    children_.erase(id);
  }

  const std::shared_ptr<ContextNode> parent_;
  const std::optional<MonoTime> deadline_;
  const bool neverEnds_;
  const uint64_t id_ = nextNodeId();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::map<uint64_t, std::weak_ptr<ContextNode>> children_;
  std::map<uint64_t, std::shared_ptr<AfterFuncEntry>> afterFuncs_;
  uint64_t timerId_ = 0;
};

bool AfterFuncEntry::stop() {
  std::function<void()> dropped;
  {
    std::unique_lock lock(mu);
    switch (state) {
      case State::Pending:
        state = State::Stopped;
        dropped = std::move(fn);
        break;
      case State::Running:
        if (runner == std::this_thread::get_id()) return false;
        cv.wait(lock, [&] { return state == State::Finished; });
        return false;
      case State::Finished:
      case State::Stopped:
        return false;
    }
  }
  if (auto node = ctx.lock()) node->removeAfterFunc(id);
  return true;
}

namespace {

void ContextRuntime::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!finished_.empty()) {
      std::vector<std::thread> done;
      for (uint64_t id : finished_) {
        auto it = workers_.find(id);
        if (it == workers_.end()) continue;
        done.push_back(std::move(it->second));
        workers_.erase(it);
      }
      finished_.clear();
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
      continue;
    }
    if (!timers_.empty() && timers_.begin()->first.first <= std::chrono::steady_clock::now()) {
      auto first = timers_.begin();
      std::weak_ptr<ContextNode> weak = std::move(first->second);
      timerIndex_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      if (auto node = weak.lock()) node->cancel(ErrDeadlineExceeded);
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      cv_.wait(lock);
    } else {
      // A copy: the entry may be erased while the lock is released.
      MonoTime next = timers_.begin()->first.first;
      cv_.wait_until(lock, next);
    }
  }
}

std::shared_ptr<ContextNode> nodeOf(const ContextPtr& ctx) {
  // Context can only be derived by ContextNode (its constructor is private).
  if (!ctx) return std::static_pointer_cast<ContextNode>(Background());
  return std::static_pointer_cast<ContextNode>(ctx);
}

}  // namespace

ContextPtr Background() {
  static const std::shared_ptr<ContextNode> background =
      std::make_shared<ContextNode>(nullptr, std::nullopt, true);
  return background;
}

CancelableContext WithCancel(const ContextPtr& parent) {
  auto up = nodeOf(parent);
  auto node = std::make_shared<ContextNode>(up, up->deadline(), false);
  up->adopt(node);
  return {node, [node] { node->cancel(ErrContextCanceled); }};
}

CancelableContext WithDeadline(const ContextPtr& parent, MonoTime deadline) {
  auto up = nodeOf(parent);
  if (auto inherited = up->deadline(); inherited && *inherited <= deadline) return WithCancel(up);
  auto node = std::make_shared<ContextNode>(up, deadline, false);
  up->adopt(node);
  if (deadline <= std::chrono::steady_clock::now()) {
    node->cancel(ErrDeadlineExceeded);
  } else {
    node->armTimer(deadline);
  }
  return {node, [node] { node->cancel(ErrContextCanceled); }};
}

CancelableContext WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, deadlineAfter(timeout));
}

StopFunc AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  auto node = nodeOf(ctx);
  auto entry = std::make_shared<AfterFuncEntry>();
  entry->fn = std::move(fn);
  entry->ctx = node;
  node->addAfterFunc(entry);
  return [entry] { return entry->stop(); };
}

}  // namespace tessaro
