// The service grant set of the service-restricted gateway modes with its
// connection-tracking flow table: a peer reaches only granted services, and
// a LAN host answers only within a conversation the peer opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "base/gateway_config.h"
#include "gateway/gateway_manager.h"
#include "runtime/time.h"

namespace tessaro {

// An IPv4 packet reduced to what the policy needs. The TCP fields are zero
// for UDP.
struct gatewayServicePacket {
  uint32_t sourceAddress = 0;
  uint16_t sourcePort = 0;
  uint32_t destinationAddress = 0;
  uint16_t destinationPort = 0;
  uint8_t protocol = 0;  // 6 or 17
  uint8_t tcpFlags = 0;
  uint32_t tcpSequence = 0;
  size_t tcpPayloadLen = 0;
};

// Accepts only a plain IPv4 datagram without options, unfragmented, whose
// total length is the buffer's, between unicast hosts, carrying a sane TCP
// segment or UDP datagram with non-zero ports. Reads fixed offsets only.
std::optional<gatewayServicePacket> parseGatewayServicePacket(std::span<const uint8_t> packet);

bool gatewayServiceUnicastAddress(uint32_t address);

inline constexpr size_t kGatewayServiceMaxFlows = 4096;

class gatewayServicePolicy : public GatewayServicePolicy {
 public:
  struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    uint8_t protocol = 0;
    auto operator<=>(const Endpoint&) const = default;
  };
  struct FlowKey {
    uint32_t clientAddress = 0;
    uint16_t clientPort = 0;
    Endpoint service;
    auto operator<=>(const FlowKey&) const = default;
  };
  struct Flow {
    MonoTime expires{};
    uint32_t clientSYN = 0;
    bool tcpEstablished = false;
    bool clientFIN = false;
    bool serviceFIN = false;
    Duration idleLimit(uint8_t protocol) const;
  };

  gatewayServicePolicy(std::set<Endpoint> grants, std::shared_ptr<Clock> clock)
      : grants_(std::move(grants)), clock_(std::move(clock)) {}

  bool allowInbound(std::span<const uint8_t> packet) override;
  void discardInbound(std::span<const uint8_t> packet) override;
  bool allowReturn(std::span<const uint8_t> packet) override;

  bool granted(const Endpoint& e) const { return grants_.count(e) > 0; }
  const std::set<Endpoint>& grantList() const { return grants_; }
  // For tests and diagnostics.
  size_t flowCount();
  std::optional<Flow> flow(const FlowKey& key);

 private:
  bool admitFlow(const FlowKey& key, const gatewayServicePacket& packet, bool returning);
  bool hasFlowCapacity(MonoTime now);

  const std::set<Endpoint> grants_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::map<FlowKey, Flow> flows_;
  MonoTime nextSweep_{};
};

// The policy for a grant list, on the given clock (the system clock when null).
Result<std::shared_ptr<gatewayServicePolicy>> newGatewayServicePolicyOn(const std::vector<GatewayServiceGrant>& grants,
                                                                        std::shared_ptr<Clock> clock);

}  // namespace tessaro
