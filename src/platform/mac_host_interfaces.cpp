/*
 * Copies every simulated interface into the listing within a single read of the host state, so
 * flags and addresses come from the same moment. If that read fails, the error is returned instead
 * of the list.
 */
#include "platform/mac_host_interfaces.h"

#include <net/if.h>

namespace tessaro {

Result<std::vector<NetworkInterface>> MacHostInterfaceLister::list() {
  if (!host_) return Fail(Error::New("simulated host unavailable"));
  std::vector<NetworkInterface> out;
  Error err = host_->read([&](const machost::State& st) {
    for (const auto& i : st.interfaces) {
      NetworkInterface n;
      n.name = i.name;
      n.index = i.index;
      n.device = i.realDevice;
      if (i.up) n.flags |= IFF_UP;
      if (i.up && i.active) n.flags |= IFF_RUNNING;
      if (i.loopback) n.flags |= IFF_LOOPBACK;
      if (i.pointToPoint) n.flags |= IFF_POINTOPOINT;
      for (const auto& a : st.ipv4Of(i.name)) {
        auto addr = IPv4Addr::parse(a.address);
        auto bits = netmaskBits(a.netmask);
        // An address or mask that does not parse is skipped, but its interface stays listed.
        if (addr && bits) n.ipv4.push_back({*addr, *bits});
      }
      out.push_back(std::move(n));
    }
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace tessaro
