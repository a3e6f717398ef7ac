// The paired LAN gateway ("paired_services"): instead of forwarding
// packets it listens for pairing connections on its own VPN address, admits
// allowed visitors with pinned keys, and opens its own connection to the
// requested LAN service while the control API approves the route that
// holds it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/gateway_heartbeat.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_pairing_leases.h"
#include "gateway/gateway_service_policy.h"
#include "gateway/gateway_service_route.h"
#include "gateway/lanpair/transport.h"

namespace tessaro {

struct LANPairPeer {
  uint32_t address = 0;
  uint16_t port = 0;
  auto operator<=>(const LANPairPeer&) const = default;
};

class pairedLANGatewayResetsImpl : public PairedLANGatewayResets {
 public:
  pairedLANGatewayResetsImpl(LANPairPeer endpoint, std::set<LANPairPeer> pending, MonoTime expires)
      : endpoint_(endpoint), pending_(std::move(pending)), expires_(expires) {}
  void wait() override;
  std::pair<bool, Error> write(std::span<const uint8_t> packet, const PacketWrite& write) override;

 private:
  const LANPairPeer endpoint_;
  std::mutex mu_;
  std::condition_variable done_;
  std::set<LANPairPeer> pending_;
  const MonoTime expires_;
};

class pairedLANGateway : public PairedLANGateway,
                         public GatewayHeartbeatPaired,
                         public std::enable_shared_from_this<pairedLANGateway> {
 public:
  struct Setup {
    GatewaySpec spec;
    LANPairPeer endpoint;
    std::vector<IPv4Prefix> sources;
    std::vector<IPv4Prefix> prefixes;
    std::shared_ptr<gatewayServicePolicy> policy;
    // Whether a grant's address is reached directly over the LAN interface.
    std::shared_ptr<GatewayServiceRoute> servicePath;
    int lanIndex = 0;
    // Its interface table says whether the LAN interface is still up; the
    // LAN dials are bound to the device that stands for it.
    HostPtr host;
    lanpair::TLSConfigPtr tls;
    std::shared_ptr<Clock> clock;  // null: the system clock
    // Told how each pairing connection ended: the refusal of its request
    // when the gateway refused it, else the relay's result (diagnostics).
    std::function<void(const Error&)> served;
  };
  explicit pairedLANGateway(Setup setup);
  ~pairedLANGateway() override;

  // Starts the accept loop on a listener bound to the VPN address.
  void serve(UniqueFd listener);

  bool allowsPacket(std::span<const uint8_t> packet, bool reply) override;
  void close() override;
  std::shared_ptr<PairedLANGatewayResets> abortTransports() override;
  Result<std::vector<IPv4Prefix>> directRoutes(const ContextPtr& ctx) override;
  lanPairRouteLeases& leases() override { return routes_; }

  bool lanInterfaceUp();
  // The LAN connection for an authorised target, tracked under its lease.
  Result<std::pair<UniqueFd, std::shared_ptr<lanPairLeaseConn>>> dial(const ContextPtr& ctx, const lanpair::Target& target);

 private:
  void handle(const ContextPtr& ctx, UniqueFd& conn);
  bool trackTransport(LANPairPeer peer, int fd);
  void untrackTransport(LANPairPeer peer, int fd);

  Setup s_;
  lanPairRouteLeases routes_;
  std::function<void()> stop_;
  std::mutex transportMu_;
  std::optional<std::map<LANPairPeer, int>> transports_ = std::map<LANPairPeer, int>{};
};

// The production start of a manager's paired gateway (PairedGatewayStarter).
Error startPairedLANGatewayLocked(GatewayManager& manager, const GatewaySpec& spec);

// The listener of a paired gateway: tcp4 on the VPN address and the pairing
// port, bound to the VPN interface (`interfaceIndex` on `host`).
Result<UniqueFd> listenLANPairTCP(const HostPtr& host, IPv4Addr address, uint16_t port, int interfaceIndex);

}  // namespace tessaro
