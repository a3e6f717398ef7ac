/*
 * Classifies address text by having inet_pton turn it into bytes and testing those, so different
 * spellings of one address get the same answer; text that does not parse makes every test here
 * false.
 */
#include "hostnet/ip_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace tessaro {

namespace {

enum class Family { None, V4, V6 };

// An IPv4 address fills only the first 4 bytes and the other 12 stay zero, so a caller must check
// the family before reading them.
Family parse(const std::string& text, unsigned char (&buf)[16]) {
  std::memset(buf, 0, sizeof buf);
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return Family::V4;
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return Family::V6;
  return Family::None;
}

bool isMapped(const unsigned char (&b)[16]) {
  for (int i = 0; i < 10; ++i)
    if (b[i]) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

bool parsesAsIP(const std::string& text) {
  unsigned char b[16];
  return parse(text, b) != Family::None;
}

bool isLoopbackIP(const std::string& text) {
  unsigned char b[16];
  switch (parse(text, b)) {
    case Family::V4: return b[0] == 127;
    case Family::V6: {
      for (int i = 0; i < 15; ++i)
        if (b[i]) return false;
      return b[15] == 1;
    }
    default: return false;
  }
}

bool isUnspecifiedIP(const std::string& text) {
  unsigned char b[16];
  Family f = parse(text, b);
  if (f == Family::None) return false;
  for (int i = 0; i < (f == Family::V4 ? 4 : 16); ++i)
    if (b[i]) return false;
  return true;
}

bool isIPv4OrMapped(const std::string& text) {
  unsigned char b[16];
  Family f = parse(text, b);
  return f == Family::V4 || (f == Family::V6 && isMapped(b));
}

}  // namespace tessaro

namespace tessaro {
bool isIPv4(const std::string& text) {
  unsigned char b[16];
  return ::inet_pton(AF_INET, text.c_str(), b) == 1;
}
}  // namespace tessaro
