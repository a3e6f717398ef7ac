#include "runtime/dial_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <utility>

#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

// The services a DNS server is written with; a Mac's services file names
// them so.
constexpr std::array<std::pair<std::string_view, uint16_t>, 2> kDnsServices{{{"domain", 53}, {"domain-s", 853}}};

std::optional<uint16_t> servicePort(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [service, port] : kDnsServices)
    if (lower == service) return port;
  return std::nullopt;
}

IPSocketAddress ipv4Address(in_addr a, uint16_t port) {
  IPSocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  v4->sin_family = AF_INET;
  v4->sin_addr = a;
  v4->sin_port = htons(port);
  out.length = sizeof *v4;
  return out;
}

// The address a host stands for when it is one; an IPv4-mapped IPv6
// address is its IPv4 one, and an IPv4 address may be short ("127.1") or
// numeric ("2130706433", "0x7f.1"), as inet_aton reads it.
std::optional<IPSocketAddress> hostAddress(const std::string& host, uint16_t port) {
  if (host.empty()) return std::nullopt;
  if (auto literal = ipSocketAddress(host, port)) {
    if (literal->family() == AF_INET6) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6*>(literal->get())->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        in_addr a4{};
        std::memcpy(&a4, a6.s6_addr + 12, 4);
        return ipv4Address(a4, port);
      }
    }
    return literal;
  }
  // inet_aton also takes what follows a blank ("1.2.3.4 x"): only digits,
  // hexadecimal digits, "x" and dots may make up the host.
  if (host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
  in_addr a4{};
  if (::inet_aton(host.c_str(), &a4) == 0) return std::nullopt;
  return ipv4Address(a4, port);
}

}  // namespace

std::optional<IPSocketAddress> DialAddress::dialed() const {
  if (ip) return ip;
  if (!host.empty()) return std::nullopt;
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  return ipv4Address(loopback, port);
}

std::string DialAddress::dialedHost() const {
  const auto to = dialed();
  if (!to) return host;
  char buf[INET6_ADDRSTRLEN] = {};
  if (to->family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(to->get())->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(to->get())->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

Result<DialAddress> parseDialAddress(std::string_view address, std::optional<uint16_t> defaultPort) {
  const std::string_view written = text::trimSpaceView(address);
  std::string host;
  std::optional<uint16_t> port;
  if (auto split = splitHostPort(written)) {
    host = text::trimSpace(split->first);
    const std::string_view portText = text::trimSpaceView(split->second);
    if (auto number = parsePort(portText)) {
      port = *number;
    } else if (!(port = servicePort(portText))) {
      return Fail(Errorf("unknown port %q", std::string(portText)));
    }
  } else {
    // A host alone: a name or an IPv4 address (no colon), or an IPv6
    // address with or without its brackets.
    std::string alone(written);
    if (alone.size() > 2 && alone.front() == '[' && alone.back() == ']' && isIPLiteral(alone.substr(1, alone.size() - 2)))
      alone = alone.substr(1, alone.size() - 2);
    const bool hostAlone = isIPLiteral(alone) || alone.find_first_of(":[]") == std::string::npos;
    if (!defaultPort || !hostAlone) return Fail(split.error());
    host = std::move(alone);
    port = defaultPort;
  }
  DialAddress out;
  out.host = std::move(host);
  out.port = *port;
  out.ip = hostAddress(out.host, out.port);
  return out;
}

}  // namespace tessaro
