// The effective specification of a running LAN gateway and the checks that
// run once the tunnel is up: the spec itself, the live interfaces, the LAN
// host test for service targets and the header test for tunnel packets.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/gateway_config.h"
#include "platform/interfaces.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"

namespace tessaro {

struct GatewaySpec {
  GatewayConfig config;  // "config"
  std::string platform;  // "platform": darwin, linux or windows
  std::string tun;       // "tun"
  std::string vpn_ip;    // "vpn_ip"

  bool operator==(const GatewaySpec&) const = default;

  Error validate() const;
};

Json gatewaySpecToJson(const GatewaySpec& spec);
Error decodeGatewaySpec(const Json& value, GatewaySpec& spec);

// The platform word of the system the program is built for ("darwin": the
// client is a macOS program, simulated here).
inline constexpr const char* kGatewayPlatform = "darwin";

using GatewayAddressLister = std::function<Result<std::vector<std::string>>(const NetworkInterface&)>;

// The checks against the host's interfaces (names, flags, addresses).
Error validateGatewayInterfaces(const GatewaySpec& spec, const std::vector<NetworkInterface>& interfaces,
                                const GatewayAddressLister& addresses);
// Refuses a spec of another platform than the gateway's (`platform`), then
// lists the host's interfaces through `lister` and runs the check above.
Error inspectGatewayInterfaces(const GatewaySpec& spec, const std::string& platform, InterfaceLister& lister);

bool gatewayServiceIsLANHost(IPv4Addr address, const std::vector<IPv4Prefix>& lanNetworks,
                             const std::vector<IPv4Addr>& localAddresses);

// The IPv4 header test for a packet that arrived through the tunnel.
bool gatewayPacketAllowed(const GatewaySpec& spec, bool ready, std::span<const uint8_t> packet);

// A well-formed single IPv4 datagram (header length and total length agree
// with the buffer).
bool gatewayIPv4WellFormed(std::span<const uint8_t> packet);

}  // namespace tessaro
