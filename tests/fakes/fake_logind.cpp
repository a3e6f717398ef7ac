/*
 * Stands in for logind on a private message bus. The constructor starts a dbus-daemon, connects to
 * it and, when asked, registers the login manager object and serves it from a thread with its own
 * GLib context. Each Inhibit call is answered with the write end of a new pipe, and the read end
 * kept here shows when the client lets go. The list of read ends and the call count are shared
 * between that thread and the test under one mutex. A failed start leaves the address empty and
 * the reason in why_.
 */
#include "fake_logind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "eventually.h"
#include "platform/glib_main_loop.h"

namespace tessaro::fakes {

namespace {

// GDBus checks incoming calls against this description, so a new method has to be added here as
// well as in onMethodCall. Inhibit takes four strings and returns a descriptor handle.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "<signal name='PrepareForSleep'><arg type='b'/></signal>"
    "</interface></node>";

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  if (std::strcmp(method, "Inhibit") == 0) {
    static_cast<FakeLogind*>(data)->answerInhibit(invocation);
    return;
  }
  // Every path must answer the invocation, or the caller waits until its own timeout.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {nullptr}};

// Starts dbus-daemon with the session configuration (any name may be
// owned) and reads the address it prints.
pid_t startDaemon(std::string& address) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The address goes to descriptor 3, which must survive the exec. dup2 gives a copy without
    // close-on-exec, but does nothing when source and target are both 3, so in that case the flag
    // is cleared by hand.
    if (out[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(out[1], 3);
    }
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[512];
  std::string line;
  // The address may arrive in pieces, so reading goes on to the newline. The parent has closed its
  // write end, so if the exec fails the read returns 0 and the address stays empty. Each wait is
  // limited to 10 s.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  ::close(out[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  address = line;
  return pid;
}

}  // namespace

FakeLogind::FakeLogind(bool withLogind) {
  daemon_ = startDaemon(address_);
  // daemon_ keeps the pid even when no address came, so the destructor still ends and reaps that
  // child.
  if (daemon_ <= 0 || address_.empty()) {
    why_ = "dbus-daemon did not start (is the dbus package installed?)";
    address_.clear();
    return;
  }
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    why_ = error ? error->message : "cannot connect";
    if (error) g_error_free(error);
    address_.clear();
    return;
  }
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // Without logind there is just the bus and this connection: no context, loop or thread, which is
  // why the destructor tests each of them.
  if (!withLogind) return;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // GDBus delivers an object's method calls in the context that is thread-default at registration.
  // Pushing context_ here is what makes onMethodCall run on thread_ and not in the test's main
  // context.
  g_main_context_push_thread_default(context_);
  registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &kVTable,
                                                    this, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  g_dbus_node_info_unref(node);
  // The name is requested after the object is registered, so a client that sees the name finds the
  // object behind it. Calls that come before the thread runs wait in context_.
  GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Only the address and the reason mark this failure. The thread still starts, and the destructor
  // takes everything down in the usual way.
  if (!registration_ || !owned) {
    why_ = error ? error->message : "cannot own org.freedesktop.login1";
    if (error) g_error_free(error);
    address_.clear();
  }
  if (owned) g_variant_unref(owned);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

FakeLogind::~FakeLogind() {
  // The loop thread ends first, because answerInhibit uses the connection and readEnds_. Once it
  // is joined, the rest can be released without the lock.
  if (loop_) {
    quitMainLoopSoon(loop_, context_);
    if (thread_.joinable()) thread_.join();
  }
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  for (const auto& [call, fd] : readEnds_) ::close(fd);
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
  }
}

void FakeLogind::answerInhibit(void* raw) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(raw);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  // The list holds a duplicate, so our own write end is closed next. If it stayed open, the pipe
  // would never hang up and the inhibitor would look held for good.
  const int index = g_unix_fd_list_append(list, fds[1], nullptr);  // a copy travels
  ::close(fds[1]);
  {
    std::lock_guard lock(mu_);
    // Counted before the reply is sent, so a client that has its descriptor is already in
    // inhibitCalls(). The first call gets number 1, and the number stays with its read end.
    ++calls_;
    readEnds_.emplace_back(calls_, fds[0]);
  }
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
}

void FakeLogind::prepareForSleep(bool sleeping) {
  if (!bus_) return;
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
  // The flush makes sure the signal has left this process on return; it does not wait for
  // receivers to handle it.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

int FakeLogind::inhibitCalls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeLogind::inhibitorsHeld() { return static_cast<int>(heldInhibitCalls().size()); }

std::vector<int> FakeLogind::heldInhibitCalls() {
  std::lock_guard lock(mu_);
  // The write end closed by every holder shows as a hang-up; a released
  // inhibitor stays released, so its read end goes (a test that counts the
  // process's descriptors counts this stand-in's too).
  std::erase_if(readEnds_, [](const std::pair<int, int>& held) {
    // The zero timeout makes this a look, not a wait. poll reports POLLHUP without being asked for
    // it. If calls 1, 2 and 3 were made and 2 was released, the result is 1 and 3.
    pollfd p{held.second, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) return false;
    ::close(held.second);
    return true;
  });
  std::vector<int> out;
  for (const auto& [call, fd] : readEnds_) out.push_back(call);
  return out;
}

int FakeLogind::otherConnections() {
  if (!bus_) return -1;
  GVariant* names = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!names) return -1;
  const std::string self = g_dbus_connection_get_unique_name(bus_);
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  int n = 0;
  g_variant_get(names, "(as)", &iter);
  // Unique names begin with a colon, one per connection; well-known names are skipped so that no
  // connection counts twice. With org.freedesktop.DBus, org.freedesktop.login1, our own :1.0 and a
  // client's :1.1 on the bus, the count is 1.
  while (g_variant_iter_next(iter, "&s", &name))
    if (name[0] == ':' && self != name) ++n;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return n;
}

// A failed query gives -1, which matches no real count, so the wait simply looks again. Each look
// is a bus call of up to 5 s, so the wait can run past limit.
bool FakeLogind::waitOtherConnections(int count, std::chrono::milliseconds limit) {
  return eventually([&] { return otherConnections() == count; }, limit);
}

// The call count only grows, so a minimum is enough; the held count below also falls and is
// compared exactly.
bool FakeLogind::waitInhibitCalls(int atLeast, std::chrono::milliseconds limit) {
  return eventually([&] { return inhibitCalls() >= atLeast; }, limit);
}

bool FakeLogind::waitInhibitorsHeld(int count, std::chrono::milliseconds limit) {
  return eventually([&] { return inhibitorsHeld() == count; }, limit);
}

}  // namespace tessaro::fakes
