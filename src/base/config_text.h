// Small text helpers shared by the configuration checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace tessaro::configtext {

using text::trimSpace;
using text::trimSpaceView;

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A port of decimal digits only (no sign, no blanks), 0..65535. Leading
// zeros are read; callers that need the canonical text compare it again.
inline std::optional<uint32_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

}  // namespace tessaro::configtext
