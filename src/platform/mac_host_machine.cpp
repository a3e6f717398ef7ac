/*
 * Writes the machine's current network facts over the simulated state and names the utuns that are
 * gone, leaving their removal to the caller. Applying the same facts twice gives the same state,
 * since the fields are overwritten, not accumulated. Pinning a device changes what later passes
 * read for that interface.
 */
#include "platform/mac_host_machine.h"

#include <net/if.h>

namespace tessaro::machost {

namespace {

std::string dottedMask(int bits) {
  // The ends are settled first because shifting a 32-bit value by 32 is undefined. For 24 bits, 1u
  // << 8 less one is 0xFF, inverted to 255.255.255.0.
  const uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return IPv4Addr{mask}.toString();
}

void applyToServices(State& state, const std::string& interface, const tessaro::InterfaceAddress* address,
                     const std::string& router, const std::vector<std::string>& nameServers) {
  const std::string text = address ? address->addr.toString() : std::string();
  const std::string mask = address ? dottedMask(address->prefixBits) : std::string();
  // A point-to-point device (PPPoE's ppp0) gives its far end: "inet A --> P".
  const std::string peer = address && !address->peer.isUnspecified() ? address->peer.toString() : std::string();
  for (auto& service : state.services) {
    if (service.device != interface) continue;
    service.peer = peer;
    // Manual services hold these values themselves; the others hold them in the lease, which a
    // null address empties and unbinds.
    if (service.ipv4Mode == "manual") {
      service.address = text;
      service.mask = mask;
      service.router = router;
      continue;
    }
    service.lease.address = text;
    service.lease.mask = mask;
    service.lease.router = router;
    service.lease.dns = nameServers;
    service.leaseBound = address != nullptr;
  }
}

}  // namespace

void applyMachineFacts(State& state, const MachineFacts& facts) {
  // The tun devices the utuns stand for carry the tunnel, never the
  // physical network, whatever routes the machine has through them.
  std::vector<std::string> tunnels;
  for (const auto& ifc : state.interfaces)
    if (ifc.pointToPoint && !ifc.realDevice.empty()) tunnels.push_back(ifc.realDevice);
  for (auto& ifc : state.interfaces) {
    if (ifc.pointToPoint || ifc.loopback) continue;
    if (ifc.followsDefaultRoute) {
      const MachineDefaultRoute* route = facts.physicalDefaultRoute(tunnels);
      // Without a route the old device name is cleared, and the interface still goes through the
      // steps below, unlike an unmapped one.
      ifc.realDevice = route ? route->device : std::string();
    } else if (ifc.realDevice.empty()) {
      continue;
    }
    const NetworkInterface* device = facts.device(ifc.realDevice);
    ifc.active = !ifc.unplugged && device && device->up() && (device->flags & IFF_RUNNING) != 0;
    const tessaro::InterfaceAddress* address = device && !device->ipv4.empty() ? &device->ipv4.front() : nullptr;
    const auto router = device ? facts.routerOf(ifc.realDevice) : std::nullopt;
    applyToServices(state, ifc.name, address, router ? router->toString() : std::string(), facts.nameServers);
  }
}

std::vector<std::string> deadTunnels(const State& state, const MachineFacts& facts, MachineNetwork& machine) {
  std::vector<std::string> dead;
  for (const auto& ifc : state.interfaces) {
    if (!ifc.pointToPoint) continue;
    // Comes before the device and namespace checks, so a dead owner counts even where the device
    // cannot be looked up.
    if (ifc.owner.pid != 0 && !machine.alive(ifc.owner)) {
      dead.push_back(ifc.name);
      continue;
    }
    if (ifc.realDevice.empty()) continue;
    // Another namespace's devices cannot be seen from here; its utuns go
    // when their process does.
    if (ifc.owner.netns != 0 && ifc.owner.netns != facts.netns) continue;
    const NetworkInterface* device = facts.device(ifc.realDevice);
    // With realIndex 7, a device of that name now at index 9 is a different one; realIndex 0 skips
    // the comparison.
    if (!device || (ifc.realIndex != 0 && device->index != ifc.realIndex)) dead.push_back(ifc.name);
  }
  return dead;
}

void pinDevice(State& state, const std::string& interface, const std::string& device) {
  if (Interface* ifc = state.findInterface(interface)) {
    ifc->realDevice = device;
    // Left set, the next applyMachineFacts would replace the pinned device.
    ifc->followsDefaultRoute = false;
  }
}

}  // namespace tessaro::machost
