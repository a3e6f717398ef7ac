// The dialer of the client's own traffic: a connect time limit and, when
// the connection must leave through the selected physical interface, that
// interface's source address, socket hook and name servers. The host
// network builds a bound one from the selected interface
// (hostnet/physical_interface.h); with no interface chosen a plain one
// (the time limit alone: system routing, system resolver) is all it is.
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
  std::vector<std::string> resolverServers;  // the private resolver's servers; empty: the system resolver
  // Whose routes an unpinned socket follows; null: the process's host.
  HostPtr host;

  bool bound() const { return static_cast<bool>(control); }
  // Connects a non-blocking socket: network "tcp", "tcp4", "udp" or "udp4"
  // (an IPv6 target makes a "tcp6"/"udp6" socket, which a bound hook
  // refuses); address "host:port" with a literal host or a name resolved by
  // the private resolver (or the system's when unbound).
  Result<UniqueFd> dial(const std::string& network, const std::string& address) const;
  // The private resolver's way to its servers: each in order with 3 s, the
  // same hook and source address; the first that connects, else the last error.
  Result<UniqueFd> dialResolver(const std::string& network) const;
  // A and nothing else over UDP, within `timeout` (5 s when unset). A UDP
  // connect succeeds whether or not anyone listens, so each server is asked
  // in turn: the next one when the one before has been silent for its share
  // of the time left or has failed (refused, SERVFAIL), while the earlier
  // ones may still answer. A name the server says does not exist ends the
  // lookup. Ends early with the context's error when `ctx` ends.
  Result<std::vector<IPv4Addr>> lookupIPv4(const ContextPtr& ctx, const std::string& host) const;
};

// "192.168.1.1" -> "192.168.1.1:53", "2001:db8::1" -> "[2001:db8::1]:53",
// anything else unchanged.
std::string resolverServerAddress(const std::string& server);

}  // namespace tessaro
