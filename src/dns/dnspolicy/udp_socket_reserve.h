// A small stock of fresh, never-used UDP sockets for upstream queries,
// kept full by a helper thread that also closes the sockets queries are
// done with, so that the thread asking upstreams does not create, bind
// and close a socket itself for every query. Each socket is non-blocking,
// close-on-exec, bound to port 0 of its local address (the kernel picks a
// random ephemeral port), set to report ICMP errors, bound to its device
// when it has one (a pinned interface, a route's device), and handed out
// exactly once: every query still leaves from a fresh random source port.
// The serving thread thus does no device binding per query either.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::dnspolicy {

class UdpSocketReserve {
 public:
  struct Limits {
    size_t depth = 64;         // fresh sockets kept per local address and device
    size_t addresses = 4;      // (address, device) pairs kept stocked (least recently used leaves)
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
  // wildcard address when `local` is null, and to `device` when it is not
  // empty; -1 when none is ready, and the caller creates one itself. The
  // first miss for an address and device has the helper stock it; a stock
  // that ran dry gives the helper the core once (sched_yield) before
  // answering, at most once for each time the helper wakes.
  // `version`: the state of the host in which `device` was found; a stock
  // made for a device under another version is dropped (its device may
  // have gone, or come back as another one of the same name).
  int take(int family, const sockaddr* local, socklen_t localLen, const std::string& device = {},
           const std::shared_ptr<const void>& version = {});
  // A socket its query is done with; closed on the helper thread.
  void retire(int fd);
  // Drops every stock bound to a device, when the interface behind a
  // device failed its check: none of its sockets may be handed out.
  void dropDeviceStocks();

  // Fresh sockets held for all addresses (for tests and statistics).
  size_t idle() const;
  // Creates one fresh socket the way the helper does; -1 on failure.
  static int createFresh(int family, const sockaddr* local, socklen_t localLen, const std::string& device = {});
  // Has an unconnected socket report ICMP errors (a closed port, an
  // unreachable host) to its next receive, as a connected one would.
  static bool reportErrors(int fd, int family);

 private:
  struct Stock {
    int family = 0;
    socklen_t len = 0;
    sockaddr_storage local{};
    std::string device;
    std::shared_ptr<const void> version;  // for a stock with a device
    std::deque<int> fds;
    uint64_t lastUse = 0;
    std::chrono::steady_clock::time_point failedAt{};
    bool failed = false;
  };
  Stock* find(int family, const sockaddr* local, socklen_t len, const std::string& device);
  int takeLocked(int family, const sockaddr* local, socklen_t localLen, const std::string& device,
                 const std::shared_ptr<const void>& version, bool& notify, bool& dry);
  void dropStaleLocked(const std::shared_ptr<const void>& version);
  void dropDeviceStocksLocked(const std::shared_ptr<const void>& keep);
  bool wake();
  void run();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stock> stocks_;
  std::vector<int> closing_;
  uint64_t uses_ = 0;
  std::shared_ptr<const void> version_;  // the newest version a take brought
  bool running_ = false;
  bool stopping_ = false;
  bool woken_ = false;
  uint64_t helperRounds_ = 0;  // times the helper woke to work
  uint64_t yieldedIn_ = ~uint64_t{0};  // the round a dry take last gave it the core in
  std::thread helper_;
};

}  // namespace tessaro::dnspolicy
