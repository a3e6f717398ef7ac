/*
 * Turns a script into a powershell.exe command: prelude and script are joined, decoded from UTF-8,
 * rewritten as UTF-16LE and then Base64-encoded. A value for a script goes through
 * powerShellLiteral while the script is being built, since gatewayPowerShell quotes nothing
 * itself.
 */
#include "platform/powershell.h"

#include "runtime/base64.h"

namespace tessaro {

namespace {

// One code point of UTF-8 at `s[i]` and its length, as Go decodes it: an
// invalid, overlong or surrogate sequence is U+FFFD and one byte long.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b = at(0);
  // Stays 1 on every failure, so the caller resumes at the very next byte.
  len = 1;
  if (b < 0x80) return b;
  size_t need = 0;
  // Bounds of the first continuation byte only: after E0 it starts at A0, which shuts out overlong
  // forms, and after ED it ends at 9F, which shuts out surrogates.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  // The last byte needed is at i + need, so a sequence cut short by the end of the text stops
  // before at() reads past it.
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char c = at(k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0xFFFD;
    cp = cp << 6 | (c & 0x3F);
  }
  len = need + 1;
  return cp;
}

}  // namespace

std::string utf16LittleEndian(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(text, i, len);
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its high bits give the unit D83D, its low ten bits DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

CommandSpec gatewayPowerShell(std::string_view script) {
  const std::string bytes = utf16LittleEndian(std::string(kPowerShellPrelude) + std::string(script));
  const std::string encoded =
      base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return CommandSpec{"powershell.exe", {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded},
                     std::nullopt, std::nullopt, true};
}

std::string powerShellLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace tessaro
