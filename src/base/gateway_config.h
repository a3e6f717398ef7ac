// The `gateway` section of the configuration record (LAN sharing through the
// tunnel) and its static checks. The record lives in base so that `Config`
// can hold it; the gateway manager (src/gateway/) builds on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/ipv4.h"  // gatewayPrefixes

namespace tessaro {

struct Config;

struct GatewayServiceGrant {
  std::string address;   // "address": one IPv4 address
  std::string protocol;  // "protocol": "tcp" or "udp"
  int64_t port = 0;      // "port": 1 to 65535

  bool operator==(const GatewayServiceGrant&) const = default;
};

struct GatewayPairingConfig {
  uint16_t port = 0;                            // "port": the pairing listener
  std::vector<std::string> visitor_public_keys;  // "visitor_public_keys", omitted when empty

  bool operator==(const GatewayPairingConfig&) const = default;
};

struct GatewayConfig {
  bool enabled = false;                                 // "enabled"
  std::string id;                                       // "id"
  std::string mode;                                     // "mode": nat, nat_services, paired_services
  std::string lan_interface;                            // "lan_interface"
  std::vector<std::string> published_cidrs;             // "published_cidrs"
  std::vector<std::string> allowed_sources;             // "allowed_sources"
  std::vector<GatewayServiceGrant> service_grants;      // "service_grants", omitted when empty
  std::optional<GatewayPairingConfig> pairing;          // "pairing", omitted when absent
  std::string state_file;                               // "state_file"
  bool manage_forwarding = false;                       // "manage_forwarding"
  std::string control_url;                              // "control_url", omitted when empty
  std::map<std::string, std::string> health_probes;     // "health_probes", omitted when empty

  bool operator==(const GatewayConfig&) const = default;

  // A copy with the defaults: id "default", mode "nat", state file
  // /var/run/harborline-gateway/<id>.json. Nothing is trimmed.
  GatewayConfig normalized() const;
  // Static checks of the normalised copy, first failure returned.
  Error validate() const;
  // The pairing rules (mode, listener port, forwarding, control address,
  // visitor keys), on the section as given.
  Error validatePairing() const;
};

// "^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$"
bool gatewayNameValid(std::string_view id);
// "^[\p{L}\p{N}][\p{L}\p{N}_. (){}-]{0,255}$" (code points, UTF-8).
bool advancedInterfaceNameValid(std::string_view name);

// A plain IPv4 address that is global unicast with a first octet 1..223.
bool gatewayServiceUnicast(std::string_view address);

// The grant checks of the service policy (count, address, port, protocol,
// duplicates), first failure returned.
Error validateGatewayServiceGrants(const std::vector<GatewayServiceGrant>& grants);

struct GatewayProbeTarget {
  IPv4Addr address;
  uint16_t port = 0;
};
// A health probe target a.b.c.d:port inside its published CIDR.
Result<GatewayProbeTarget> validateGatewayProbeTarget(std::string_view cidr, std::string_view target);

// The device-identity rule of gateway reports; null record: "registered
// client configuration is required".
Error validateGatewayIdentityFields(const Config* config);

}  // namespace tessaro
