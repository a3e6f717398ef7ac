// Route leases of a paired gateway: a LAN service is served only while the
// control API approves the published route that holds it. Each acknowledged
// heartbeat renews a short lease per approved route; when a lease lapses or
// its route changes, its context ends and every LAN connection opened under
// it is cut.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "gateway/gateway_reports.h"
#include "runtime/context.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"

namespace tessaro {

class lanPairRouteLease;

// A LAN connection tracked by a lease. The lease holds its own descriptor of
// the socket, so that cutting it (shutdown) never touches a descriptor
// number its owner already closed.
class lanPairLeaseConn {
 public:
  lanPairLeaseConn(std::weak_ptr<lanPairRouteLease> lease, UniqueFd fd) : lease_(std::move(lease)), fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // Leaves the lease and closes this descriptor.
  Error Close();
  // Half-close: the connection stays tracked.
  Error CloseWrite();
  // Shuts the socket down both ways (the lease ended).
  void cut();

 private:
  std::weak_ptr<lanPairRouteLease> lease_;
  UniqueFd fd_;
  std::mutex closeMu_;
  bool closed_ = false;
};

class lanPairRouteLease : public std::enable_shared_from_this<lanPairRouteLease> {
 public:
  lanPairRouteLease(std::string id, int64_t revision, std::shared_ptr<Clock> clock);
  ~lanPairRouteLease();
  lanPairRouteLease(const lanPairRouteLease&) = delete;
  lanPairRouteLease& operator=(const lanPairRouteLease&) = delete;

  const std::string& id() const { return id_; }
  int64_t revision() const { return revision_; }
  const ContextPtr& ctx() const { return ctx_; }
  std::optional<MonoTime> setupDeadline();
  bool refresh(MonoTime deadline);
  // Tracks a LAN connection (a descriptor of the socket the caller keeps
  // using); "LAN route approval expired" once the lease has lapsed.
  Result<std::shared_ptr<lanPairLeaseConn>> track(int fd);
  void close();
  bool closed();
  size_t activeCount();

 private:
  friend class lanPairLeaseConn;
  void closeLocked();
  void untrack(lanPairLeaseConn* conn);
  void timerLoop();

  const std::string id_;
  const int64_t revision_;
  std::shared_ptr<Clock> clock_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<MonoTime> deadline_;
  bool closed_ = false;
  std::set<std::shared_ptr<lanPairLeaseConn>> active_;
  Interrupt wake_;
  std::thread timer_;
};

class lanPairRouteLeases {
 public:
  lanPairRouteLeases(const std::vector<IPv4Prefix>& published, std::shared_ptr<Clock> clock);
  ~lanPairRouteLeases() { close(); }

  // Keyed by the canonical prefix text.
  using Approved = std::map<std::string, gatewayRouteReportView>;

  std::shared_ptr<lanPairRouteLease> lease(IPv4Addr target);
  void withdrawChanged(const Approved& approved);
  void update(const Approved& approved, MonoTime deadline);
  void close();
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<std::pair<IPv4Prefix, std::shared_ptr<lanPairRouteLease>>> routes_;
  bool closed_ = false;
};

}  // namespace tessaro
