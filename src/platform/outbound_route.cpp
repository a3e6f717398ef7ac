#include "platform/outbound_route.h"

#include <algorithm>

#include "platform/mac_sim_ipv4.h"
#include "platform/mac_sim_rtable.h"

namespace tessaro::machost {

RouteLookup::RouteLookup(const State& state) {
  auto targetOf = [&](const std::string& interface) -> uint16_t {
    for (size_t i = 0; i < targets_.size(); ++i)
      if (targets_[i].interface == interface) return static_cast<uint16_t>(i);
    OutboundRoute target;
    target.interface = interface;
    if (const Interface* ifc = state.findInterface(interface)) {
      target.loopback = ifc->loopback;
      if (!ifc->loopback) target.device = ifc->realDevice;
    }
    targets_.push_back(std::move(target));
    return static_cast<uint16_t>(targets_.size() - 1);
  };
  for (const KernelRoute& r : kernelRoutes(state)) {
    // A scoped route serves only sockets bound to its interface already.
    if (r.scoped()) continue;
    Entry e;
    e.dest = r.dest;
    e.bits = r.bits;
    e.mask = bitsMask(r.bits);
    e.unusable = (r.flags & (kRTF_REJECT | kRTF_BLACKHOLE)) != 0;
    e.target = targetOf(r.interface);
    (r.host() ? hosts_ : networks_).push_back(e);
  }
  std::stable_sort(networks_.begin(), networks_.end(), [](const Entry& a, const Entry& b) { return a.bits > b.bits; });
}

std::optional<OutboundRoute> RouteLookup::find(uint32_t destination) const {
  const Entry* hit = nullptr;
  for (const Entry& e : hosts_) {
    if (e.dest == destination) {
      hit = &e;
      break;
    }
  }
  if (!hit) {
    for (const Entry& e : networks_) {
      if ((destination & e.mask) == e.dest) {
        hit = &e;
        break;
      }
    }
  }
  if (!hit || hit->unusable) return std::nullopt;
  return targets_[hit->target];
}

}  // namespace tessaro::machost
