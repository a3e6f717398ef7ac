#include "platform/mac_sim_rtable.h"

#include <algorithm>

#include "platform/mac_sim_ipv4.h"

namespace tessaro::machost {

namespace {

// netstat's text for a connected network: a classful-looking network
// without its zero octets ("192.168.1"), any other with its length.
std::string connectedDestination(const std::string& address, const std::string& mask) {
  auto addr = parseQuad(address);
  auto bits = maskBits(mask);
  if (!addr || !bits) return address;
  std::string net = quadText(*addr & bitsMask(*bits));
  if (*bits == 24 || *bits == 16 || *bits == 8) {
    int keep = *bits / 8;
    size_t pos = 0;
    for (int i = 0; i < keep; ++i) pos = net.find('.', pos) + 1;
    return net.substr(0, pos - 1);
  }
  return net + "/" + std::to_string(*bits);
}

KernelRoute withIndex(const State& st, KernelRoute r) {
  const Interface* ifc = st.findInterface(r.interface);
  r.index = ifc ? ifc->index : 0;
  return r;
}

// The scope name of a key; nullopt for a scope no interface has.
std::optional<std::string> scopeName(const State& st, bool scoped, unsigned index) {
  if (!scoped) return std::string();
  for (const auto& i : st.interfaces)
    if (i.index == index) return i.name;
  return std::nullopt;
}

bool removed(const State& st, const KernelRoute& r) {
  return st.removedRoutes.find(r.dest, r.bits, r.scope()) != nullptr;
}

// The services' own route with this key, unless it was deleted.
const OwnRoute* ownAt(const State& st, const std::vector<OwnRoute>& own, uint32_t dest, int bits,
                      const std::string& scope) {
  for (const auto& o : own)
    if (o.route.dest == dest && o.route.bits == bits && o.route.scope() == scope) return removed(st, o.route) ? nullptr : &o;
  return nullptr;
}

std::optional<KernelRoute> exactRoute(const State& st, const std::vector<OwnRoute>& own, uint32_t dest, int bits,
                                      const std::string& scope) {
  dest &= bitsMask(bits);
  if (const KernelRoute* added = st.extraRoutes.findRoute(dest, bits, scope)) return withIndex(st, *added);
  if (const OwnRoute* o = ownAt(st, own, dest, bits, scope)) return o->route;
  return std::nullopt;
}

// Walks the table in its order: the services' own routes (an added route
// with the same key in its place), then the other added rows.
template <typename Fn>
void walkTable(const State& st, Fn&& fn) {
  std::vector<const KernelRoute*> shown;  // added routes that took a service's route's place
  for (const auto& o : ownRoutes(st)) {
    if (removed(st, o.route)) continue;
    const std::string& scope = o.route.scope();
    if (const KernelRoute* added = st.extraRoutes.findRoute(o.route.dest, o.route.bits, scope)) {
      shown.push_back(added);
      fn(*st.extraRoutes.find(o.route.dest, o.route.bits, scope), &*added);
    } else {
      fn(o.row, &o.route);
    }
  }
  for (auto it = st.extraRoutes.begin(); it != st.extraRoutes.end(); ++it) {
    const KernelRoute* r = it.route();
    if (r && std::find(shown.begin(), shown.end(), r) != shown.end()) continue;
    fn(*it, r);
  }
}

}  // namespace

std::vector<OwnRoute> ownRoutes(const State& st) {
  std::vector<OwnRoute> out;
  auto add = [&](Route row) {
    auto r = kernelRouteOf(st, row);
    if (!r) return;
    const RouteKey key = keyOf(*r);
    for (const auto& o : out)
      if (keyOf(o.route) == key) return;  // one row per key: a /32 address is its own network
    out.push_back({std::move(row), std::move(*r)});
  };
  if (const NetworkService* p = st.primaryService()) add({"default", st.routerOf(*p), "UGScg", p->device});
  add({"127", "127.0.0.1", "UCS", "lo0"});
  add({"127.0.0.1", "127.0.0.1", "UH", "lo0"});
  for (const auto& s : st.services) {
    if (!st.serviceConnected(s)) continue;
    const Interface* ifc = st.findInterface(s.device);
    const std::string link = "link#" + std::to_string(ifc ? ifc->index : 0);
    const std::string router = st.routerOf(s);
    for (const auto& a : st.ipv4Of(s.device)) {
      if (!a.peer.empty()) {
        // A point-to-point link has no network of its own: it reaches its
        // far end, which is its router.
        add({a.peer, a.address, "UH", s.device});
        if (!router.empty()) add({router + "/32", link, "UCS", s.device});
        continue;
      }
      add({connectedDestination(a.address, a.netmask), link, "UCS", s.device});
      if (!router.empty()) add({router + "/32", link, "UCS", s.device});
      add({a.address + "/32", link, "UCS", s.device});
    }
  }
  for (const auto& i : st.interfaces) {
    if (st.serviceForDevice(i.name) || i.loopback || !i.up) continue;
    for (const auto& a : i.addresses)
      if (!a.peer.empty()) add({a.peer, a.address, "UH", i.name});
  }
  return out;
}

std::optional<KernelRoute> kernelRouteOf(const State& st, const Route& row) {
  auto r = parseRouteRow(row);
  if (!r) return std::nullopt;
  return withIndex(st, std::move(*r));
}

std::vector<KernelRoute> kernelRoutes(const State& st) {
  std::vector<KernelRoute> out;
  walkTable(st, [&](const Route&, const KernelRoute* r) {
    if (r) out.push_back(withIndex(st, *r));
  });
  return out;
}

std::vector<Route> tableRows(const State& st) {
  std::vector<Route> out;
  walkTable(st, [&](const Route& row, const KernelRoute*) { out.push_back(row); });
  return out;
}

const Interface* gatewayInterface(const State& st, const std::vector<OwnRoute>& own, uint32_t gateway) {
  for (const auto& ifc : st.interfaces) {
    if (!ifc.up) continue;
    for (const auto& a : st.ipv4Of(ifc.name)) {
      if (!a.peer.empty()) {
        if (parseQuad(a.peer) == gateway) return &ifc;
        continue;
      }
      auto addr = parseQuad(a.address);
      auto bits = maskBits(a.netmask);
      if (addr && bits && *bits > 0 && (*addr & bitsMask(*bits)) == (gateway & bitsMask(*bits))) return &ifc;
    }
  }
  auto direct = exactRoute(st, own, gateway, 32, "");
  if (!direct || (direct->flags & (kRTF_GATEWAY | kRTF_REJECT | kRTF_BLACKHOLE))) return nullptr;
  const Interface* ifc = st.findInterface(direct->interface);
  return ifc && ifc->up && !ifc->loopback ? ifc : nullptr;
}

int kernelAdd(State& st, KernelRoute route) { return kernelAdd(st, std::move(route), ownRoutes(st)); }

int kernelDelete(State& st, const RouteKey& key) { return kernelDelete(st, key, ownRoutes(st)); }

int kernelAdd(State& st, KernelRoute route, const std::vector<OwnRoute>& own) {
  const Interface* ifc = st.findInterface(route.interface);
  if (!ifc) return kDarwinENXIO;
  route.index = ifc->index;
  route.dest &= bitsMask(route.bits);
  if ((route.flags & kRTF_GATEWAY) && !route.hasGatewayAddr) return kDarwinEINVAL;
  if (route.hasGatewayAddr && !gatewayInterface(st, own, route.gateway)) return kDarwinENETUNREACH;
  const std::string& scope = route.scope();
  if (exactRoute(st, own, route.dest, route.bits, scope)) return kDarwinEEXIST;
  route.flags |= kRTF_UP;
  // A plain route that puts back a route of the services' own (deleted
  // earlier) brings that route back, as it was, rather than a copy of it.
  if (route.hopcount == 0 && !(route.flags & (kRTF_PROTO1 | kRTF_PROTO2))) {
    if (const Route* row = st.removedRoutes.find(route.dest, route.bits, scope)) {
      auto gone = parseRouteRow(*row);
      if (gone && gone->interface == route.interface && gone->hasGatewayAddr == route.hasGatewayAddr &&
          (!route.hasGatewayAddr || gone->gateway == route.gateway)) {
        st.removedRoutes.erase(route.dest, route.bits, scope);
        return 0;
      }
    }
  }
  st.extraRoutes.push_back(rowOf(route));
  return 0;
}

int kernelDelete(State& st, const RouteKey& key, const std::vector<OwnRoute>& own) {
  const auto scope = scopeName(st, key.scoped, key.index);
  if (!scope) return kDarwinESRCH;
  const uint32_t dest = key.dest & bitsMask(key.bits);
  bool found = st.extraRoutes.erase(dest, key.bits, *scope);
  // A route the services give the table stays deleted until it is added again.
  for (const auto& o : own) {
    if (o.route.dest != dest || o.route.bits != key.bits || o.route.scope() != *scope || removed(st, o.route)) continue;
    st.removedRoutes.push_back(o.row);
    found = true;
  }
  return found ? 0 : kDarwinESRCH;
}

std::optional<KernelRoute> kernelGet(const State& st, uint32_t dest, std::optional<int> bits, bool scoped,
                                     unsigned index) {
  const auto scope = scopeName(st, scoped, index);
  if (!scope) return std::nullopt;
  // An added route of the key, or of length 32, answers before the
  // services' own are derived (the routing socket asks thousands of times
  // while a direct-route list is removed).
  if (bits) {
    if (const KernelRoute* added = st.extraRoutes.findRoute(dest & bitsMask(*bits), *bits, *scope))
      return withIndex(st, *added);
  } else if (const KernelRoute* added = st.extraRoutes.longestMatch(dest, *scope, 31)) {
    return withIndex(st, *added);
  }
  const auto own = ownRoutes(st);
  if (bits) return exactRoute(st, own, dest, *bits, *scope);
  return matchRoute(st, own, dest, *scope);
}

std::optional<KernelRoute> matchRoute(const State& st, const std::vector<OwnRoute>& own, uint32_t dest,
                                      const std::string& scope) {
  const KernelRoute* added = st.extraRoutes.longestMatch(dest, scope);
  // An own route wins only with a longer prefix: one of the same key was
  // replaced by the added route.
  const OwnRoute* best = nullptr;
  int longest = added ? added->bits : -1;
  for (const auto& o : own) {
    if (o.route.bits <= longest || (scope.empty() ? o.route.scoped() : o.route.scope() != scope)) continue;
    if ((dest & bitsMask(o.route.bits)) != o.route.dest) continue;
    if (!st.removedRoutes.empty() && removed(st, o.route)) continue;
    best = &o;
    longest = o.route.bits;
  }
  if (best) return best->route;
  if (added) return withIndex(st, *added);
  return std::nullopt;
}

}  // namespace tessaro::machost
