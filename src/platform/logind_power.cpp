#include "platform/logind_power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/glib_main_loop.h"

namespace tessaro {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// Start-up never waits long for a bus that does not answer.
constexpr int kCallTimeoutMs = 2000;

// The kind of a refused Inhibit call, by the D-Bus error's name: no logind
// on the bus, or logind's (or the bus's) refusal of this process.
PowerStartRefusal inhibitRefusal(GError* error) {
  if (!error) return {PowerStartFailure::kOther, "Inhibit failed"};
  PowerStartRefusal why{PowerStartFailure::kOther, error->message};
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" || remote == "org.freedesktop.DBus.Error.NameHasNoOwner")
      why.kind = PowerStartFailure::kNoLogind;
    if (remote == "org.freedesktop.DBus.Error.AccessDenied") why.kind = PowerStartFailure::kInhibitorDenied;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) why.kind = PowerStartFailure::kSystemBusSilent;
  return why;
}

struct LogindObserver {
  uint64_t token = 0;
  NativePowerCallback callback = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::thread thread;
  std::mutex mu;
  int inhibitor = -1;         // mu: held for the next sleep
  std::deque<int> sleeping;   // mu: held for sleeps announced and not yet handled, oldest first

  ~LogindObserver() {
    if (bus) {
      if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
      (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    if (loop) {
      quitMainLoopSoon(loop, context);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (bus) g_object_unref(bus);
    if (context) g_main_context_unref(context);
    release();
  }

  // Takes the delay inhibitor unless it is held; why not otherwise.
  PowerStartRefusal inhibit() {
    {
      std::lock_guard lock(mu);
      if (inhibitor >= 0) return {};
    }
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kLogindName, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Tessaro", "Take the VPN tunnel down and restore the network before sleep",
                      "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
      PowerStartRefusal why = inhibitRefusal(error);
      if (error) g_error_free(error);
      return why;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      PowerStartRefusal why{PowerStartFailure::kOther, error ? error->message : "logind returned no inhibitor"};
      if (error) g_error_free(error);
      return why;
    }
    std::lock_guard lock(mu);
    if (inhibitor >= 0) {
      ::close(fd);
    } else {
      inhibitor = fd;
    }
    return {};
  }

  // The machine is about to sleep: the inhibitor now belongs to this sleep
  // and goes once the program has handled it.
  void sleepAnnounced() {
    std::lock_guard lock(mu);
    // One entry per sleep, -1 when none was held, so that each handled
    // report lets go of its own sleep's inhibitor.
    sleeping.push_back(inhibitor);
    inhibitor = -1;
  }

  void sleepHandled() {
    std::lock_guard lock(mu);
    if (sleeping.empty()) return;
    if (sleeping.front() >= 0) ::close(sleeping.front());
    sleeping.pop_front();
  }

  void release() {
    std::lock_guard lock(mu);
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
    for (int fd : sleeping)
      if (fd >= 0) ::close(fd);
    sleeping.clear();
  }
};

std::mutex registryMu;
std::map<uint64_t, std::shared_ptr<LogindObserver>>& observers() {
  static auto* all = new std::map<uint64_t, std::shared_ptr<LogindObserver>>();
  return *all;
}

std::shared_ptr<LogindObserver> find(uint64_t token) {
  std::lock_guard lock(registryMu);
  auto it = observers().find(token);
  return it == observers().end() ? nullptr : it->second;
}

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  auto* observer = static_cast<LogindObserver*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  // After wake the inhibitor is taken again for the next sleep (also when
  // the last sleep is still being handled); a refusal only means that the
  // next sleep will not wait for the teardown.
  if (sleeping) {
    observer->sleepAnnounced();
  } else {
    (void)observer->inhibit();
  }
  observer->callback(observer->token, sleeping ? 0 : 1);
}

}  // namespace

int SSTPStartSystemPower(uint64_t token, NativePowerCallback callback, PowerStartRefusal* why) {
  auto fail = [&](PowerStartRefusal refusal) {
    if (why) *why = std::move(refusal);
    return 0;
  };
  // What a failed call on the bus says; a time-out is a bus that took the
  // connection and answers nothing.
  auto busFailure = [](PowerStartFailure kind, GError* error, const char* otherwise) {
    PowerStartRefusal refusal{kind, error ? error->message : otherwise};
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      refusal.kind = PowerStartFailure::kSystemBusSilent;
    if (error) g_error_free(error);
    return refusal;
  };
  if (!callback) return fail({PowerStartFailure::kOther, "no callback"});
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return fail(busFailure(PowerStartFailure::kNoSystemBus, error, "no system bus address"));
  auto observer = std::make_shared<LogindObserver>();
  observer->token = token;
  observer->callback = callback;
  // A private connection: the observer owns it, and a later start reads the
  // bus address afresh.
  observer->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!observer->bus) return fail(busFailure(PowerStartFailure::kNoSystemBus, error, "cannot connect"));
  g_dbus_connection_set_exit_on_close(observer->bus, FALSE);
  if (PowerStartRefusal refused = observer->inhibit(); refused.kind != PowerStartFailure::kNone)
    return fail(std::move(refused));

  observer->context = g_main_context_new();
  observer->loop = g_main_loop_new(observer->context, FALSE);
  // Signals are dispatched in the context that is the thread default at
  // subscription time: the observer's own loop.
  g_main_context_push_thread_default(observer->context);
  observer->subscription = g_dbus_connection_signal_subscribe(
      observer->bus, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, observer.get(), nullptr);
  g_main_context_pop_thread_default(observer->context);
  // The subscription's match rule reaches the bus without a reply; the bus
  // handles one connection's requests in order, so once a call sent after
  // it is answered, no PrepareForSleep can pass the observer by.
  GVariant* id = g_dbus_connection_call_sync(observer->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                             G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!id) return fail(busFailure(PowerStartFailure::kSystemBusSilent, error, "no answer"));
  g_variant_unref(id);
  observer->thread = std::thread([context = observer->context, loop = observer->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  std::lock_guard lock(registryMu);
  observers()[token] = std::move(observer);
  return 1;
}

void SSTPStopSystemPower(uint64_t token) {
  std::shared_ptr<LogindObserver> observer;
  {
    std::lock_guard lock(registryMu);
    auto it = observers().find(token);
    if (it == observers().end()) return;
    observer = std::move(it->second);
    observers().erase(it);
  }
  // The destructor unsubscribes, ends the loop thread, closes the bus and
  // releases the inhibitor.
  observer.reset();
}

void SSTPSystemPowerSleepHandled(uint64_t token) {
  if (auto observer = find(token)) observer->sleepHandled();
}

bool SSTPSystemPowerInhibitorHeld(uint64_t token) {
  auto observer = find(token);
  if (!observer) return false;
  std::lock_guard lock(observer->mu);
  if (observer->inhibitor >= 0) return true;
  for (int fd : observer->sleeping)
    if (fd >= 0) return true;
  return false;
}

}  // namespace tessaro
