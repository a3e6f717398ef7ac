// The `lan_pair_visitor` section of the configuration record and the two
// value forms LAN pairing shares (a public-key text and an IPv4 endpoint).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/ipv4.h"

namespace tessaro {

struct LANPairForward {
  std::string protocol;    // "protocol": exactly "tcp" or "udp"
  uint16_t local_port = 0; // "local_port": loopback listener port
  std::string target;      // "target": endpoint text form

  bool operator==(const LANPairForward&) const = default;
};

struct LANPairVisitorConfig {
  bool enabled = false;                 // "enabled"
  std::string gateway_endpoint;         // "gateway_endpoint"
  std::string gateway_public_key;       // "gateway_public_key"
  std::vector<LANPairForward> forwards; // "forwards"

  bool operator==(const LANPairVisitorConfig&) const = default;
};

// An absent section (null) or a disabled one is valid.
Error validateLANPairVisitorConfig(const LANPairVisitorConfig* section);

using LANPairPublicKey = std::array<uint8_t, 32>;

// Standard padded base64 of a 32-byte Ed25519 key of large order, canonical
// only; every failure: "pairing requires a standard base64 Ed25519 public key".
Result<LANPairPublicKey> parseLANPairPublicKey(std::string_view value);

struct LANPairEndpoint {
  IPv4Addr address;
  uint16_t port = 0;
};
// "a.b.c.d:port" exactly as the canonical formatter writes it; every failure:
// "pairing requires a canonical unicast IPv4 address and port".
Result<LANPairEndpoint> parseLANPairEndpoint(std::string_view value);

namespace lanpair {
// True only for 32 bytes that decode to an Ed25519 point of large order.
bool ValidPublicKey(std::span<const uint8_t> key);
}  // namespace lanpair

}  // namespace tessaro
