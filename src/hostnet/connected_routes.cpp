/*
 * Decides whether a route record belongs to a directly attached IPv4 subnet of a running
 * interface. A lister's records become masked networks, and the predicate tests the route's own
 * fields before it asks the reader about the interface. Copies of one predicate share its cache
 * through a shared_ptr without a lock, so calls must not overlap across threads.
 */
#include "hostnet/connected_routes.h"

#include <net/if.h>

#include <map>
#include <memory>

#include "hostnet/route_journal.h"

namespace tessaro {

Result<NetworkInterface> interfaceByName(InterfaceLister& lister, const std::string& name) {
  if (name.empty()) return Fail(Error::New("route ip+net: invalid network interface name"));
  auto all = lister.list();
  if (!all) return Fail(all.error());
  for (const auto& ifc : *all)
    if (ifc.name == name) return ifc;
  return Fail(Error::New("route ip+net: no such network interface"));
}

Result<connectedRouteInterface> readConnectedRouteInterface(InterfaceLister& lister, const std::string& name) {
  auto ifc = interfaceByName(lister, name);
  if (!ifc) return Fail(ifc.error());
  connectedRouteInterface out;
  out.Interface = *ifc;
  for (const auto& a : ifc->ipv4) {
    // Skipping a bad length before both pushes keeps the two vectors aligned by index.
    if (a.prefixBits < 0 || a.prefixBits > 32) continue;
    IPv4Prefix p{a.addr, a.prefixBits};
    out.Prefixes.push_back(p.masked());
    out.Addresses.push_back(a.addr);
  }
  return out;
}

std::function<bool(const ownedRoute&)> connectedRouteValidator(connectedInterfaceReader reader) {
  auto cache = std::make_shared<std::map<std::string, Result<connectedRouteInterface>>>();
  return [reader = std::move(reader), cache](const ownedRoute& route) -> bool {
    if (route.Tagged || route.Marker != 0 || !route.Gateway.empty()) return false;
    if (validateOwnedRoute(route)) return false;
    auto prefix = IPv4Prefix::parse(route.Prefix);
    if (!prefix || prefix->bits == 0) return false;
    auto it = cache->find(route.Interface);
    if (it == cache->end()) {
      Result<connectedRouteInterface> read =
          reader ? reader(route.Interface) : Result<connectedRouteInterface>(Fail(Error::New("no interface reader")));
      // Failures are cached too, so an interface that comes up later is noticed only by a newly
      // built validator.
      it = cache->emplace(route.Interface, std::move(read)).first;
    }
    if (!it->second) return false;
    const connectedRouteInterface& ifc = *it->second;
    const NetworkInterface& n = ifc.Interface;
    // The index check rejects an interface recreated under the same name with a new index.
    if (n.name != route.Interface || static_cast<int64_t>(n.index) != route.Index) return false;
    if ((n.flags & IFF_UP) == 0 || (n.flags & IFF_RUNNING) == 0) return false;
    if ((n.flags & IFF_LOOPBACK) != 0 || (n.flags & IFF_POINTOPOINT) != 0) return false;
    for (const auto& p : ifc.Prefixes) {
      if (p.bits > 0 && p.bits <= prefix->bits && p.contains(prefix->addr)) return true;
    }
    return false;
  };
}

}  // namespace tessaro
