// A socket address as the program dials or listens on it, read the way a
// Mac's own resolver and dialer read it: "host:port" (an IPv6 host in
// brackets), blanks around it and its parts ignored. The host is an
// address, a name or nothing. An IPv4 address may be written in its short
// or numeric forms ("127.1", "0x7f.1"), as inet_aton reads them; an
// IPv4-mapped IPv6 address ("::ffff:127.0.0.1") stands for the IPv4
// address its packets go to. The port is a number or a DNS service name
// ("domain", "domain-s").
//
// The DNS upstream dialer, the proxy's listener and the check that keeps
// the proxy from asking itself all read addresses here, so that what one
// takes for a given socket address the others take for it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/host_port.h"

namespace tessaro {

struct DialAddress {
  std::string host;  // without blanks or brackets; empty when none is written
  uint16_t port = 0;
  // The host's address with the port, when the host is an address.
  std::optional<IPSocketAddress> ip;

  // Where a connection to this address goes: the host's address, or for an
  // empty host this machine's IPv4 loopback (the local system, as a dialer
  // takes it); nothing for a name, which must be looked up.
  std::optional<IPSocketAddress> dialed() const;
  // The host a connection goes to: the text of dialed() without its port
  // ("127.0.0.1" for "[::ffff:127.0.0.1]:53", "127.1:53" and ":53"), or the
  // name.
  std::string dialedHost() const;
};

// Reads "host:port". Without a port (a host alone, an IPv6 address alone
// included) the address is at `defaultPort` when one is given, else it is
// refused as splitHostPort refuses it. A port that is neither a number up
// to 65535 nor a known service name: "unknown port %q".
Result<DialAddress> parseDialAddress(std::string_view address, std::optional<uint16_t> defaultPort = std::nullopt);

}  // namespace tessaro
