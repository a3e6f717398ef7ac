/*
 * Lists this machine's network interfaces with their flags and IPv4 addresses, folding the entries
 * of getifaddrs into one record per name.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>

namespace tessaro {

bool NetworkInterface::up() const { return (flags & IFF_UP) != 0; }
bool NetworkInterface::loopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool NetworkInterface::pointToPoint() const { return (flags & IFF_POINTOPOINT) != 0; }

Result<std::vector<NetworkInterface>> SystemInterfaceLister::list() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<NetworkInterface> out;
  // getifaddrs gives one entry per address (and one AF_PACKET entry per
  // link); fold them into one record per interface name, in first-seen order.
  auto find = [&](const char* name) -> NetworkInterface& {
    for (auto& ni : out)
      if (ni.name == name) return ni;
    NetworkInterface ni;
    ni.name = name;
    // if_nametoindex gives 0 if the interface has vanished since getifaddrs took its list.
    ni.index = ::if_nametoindex(name);
    out.push_back(std::move(ni));
    // The reference lasts only until out grows again, so the loop below fetches a new one for each
    // entry.
    return out.back();
  };
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    NetworkInterface& ni = find(it->ifa_name);
    ni.flags = it->ifa_flags;
    // The record exists by now, so an interface without an IPv4 address is still listed, with an
    // empty ipv4.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    InterfaceAddress a;
    a.addr = IPv4Addr{ntohl(sin->sin_addr.s_addr)};
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
      uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
      // Counting the set bits gives the prefix length of a contiguous mask: 0xFFFFFF00 has 24.
      a.prefixBits = std::popcount(mask);
    } else {
      a.prefixBits = 32;
    }
    // On Linux ifa_dstaddr shares its storage with the broadcast address, so the flag must be
    // tested before it is read as a peer.
    if ((it->ifa_flags & IFF_POINTOPOINT) != 0 && it->ifa_dstaddr && it->ifa_dstaddr->sa_family == AF_INET)
      a.peer = IPv4Addr{ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_dstaddr)->sin_addr.s_addr)};
    ni.ipv4.push_back(a);
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace tessaro
