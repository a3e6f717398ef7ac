// What the Darwin route backends need of the kernel: a routing socket
// (socket(AF_ROUTE, SOCK_RAW, family)) that takes and gives whole routing
// messages, and the routing-table dump (sysctl CTL_NET, PF_ROUTE, 0,
// family, NET_RT_DUMP, 0). Linux has neither, so SimulatedRouteKernel
// answers them over the simulated Mac's routing table in Darwin's byte
// layout, the same table the simulated route tool changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/darwin_route_msg.h"
#include "platform/mac_host_sim.h"

namespace tessaro {

class DarwinRouteKernel {
 public:
  virtual ~DarwinRouteKernel() = default;
  // A descriptor the caller owns and closes; each read gives one message.
  // Errors carry the errno.
  virtual Result<int> openRouteSocket(int family) = 0;
  // Writes one message to a routing socket this kernel opened, as write(2)
  // does: the kernel takes the message in before the call returns, so its
  // answer is already waiting when the writer reads. The bytes taken, or
  // the errno (EAGAIN: the socket cannot take it now).
  virtual Result<size_t> writeRouteMessage(int fd, std::span<const uint8_t> message) = 0;
  // Writes the messages one after another, as a write(2) of each would,
  // without reading between them: how many were taken (all, or those
  // before the first the socket could not take now); an error only when
  // not even the first was. Each answer waits in the socket, in order.
  virtual Result<size_t> writeRouteMessages(int fd, std::span<const darwinrt::Bytes> messages);
  virtual Result<darwinrt::Bytes> sysctlRouteDump(int family, int op, int arg) = 0;
};

// The stand-in. Every socket is one end of a SOCK_SEQPACKET pair; the
// kernel applies RTM_ADD, RTM_DELETE and RTM_GET to the simulated table
// and, as Darwin does, delivers the answer (the request with rtm_errno, or
// the route found) to every open routing socket of a matching family, the
// sender's included. A message given to writeRouteMessage is answered in
// the writer's own call, as Darwin's route_output runs in the writing
// process; one written straight to the descriptor is answered by a thread
// that plays the kernel on the other ends.
class SimulatedRouteKernel : public DarwinRouteKernel {
 public:
  explicit SimulatedRouteKernel(std::shared_ptr<MacHostSimulator> host);
  ~SimulatedRouteKernel() override;
  SimulatedRouteKernel(const SimulatedRouteKernel&) = delete;
  SimulatedRouteKernel& operator=(const SimulatedRouteKernel&) = delete;

  Result<int> openRouteSocket(int family) override;
  Result<size_t> writeRouteMessage(int fd, std::span<const uint8_t> message) override;
  // A run of additions and deletions is applied under one hold of the Mac
  // and kept as one change of it, before any of them is answered: a
  // direct-route list writes a hundred thousand.
  Result<size_t> writeRouteMessages(int fd, std::span<const darwinrt::Bytes> messages) override;
  Result<darwinrt::Bytes> sysctlRouteDump(int family, int op, int arg) override;

  // ---- for tests
  // Delivers raw bytes as one message to every open socket, as the routing
  // events of other processes arrive.
  void broadcast(const darwinrt::Bytes& message);
  // While false the kernel reads requests and never answers them.
  void setAnswering(bool answering) { answering_ = answering; }
  // The requests written to any socket, oldest first: the newest
  // kKeptRequests of them (a direct-route list writes hundreds of thousands).
  static constexpr size_t kKeptRequests = 4096;
  std::vector<darwinrt::Bytes> requests() const;
  // Blocks until `n` requests have been read (or 5 s passed).
  bool waitForRequests(size_t n) const;

 private:
  struct Peer {
    int fd;              // the kernel's end
    int family;
    uint64_t socket;     // the inode of the caller's end
  };
  void serve();
  // Whether `fd` is the caller's end of a socket this kernel opened.
  bool ownSocket(int fd) const;
  // Records the request; the routing message it holds, to be answered
  // (none for one Darwin would refuse outright, or while not answering).
  std::optional<darwinrt::RouteMessage> take(const darwinrt::Bytes& request);
  void handle(const darwinrt::Bytes& request);
  void deliver(const darwinrt::Bytes& message);
  darwinrt::Bytes answer(const darwinrt::RouteMessage& request);
  // The answers to additions and deletions, applied in order under one
  // hold of the Mac.
  std::vector<darwinrt::Bytes> answerChanges(std::span<const darwinrt::RouteMessage> requests);

  std::shared_ptr<MacHostSimulator> host_;
  int wake_ = -1;  // eventfd: new socket or shutdown
  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  std::vector<Peer> peers_;
  std::deque<darwinrt::Bytes> requests_;
  size_t requestCount_ = 0;  // every request read
  std::atomic<bool> answering_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaro
