/*
 * Carries tasks from any thread to the GLib main loop through one queue guarded by a mutex. A post
 * that finds no source pending adds an idle source; later posts join that batch until drainQueue()
 * takes it. Closing or destroying the queue swaps the waiting tasks out and cancels them outside
 * the lock.
 */
#include "shell/ui_thread_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

#include "runtime/sanitizer_handover.h"

namespace tessaro {

struct UIThreadQueue::State {
  std::mutex mu;
  std::deque<ShellTask> tasks;
  bool open = false;
  // Set from the post that adds an idle source until that source starts draining, so three quick
  // posts share one source.
  bool scheduled = false;
  std::thread::id mainThread;
};

namespace {

// The idle source holds its own reference to the state, so a source that
// fires after the queue object is gone finds it closed and does nothing.
gboolean drainQueue(gpointer data) {
  handOverReceived(data);
  auto state = *static_cast<std::shared_ptr<UIThreadQueue::State>*>(data);
  std::deque<ShellTask> batch;
  {
    std::lock_guard lock(state->mu);
    // Cleared before the tasks run, so a task that posts again gets a new source.
    state->scheduled = false;
    if (!state->open) return G_SOURCE_REMOVE;
    batch.swap(state->tasks);
  }
  // Run without the lock, because a task may itself call post() or close(), which take it.
  for (auto& t : batch) t.run();
  return G_SOURCE_REMOVE;
}

void releaseState(gpointer data) {
  handOverReceived(data);
  delete static_cast<std::shared_ptr<UIThreadQueue::State>*>(data);
}

}  // namespace

UIThreadQueue::UIThreadQueue() : state_(std::make_shared<State>()) {}

UIThreadQueue::~UIThreadQueue() {
  std::deque<ShellTask> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->open = false;
    dropped.swap(state_->tasks);
  }
  for (auto& t : dropped) {
    if (t.cancel) t.cancel();
  }
}

void UIThreadQueue::open() {
  std::lock_guard lock(state_->mu);
  state_->open = true;
  state_->mainThread = std::this_thread::get_id();
}

void UIThreadQueue::close() {
  std::deque<ShellTask> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->open = false;
    dropped.swap(state_->tasks);
  }
  for (auto& t : dropped) {
    if (t.cancel) t.cancel();
  }
}

bool UIThreadQueue::post(ShellTask task) {
  bool schedule = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->open) {
      // Refused: cancelled below, outside the lock.
    } else {
      state_->tasks.push_back(std::move(task));
      schedule = !state_->scheduled;
      state_->scheduled = true;
      if (schedule) {
        auto* ref = new std::shared_ptr<State>(state_);
        handOverSent(ref);
        g_idle_add_full(G_PRIORITY_DEFAULT, drainQueue, ref, releaseState);
      }
      return true;
    }
  }
  // Reached only when nothing was pushed, so task has not been moved from.
  if (task.cancel) task.cancel();
  return false;
}

bool UIThreadQueue::onMainThread() const {
  std::lock_guard lock(state_->mu);
  return state_->mainThread == std::this_thread::get_id();
}

}  // namespace tessaro
