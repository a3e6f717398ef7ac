// The simulated Mac's IPv4 routing table as the kernel holds it: prefixes,
// RTF_* flag bits, gateways, interface indexes and the hop-count metric.
// The route tool (mac_sim_route.cpp) and the routing-socket stand-in
// (darwin_route_kernel.h) both change the table through these functions,
// so the two paths always see one table and refuse the same things.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac_host_state.h"

namespace tessaro::machost {

// Darwin's route flags (net/route.h).
inline constexpr uint32_t kRTF_UP = 0x1;
inline constexpr uint32_t kRTF_GATEWAY = 0x2;
inline constexpr uint32_t kRTF_HOST = 0x4;
inline constexpr uint32_t kRTF_REJECT = 0x8;
inline constexpr uint32_t kRTF_DYNAMIC = 0x10;
inline constexpr uint32_t kRTF_CLONING = 0x100;
inline constexpr uint32_t kRTF_LLINFO = 0x400;
inline constexpr uint32_t kRTF_STATIC = 0x800;
inline constexpr uint32_t kRTF_BLACKHOLE = 0x1000;
inline constexpr uint32_t kRTF_PROTO2 = 0x4000;
inline constexpr uint32_t kRTF_PROTO1 = 0x8000;
inline constexpr uint32_t kRTF_PRCLONING = 0x10000;
inline constexpr uint32_t kRTF_WASCLONED = 0x20000;
inline constexpr uint32_t kRTF_PROTO3 = 0x40000;
inline constexpr uint32_t kRTF_BROADCAST = 0x400000;
inline constexpr uint32_t kRTF_MULTICAST = 0x800000;
inline constexpr uint32_t kRTF_IFSCOPE = 0x1000000;
inline constexpr uint32_t kRTF_IFREF = 0x4000000;
inline constexpr uint32_t kRTF_GLOBAL = 0x40000000;

// Darwin's errno values the table answers with (they differ from Linux's
// for some codes, so the routing socket carries Darwin's numbers).
inline constexpr int kDarwinESRCH = 3;
inline constexpr int kDarwinENXIO = 6;
inline constexpr int kDarwinEINVAL = 22;
inline constexpr int kDarwinEEXIST = 17;
inline constexpr int kDarwinENETUNREACH = 51;

// netstat's flag letters <-> RTF_* bits.
uint32_t flagBits(const std::string& letters);
std::string flagLetters(uint32_t bits);

struct KernelRoute {
  uint32_t dest = 0;  // network address, host byte order, masked
  int bits = 32;      // prefix length
  uint32_t flags = 0;
  bool hasGatewayAddr = false;  // gateway is an IPv4 address
  uint32_t gateway = 0;
  unsigned gatewayLink = 0;  // link#N gateway (interface routes, ARP entries)
  std::string gatewayText;   // as the table shows it
  std::string interface;
  unsigned index = 0;
  uint32_t hopcount = 0;
  bool hopcountLocked = false;

  bool scoped() const { return (flags & kRTF_IFSCOPE) != 0; }
  bool host() const { return (flags & kRTF_HOST) != 0; }
};

// The identity of a route in the table: prefix, scope and the scope's index.
struct RouteKey {
  uint32_t dest = 0;
  int bits = 0;
  bool scoped = false;
  unsigned index = 0;
  bool operator==(const RouteKey&) const = default;
};
RouteKey keyOf(const KernelRoute& r);

// Parses a table row; nullopt for a row that is not an IPv4 route.
std::optional<KernelRoute> kernelRouteOf(const State& st, const Route& row);
Route rowOf(const KernelRoute& r);
// Every IPv4 route of the table, in table order.
std::vector<KernelRoute> kernelRoutes(const State& st);

// Adds a route; 0 or a Darwin errno: EEXIST when a route with the same key
// exists, ENXIO for an unknown interface, ENETUNREACH when a gateway is not
// on any connected network of an up interface.
int kernelAdd(State& st, KernelRoute route);
// Deletes the route with this key; 0 or ESRCH.
int kernelDelete(State& st, const RouteKey& key);
// RTM_GET: with a mask, the route with exactly this key; without one, the
// host route to `dest`, else the longest matching network route. Scoped
// lookups see only routes scoped to `index`, unscoped ones only unscoped.
std::optional<KernelRoute> kernelGet(const State& st, uint32_t dest, std::optional<int> bits, bool scoped,
                                     unsigned index);

}  // namespace tessaro::machost
