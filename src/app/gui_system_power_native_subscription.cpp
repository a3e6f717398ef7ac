/*
 * Carries sleep and wake reports from a native C callback to a pair of C++ callbacks, run on a
 * thread that belongs to the registration. Starting stores the subscription in the registry under
 * a fresh token, then calls the native start with it. A report looks its token up, is queued by
 * notify and is run by deliver. After a suspend report, the native half is told through the same
 * token that sleep was handled. A refused start and the returned stop function share one teardown.
 */
#include "app/gui_system_power_native_subscription.h"

#include <atomic>
#include <map>

#include "base/i18n.h"
#include "platform/logind_power.h"
#include "runtime/once.h"

namespace tessaro {

namespace {

// `mu` guards both the counter and the map. The map shares ownership, so a registered subscription
// stays alive until its entry is erased.
struct nativePowerRegistry {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, nativeSystemPowerSubscriptionPtr> items;
};

// Never deleted, so a report that arrives during process exit still finds a live mutex and map.
nativePowerRegistry& registry() {
  static auto* r = new nativePowerRegistry();
  return *r;
}

}  // namespace

nativeSystemPowerSubscription::nativeSystemPowerSubscription(std::function<void()> suspend,
                                                             std::function<void()> resume,
                                                             std::function<void()> handled)
    : onSuspend(std::move(suspend)), onResume(std::move(resume)), suspendHandled(std::move(handled)) {
  // Started in the body, once all members are initialised, because deliver() uses the mutex and
  // queue at once.
  thread_ = std::thread([this] { deliver(); });
}

nativeSystemPowerSubscription::~nativeSystemPowerSubscription() { stop(); }

void nativeSystemPowerSubscription::notify(bool resumed) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    pending.push_back(resumed);
  }
  wake.notify_one();
}

void nativeSystemPowerSubscription::deliver() {
  std::unique_lock lock(mu);
  for (;;) {
    // The predicate covers spurious wakeups and reports queued before the wait began.
    wake.wait(lock, [&] { return closed || !pending.empty(); });
    if (closed) return;
    const bool resumed = pending.front();
    pending.pop_front();
    // Copied under the lock: close() may clear the members while the call below runs unlocked.
    std::function<void()> call = resumed ? onResume : onSuspend;
    std::function<void()> after = resumed ? nullptr : suspendHandled;
    // Released so that notify() and close() never wait for a callback, which may be slow.
    lock.unlock();
    if (call) call();
    // Runs even when onSuspend is empty, so a suspend report is still acknowledged.
    if (after) after();
    lock.lock();
  }
}

void nativeSystemPowerSubscription::close() {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      closed = true;
      pending.clear();
      onSuspend = nullptr;
      onResume = nullptr;
      suspendHandled = nullptr;
    }
  }
  wake.notify_all();
}

void nativeSystemPowerSubscription::stop() {
  close();
  // A repeated call finds the thread already joined. On the delivery thread itself the join is
  // skipped, since a thread cannot wait for its own end.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<nativeSystemPowerSubscription> newNativeSystemPowerSubscription(std::function<void()> onSuspend,
                                                                                std::function<void()> onResume,
                                                                                std::function<void()> suspendHandled) {
  return std::make_shared<nativeSystemPowerSubscription>(std::move(onSuspend), std::move(onResume),
                                                         std::move(suspendHandled));
}

extern "C" void sstpNativeSystemPowerChanged(uint64_t token, int resumed) {
  nativeSystemPowerSubscriptionPtr subscription;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().items.find(token);
    // A report that comes after teardown has erased its token is dropped here.
    if (it == registry().items.end()) return;
    // This reference keeps the subscription alive once the registry lock is gone.
    subscription = it->second;
  }
  subscription->notify(resumed != 0);
}

NativeSystemPowerEntryPoints logindSystemPowerEntryPoints() {
  return {
      [](uint64_t token, PowerStartRefusal* why) {
        return SSTPStartSystemPower(token, sstpNativeSystemPowerChanged, why);
      },
      [](uint64_t token) { SSTPStopSystemPower(token); },
      [](uint64_t token) { SSTPSystemPowerSleepHandled(token); },
  };
}

namespace {

// The kind of a refused registration in the catalogue's words, the
// system's own text kept as the cause; a failure of no known kind is that
// text alone.
Error powerStartReason(const PowerStartRefusal& why) {
  const Translator en("en");
  const Error system = Error::New(why.detail.empty() ? "registration refused" : why.detail);
  switch (why.kind) {
    case PowerStartFailure::kNoSystemBus: return en.errorf("gui.power_no_system_bus", {system});
    case PowerStartFailure::kSystemBusSilent: return en.errorf("gui.power_system_bus_silent", {system});
    case PowerStartFailure::kNoLogind: return en.errorf("gui.power_no_logind", {system});
    case PowerStartFailure::kInhibitorDenied: return en.errorf("gui.power_inhibitor_denied", {system});
    case PowerStartFailure::kNone:
    case PowerStartFailure::kOther: break;
  }
  return system;
}

}  // namespace

Result<StopFunction> startGUISystemPowerNotifications(std::function<void()> onSuspend, std::function<void()> onResume) {
  return startGUISystemPowerNotificationsWith(logindSystemPowerEntryPoints(), std::move(onSuspend),
                                              std::move(onResume));
}

Result<StopFunction> startGUISystemPowerNotificationsWith(const NativeSystemPowerEntryPoints& native,
                                                          std::function<void()> onSuspend,
                                                          std::function<void()> onResume) {
  // The token is known only once registered; the release after a handled
  // sleep report reads it from here.
  auto token = std::make_shared<std::atomic<uint64_t>>(0);
  auto subscription = newNativeSystemPowerSubscription(std::move(onSuspend), std::move(onResume),
                                                       [native, token] {
                                                         if (native.sleepHandled) native.sleepHandled(token->load());
                                                       });
  {
    std::lock_guard lock(registry().mu);
    // Incremented before use: the first token is 1, and 0 stays the "not yet registered" value.
    token->store(++registry().next);
    // Must precede native.start, or a report sent during the start would find no entry and be
    // lost.
    registry().items[token->load()] = subscription;
  }
  const uint64_t mine = token->load();
  auto teardown = [native, subscription, mine] {
    {
      std::lock_guard lock(registry().mu);
      registry().items.erase(mine);
    }
    // Nothing queued is delivered once the native half has been told to
    // stop; a callback still running is waited for last.
    subscription->close();
    if (native.stop) native.stop(mine);
    subscription->stop();
  };
  // Stands as the reason when there is no start function; being kOther, its text is reported
  // without a catalogue wording.
  PowerStartRefusal why{PowerStartFailure::kOther, "no native observer"};
  if (!native.start || native.start(mine, &why) == 0) {
    // Also calls native.stop for a token whose start was refused, and joins the delivery thread
    // before the error is returned.
    teardown();
    const Error reason = powerStartReason(why);
    return Fail(Translator("en").errorf("gui.power_registration_failed", {reason}, reason));
  }
  // Shared by every copy of the stop function, so they run a single teardown between them.
  auto once = std::make_shared<Once>();
  return StopFunction([once, teardown] { once->run(teardown); });
}

}  // namespace tessaro
