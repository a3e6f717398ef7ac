/*
 * Carries window visibility from a native callback to a C++ function. startGUINativeWindowActivity
 * registers a subscription and then starts the native half; sstpNativeWindowActivityChanged finds
 * the subscription by token and passes the value to notify, and the subscription's own thread
 * calls onChange. The registry and each subscription have separate locks, and neither is held
 * during a native call or onChange.
 */
#include "app/gui_window_native_subscription.h"

#include <map>

#include "runtime/once.h"

namespace tessaro {

namespace {

struct nativeWindowRegistry {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<nativeWindowActivitySubscription>> items;
};

nativeWindowRegistry& registry() {
  // Never deleted, so a native callback during process exit still finds a live mutex and map.
  static auto* r = new nativeWindowRegistry();
  return *r;
}

}  // namespace

nativeWindowActivitySubscription::nativeWindowActivitySubscription(std::function<void(bool)> change)
    : onChange(std::move(change)) {
  thread_ = std::thread([this] { deliver(); });
}

nativeWindowActivitySubscription::~nativeWindowActivitySubscription() { stop(); }

void nativeWindowActivitySubscription::notify(bool visible) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    updates = visible;
  }
  wake.notify_one();
}

void nativeWindowActivitySubscription::deliver() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return closed || updates.has_value(); });
    if (closed) return;
    // If true and then false arrive while onChange runs, the next pass delivers just false.
    const bool value = *updates;
    updates.reset();
    std::function<void(bool)> call = onChange;
    // Unlocked for the call, so notify does not wait for a slow onChange.
    lock.unlock();
    if (call) call(value);
    lock.lock();
  }
}

void nativeWindowActivitySubscription::stop() {
  {
    std::lock_guard lock(mu);
    closed = true;
    updates.reset();
  }
  wake.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<nativeWindowActivitySubscription> newNativeWindowActivitySubscription(
    std::function<void(bool)> onChange) {
  return std::make_shared<nativeWindowActivitySubscription>(std::move(onChange));
}

extern "C" void sstpNativeWindowActivityChanged(uint64_t token, int visible) {
  std::shared_ptr<nativeWindowActivitySubscription> subscription;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().items.find(token);
    if (it == registry().items.end()) return;
    // This copy keeps the subscription alive after the unlock, even if teardown erases the entry
    // meanwhile.
    subscription = it->second;
  }
  subscription->notify(visible != 0);
}

Result<std::function<void()>> startGUINativeWindowActivity(const NativeWindowEntryPoints& native,
                                                           std::function<void(bool)> onChange) {
  auto subscription = newNativeWindowActivitySubscription(std::move(onChange));
  uint64_t token = 0;
  {
    std::lock_guard lock(registry().mu);
    token = ++registry().next;
    // Registered before native.start, because a callback arriving while it runs must find its
    // token.
    registry().items[token] = subscription;
  }
  auto teardown = [native, subscription, token] {
    {
      std::lock_guard lock(registry().mu);
      registry().items.erase(token);
    }
    if (native.stop) native.stop(token);
    subscription->stop();
  };
  if (!native.start || native.start(token) == 0) {
    teardown();
    return Fail(Error::New("GTK activity observer could not find the application window"));
  }
  auto once = std::make_shared<Once>();
  return std::function<void()>([once, teardown] { once->run(teardown); });
}

}  // namespace tessaro
