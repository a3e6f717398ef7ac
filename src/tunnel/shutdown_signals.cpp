/*
 * Turns process signals into context cancellation: the handler writes the signal number to a pipe,
 * and a watcher thread reads it and calls the registered cancel functions. The first registration
 * sets up pipe, thread and handlers; the last release undoes all three. The lifecycle lock is
 * taken before subs. The watcher takes only subs, because uninstalling joins it with lifecycle
 * held.
 */
#include "tunnel/shutdown_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaro {

namespace {

constexpr size_t kSignalCount = sizeof(clientShutdownSignals) / sizeof(clientShutdownSignals[0]);

// The handler only writes the signal number into this pipe (async-signal-
// safe); the watcher thread does the rest.
int g_pipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, so write must not
  // leave its own value there.
  const int saved = errno;
  const uint8_t byte = static_cast<uint8_t>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

struct Registry {
  // lifecycle: serialises installing and removing the handlers and the
  // watcher; subs: the registrations, also taken by the watcher.
  std::mutex lifecycle;
  std::mutex subs;
  std::map<uint64_t, CancelFunc> cancels;
  uint64_t next = 1;
  std::thread watcher;
  struct sigaction previous[kSignalCount];
};

// Never destroyed: a registration may be released during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void watch(int readFd) {
  Registry& r = registry();
  for (;;) {
    uint8_t byte = 0;
    ssize_t n = ::read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;  // 0: the last registration ended
    std::vector<CancelFunc> cancels;
    {
      // Copies are taken so that the cancel functions run without subs, and a slow one does not
      // hold up registering or releasing.
      std::lock_guard lock(r.subs);
      for (auto& [id, cancel] : r.cancels) cancels.push_back(cancel);
    }
    for (auto& cancel : cancels) cancel();
  }
}

bool installLocked(Registry& r) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  r.watcher = std::thread(watch, g_pipe[0]);
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Pipe and watcher exist before the first handler is installed, so a signal arriving at once
  // already has somewhere to go.
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(clientShutdownSignals[i], &sa, &r.previous[i]);
  return true;
}

void uninstallLocked(Registry& r) {
  // The old dispositions go back first, so signals delivered from then on no longer reach a
  // handler whose pipe is about to close.
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(clientShutdownSignals[i], &r.previous[i], nullptr);
  const uint8_t quit = 0;
  while (::write(g_pipe[1], &quit, 1) < 0 && errno == EINTR) {
  }
  if (r.watcher.joinable()) r.watcher.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace

ShutdownSignalContext notifyShutdownSignals(const ContextPtr& parent) {
  auto made = WithCancel(parent ? parent : Background());
  Registry& r = registry();
  uint64_t id = 0;
  {
    std::lock_guard life(r.lifecycle);
    bool first;
    {
      std::lock_guard lock(r.subs);
      first = r.cancels.empty();
    }
    // Holding lifecycle from the empty check to the insert keeps two simultaneous first
    // registrations from both installing.
    if (first && !installLocked(r)) return {made.ctx, made.cancel};  // no pipe: the parent alone ends it
    std::lock_guard lock(r.subs);
    id = r.next++;
    r.cancels.emplace(id, made.cancel);
  }
  auto released = std::make_shared<std::once_flag>();
  CancelFunc cancel = made.cancel;
  auto release = [released, id, cancel] {
    std::call_once(*released, [&] {
      cancel();
      Registry& reg = registry();
      std::lock_guard life(reg.lifecycle);
      bool last;
      {
        std::lock_guard lock(reg.subs);
        reg.cancels.erase(id);
        last = reg.cancels.empty();
      }
      if (last) uninstallLocked(reg);
    });
  };
  return {made.ctx, release};
}

}  // namespace tessaro
