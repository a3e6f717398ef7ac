// The manager's owned routes: the route plan of one set-up, handed to the
// owned-route journal, and the journal's two decisions that need the live
// network (the replacement for a recorded default route, and whether a live
// route is an interface's own connected route).
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/process_state.h"
#include "hostnet/ip_text.h"
#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// A destination inside 127.0.0.0/8 never leaves the host: the Mac's own
// routes on lo0 carry it whatever the tunnel's routes say, since none of
// them is narrower. No run of the client routes one, so a live route for
// one is the host's own, never a residue.
bool staysOnTheHost(const std::string& prefix) {
  auto p = IPv4Prefix::parse(prefix);
  return p && p->bits >= 8 && p->addr.isLoopback();
}

// The route plan of one set-up, built one intention at a time by set-up's
// rules: a canonical prefix, loopback destinations left to the host, each
// interface's index looked up once, a default route only into the tunnel.
class RoutePlanBuilder {
 public:
  // `routes`: about how many the plan will hold (a list may hold thousands).
  RoutePlanBuilder(NetworkManager& nm, size_t routes) : nm_(nm) { intents.reserve(routes); }

  // An interface the host has not made yet, by the index it is foreseen
  // to get (the tunnel, before the dial).
  void foreseeInterface(const std::string& name, int64_t index) { indexes_[name] = index; }

  Error add(const std::string& destination, const std::string& gateway, const std::string& iface,
            std::string_view kind) {
    auto prefix = routePrefix(destination);
    if (!prefix) return prefix.error();
    if (kind != kRouteKindVPN && staysOnTheHost(*prefix)) {
      nm_.logText(LevelDebug, "Skipping %s route for %s: loopback destinations stay on the host", kind, *prefix);
      return {};
    }
    auto known = indexes_.find(iface);
    if (known == indexes_.end()) {
      NetworkManager::ManagedRoute m = nm_.managedRoute(*prefix, gateway, iface);
      if (m.err) return m.err;
      known = indexes_.emplace(iface, m.route.Index).first;
    }
    ownedRoute route;
    route.Prefix = *prefix;
    route.Gateway = gateway;
    route.Interface = iface;
    route.Index = known->second;
    if (Error err = validateOwnedRoute(route)) return err;
    if (kind != kRouteKindVPN && route.Prefix == kDefaultRoutePrefix) {
      return Error::New("default cannot be an exclusion/protection route");
    }
    intents.push_back(routeIntent{route, std::string(kind), std::nullopt});
    return {};
  }

  std::vector<routeIntent> intents;

 private:
  NetworkManager& nm_;
  std::map<std::string, int64_t> indexes_;
};

constexpr std::array<const char*, 3> kTunnelDestinations = {"default", "224.0.0.0/4", "255.255.255.255"};

// The shortest an IPv4 address is written: the server's route, counted
// before the dial has found the address, is never counted longer than it
// will be.
constexpr const char* kShortestAddress = "0.0.0.0";

// What one route plan is made of besides the configuration: the physical
// network, and what set-up finds out (or the check foresees) for this
// connection.
struct RoutePlanInputs {
  std::string router;    // the physical network's router, the gateway of every route kept outside the tunnel
  std::string physical;  // and its interface
  std::string server;    // the server's address (a full tunnel only)
  std::vector<std::string> exclusions;        // the direct routes
  std::vector<std::string> detectedNetworks;  // local networks found on the host's interfaces
  std::string tunnel;                         // the tunnel's interface (a full tunnel only)
};

// The routes set-up installs for one connection, in the order it installs
// them: the one rule that set-up applies and that the check before the
// dial measures. Only a full tunnel has a server route, protected local
// networks and the tunnel's own routes; the direct routes go outside the
// tunnel either way.
Error planRoutes(const Config& config, const RoutePlanInputs& in, RoutePlanBuilder& plan) {
  const bool fullTunnel = config.SetDefaultRoute;
  if (fullTunnel)
    if (Error err = plan.add(in.server, in.router, in.physical, kRouteKindServer)) return err;
  for (const auto& entry : in.exclusions)
    if (Error err = plan.add(entry, in.router, in.physical, kRouteKindExclude)) return err;
  if (fullTunnel && config.ProtectLocalNetwork) {
    for (const auto& entry : config.LocalNetworks)
      if (Error err = plan.add(entry, in.router, in.physical, kRouteKindProtection)) return err;
    for (const auto& entry : in.detectedNetworks)
      if (Error err = plan.add(entry, in.router, in.physical, kRouteKindProtection)) return err;
  }
  if (fullTunnel)
    for (const char* destination : kTunnelDestinations)
      if (Error err = plan.add(destination, "", in.tunnel, kRouteKindVPN)) return err;
  return {};
}

struct ForeseenTunnel {
  std::string name;
  int64_t index = 0;
};

// The tunnel set-up will open, as the host names and numbers a new one:
// the first free utun unit and the lowest free index, so that its routes
// are never counted longer than they will be, whichever unit and index the
// host then gives it.
Result<ForeseenTunnel> foreseeTunnel(InterfaceLister& lister) {
  auto interfaces = lister.list();
  if (!interfaces) return Fail(interfaces.error());
  std::set<std::string> names;
  std::set<int64_t> indexes;
  for (const auto& i : *interfaces) {
    names.insert(i.name);
    indexes.insert(i.index);
  }
  ForeseenTunnel tunnel;
  for (unsigned unit = 0; tunnel.name.empty(); ++unit)
    if (!names.count("utun" + std::to_string(unit))) tunnel.name = "utun" + std::to_string(unit);
  tunnel.index = 1;
  while (indexes.count(tunnel.index)) ++tunnel.index;
  return tunnel;
}

}  // namespace

routeJournal NetworkManager::journal() {
  routeJournal j;
  j.path = routeJournalFile();
  j.backend = effectiveRouteBackend();
  j.restoreDefault = [this](const ownedRoute&) -> Result<ownedRoute> {
    // The recorded route is not reused: what comes back follows the
    // physical network as it is now.
    auto profile = managedRecoveryPhysicalProfile();
    if (!profile) return Fail(profile.error());
    if (!parsesAsIP(profile->Router)) {
      return Fail(Error::New("physical gateway unavailable; retaining route recovery evidence"));
    }
    ManagedRoute m = managedRoute("default", profile->Router, profile->InterfaceName);
    if (m.err) return Fail(m.err);
    return m.route;
  };
  j.timing = [this](std::string_view stage, MonoTime start) { logNetworkSetupTiming(stage, start); };
  j.translator = translator;
  j.connectedRoute = connectedRouteValidator(
      [this](const std::string& name) { return readConnectedRouteInterface(lister(), name); });
  return j;
}

Result<PhysicalNetworkProfile> NetworkManager::managedRecoveryPhysicalProfile() {
  if (config && !config->PhysicalInterface.empty()) {
    MinimalRecoveryClient minimal(config, this);
    NetworkRecoveryManager recovery(&minimal);
    return recovery.detectAutomaticPhysicalProfileDarwin();
  }
  return managedPhysicalProfile();
}

NetworkManager::ManagedRoute NetworkManager::managedRoute(const std::string& destination, const std::string& gateway,
                                                          const std::string& iface) {
  ManagedRoute m;
  auto prefix = routePrefix(destination);
  if (!prefix) {
    m.err = prefix.error();
    return m;
  }
  auto ifc = interfaceByName(lister(), iface);
  if (!ifc) {
    m.err = ifc.error();
    return m;
  }
  m.route.Prefix = *prefix;
  m.route.Gateway = gateway;
  m.route.Interface = iface;
  m.route.Index = ifc->index;
  m.err = validateOwnedRoute(m.route);
  return m;
}

bool NetworkManager::installsManagedRoutes(const std::vector<std::string>& exclusions) const {
  // A split tunnel's direct routes already leave through the host's own
  // default route unless the user chose another interface for them.
  return config && (config->SetDefaultRoute || (!config->PhysicalInterface.empty() && !exclusions.empty()));
}

Error NetworkManager::setupManagedDarwinRoutes() {
  MonoTime start = std::chrono::steady_clock::now();
  auto profile = managedPhysicalProfile();
  logNetworkSetupTiming("physical_profile", start);
  if (!profile) return profile.error();
  if (!parsesAsIP(profile->Router)) return Error::New("physical gateway unavailable; cannot safely configure routes");
  originalDefaultGateway = profile->Router;
  start = std::chrono::steady_clock::now();

  RoutePlanInputs in;
  in.router = profile->Router;
  in.physical = profile->InterfaceName;
  const bool fullTunnel = config && config->SetDefaultRoute;
  if (fullTunnel) {
    auto server = resolveServerIP();
    if (!server) return server.error();
    resolvedServerIP = *server;
    in.server = *server;
    logNetworkSetupTiming("server_resolution", start);
    start = std::chrono::steady_clock::now();
    if (config->ProtectLocalNetwork && config->AutoDetectLocal) {
      if (Error err = detectLocalInterfaces()) return err;
      in.detectedNetworks = detectedNetworks;
    }
    in.tunnel = tunName;
  }
  if (config) in.exclusions = config->ExcludeRoutes;
  RoutePlanBuilder plan(*this, in.exclusions.size() + in.detectedNetworks.size() +
                                   (config ? config->LocalNetworks.size() : 0) + 4);
  if (config)
    if (Error err = planRoutes(*config, in, plan)) return err;
  logNetworkSetupTiming("route_plan", start);
  start = std::chrono::steady_clock::now();
  Error err = journal().Apply(plan.intents);
  logNetworkSetupTiming("route_apply", start);
  return err;
}

Error NetworkManager::checkRoutePlanSize(const std::vector<std::string>& appendedExclusions, bool alone) {
  if (!config) return {};
  // Set-up appends them to the direct routes, each once.
  std::vector<std::string> exclusions = config->ExcludeRoutes;
  for (const auto& address : appendedExclusions)
    if (std::find(exclusions.begin(), exclusions.end(), address) == exclusions.end()) exclusions.push_back(address);
  if (!installsManagedRoutes(exclusions)) return {};
  std::lock_guard serial(routeRebuildMu_);
  auto profile = managedPhysicalProfile();
  // Where the plan cannot be foreseen, set-up finds why and says so.
  if (!profile || !parsesAsIP(profile->Router)) return {};
  RoutePlanInputs in;
  in.router = profile->Router;
  in.physical = profile->InterfaceName;
  in.exclusions = std::move(exclusions);
  RoutePlanBuilder plan(*this, in.exclusions.size() + config->LocalNetworks.size() + 4);

  // The address this dial will reach: a server given by name is looked up
  // afresh, so an earlier dial's address (resolvedServerIP) says nothing of it.
  const bool serverForeseen = config->SetDefaultRoute && !parsesAsIP(config->ServerHost);
  if (config->SetDefaultRoute) {
    in.server = serverForeseen ? kShortestAddress : config->ServerHost;
    auto tunnel = foreseeTunnel(lister());
    if (!tunnel) return {};
    plan.foreseeInterface(tunnel->name, tunnel->index);
    in.tunnel = tunnel->name;
  }
  // The local networks set-up detects are mostly the interfaces' own
  // connected routes, which the journal leaves out: only the configured
  // ones are counted.
  if (planRoutes(*config, in, plan)) return {};
  Error refused = journal().CheckPlanSize(plan.intents, alone);
  if (refused && serverForeseen) {
    // The address the dial finds may be one of the direct or local routes
    // to a single address, which set-up then records once, as the
    // server's: refused only if the plan is too large whichever it is.
    auto longest = plan.intents.end();
    for (auto i = plan.intents.begin() + 1; i != plan.intents.end(); ++i) {
      if (i->Kind == kRouteKindVPN || !i->Route.Prefix.ends_with("/32")) continue;
      if (longest == plan.intents.end() ||
          i->Kind.size() + i->Route.Prefix.size() > longest->Kind.size() + longest->Route.Prefix.size())
        longest = i;
    }
    if (longest != plan.intents.end()) {
      plan.intents.erase(longest);
      plan.intents.erase(plan.intents.begin());
      if (!journal().CheckPlanSize(plan.intents, alone)) return {};
    }
  }
  return refused;
}

Error NetworkManager::recoverManagedRoutes(const std::vector<std::string>& kinds) {
  MonoTime start = std::chrono::steady_clock::now();
  Error err = journal().Recover(kinds);
  logNetworkCleanupTiming("owned_route_recover", start);
  return err;
}

Error NetworkManager::rebuildManagedRoutes() {
  std::lock_guard serial(routeRebuildMu_);
  return rebuildManagedRoutesLocked();
}

Error NetworkManager::rebuildManagedRoutesLocked() {
  if (Error err = recoverManagedRoutes()) return err;
  return setupManagedDarwinRoutes();
}

Error NetworkManager::checkLegacyRouteConflicts() {
  if (!config || !config->SetDefaultRoute || config->UserspaceRouting) return {};
  std::set<std::string> protectedPrefixes;
  for (const auto& entry : config->ExcludeRoutes) {
    auto prefix = routePrefix(entry);
    if (!prefix) return prefix.error();
    if (!staysOnTheHost(*prefix)) protectedPrefixes.insert(*prefix);
  }
  if (auto server = IPv4Addr::parse(config->ServerHost); server && !server->isLoopback())
    protectedPrefixes.insert(server->toString() + "/32");
  if (protectedPrefixes.empty()) return {};

  routeJournal j = journal();
  if (!j.backend) return Error::New("route backend unavailable");
  auto live = j.backend->List();
  if (!live) return live.error();
  std::vector<ownedRoute> candidates;
  for (const auto& r : *live)
    if (!r.Scoped && protectedPrefixes.count(r.Prefix)) candidates.push_back(r);
  if (candidates.empty()) return {};
  auto profile = managedPhysicalProfile();
  if (!profile) return profile.error();
  auto connected = j.connectedRoute;
  for (const auto& r : candidates) {
    if (!r.Tagged && r.Gateway.empty() && r.Interface == profile->InterfaceName && r.Prefix != kDefaultRoutePrefix)
      continue;
    if (connected && connected(r)) continue;
    if (r.Gateway == profile->Router && r.Interface == profile->InterfaceName) continue;
    return Errorf(
        "unowned residual route %s via %s on %s conflicts with current gateway %s on %s; inspect/remove this exact "
        "route before connecting",
        r.Prefix, routeGatewayText(r.Gateway), r.Interface, routeGatewayText(profile->Router), profile->InterfaceName);
  }
  return {};
}

}  // namespace tessaro
