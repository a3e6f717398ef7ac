// Direct-route lists as long as the program takes: distinct routes, each
// written as long as a canonical direct route can be (18 characters, as
// "200.101.102.103/32"), none of them loopback, link-local, a LAN's or the
// test servers'.
#pragma once

#include <string>
#include <vector>

namespace tessaro::fakes {

inline std::vector<std::string> longestDirectRoutes(size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    // Three octets of 100-255 each: 156^3 routes per first octet.
    out.push_back(std::to_string(200 + k / (156 * 156 * 156)) + "." + std::to_string(100 + k / (156 * 156) % 156) +
                  "." + std::to_string(100 + k / 156 % 156) + "." + std::to_string(100 + k % 156) + "/32");
  }
  return out;
}

}  // namespace tessaro::fakes
