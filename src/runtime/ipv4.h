// IPv4 addresses and prefixes as values, and the canonical prefix checks
// shared by route grants, gateway networks and route snapshots.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace tessaro {

struct IPv4Addr {
  uint32_t value = 0;  // host byte order

  // Dotted quad only: four decimal parts 0–255, no leading zeros, nothing else.
  static Result<IPv4Addr> parse(std::string_view text);
  static IPv4Addr fromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  std::string toString() const;

  bool isUnspecified() const { return value == 0; }
  bool isLoopback() const { return (value >> 24) == 127; }
  bool isLinkLocal() const { return (value >> 16) == 0xA9FE; }
  bool isMulticast() const { return (value >> 28) == 0xE; }
  bool isPrivate() const;  // 10/8, 172.16/12, 192.168/16

  auto operator<=>(const IPv4Addr&) const = default;
};

struct IPv4Prefix {
  IPv4Addr addr;
  int bits = 0;

  // "a.b.c.d/n". Host bits may be set; see canonical().
  static Result<IPv4Prefix> parse(std::string_view text);
  std::string toString() const;

  uint32_t mask() const { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }
  IPv4Prefix masked() const { return {IPv4Addr{addr.value & mask()}, bits}; }
  bool isCanonical() const { return masked().addr == addr; }
  bool contains(IPv4Addr a) const { return (a.value & mask()) == (addr.value & mask()); }
  bool overlaps(const IPv4Prefix& other) const;
  IPv4Addr broadcast() const { return IPv4Addr{addr.value | ~mask()}; }

  auto operator<=>(const IPv4Prefix&) const = default;
};

// Prefix length of a dotted netmask ("255.255.252.0" -> 22); an error for a
// mask whose one-bits are not contiguous.
Result<int> netmaskBits(std::string_view netmask);

// A list of unicast IPv4 prefixes: each one canonical (no host bits),
// none inside 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16 or 224.0.0.0/3, and no
// two overlapping. The error names the offending entry.
Result<std::vector<IPv4Prefix>> parseCanonicalIPv4Prefixes(const std::vector<std::string>& entries);

}  // namespace tessaro
