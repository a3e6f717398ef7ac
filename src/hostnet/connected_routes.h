// Whether a live route is the connected network route of its interface: the
// route the kernel holds for an interface's own subnet, which the journal
// must leave in place when a plan names the same prefix.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostnet/route_backend.h"
#include "platform/interfaces.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"

namespace tessaro {

struct connectedRouteInterface {
  NetworkInterface Interface;
  std::vector<IPv4Prefix> Prefixes;  // the network of each IPv4 address, masked
  std::vector<IPv4Addr> Addresses;   // the addresses themselves, same order
};

using connectedInterfaceReader = std::function<Result<connectedRouteInterface>(const std::string& name)>;

// The interface of that name with its IPv4 networks and addresses; "route
// ip+net: no such network interface" when there is none, "route ip+net:
// invalid network interface name" for an empty name.
Result<connectedRouteInterface> readConnectedRouteInterface(InterfaceLister& lister, const std::string& name);
// The interface record alone (also the manager's index lookup).
Result<NetworkInterface> interfaceByName(InterfaceLister& lister, const std::string& name);

// The predicate with a cache of its own: each interface name is read at
// most once and the answer (or the error) remembered.
std::function<bool(const ownedRoute&)> connectedRouteValidator(connectedInterfaceReader reader);

}  // namespace tessaro
