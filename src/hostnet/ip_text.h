// Address tests on text as the system tools print it.
#pragma once

#include <string>

namespace tessaro {

// An IPv4 or IPv6 address in its plain form (no zone, no prefix, no port).
bool parsesAsIP(const std::string& text);
// 127.0.0.0/8 or ::1.
bool isLoopbackIP(const std::string& text);
// 0.0.0.0 or ::.
bool isUnspecifiedIP(const std::string& text);
// An IPv4 address, also accepted in its IPv4-mapped IPv6 form.
bool isIPv4OrMapped(const std::string& text);

}  // namespace tessaro

namespace tessaro {
// A plain IPv4 address.
bool isIPv4(const std::string& text);
}  // namespace tessaro
