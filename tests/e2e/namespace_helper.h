// Working across the named network namespaces an e2e test makes
// (/run/netns/<name>): running code inside one, sockets made there, and a
// relay that carries connections accepted there to a port of the test's
// own namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback_socket.h"

namespace tessaro::e2e {

// Runs `fn` on a thread inside the named namespace and returns its result
// (a default value when the namespace cannot be entered). Threads that `fn`
// starts stay in that namespace.
template <typename F>
auto inNamespace(const std::string& ns, F fn) -> decltype(fn()) {
  decltype(fn()) result{};
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result = fn();
    if (fd >= 0) ::close(fd);
  }).join();
  return result;
}

// A socket of `type` bound to address:port (and to `device` unless it is
// empty), made in `ns`; a stream socket is listening. Port 0 in the result
// when any step failed.
fakes::LoopbackSocket boundSocket(const std::string& ns, int type, const std::string& address, uint16_t port,
                                  const std::string& device);

// Hands each connection accepted on `listener` to `serve`, one after the
// other, until `stop` is set (looked at every 50 ms).
void acceptEach(const fakes::LoopbackSocket& listener, const std::atomic<bool>& stop,
                const std::function<void(UniqueFd)>& serve);

// Relays every connection accepted on `listener` to 127.0.0.1:port of the
// namespace the relay was made in. Stopped and joined by the destructor.
class Relay {
 public:
  Relay(fakes::LoopbackSocket listener, uint16_t port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int accepted() const { return accepted_.load(); }
  // Cuts every connection relayed so far, as a network that drops them
  // would; later connections are relayed as before.
  void cutAll() { ++cut_; }
  // While refusing, a new connection is closed as soon as it is accepted.
  void refuse(bool on) { refusing_ = on; }

 private:
  void acceptLoop();
  void relay(int client);

  fakes::LoopbackSocket listener_;
  uint16_t port_;
  int home_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> cut_{0};
  std::atomic<bool> refusing_{false};
  std::thread thread_;
  std::list<std::thread> relays_;
};

// The name servers this machine hands out, as the test sets them: a file of
// the test's bind-mounted over /etc/resolv.conf in the test process's own
// mount namespace (`ip netns exec` gives it one), put back by the
// destructor. ok() is false, and nothing is mounted, where the process
// shares the machine's mount namespace.
class MachineResolvConf {
 public:
  explicit MachineResolvConf(const std::vector<std::string>& servers);
  ~MachineResolvConf();
  MachineResolvConf(const MachineResolvConf&) = delete;
  MachineResolvConf& operator=(const MachineResolvConf&) = delete;
  bool ok() const { return mounted_; }
  // Rewrites the file in place: the mount follows the file, not its name.
  bool set(const std::vector<std::string>& servers);

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace tessaro::e2e
