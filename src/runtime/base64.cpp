/*
 * Packs three input bytes at a time into 24 bits and writes them as four six-bit characters,
 * padding a short last group.
 */
#include "runtime/base64.h"

namespace tessaro {

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) n |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    // A lone byte 0x4D gives T and Q, then two = signs.
    out += i + 1 < data.size() ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kBase64Alphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace tessaro
