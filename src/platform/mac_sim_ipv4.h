// Dotted-quad arithmetic for the simulated tools' output (true networks,
// broadcast addresses, hexadecimal masks).
#pragma once

#include <arpa/inet.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaro::machost {

inline std::optional<uint32_t> parseQuad(const std::string& text) {
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

inline std::string quadText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// Prefix length of a contiguous dotted mask.
inline std::optional<int> maskBits(const std::string& dotted) {
  auto m = parseQuad(dotted);
  if (!m) return std::nullopt;
  int bits = std::popcount(*m);
  uint32_t expect = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  if (expect != *m) return std::nullopt;
  return bits;
}

inline uint32_t bitsMask(int bits) { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }

}  // namespace tessaro::machost
