// A bounded queue with Go channel semantics: close wakes every waiter, a
// closed channel still yields what was queued before close, sending on a
// closed channel fails instead of panicking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessaro {

enum class RecvStatus { Ok, Closed, Timeout };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

// Lets one waiter sleep on several channels at once (see receiveEither).
class ChannelSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++version_;
    }
    cv_.notify_all();
  }
  uint64_t version() {
    std::lock_guard lock(mu_);
    return version_;
  }
  template <typename Clock, typename Dur>
  bool waitChange(uint64_t seen, std::chrono::time_point<Clock, Dur> until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return version_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t version_ = 0;
};

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False if the channel is (or becomes) closed.
  bool send(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    wakeReceivers();
    return true;
  }

  // Never blocks: false (value dropped) when full or closed.
  bool trySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    wakeReceivers();
    return true;
  }

  // Blocks until a value arrives (Ok) or the channel is closed and drained (Closed).
  Received<T> receive() { return receiveUntil(std::chrono::steady_clock::time_point::max()); }

  template <typename Rep, typename Period>
  Received<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    return receiveUntil(deadlineAfter(timeout));
  }

  Received<T> receiveUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, until, [&] { return closed_ || !queue_.empty(); }))
      return {RecvStatus::Timeout, std::nullopt};
    return popLocked(lock);
  }

  Received<T> tryReceive() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return {closed_ ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
    return popLocked(lock);
  }

  // Idempotent. Receivers drain what is queued, then see Closed.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    notFull_.notify_all();
    wakeReceivers();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

  // Several waiters may watch one channel at once; each removes only its own
  // signal again, so one waiter leaving never silences another.
  void attachSignal(std::shared_ptr<ChannelSignal> s) {
    if (!s) return;
    std::lock_guard lock(mu_);
    signals_.push_back(std::move(s));
  }
  void detachSignal(const std::shared_ptr<ChannelSignal>& s) {
    std::lock_guard lock(mu_);
    std::erase(signals_, s);
  }

 private:
  template <typename Rep, typename Period>
  static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::duration<Rep, Period> d) {
    auto now = std::chrono::steady_clock::now();
    if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
                 std::chrono::steady_clock::time_point::max() - now))
      return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  Received<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return {RecvStatus::Closed, std::nullopt};
    T value = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return {RecvStatus::Ok, std::move(value)};
  }

  void wakeReceivers() {
    notEmpty_.notify_all();
    std::vector<std::shared_ptr<ChannelSignal>> signals;
    {
      std::lock_guard lock(mu_);
      signals = signals_;
    }
    for (auto& s : signals) s->notify();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::vector<std::shared_ptr<ChannelSignal>> signals_;
};

// Waits on two channels at once: which = 0 for `a`, 1 for `b`. Returns
// Timeout when nothing arrived before `until`, Closed (which = the channel)
// when a closed, drained channel is seen first.
template <typename A, typename B>
struct EitherReceived {
  int which = -1;
  RecvStatus status = RecvStatus::Timeout;
  std::optional<A> a;
  std::optional<B> b;
};

template <typename A, typename B>
EitherReceived<A, B> receiveEither(Channel<A>& a, Channel<B>& b, std::chrono::steady_clock::time_point until) {
  auto signal = std::make_shared<ChannelSignal>();
  a.attachSignal(signal);
  b.attachSignal(signal);
  EitherReceived<A, B> out;
  for (;;) {
    uint64_t seen = signal->version();
    if (auto r = a.tryReceive(); r.status != RecvStatus::Timeout) {
      out.which = 0, out.status = r.status, out.a = std::move(r.value);
      break;
    }
    if (auto r = b.tryReceive(); r.status != RecvStatus::Timeout) {
      out.which = 1, out.status = r.status, out.b = std::move(r.value);
      break;
    }
    if (!signal->waitChange(seen, until)) break;
  }
  a.detachSignal(signal);
  b.detachSignal(signal);
  return out;
}

}  // namespace tessaro
