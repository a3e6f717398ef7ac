// The record that describes the physical network the tunnel runs over; it
// is also stored inside the network baseline snapshot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro {

// "dhcp", "static" or "unknown"; kept as text so a stored value survives as written.
using NetworkConfigMode = std::string;
inline const NetworkConfigMode kNetworkConfigDHCP = "dhcp";
inline const NetworkConfigMode kNetworkConfigStatic = "static";
inline const NetworkConfigMode kNetworkConfigUnknown = "unknown";

struct PhysicalNetworkProfile {
  std::string ServiceName;                  // "service_name"
  std::string InterfaceName;                // "interface_name"
  int InterfaceIndex = 0;                   // "interface_index", omitted when 0
  std::string InterfaceGUID;                // "interface_guid", omitted when empty
  NetworkConfigMode IPMode;                 // "ip_mode"
  NetworkConfigMode DNSMode;                // "dns_mode"
  std::string IPAddress;                    // "ip_address", omitted when empty
  std::string SubnetMask;                   // "subnet_mask", omitted when empty
  std::string Router;                       // "router", omitted when empty
  std::vector<std::string> DNSServers;      // "dns_servers", omitted when empty
  std::string SSID;                         // "ssid", omitted when empty
  WallTime CapturedAt{};                    // "captured_at"

  bool HasIdentity() const;
  bool HasUsableDNSRestoreTarget() const;
};

Json physicalProfileToJson(const PhysicalNetworkProfile& profile);
// Strict: unknown members and wrong types are refused.
Result<PhysicalNetworkProfile> physicalProfileFromJson(const Json& json);

// One service of the service order that names a device.
struct darwinNetworkService {
  std::string ServiceName;
  std::string InterfaceName;
  bool operator==(const darwinNetworkService&) const = default;
};

// False for names that are never physical (tunnels, loopback, Apple's
// peer-to-peer links): "utun", "tun", "tap", "lo", "awdl", "llw", "ap", "p2p".
bool isCandidatePhysicalInterface(std::string_view name);

}  // namespace tessaro
