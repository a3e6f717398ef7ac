#include "platform/mac_host_interfaces.h"

#include <net/if.h>

#include "platform/mac_sim_ipv4.h"

namespace tessaro {

Result<std::vector<NetworkInterface>> MacHostInterfaceLister::list() {
  if (!host_) return Fail(Error::New("simulated host is not set"));
  auto st = host_->state();
  if (!st) return Fail(st.error());
  std::vector<NetworkInterface> out;
  for (const auto& i : st->interfaces) {
    NetworkInterface ni;
    ni.name = i.name;
    ni.index = i.index;
    if (i.up) ni.flags |= IFF_UP;
    // Virtual interfaces run whenever they are up; wired and wireless ones need link.
    if (i.up && (i.ether.empty() || i.active)) ni.flags |= IFF_RUNNING;
    if (i.loopback) ni.flags |= IFF_LOOPBACK;
    if (i.pointToPoint) ni.flags |= IFF_POINTOPOINT;
    if (!i.loopback && !i.pointToPoint && !i.ether.empty()) ni.flags |= IFF_BROADCAST;
    ni.flags |= IFF_MULTICAST;
    for (const auto& a : st->ipv4Of(i.name)) {
      auto addr = machost::parseQuad(a.address);
      if (!addr) continue;
      auto bits = machost::maskBits(a.netmask);
      ni.ipv4.push_back({IPv4Addr{*addr}, bits ? *bits : 32});
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace tessaro
