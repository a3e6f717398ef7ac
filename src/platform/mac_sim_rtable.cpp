#include "platform/mac_sim_rtable.h"

#include <algorithm>

#include "platform/mac_sim_ipv4.h"

namespace tessaro::machost {

namespace {

struct FlagLetter {
  char letter;
  uint32_t bit;
};

// netstat's letters in the order it prints them.
constexpr FlagLetter kLetters[] = {
    {'U', kRTF_UP},        {'G', kRTF_GATEWAY},   {'H', kRTF_HOST},      {'R', kRTF_REJECT},
    {'D', kRTF_DYNAMIC},   {'C', kRTF_CLONING},   {'L', kRTF_LLINFO},    {'S', kRTF_STATIC},
    {'B', kRTF_BLACKHOLE}, {'1', kRTF_PROTO1},    {'2', kRTF_PROTO2},    {'3', kRTF_PROTO3},
    {'c', kRTF_PRCLONING}, {'W', kRTF_WASCLONED}, {'b', kRTF_BROADCAST}, {'m', kRTF_MULTICAST},
    {'I', kRTF_IFSCOPE},   {'i', kRTF_IFREF},     {'g', kRTF_GLOBAL},
};

// "10", "192.168.1", "10.20.28.0" -> value and the number of octets given.
std::optional<std::pair<uint32_t, int>> partialQuad(const std::string& text) {
  uint32_t value = 0;
  int octets = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
    int v = std::stoi(part);
    if (v > 255 || octets == 4) return std::nullopt;
    value |= static_cast<uint32_t>(v) << (24 - 8 * octets);
    ++octets;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return std::make_pair(value, octets);
}

bool onLink(const State& st, uint32_t gateway) {
  for (const auto& ifc : st.interfaces) {
    if (!ifc.up) continue;
    for (const auto& a : st.ipv4Of(ifc.name)) {
      if (!a.peer.empty()) {
        if (parseQuad(a.peer) == gateway) return true;
        continue;
      }
      auto addr = parseQuad(a.address);
      auto bits = maskBits(a.netmask);
      if (addr && bits && *bits > 0 && (*addr & bitsMask(*bits)) == (gateway & bitsMask(*bits))) return true;
    }
  }
  return false;
}

}  // namespace

uint32_t flagBits(const std::string& letters) {
  uint32_t bits = 0;
  for (char c : letters)
    for (const auto& f : kLetters)
      if (f.letter == c) bits |= f.bit;
  return bits;
}

std::string flagLetters(uint32_t bits) {
  std::string out;
  for (const auto& f : kLetters)
    if (bits & f.bit) out += f.letter;
  return out;
}

RouteKey keyOf(const KernelRoute& r) { return RouteKey{r.dest, r.bits, r.scoped(), r.scoped() ? r.index : 0}; }

std::optional<KernelRoute> kernelRouteOf(const State& st, const Route& row) {
  KernelRoute r;
  r.flags = flagBits(row.flags);
  if (row.destination == "default") {
    r.dest = 0;
    r.bits = 0;
  } else {
    size_t slash = row.destination.find('/');
    auto quad = partialQuad(row.destination.substr(0, slash));
    if (!quad) return std::nullopt;
    if (slash != std::string::npos) {
      std::string len = row.destination.substr(slash + 1);
      if (len.empty() || len.size() > 2 || !std::all_of(len.begin(), len.end(), ::isdigit)) return std::nullopt;
      r.bits = std::stoi(len);
      if (r.bits > 32) return std::nullopt;
    } else {
      r.bits = quad->second * 8;
    }
    r.dest = quad->first & bitsMask(r.bits);
  }
  if (r.host()) r.bits = 32;
  r.gatewayText = row.gateway;
  if (auto gw = parseQuad(row.gateway)) {
    r.hasGatewayAddr = true;
    r.gateway = *gw;
  } else if (row.gateway.starts_with("link#")) {
    try {
      r.gatewayLink = static_cast<unsigned>(std::stoul(row.gateway.substr(5)));
    } catch (...) {
    }
  }
  r.interface = row.interface;
  if (const Interface* ifc = st.findInterface(row.interface)) r.index = ifc->index;
  r.hopcount = row.hopcount;
  return r;
}

Route rowOf(const KernelRoute& r) {
  Route row;
  if (r.bits == 0) row.destination = "default";
  else if (r.host()) row.destination = quadText(r.dest);
  else row.destination = quadText(r.dest) + "/" + std::to_string(r.bits);
  if (r.hasGatewayAddr) row.gateway = quadText(r.gateway);
  else if (!r.gatewayText.empty()) row.gateway = r.gatewayText;
  else row.gateway = "link#" + std::to_string(r.gatewayLink ? r.gatewayLink : r.index);
  row.flags = flagLetters(r.flags);
  row.interface = r.interface;
  row.hopcount = r.hopcount;
  return row;
}

std::vector<KernelRoute> kernelRoutes(const State& st) {
  std::vector<KernelRoute> out;
  for (const auto& row : st.routes())
    if (auto r = kernelRouteOf(st, row)) out.push_back(*r);
  return out;
}

int kernelAdd(State& st, KernelRoute route) {
  const Interface* ifc = st.findInterface(route.interface);
  if (!ifc) return kDarwinENXIO;
  route.index = ifc->index;
  route.dest &= bitsMask(route.bits);
  if ((route.flags & kRTF_GATEWAY) && !route.hasGatewayAddr) return kDarwinEINVAL;
  if (route.hasGatewayAddr && !onLink(st, route.gateway)) return kDarwinENETUNREACH;
  RouteKey key = keyOf(route);
  for (const auto& r : kernelRoutes(st))
    if (keyOf(r) == key) return kDarwinEEXIST;
  route.flags |= kRTF_UP;
  // Adding back a route the services give the table (same destination,
  // gateway and interface) undoes its deletion rather than stacking a copy.
  Route row = rowOf(route);
  auto removed = std::find_if(st.removedRoutes.begin(), st.removedRoutes.end(), [&](const Route& gone) {
    auto g = kernelRouteOf(st, gone);
    return g && keyOf(*g) == key && gone.gateway == row.gateway && gone.interface == row.interface;
  });
  if (removed != st.removedRoutes.end() && route.hopcount == 0) {
    st.removedRoutes.erase(removed);
    return 0;
  }
  st.extraRoutes.push_back(row);
  return 0;
}

int kernelDelete(State& st, const RouteKey& key) {
  auto live = kernelRoutes(st);
  auto it = std::find_if(live.begin(), live.end(), [&](const KernelRoute& r) { return keyOf(r) == key; });
  if (it == live.end()) return kDarwinESRCH;
  std::erase_if(st.extraRoutes, [&](const Route& row) {
    auto r = kernelRouteOf(st, row);
    return r && keyOf(*r) == key;
  });
  // A route the services give the table stays deleted until it is added again.
  for (const auto& r : kernelRoutes(st))
    if (keyOf(r) == key) st.removedRoutes.push_back(rowOf(r));
  return 0;
}

std::optional<KernelRoute> kernelGet(const State& st, uint32_t dest, std::optional<int> bits, bool scoped,
                                     unsigned index) {
  auto live = kernelRoutes(st);
  auto sameScope = [&](const KernelRoute& r) { return r.scoped() == scoped && (!scoped || r.index == index); };
  if (bits) {
    RouteKey key{dest & bitsMask(*bits), *bits, scoped, scoped ? index : 0};
    for (const auto& r : live)
      if (keyOf(r) == key) return r;
    return std::nullopt;
  }
  for (const auto& r : live)
    if (sameScope(r) && r.host() && r.dest == dest) return r;
  std::optional<KernelRoute> best;
  for (const auto& r : live) {
    if (!sameScope(r) || r.host() || r.bits == 32) continue;
    if ((dest & bitsMask(r.bits)) != r.dest) continue;
    if (!best || r.bits > best->bits) best = r;
  }
  return best;
}

}  // namespace tessaro::machost
