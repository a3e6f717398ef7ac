// The dialer of the client's own traffic: a connect time limit and, when
// the connection must leave through the selected physical interface, that
// interface's source address, socket hook and name servers. The host
// network builds a bound one from the selected interface
// (hostnet/physical_interface.h); with no interface chosen a plain one
// (the time limit alone: the Mac's routes and name servers) is all it is.
#pragma once

#include <string>
#include <vector>

#include "base/dns_proxy_config.h"
#include "base/unique_fd.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"

namespace tessaro {

struct PhysicalDialer {
  Duration timeout{};
  std::string localAddress;  // IPv4 text; empty: the system chooses
  physicalSocketControl control;
  std::vector<std::string> resolverServers;  // the private resolver's servers; empty: the Mac's
  // Whose routes an unpinned socket follows; null: the process's host.
  HostPtr host;

  bool bound() const { return static_cast<bool>(control); }
  // Connects a non-blocking socket: network "tcp", "tcp4", "udp" or "udp4"
  // (an IPv6 target makes a "tcp6"/"udp6" socket, which a bound hook
  // refuses); address "host:port" with a literal host or a name looked up
  // as lookupIPv4 does.
  Result<UniqueFd> dial(const std::string& network, const std::string& address) const;
  // The IPv4 addresses of `host` from the host's one lookup, within
  // `timeout` (5 s when unset): bound, of the private resolver's servers
  // through the same hook and source address, each in turn while the
  // earlier ones may still answer; unbound, of the Mac's own name servers.
  // Ends early with the context's error when `ctx` ends.
  Result<std::vector<IPv4Addr>> lookupIPv4(const ContextPtr& ctx, const std::string& host) const;
};

}  // namespace tessaro
