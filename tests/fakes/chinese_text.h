// Whether a text shows any Chinese: a window's line that should read in
// English must have none.
#pragma once

#include <string_view>

namespace tessaro::testing {

// CJK ideographs and their punctuation (U+3000 to U+9FFF) and the
// full-width forms (U+FF00 to U+FF9F), as UTF-8.
inline bool hasChinese(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]), next = static_cast<unsigned char>(text[i + 1]);
    if ((lead >= 0xE3 && lead <= 0xE9) || (lead == 0xEF && (next == 0xBC || next == 0xBD))) return true;
  }
  return false;
}

}  // namespace tessaro::testing
