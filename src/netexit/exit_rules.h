// Identifier, token, origin and time-stamp rules shared by the identity API
// client and the identity store.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

// The platform API origin used when none is configured. A deployment value;
// every caller may pass its own base instead.
inline constexpr std::string_view kDefaultExitAPIBase = "https://exit-api.harborline.invalid";

// 1 to 128 bytes of ASCII letters, digits and "_:-.".
bool exitValidID(std::string_view text);
// 1 to 1,024 bytes without carriage return, line feed or NUL.
bool exitValidToken(std::string_view text);
// A relay host: 1 to 253 bytes with none of "/\@?#", blank, tab, CR, LF.
bool exitValidHost(std::string_view host);
// "windows-hw-sha256-" and 64 more characters.
bool exitValidHardwareID(std::string_view text);

// "https://" + lower-case host [+ ":" port unless 443]; "invalid_options"
// for anything that is not a bare https origin. Empty means the default.
Result<std::string> canonicalExitOrigin(std::string_view base);

// Time stamps in JSON: RFC 3339; the zero time (WallTime{}) is written as
// Go writes its zero time, "0001-01-01T00:00:00Z", and read back as zero.
std::string exitFormatTime(WallTime t);
Result<WallTime> exitParseTime(std::string_view text);

}  // namespace tessaro
