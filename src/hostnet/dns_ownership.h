// The evidence behind every change the client makes to a network service's
// DNS: the network baseline snapshot (written before set-up changes
// anything) and the DNS ownership record it grows when the client writes a
// service's DNS. A crash between the write and the restore leaves both on
// disk, so a later process can put the service back, but only while the
// service still shows exactly what this client wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostnet/physical_profile.h"
#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro {

// One DNS change made by the client on one service.
struct OwnedDNSOverride {
  std::string ServiceName;               // "service_name"
  std::string InterfaceName;             // "interface_name"
  NetworkConfigMode OriginalMode;        // "original_mode": "dhcp" or "static"
  std::vector<std::string> OriginalDNS;  // "original_dns", omitted when empty; as the system printed them
  std::vector<std::string> AppliedDNS;   // "applied_dns"; canonical forms, in order

  bool operator==(const OwnedDNSOverride&) const = default;
};

// The root of "harborline-network-snapshot.json".
struct NetworkBaselineSnapshot {
  PhysicalNetworkProfile Profile;              // "profile"
  WallTime SavedAt{};                          // "saved_at"
  bool DNSOwnershipTracked = false;            // "dns_ownership_tracked", omitted when false
  std::optional<OwnedDNSOverride> DNSOverride;  // "dns_override", omitted when absent
};

Json ownedDNSOverrideToJson(const OwnedDNSOverride& record);
Result<OwnedDNSOverride> ownedDNSOverrideFromJson(const Json& json);
Json baselineSnapshotToJson(const NetworkBaselineSnapshot& snapshot);
// Strict: unknown members and wrong types are refused.
Result<NetworkBaselineSnapshot> baselineSnapshotFromJson(const Json& json);

// The snapshot file through the private state-file store. A missing file
// gives the ENOENT error unchanged (test with errnum()).
Result<NetworkBaselineSnapshot> readBaselineSnapshot(const std::string& path);
Error writeBaselineSnapshot(const std::string& path, const NetworkBaselineSnapshot& snapshot);
// "harborline-network-snapshot.json" in the state directory.
std::string defaultBaselineSnapshotPath();

// Same addresses in the same order; entries are compared as addresses, so
// "2001:db8::1" equals "2001:0db8:0:0::1". Any entry that is no address
// makes the lists differ.
bool sameDNSServers(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The standard textual form of a plain IPv4 or IPv6 address; nullopt when
// the text is no such address (blanks, zones and prefixes are refused).
std::optional<std::string> canonicalIPText(const std::string& text);

}  // namespace tessaro
