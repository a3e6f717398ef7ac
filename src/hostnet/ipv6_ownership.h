// The on-disk record of the network services whose IPv6 this client turned
// off, with the mode each had before, and of IPv6 forwarding when this client
// switched it off. It is written before the change and removed only once
// every service shows its recorded mode again and forwarding is back, so
// that a crash at any point leaves enough to put back exactly what was
// there, and a setting without a record is never touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process_state.h"  // kOwnedIPv6File, the record's file
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

// IPv6 modes as networksetup -getinfo shows them, lower-cased.
inline constexpr const char* kIPv6Automatic = "automatic";
inline constexpr const char* kIPv6Off = "off";

struct OwnedIPv6Service {
  std::string ServiceName;    // "service_name"
  std::string InterfaceName;  // "interface_name": the device at the time of the change
  std::string PreviousMode;   // "previous_mode": what the service had ("automatic")
  bool operator==(const OwnedIPv6Service&) const = default;
};

struct OwnedIPv6Record {
  std::vector<OwnedIPv6Service> Services;  // "services", in the order they were changed
  // "forwarding_before", omitted when empty: the value of
  // net.inet6.ip6.forwarding before this client switched it off ("1"); empty
  // when forwarding is not this client's to give back.
  std::string ForwardingBefore = {};
  const OwnedIPv6Service* find(const std::string& service) const;
  bool empty() const { return Services.empty() && ForwardingBefore.empty(); }
  bool operator==(const OwnedIPv6Record&) const = default;
};

Json ownedIPv6RecordToJson(const OwnedIPv6Record& record);
Result<OwnedIPv6Record> ownedIPv6RecordFromJson(const Json& json);
// nullopt when there is no file; an unreadable or foreign file is an error.
Result<std::optional<OwnedIPv6Record>> readOwnedIPv6Record(const std::string& path);
// Writes the record atomically; an empty record removes the file.
Error writeOwnedIPv6Record(const std::string& path, const OwnedIPv6Record& record);

// The IPv6 forwarding switch and the one value this client ever sets it to.
inline constexpr const char* kIPv6ForwardingKey = "net.inet6.ip6.forwarding";
inline constexpr const char* kIPv6ForwardingOff = "0";
inline constexpr const char* kIPv6ForwardingOn = "1";

// The "IPv6:" line of networksetup -getinfo, lower-cased ("automatic",
// "off", "manual", ...); empty when there is none.
std::string parseIPv6Mode(const std::string& getinfoOutput);

}  // namespace tessaro
