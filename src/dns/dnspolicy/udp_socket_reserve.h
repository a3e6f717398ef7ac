// A small stock of fresh, never-used UDP sockets for upstream queries,
// kept full by a helper thread that also closes the sockets queries are
// done with, so that the thread asking upstreams does not create, bind
// and close a socket itself for every query. Each socket is non-blocking,
// close-on-exec, bound to port 0 of its local address (the kernel picks a
// random ephemeral port), set to report ICMP errors, and handed out exactly once: every query still
// leaves from a fresh random source port.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaro::dnspolicy {

class UdpSocketReserve {
 public:
  struct Limits {
    size_t depth = 64;         // fresh sockets kept per local address
    size_t addresses = 4;      // local addresses kept stocked (least recently used leaves)
    size_t closing = 1024;     // used sockets waiting for the helper; beyond, closed at once
  };

  UdpSocketReserve() : UdpSocketReserve(Limits{}) {}
  explicit UdpSocketReserve(Limits limits);
  // Stop().
  ~UdpSocketReserve();
  UdpSocketReserve(const UdpSocketReserve&) = delete;
  UdpSocketReserve& operator=(const UdpSocketReserve&) = delete;

  // Starts the helper thread; before it (and after Stop) take() always
  // misses and retire() closes at once.
  void Start();
  // Joins the helper thread and closes every socket still held. Idempotent.
  void Stop();

  // A fresh socket of `family` bound to `local` (port 0), or to the
  // wildcard address when `local` is null; -1 when none is ready, and the
  // caller creates one itself. The first miss for an address has the
  // helper stock it.
  int take(int family, const sockaddr* local, socklen_t localLen);
  // A socket its query is done with; closed on the helper thread.
  void retire(int fd);

  // Fresh sockets held for all addresses (for tests and statistics).
  size_t idle() const;
  // Creates one fresh socket the way the helper does; -1 on failure.
  static int createFresh(int family, const sockaddr* local, socklen_t localLen);
  // Has an unconnected socket report ICMP errors (a closed port, an
  // unreachable host) to its next receive, as a connected one would.
  static bool reportErrors(int fd, int family);

 private:
  struct Stock {
    int family = 0;
    socklen_t len = 0;
    sockaddr_storage local{};
    std::deque<int> fds;
    uint64_t lastUse = 0;
    std::chrono::steady_clock::time_point failedAt{};
    bool failed = false;
  };
  Stock* find(int family, const sockaddr* local, socklen_t len);
  int takeLocked(int family, const sockaddr* local, socklen_t localLen, bool& notify);
  bool wake();
  void run();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stock> stocks_;
  std::vector<int> closing_;
  uint64_t uses_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread helper_;
};

}  // namespace tessaro::dnspolicy
