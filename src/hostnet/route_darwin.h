// The macOS route table behind the owned-route journal: the table dump
// turned into ownedRoute records, single changes through the route tool
// ("/sbin/route", through "sudo -n" when not root), and, as root, the
// routing-socket backends used while applying (owned routes added with the
// ownership marker as hop count) and while recovering (exact lookups and
// deletes of exactly the route the kernel reported).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hostnet/route_backend.h"
#include "platform/command_runner.h"
#include "platform/darwin_route_kernel.h"
#include "platform/darwin_route_msg.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "runtime/time.h"

namespace tessaro {

// What the Darwin backends use of the host. On this platform all of it is
// the simulated Mac (see simulatedDarwinRouteHost).
struct darwinRouteHost {
  std::shared_ptr<CommandRunner> runner;        // the route tool (and sudo); required
  std::shared_ptr<InterfaceLister> interfaces;  // interface names and indexes
  std::shared_ptr<DarwinRouteKernel> kernel;    // routing socket and table dump
  std::function<unsigned()> effectiveUID;       // unset: geteuid()
  // How long one routing-socket exchange may take.
  Duration exchangeTimeout = std::chrono::seconds(2);

  unsigned euid() const;
};

// A host whose every part is the given simulated Mac.
darwinRouteHost simulatedDarwinRouteHost(std::shared_ptr<MacHostSimulator> mac);

// The table dump parsed: IPv4 routes in dump order. Cloned routes and ARP
// entries are skipped; any malformed message fails the whole list.
Result<std::vector<ownedRoute>> parseDarwinRouteRIB(std::span<const uint8_t> dump,
                                                    const std::map<int, std::string>& names);
// The route tool's arguments for "add" or "delete".
Result<std::vector<std::string>> darwinRouteArgs(const std::string& action, const ownedRoute& route);

class darwinRouteBackend : public routeBackend, public routeApplyOpener, public routeRecoveryOpener {
 public:
  explicit darwinRouteBackend(darwinRouteHost host) : host_(std::move(host)) {}

  Error Add(const ownedRoute& route) override { return runDarwinRouteCommand("add", route); }
  Error Delete(const ownedRoute& route) override { return runDarwinRouteCommand("delete", route); }
  Result<std::vector<ownedRoute>> List() override;
  // Not root: no backend, no close function, no error (the route tool stays
  // in use). Root: the routing-socket backend and the socket's close.
  Result<routeBackendSession> OpenApply() override;
  Result<routeBackendSession> OpenRecovery() override;

  // Runs the route tool once, after checking that the recorded interface
  // still has the recorded index.
  Error runDarwinRouteCommand(const std::string& action, const ownedRoute& route) const;
  // The interface's index by name, from the host's interface list.
  Result<int> interfaceIndex(const std::string& name) const;
  const darwinRouteHost& host() const { return host_; }

 private:
  darwinRouteHost host_;
};

// The backend the host network manager uses when none is injected: the
// host's route tool, routing socket and interface table.
routeBackendPtr newDarwinRouteBackend(const HostPtr& host);

// ---- routing socket

// One routing socket with its request/reply exchange. Used by one thread at
// a time; a reply is a view into the socket's buffer, valid until the next
// exchange.
class darwinRouteSocket {
 public:
  ~darwinRouteSocket();
  darwinRouteSocket(const darwinRouteSocket&) = delete;
  darwinRouteSocket& operator=(const darwinRouteSocket&) = delete;

  // socket(AF_ROUTE, SOCK_RAW, family), close-on-exec and non-blocking;
  // `kernel` outlives the socket.
  static Result<std::unique_ptr<darwinRouteSocket>> open(DarwinRouteKernel& kernel, int family,
                                                          Duration timeout = std::chrono::seconds(2));
  // Sends one request (with the marker as hop count when non-zero) and
  // returns the kernel's reply to it, passing over every other message.
  Result<std::span<const uint8_t>> exchangeMarked(darwinrt::RouteMessage msg, uint32_t marker);
  Result<std::span<const uint8_t>> exchange(darwinrt::RouteMessage msg) { return exchangeMarked(std::move(msg), 0); }
  // Sends the requests one after another (each with the marker as hop
  // count when non-zero), then takes the kernel's reply to each, whose
  // content is not kept: the first refusal, with the place of its request
  // in `refused`.
  Error exchangeEach(std::vector<darwinrt::RouteMessage> msgs, uint32_t marker, size_t& refused);
  Error close();

  int pid() const { return pid_; }
  int seq() const { return seq_; }

 private:
  darwinRouteSocket(DarwinRouteKernel& kernel, int fd, int pid, Duration timeout)
      : kernel_(kernel), fd_(fd), pid_(pid), timeout_(timeout), buf_(65536) {}
  // The next message the kernel sends on the socket, read into buf_,
  // waiting for it until `deadline`.
  Result<std::span<const uint8_t>> readMessage(MonoTime deadline);
  DarwinRouteKernel& kernel_;  // outlives the socket
  int fd_;
  int pid_;
  int seq_ = 0;
  Duration timeout_;
  std::vector<uint8_t> buf_;
};

Result<darwinrt::Bytes> marshalDarwinRouteRequest(const darwinrt::RouteMessage& msg, uint32_t marker);
// Whether a message read from the socket is the reply to our request; the
// kernel's error number (as a local errno) when it is and carries one.
Result<bool> matchDarwinRouteReply(std::span<const uint8_t> reply, int pid, int seq, int msgType);
Result<darwinrt::RouteMessage> darwinExactRouteRequest(const ownedRoute& route);
Result<darwinrt::RouteMessage> darwinOwnedRouteAddRequest(const ownedRoute& route);
// The local errno for a Darwin errno carried in rtm_errno.
int localErrnoOfDarwin(int darwinErrno);

using darwinRouteExchange = std::function<Result<std::span<const uint8_t>>(darwinrt::RouteMessage, uint32_t)>;
// darwinRouteSocket::exchangeEach of the socket.
using darwinRouteExchangeEach =
    std::function<Error(std::vector<darwinrt::RouteMessage>, uint32_t marker, size_t& refused)>;

// Applying: owned routes are added natively with their marker; deletes and
// listings go through the route tool and the dump.
class darwinRouteApply : public routeBackend, public routeBatchAdd {
 public:
  // `exchangeEach` unset: AddEach adds one route after another.
  darwinRouteApply(darwinRouteBackend base, darwinRouteExchange exchange,
                   std::function<Result<int>(const std::string&)> interfaceIndex,
                   darwinRouteExchangeEach exchangeEach = {})
      : base_(std::move(base)),
        exchange_(std::move(exchange)),
        exchangeEach_(std::move(exchangeEach)),
        interfaceIndex_(std::move(interfaceIndex)) {}
  Error Add(const ownedRoute& route) override;
  // The routes' requests written in runs of kAddRun ahead of their
  // answers: the socket holds a run's answers, and the simulated kernel
  // keeps each run as one change of the Mac.
  static constexpr size_t kAddRun = 128;
  Error AddEach(const std::vector<ownedRoute>& routes, size_t& refused) override;
  Error Delete(const ownedRoute& route) override { return base_.Delete(route); }
  Result<std::vector<ownedRoute>> List() override { return base_.List(); }

 private:
  // The request adding `route`, once its interface still has its index.
  Result<darwinrt::RouteMessage> addRequest(const ownedRoute& route);

  darwinRouteBackend base_;
  darwinRouteExchange exchange_;
  darwinRouteExchangeEach exchangeEach_;
  std::function<Result<int>(const std::string&)> interfaceIndex_;
  std::map<std::string, int> indices_;
};

// Recovering: exact lookups, and deletes of exactly the route the kernel
// reported, only when it is still provably ours.
class darwinRouteRecovery : public routeBackend, public exactRouteLookup {
 public:
  darwinRouteRecovery(darwinRouteBackend base, darwinRouteExchange exchange)
      : base_(std::move(base)), exchange_(std::move(exchange)) {}
  Error Add(const ownedRoute& route) override { return base_.Add(route); }
  Error Delete(const ownedRoute& route) override;
  Result<std::vector<ownedRoute>> List() override { return base_.List(); }
  Result<std::optional<ownedRoute>> Lookup(const ownedRoute& want) override;

  struct Found {
    std::optional<ownedRoute> route;
    darwinrt::RouteMessage reply;
  };
  Result<Found> query(const ownedRoute& route);

 private:
  Result<Found> queryRequest(const ownedRoute& route, const darwinrt::RouteMessage& request);
  darwinRouteBackend base_;
  darwinRouteExchange exchange_;
  // What the last exchange, a Lookup, reported: a Delete of the route it
  // found deletes exactly that, without asking the kernel again.
  std::optional<Found> looked_;
};

}  // namespace tessaro
