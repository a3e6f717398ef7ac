// The simulated Mac's IPv4 routing table as the kernel holds it: the routes
// its services and interfaces give it of their own (derived from the state
// as it is), less those deleted (removedRoutes), plus those added
// (extraRoutes, indexed by destination). The route tool (mac_sim_route.cpp),
// the routing-socket stand-in (darwin_route_kernel.h) and the socket route
// decision (outbound_route.h) read and change it only through these
// functions, so the three see one table, refuse the same things and answer
// one lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac_host_state.h"
#include "platform/mac_route_rows.h"

namespace tessaro::machost {

// Darwin's errno values the table answers with (they differ from Linux's
// for some codes, so the routing socket carries Darwin's numbers).
inline constexpr int kDarwinESRCH = 3;
inline constexpr int kDarwinENXIO = 6;
inline constexpr int kDarwinEINVAL = 22;
inline constexpr int kDarwinEEXIST = 17;
inline constexpr int kDarwinENETUNREACH = 51;
inline constexpr int kDarwinENOBUFS = 55;

// A route the Mac's own services and interfaces put in the table.
struct OwnRoute {
  Route row;
  KernelRoute route;  // with its interface's index
};
// Those routes now: loopback, each connected service's network, router and
// address (or a point-to-point link's far end), interfaces' own links and
// the primary service's default route; each key once, in table order.
std::vector<OwnRoute> ownRoutes(const State& st);

// Parses a table row, with its interface's index; nullopt for a row that is
// not an IPv4 route.
std::optional<KernelRoute> kernelRouteOf(const State& st, const Route& row);
// Every IPv4 route of the table, in table order.
std::vector<KernelRoute> kernelRoutes(const State& st);
// The table's rows as netstat lists them: the services' own (an added
// route with the same key in its place), then the added ones.
std::vector<Route> tableRows(const State& st);

// Adds a route; 0 or a Darwin errno: EEXIST when a route with the same key
// exists, ENXIO for an unknown interface, ENETUNREACH when the gateway is
// not reachable on any up interface (gatewayInterface).
int kernelAdd(State& st, KernelRoute route);
// Deletes the route with this key; 0 or ESRCH.
int kernelDelete(State& st, const RouteKey& key);
// The same, given ownRoutes(st) (which a change of routes alone leaves as
// they are).
int kernelAdd(State& st, KernelRoute route, const std::vector<OwnRoute>& own);
int kernelDelete(State& st, const RouteKey& key, const std::vector<OwnRoute>& own);
// RTM_GET: with a length, the route with exactly this key; without one,
// matchRoute. Scoped lookups see only routes scoped to `index`, unscoped
// ones only unscoped.
std::optional<KernelRoute> kernelGet(const State& st, uint32_t dest, std::optional<int> bits, bool scoped,
                                     unsigned index);
// The route the kernel takes for `dest`: the longest prefix holding it
// among the routes of `scope` ("" for unscoped ones, else an interface's
// name), a host route and a /32 network route alike; an added route before
// a service's own of the same key. `own` is ownRoutes(st).
std::optional<KernelRoute> matchRoute(const State& st, const std::vector<OwnRoute>& own, uint32_t dest,
                                      const std::string& scope);
// The up interface on whose link `gateway` lies: a network of its
// addresses holds it, it is the far end of its point-to-point link, or the
// table has a host route straight onto it for that address (the route to an
// on-link router outside the address's own network). nullptr when none.
const Interface* gatewayInterface(const State& st, const std::vector<OwnRoute>& own, uint32_t gateway);

}  // namespace tessaro::machost
