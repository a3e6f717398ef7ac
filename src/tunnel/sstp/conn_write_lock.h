// The one lock of a write to the TLS connection. The session holds it around
// every SSTP packet it writes (so a packet is one uninterrupted run of
// writes), and the TLS connection it is shared with takes the same mutex
// around each call into the TLS library, so the reader thread never touches
// the TLS state while a writer does. A write therefore costs one lock.
//
// A writer that must wait for the socket in the middle of a write marks the
// lock busy and lets go of the mutex while it waits: the reader can go on
// (the peer may be waiting for us to read before it reads again), while
// every other writer waits for the busy mark to clear, so no packet slips
// into the middle of another.
//
// Meets the standard Lockable requirements (lock, try_lock, unlock) for the
// writer side; lockState/unlockState are the reader's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaro {

class ConnWriteLock {
 public:
  // Writer side: waits for the mutex and for no writer to be waiting on
  // the socket.
  void lock() {
    mu_.lock();
    if (busy_) {
      std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
      ++waiters_;
      cv_.wait(held, [&] { return !busy_; });
      --waiters_;
      held.release();
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    if (busy_) {
      mu_.unlock();
      return false;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    const bool wake = waiters_ > 0;
    mu_.unlock();
    if (wake) cv_.notify_all();
  }
  // True when the calling thread is the writer holding the lock.
  bool heldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // The holder, before and after it waits for the socket mid-write.
  void suspendForWait() {
    busy_ = true;
    mu_.unlock();
  }
  void resumeAfterWait() {
    mu_.lock();
    busy_ = false;
  }

  // Reader side: the TLS state only; a writer waiting on the socket does
  // not keep the reader out.
  void lockState() { mu_.lock(); }
  void unlockState() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
  int waiters_ = 0;    // guarded by mu_
  std::atomic<std::thread::id> owner_{};
};

}  // namespace tessaro
