// The route-synchronisation journal: one private JSON file per managed-route
// session that records every route the manager may have installed, written
// before each change and after its verification, so that a later process
// can withdraw exactly those routes and nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/ipv4.h"

namespace tessaro {

inline constexpr size_t kMaxRouteSyncRoutes = 256;
inline constexpr size_t kMaxRouteJournalBytes = 1024 * 1024;

inline constexpr std::string_view kRouteEntryPending = "pending";
inline constexpr std::string_view kRouteEntryCreated = "created";

// Members in the order they are written.
struct routeSyncState {
  int64_t version = 1;
  std::string owner;  // 16 random bytes, lower-case hex
  std::string device_id;
  std::string platform;  // "darwin", "linux" or "windows"
  std::string state_file;
  std::string boot_id;
  std::string tun;
  int64_t if_index = 0;
  std::string vpn_ip;
  uint32_t metric = 0;
  std::map<std::string, std::string> routes;  // prefix -> "pending" | "created"
};

// The ownership marker carried as the route metric, derived from the owner's
// first bytes: bit 30 set and bit 31 clear on macOS and Linux; 32768..49151
// on Windows. Fails when the owner is not 32 lower-case hex digits.
Result<uint32_t> routeSyncMetric(std::string_view owner, std::string_view platform);

// At most 256 canonical unicast IPv4 prefixes without overlaps.
Result<std::vector<IPv4Prefix>> routeSyncPrefixes(const std::vector<std::string>& texts);

// Indented JSON (two blanks), routes sorted by key, no trailing line break.
std::string encodeRouteSyncState(const routeSyncState& state);

// Atomic, durable replacement of the journal in a checked private directory.
Error writeRouteSyncState(const std::string& path, const routeSyncState& state);

// Reads and checks a journal: private regular file, size, strict members,
// identity and ownership fingerprint, entries.
Result<routeSyncState> readRouteSyncState(const std::string& path);

}  // namespace tessaro
