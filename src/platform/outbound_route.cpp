/*
 * Finds the interface a destination leaves by, matching the state's routes together with the lists
 * that compile derives from that state; findLocked relies on its caller holding the table's mutex,
 * as find does.
 */
#include "platform/outbound_route.h"

namespace tessaro::machost {

void LiveTable::compile() {
  own = ownRoutes(state);
  targets.clear();
  for (const Interface& ifc : state.interfaces) {
    OutboundRoute target;
    target.interface = ifc.name;
    target.loopback = ifc.loopback;
    if (!ifc.loopback) target.device = ifc.realDevice;
    targets.push_back(std::move(target));
  }
}

std::optional<OutboundRoute> LiveTable::findLocked(uint32_t destination) const {
  // A scoped route serves only sockets bound to its interface already.
  auto route = matchRoute(state, own, destination, "");
  // A reject or blackhole match ends the lookup here; no wider route is tried instead.
  if (!route || (route->flags & (kRTF_REJECT | kRTF_BLACKHOLE))) return std::nullopt;
  for (const OutboundRoute& target : targets)
    if (target.interface == route->interface) return target;
  return OutboundRoute{route->interface, "", false};
}

std::optional<OutboundRoute> RouteLookup::find(uint32_t destination) const {
  std::lock_guard lock(table_->mu);
  return table_->findLocked(destination);
}

}  // namespace tessaro::machost
