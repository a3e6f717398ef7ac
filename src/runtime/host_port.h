// "host:port" as network addresses are written: an IPv6 host in square
// brackets, the port after the last colon. One parser for every address
// the program reads or builds.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/error.h"

namespace tessaro {

// Splits "host:port" and "[v6]:port" into host (brackets removed) and port
// text, as written (neither is checked: an empty host or port passes), and
// refuses what Go's net.SplitHostPort refuses, with its texts: "address
// %s: missing port in address" (the address left out when empty), "...:
// too many colons in address", "...: missing ']' in address", "...:
// unexpected '[' in address", "...: unexpected ']' in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// "host:port", a host with a colon (IPv6) in brackets.
std::string joinHostPort(const std::string& host, const std::string& port);
std::string joinHostPort(const std::string& host, uint16_t port);

// A decimal port 0-65535 without sign or blanks; nothing otherwise.
Result<uint16_t> parsePort(std::string_view text);

// True when the text is an IPv4 or IPv6 literal (no zone, no brackets).
bool isIPLiteral(const std::string& text);

// A socket address of either family, as connect() takes it.
struct IPSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// The address of the literal `ip` (IPv4 or IPv6, no brackets) and `port`;
// nothing for anything else.
std::optional<IPSocketAddress> ipSocketAddress(const std::string& ip, uint16_t port);

}  // namespace tessaro
