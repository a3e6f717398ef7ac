/*
 * Turns a raw kernel dump into route records, and a single route change into one run of an
 * external command. List fetches the dump first and the interface list second, then gives both to
 * parseDarwinRouteRIB. A change takes the opposite path: runDarwinRouteCommand checks the
 * interface index, darwinRouteArgs builds the arguments, and the host's runner executes them. Both
 * paths use only what host_ holds, so a part that is unset shows up as an error from the call that
 * needs it, not at construction.
 */
#include "hostnet/route_darwin.h"

#include <unistd.h>

#include <bit>

#include "hostnet/route_journal.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

using darwinrt::Inet4Addr;

constexpr uint32_t kRTF_GATEWAY = 0x2;
constexpr uint32_t kRTF_HOST = 0x4;
constexpr uint32_t kRTF_LLINFO = 0x400;
constexpr uint32_t kRTF_STATIC = 0x800;
constexpr uint32_t kRTF_PROTO1 = 0x8000;
constexpr uint32_t kRTF_WASCLONED = 0x20000;
constexpr uint32_t kRTF_BROADCAST = 0x400000;
constexpr uint32_t kRTF_IFSCOPE = 0x1000000;

// The first byte becomes the most significant, so the bytes 10, 0, 0, 1 give 0x0A000001 and a
// mask's leading ones can be counted from the top.
uint32_t valueOf(const Inet4Addr& a) {
  return (uint32_t{a.ip[0]} << 24) | (uint32_t{a.ip[1]} << 16) | (uint32_t{a.ip[2]} << 8) | a.ip[3];
}

}  // namespace

unsigned darwinRouteHost::euid() const { return effectiveUID ? effectiveUID() : ::geteuid(); }

darwinRouteHost simulatedDarwinRouteHost(std::shared_ptr<MacHostSimulator> mac) {
  darwinRouteHost host;
  host.runner = mac;
  host.interfaces = std::make_shared<MacHostInterfaceLister>(mac);
  host.kernel = std::make_shared<SimulatedRouteKernel>(mac);
  // The simulated Mac decides whether the client runs as root.
  host.effectiveUID = [mac]() -> unsigned {
    // A failed read counts as not root. Only a successful read with the flag set gives 0; anything
    // else gives 501, which sends commands through sudo and makes the openers hand out no socket.
    bool root = false;
    Error err = mac->read([&](const machost::State& st) { root = st.runningAsRoot; });
    return !err && root ? 0 : 501;
  };
  return host;
}

routeBackendPtr newDarwinRouteBackend(const HostPtr& host) {
  darwinRouteHost routes = simulatedDarwinRouteHost(host->mac());
  // The route tool through the host's tools (which may stand in front of
  // the Mac); everything else from the Mac itself.
  routes.runner = host->tools();
  return std::make_shared<darwinRouteBackend>(std::move(routes));
}

// Steps through the dump by the length each message states. The filters for cloned, link-layer and
// non-IPv4 entries run before the name lookup, so `names` need not cover the interfaces of those
// entries.
Result<std::vector<ownedRoute>> parseDarwinRouteRIB(std::span<const uint8_t> dump,
                                                    const std::map<int, std::string>& names) {
  std::vector<ownedRoute> out;
  size_t off = 0;
  while (off < dump.size()) {
    size_t left = dump.size() - off;
    if (left < 4) return Fail(Error::New("truncated Darwin route message"));
    size_t length = darwinrt::get16(dump.data() + off);
    // A length of zero would keep the loop on the same message for ever, and one beyond the rest
    // of the dump would read past its end.
    if (length < 4 || length > left) return Fail(Errorf("invalid Darwin route message length %d", length));
    const uint8_t* msg = dump.data() + off;
    off += length;
    // A route message cut short of its header is incomplete, not undecodable.
    if (msg[darwinrt::kOffVersion] == darwinrt::kRTM_VERSION && length < darwinrt::kHeaderSize &&
        ((msg[darwinrt::kOffType] >= darwinrt::kRTM_ADD && msg[darwinrt::kOffType] <= 0xb) || msg[darwinrt::kOffType] == 0x14))
      return Fail(Error::New("incomplete Darwin route message"));
    auto decoded = darwinrt::parseMessage(msg, length);
    if (!decoded) return Fail(decoded.error());
    if (!decoded->isRoute) continue;
    const darwinrt::RouteMessage& rm = decoded->route;
    // The destination, gateway and netmask slots are indexed directly below, so the list must
    // reach the netmask even when that slot is empty.
    if (length < darwinrt::kHeaderSize || rm.addrs.size() <= static_cast<size_t>(darwinrt::kRTAX_NETMASK))
      return Fail(Error::New("incomplete Darwin route message"));
    const uint32_t flags = static_cast<uint32_t>(rm.flags);
    if (flags & kRTF_WASCLONED) continue;
    // A link-layer entry is kept only when it is both static and broadcast; one of the two flags
    // is not enough.
    if ((flags & kRTF_LLINFO) && !((flags & kRTF_STATIC) && (flags & kRTF_BROADCAST))) continue;
    const auto* dst = std::get_if<Inet4Addr>(&rm.addrs[darwinrt::kRTAX_DST]);
    if (!dst) continue;
    int bits = 32;
    if (!(flags & kRTF_HOST)) {
      if (const auto* mask = std::get_if<Inet4Addr>(&rm.addrs[darwinrt::kRTAX_NETMASK])) {
        uint32_t m = valueOf(*mask);
        bits = std::countl_one(m);
        // The shift drops the leading ones, so a bit that remains means a gap: 0xFFFFFF00 counts
        // 24 and leaves 0, while 0xFF00FF00 counts 8 and leaves 0x00FF0000, which fails. A full
        // mask is tested first because shifting 32 bits by 32 is undefined.
        if (bits < 32 && (m << bits) != 0) return Fail(Error::New("invalid kernel IPv4 route mask"));
      } else if (valueOf(*dst) == 0) {
        // Without a mask, only an all-zero destination has a known length: it is the default
        // route.
        bits = 0;
      } else {
        return Fail(Error::New("missing kernel route mask"));
      }
    }
    ownedRoute r;
    r.Prefix = IPv4Prefix{IPv4Addr{valueOf(*dst)}, bits}.masked().toString();
    r.Index = rm.index;
    r.Scoped = (flags & kRTF_IFSCOPE) != 0;
    r.Tagged = (flags & kRTF_PROTO1) != 0;
    r.Marker = rm.hopcount;
    auto name = names.find(rm.index);
    // An interface that disappears between the dump and the listing fails the whole list here,
    // rather than giving a route with no name.
    if (name == names.end()) return Fail(Errorf("route references missing interface index %d", rm.index));
    r.Interface = name->second;
    if (flags & kRTF_GATEWAY) {
      const auto* gw = std::get_if<Inet4Addr>(&rm.addrs[darwinrt::kRTAX_GATEWAY]);
      // The next hop is not IPv4 and has no form in Gateway, so the route is left out instead of
      // passing for an interface route.
      if (!gw) continue;
      r.Gateway = IPv4Addr{valueOf(*gw)}.toString();
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<std::string>> darwinRouteArgs(const std::string& action, const ownedRoute& route) {
  if (Error err = validateOwnedRoute(route)) return Fail(err);
  std::vector<std::string> args{"-n", action};
  if (route.Prefix.ends_with("/32")) {
    args.push_back("-host");
    // The "-host" form takes a bare address, so the three characters of "/32" are cut off.
    args.push_back(route.Prefix.substr(0, route.Prefix.size() - 3));
  } else {
    args.push_back("-net");
    args.push_back(route.Prefix);
  }
  if (route.Scoped) {
    args.push_back("-ifscope");
    args.push_back(route.Interface);
  }
  if (!route.Gateway.empty()) {
    args.push_back(route.Gateway);
    // With a gateway, the interface is named only when adding. An interface route names it for
    // both actions, since there the interface is the target.
    if (action == "add") {
      args.push_back("-ifp");
      args.push_back(route.Interface);
    }
  } else {
    args.push_back("-interface");
    args.push_back(route.Interface);
  }
  if (action == "add") {
    args.push_back("-static");
    if (route.Tagged) args.push_back("-proto1");
    if (route.Marker != 0) {
      args.push_back("-hopcount");
      args.push_back(std::to_string(route.Marker));
    }
  }
  return args;
}

Result<int> darwinRouteBackend::interfaceIndex(const std::string& name) const {
  if (!host_.interfaces) return Fail(Error::New("no interface listing"));
  auto list = host_.interfaces->list();
  if (!list) return Fail(list.error());
  for (const auto& ifc : *list)
    if (ifc.name == name) return static_cast<int>(ifc.index);
  return Fail(Errorf("route ip+net: no such network interface %s", name));
}

Error darwinRouteBackend::runDarwinRouteCommand(const std::string& action, const ownedRoute& route) const {
  auto index = interfaceIndex(route.Interface);
  // A name can come back with another index after its interface was recreated. A failed lookup is
  // reported in the same way, and no command is run in either case.
  if (!index || *index != route.Index)
    return Errorf("route interface changed: %s (recorded index %d)", route.Interface, route.Index);
  auto args = darwinRouteArgs(action, route);
  if (!args) return args.error();
  CommandSpec spec;
  if (host_.euid() == 0) {
    spec.program = mactools::kRoute;
    spec.args = *args;
  } else {
    spec.program = mactools::kSudo;
    // With "-n" sudo fails at once instead of waiting for a password.
    spec.args = {"-n", mactools::kRoute};
    spec.args.insert(spec.args.end(), args->begin(), args->end());
  }
  spec.timeout = std::chrono::seconds(10);
  spec.mergeOutput = true;
  if (!host_.runner) return Errorf("route %s %s: %w", action, route.Prefix, Error::New("no command runner"));
  CommandResult res = host_.runner->run(spec);
  if (res.err) return Errorf("route %s %s: %w (%s)", action, route.Prefix, res.err, text::trimSpace(res.output));
  return {};
}

Result<std::vector<ownedRoute>> darwinRouteBackend::List() {
  if (!host_.kernel) return Fail(Errorf("read Darwin IPv4 kernel routes: %w", Error::FromErrno(ENOTSUP)));
  auto dump = host_.kernel->sysctlRouteDump(darwinrt::kAF_INET, darwinrt::kNET_RT_DUMP, 0);
  if (!dump) return Fail(Errorf("read Darwin IPv4 kernel routes: %w", dump.error()));
  if (!host_.interfaces) return Fail(Error::New("no interface listing"));
  auto list = host_.interfaces->list();
  if (!list) return Fail(list.error());
  std::map<int, std::string> names;
  for (const auto& ifc : *list) names[static_cast<int>(ifc.index)] = ifc.name;
  return parseDarwinRouteRIB(*dump, names);
}

}  // namespace tessaro
