// The advanced full tunnel of Windows: the default route split into owned
// /1 routes on the tunnel adapter, and the proof route synchronisation asks
// for before it treats a live route as one of them. On this platform no
// policy can be set up, so the proof accepts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hostnet/physical_profile.h"
#include "runtime/ipv4.h"

namespace tessaro {

struct advancedFullTunnelPolicy {
  PhysicalNetworkProfile Physical;
  int TUNIndex = 0;
  std::string TUNGUID;
  bool Active = false;
};

// What the proof reads of a live route as route synchronisation sees it.
struct advancedLiveRoute {
  IPv4Prefix Prefix;
  std::string Device;
  std::string Gateway;
  std::string Protocol;
  uint32_t Metric = 0;
  std::string Table;
  bool Complex = false;
  int IfIndex = 0;
};

}  // namespace tessaro
