/*
 * Takes network addresses apart and puts them together as text, with no name lookup. splitHostPort
 * only cuts the text, so checking the port is left to parsePort, and ipSocketAddress turns an IP
 * literal and a numeric port into the form connect() takes. The functions share no state and work
 * on their arguments alone.
 */
#include "runtime/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "runtime/format.h"

namespace tessaro {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const std::string text(address);
  auto fail = [&](const char* why) {
    // Go names the address only when there is one.
    return Fail(Error::New(text.empty() ? std::string(why) : Sprintf("address %s: %s", text, why)));
  };
  // The port starts after the last colon.
  const size_t colon = text.rfind(':');
  // Empty text ends here as well, which keeps front() below from running on an empty string.
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // no '[' or ']' may follow these
  if (text.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t close = text.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    // "[::1]80" has '8' after the bracket and counts as a missing port; "[::1]:80:90" has ':'
    // there but its last colon comes later, so it has too many.
    if (close + 1 != colon) return fail(text[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = text.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // For "[::1]:80" the two searches start at 1 and 5, past the accepted pair; without brackets
  // both start at 0.
  if (text.find('[', noOpenFrom) != std::string::npos) return fail("unexpected '[' in address");
  if (text.find(']', noCloseFrom) != std::string::npos) return fail("unexpected ']' in address");
  return std::pair{std::move(host), text.substr(colon + 1)};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string joinHostPort(const std::string& host, uint16_t port) { return joinHostPort(host, std::to_string(port)); }

Result<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return Fail(Errorf("invalid port %q", std::string(text)));
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  // Five digits reach 99999 at most, so the sum cannot overflow and only 65536 to 99999 are left
  // to refuse.
  if (value > 65535) return Fail(Errorf("invalid port %q", std::string(text)));
  return static_cast<uint16_t>(value);
}

bool isIPLiteral(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::optional<IPSocketAddress> ipSocketAddress(const std::string& ip, uint16_t port) {
  IPSocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // inet_pton already wrote the address in network byte order; the port still needs htons.
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
    return out;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
    return out;
  }
  return std::nullopt;
}

}  // namespace tessaro
