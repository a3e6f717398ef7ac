// Standard base64 with padding (RFC 4648, section 4): the one encoder of
// the program (JSON byte strings, LAN-pairing keys, PowerShell's encoded
// commands).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::span<const uint8_t> data);

}  // namespace tessaro
