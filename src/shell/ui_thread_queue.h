// Hands work to the GTK main thread in the order it was posted, from any
// thread. While the queue is closed (before the UI loop runs and after it
// has ended) posted work is cancelled on the poster's thread instead, so a
// thread waiting for a dialog or a reply is never left hanging.
#pragma once

#include <memory>
#include <thread>

#include "shell/worker_pool.h"

namespace tessaro {

class UIThreadQueue {
 public:
  UIThreadQueue();
  ~UIThreadQueue();
  UIThreadQueue(const UIThreadQueue&) = delete;
  UIThreadQueue& operator=(const UIThreadQueue&) = delete;

  // Called on the main thread before its loop runs: work posted from now on
  // is run there, and that thread counts as the main thread.
  void open();
  // Called on the main thread: cancels what is queued and refuses what comes.
  void close();
  // True when the task was queued; false after its cancel has run.
  bool post(ShellTask task);
  bool onMainThread() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaro
