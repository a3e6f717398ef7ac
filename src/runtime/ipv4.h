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

  // Dotted quad only: four decimal parts 0–255, no leading zeros, nothing else
  // (no blanks, no IPv6 or IPv4-mapped forms). Errors read like Go's netip:
  // `ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero`.
  static Result<IPv4Addr> parse(std::string_view text);
  static IPv4Addr fromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  std::string toString() const;

  bool isUnspecified() const { return value == 0; }
  bool isLoopback() const { return (value >> 24) == 127; }
  bool isLinkLocal() const { return (value >> 16) == 0xA9FE; }
  bool isMulticast() const { return (value >> 28) == 0xE; }
  bool isBroadcast() const { return value == 0xFFFFFFFFu; }
  bool isPrivate() const;  // 10/8, 172.16/12, 192.168/16
  // Go's IsGlobalUnicast: none of unspecified, loopback, link-local,
  // multicast or 255.255.255.255; private ranges count as global.
  bool isGlobalUnicast() const;

  auto operator<=>(const IPv4Addr&) const = default;
};

struct IPv4Prefix {
  IPv4Addr addr;
  int bits = 0;

  // "a.b.c.d/n" with n a decimal 0–32 without leading zeros. Host bits may
  // be set; see isCanonical(). Errors read like Go's netip.ParsePrefix.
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

// Prefix length of a dotted netmask ("255.255.252.0" -> 22); for a mask whose
// one-bits are not contiguous: `netmask "255.0.255.0" is not contiguous`.
Result<int> netmaskBits(std::string_view netmask);

// The canonical unicast IPv4 prefixes of a list, in list order, or the first
// error, checked entry by entry:
//  - "gateway requires canonical unicast IPv4 CIDRs, got %q" when the text is
//    not a.b.c.d/n, the length is 0, host bits are set, or the address is
//    0.0.0.0, in 127.0.0.0/8 or at 224.0.0.0 and above;
//  - "gateway CIDR %s overlaps reserved addresses" when it shares an address
//    with 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16 or 224.0.0.0/3;
//  - "overlapping gateway CIDRs: %s and %s" (this one, then the first earlier
//    entry it overlaps; a repeated prefix overlaps itself).
// An empty list is valid; callers set their own count limits. Shared by the
// gateway configuration, route grants and route snapshots.
Result<std::vector<IPv4Prefix>> gatewayPrefixes(const std::vector<std::string>& texts);

}  // namespace tessaro
