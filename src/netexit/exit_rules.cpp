/*
 * Judges the identifiers, tokens, hosts and hardware IDs of the identity exchange, and brings
 * origins and time stamps into one fixed text form. The checks answer yes or no and keep no state,
 * while the origin and time parsers return a Result. canonicalExitOrigin cuts its input into
 * scheme, authority, host and port and builds it anew, so spellings that differ only in letter
 * case, a final slash or port 443 compare equal as strings.
 */
#include "netexit/exit_rules.h"

#include <algorithm>
#include <cctype>

#include "netexit/exit_sdk.h"

namespace tessaro {

namespace {
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool exitValidID(std::string_view text) { return exitsdk::control::ValidID(text); }

bool exitValidToken(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return !text.empty() && text.size() <= 1024 &&
         text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool exitValidHost(std::string_view host) {
  return !host.empty() && host.size() <= 253 &&
         host.find_first_of(std::string_view("/\\@?# \t\r\n")) == std::string_view::npos;
}

bool exitValidHardwareID(std::string_view text) {
  // The prefix has 18 bytes and 64 more make 82; those 64 are not tested for being hex digits.
  return text.size() == 82 && text.starts_with("windows-hw-sha256-");
}

Result<std::string> canonicalExitOrigin(std::string_view base) {
  if (base.empty()) base = kDefaultExitAPIBase;
  const Error bad = exitsdk::codes::InvalidOptions;
  auto sep = base.find("://");
  if (sep == std::string_view::npos || lower(base.substr(0, sep)) != "https") return Fail(bad);
  std::string_view rest = base.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (!tail.empty() && tail != "/") return Fail(bad);  // path, query or fragment
  if (authority.find('@') != std::string_view::npos) return Fail(bad);
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // The brackets of an IPv6 literal hold colons of their own, so the port is looked for only after
  // the closing one.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(bad);
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(bad);
      hasPort = true;
      port = after.substr(1);
    }
    if (host.size() <= 2) return Fail(bad);
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  if (host.empty()) return Fail(bad);
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%') return Fail(bad);
  }
  std::string out = "https://" + lower(host);
  if (hasPort) {
    // Five digits at most keep stoi within range. "08443" becomes 8443, "00443" is dropped as the
    // default port, and "0" and "65536" are refused.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(bad);
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return Fail(bad);
    if (n != 443) out += ":" + std::to_string(n);
  }
  return out;
}

std::string exitFormatTime(WallTime t) {
  if (t == WallTime{}) return std::string(kZeroTime);
  return formatRFC3339Nano(t);
}

Result<WallTime> exitParseTime(std::string_view text) {
  if (text == kZeroTime) return WallTime{};
  return parseRFC3339(text);
}

}  // namespace tessaro
