/*
 * Reduces the spellings of a Windows adapter GUID to one form, so that validation and comparison
 * work on the same text.
 */
#include "base/windows_guid.h"

#include <re2/re2.h>

#include "base/config_text.h"

namespace tessaro {

std::string normalizeWindowsInterfaceGUID(std::string_view value) {
  std::string s = configtext::trimSpace(value);
  // The range [b, e) shrinks from both ends: "{AB12}" leaves b=1, e=5, hence "ab12".
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '{' || s[b] == '}')) ++b;
  while (e > b && (s[e - 1] == '{' || s[e - 1] == '}')) --e;
  return configtext::lowerAscii(std::string_view(s).substr(b, e - b));
}

bool validWindowsInterfaceGUID(std::string_view value) {
  static const RE2 pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return RE2::FullMatch(normalizeWindowsInterfaceGUID(value), pattern);
}

}  // namespace tessaro
