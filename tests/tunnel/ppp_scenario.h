// Helpers for tables of PPP frames written as hex.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/ppp/ppp_packet.h"

namespace tessaro::ppptest {

inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

inline std::string normHex(std::string_view s) { return toHex(hex(s)); }

// A frame as the server sends it, parsed into the engine's packet record.
inline PPPPacket packetFromFrame(std::string_view frameHex) {
  auto bytes = hex(frameHex);
  auto view = splitPPPFrame(bytes);
  auto p = parsePPPPacket(view->protocol, view->payload);
  return *p;
}

}  // namespace tessaro::ppptest
