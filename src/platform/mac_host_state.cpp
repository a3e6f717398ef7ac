/*
 * Answers questions about the simulated Mac's network state, builds the seeded scenarios, takes
 * back changes, and carries the state to and from JSON. A service's addresses are worked out on
 * demand by ipv4Of, and serviceConnected, primaryService and resolvers build on that answer, so a
 * change of link, lease or service order shows in all of them at the next call. A StateTransaction
 * must exist before the change it guards; finish ends the recording, and the change is then kept
 * or undone. Nothing here takes a lock, so callers sharing a state must hold one themselves.
 */
#include "platform/mac_host_state.h"

#include <algorithm>

#include "platform/mac_sim_rtable.h"

namespace tessaro::machost {

// Matches the whole name, so "Wi-Fi" does not find "Wi-Fi 2". The pointer leads into the services
// vector and is good only until that vector grows or is replaced.
NetworkService* State::findService(const std::string& name) {
  for (auto& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

const NetworkService* State::findService(const std::string& name) const {
  for (const auto& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

// The pointer leads into the interfaces vector: adding or removing an interface, as
// addUtunInterface and removeTunnelInterface do, can leave it dangling.
Interface* State::findInterface(const std::string& name) {
  for (auto& i : interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

const Interface* State::findInterface(const std::string& name) const {
  for (const auto& i : interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

// A disabled service does not count as the owner, so ipv4Of then falls back to the interface's own
// address list.
const NetworkService* State::serviceForDevice(const std::string& device) const {
  // A service may have no device; without this check an empty name would match such a service.
  if (device.empty()) return nullptr;
  for (const auto& s : services)
    if (s.device == device && s.enabled) return &s;
  return nullptr;
}

// An interface without an enabled service answers with its own list whatever its link; one with a
// service answers only while it is up and active, from the manual address or the bound lease.
std::vector<InterfaceAddress> State::ipv4Of(const std::string& name) const {
  const Interface* ifc = findInterface(name);
  if (!ifc) return {};
  const NetworkService* svc = serviceForDevice(name);
  if (!svc) return ifc->addresses;
  if (!ifc->up || !ifc->active) return {};
  if (svc->ipv4Mode == "manual" && !svc->address.empty()) return {{svc->address, svc->mask, svc->peer}};
  // Both conditions matter: leaseBound starts out true, so a fresh service with no lease filled in
  // would otherwise show a blank address.
  if (svc->ipv4Mode == "dhcp" && svc->leaseBound && !svc->lease.empty())
    return {{svc->lease.address, svc->lease.mask, svc->peer}};
  return {};
}

// Tells what is configured or leased, not whether it is reachable: a manual service keeps its
// router while its link is down, which is why primaryService asks serviceConnected as well.
std::string State::routerOf(const NetworkService& s) const {
  if (s.ipv4Mode == "manual") return s.router;
  if (s.ipv4Mode == "dhcp" && s.leaseBound) return s.lease.router;
  return "";
}

bool State::serviceConnected(const NetworkService& s) const {
  return s.enabled && !s.device.empty() && !ipv4Of(s.device).empty();
}

const NetworkService* State::primaryService() const {
  for (const auto& s : services)
    if (serviceConnected(s) && !routerOf(s).empty()) return &s;
  return nullptr;
}

// A list set by hand is returned even while the service is disconnected; the lease's servers count
// only while it is connected.
std::vector<std::string> State::effectiveDNS(const NetworkService& s) const {
  if (!s.dns.empty()) return s.dns;
  if (s.ipv4Mode == "dhcp" && s.leaseBound && serviceConnected(s)) return s.lease.dns;
  return {};
}

std::vector<Route> State::routes() const { return tableRows(*this); }

// Looks the default route up directly instead of building the whole table. An added route wins
// over a service's own one, the same precedence routes() has.
std::optional<Route> State::defaultRoute() const {
  if (const Route* added = extraRoutes.find(0, 0, "")) return *added;
  for (const auto& own : ownRoutes(*this))
    if (own.route.bits == 0 && !own.route.scoped()) {
      // The removal is looked up by prefix and scope, not by service, so it hides every unscoped
      // default the services have; looking further would find nothing to return.
      if (removedRoutes.find(0, 0, "")) break;
      return own.row;
    }
  return std::nullopt;
}

// Moves the route tables out while the rest is copied, so the copy does not pay for their rows,
// then puts them back. Recording starts last, on the tables in their final place. The state must
// outlive the transaction.
StateTransaction::StateTransaction(State& state, Reach reach) : state_(state), reach_(reach) {
  if (reach_ == Reach::kWhole) {
    RouteRows extra = std::move(state.extraRoutes), removed = std::move(state.removedRoutes);
    before_ = state;
    state.extraRoutes = std::move(extra);
    state.removedRoutes = std::move(removed);
  }
  state.extraRoutes.startRecording();
  state.removedRoutes.startRecording();
}

// An early return or an exception between the change and keep() therefore leaves the state as it
// was.
StateTransaction::~StateTransaction() {
  if (!done_) takeBack();
}

// Collects the recorded rows once; routesOnly and takeBack both call this, and a second pass must
// not overwrite the lists. Rows changed after this point are not in them, so takeBack would not
// undo those.
void StateTransaction::finish() {
  if (finished_) return;
  finished_ = true;
  extra_ = state_.extraRoutes.stopRecording();
  removed_ = state_.removedRoutes.stopRecording();
}

bool StateTransaction::routesOnly() {
  finish();
  // Nothing was copied aside in this mode, so the caller's promise to touch only routes is taken
  // as given.
  if (reach_ == Reach::kRoutes) return true;
  // The tables are set aside on this side too, because before_ was copied without them; otherwise
  // changed or merely existing rows would count as a difference.
  RouteRows extra = std::move(state_.extraRoutes), removed = std::move(state_.removedRoutes);
  before_.privileged = state_.privileged;  // the call's own, never kept
  const bool same = state_ == before_;
  state_.extraRoutes = std::move(extra);
  state_.removedRoutes = std::move(removed);
  return same;
}

// Does nothing after keep() or an earlier takeBack. The route tables are rolled back from their
// recorded changes, everything else from the copy.
void StateTransaction::takeBack() {
  if (done_) return;
  done_ = true;
  finish();
  state_.extraRoutes.undo(extra_);
  state_.removedRoutes.undo(removed_);
  if (reach_ == Reach::kRoutes) return;
  // before_ holds no rows, so assigning it straight over the state would lose the tables just
  // restored; they are carried around the assignment.
  RouteRows extra = std::move(state_.extraRoutes), removed = std::move(state_.removedRoutes);
  state_ = std::move(before_);
  state_.extraRoutes = std::move(extra);
  state_.removedRoutes = std::move(removed);
}

// The order of the sections is the general resolver, the per-domain ones, then multicast DNS. A
// global override replaces the primary service's servers, and the lease's search domain with them.
std::vector<Resolver> State::resolvers() const {
  std::vector<Resolver> out;
  Resolver general;
  if (!globalDNS.empty()) {
    general.nameservers = globalDNS;
  } else if (const NetworkService* p = primaryService()) {
    general.nameservers = effectiveDNS(*p);
    // The lease's domain goes with the lease's servers: a DNS list set by hand drops it.
    if (p->ipv4Mode == "dhcp" && p->dns.empty() && !p->lease.domain.empty())
      general.searchDomains.push_back(p->lease.domain);
  }
  // Without name servers there is no general section, so on a Mac with no network the list can
  // begin with a per-domain or multicast entry.
  if (!general.nameservers.empty()) out.push_back(general);
  for (const auto& r : extraResolvers) out.push_back(r);
  // The multicast DNS domains every Mac has.
  for (const char* d : {"local", "254.169.in-addr.arpa", "8.e.f.ip6.arpa"}) {
    Resolver m;
    m.domain = d;
    m.options = "mdns";
    // The order follows from the sections already listed. With only a general resolver before
    // them, the three domains get 300200, 300400 and 300600; with nothing before them, 300000,
    // 300200 and 300400.
    m.order = 300000 + static_cast<int>(out.size()) * 200;
    out.push_back(m);
  }
  return out;
}

// ---------------------------------------------------------------- scenarios

namespace {

// No scenario gives lo0 a service, so it carries its address itself and ipv4Of returns it from
// this list.
Interface loopbackInterface() {
  Interface lo;
  lo.name = "lo0";
  lo.index = 1;
  lo.loopback = true;
  lo.mtu = 16384;
  lo.addresses = {{"127.0.0.1", "255.0.0.0", ""}};
  return lo;
}

// Sets no address: for an interface with an enabled service, ipv4Of reads the address from the
// service and ignores the interface's own list.
Interface ethernetLike(std::string name, unsigned index, std::string ether, bool wireless, bool active) {
  Interface i;
  i.name = std::move(name);
  i.index = index;
  i.ether = std::move(ether);
  i.wireless = wireless;
  i.active = active;
  return i;
}

// Leaves the defaults in place: enabled, DHCP, and a lease marked bound but empty. Each scenario
// must fill in the lease or a manual address for the service to connect.
NetworkService service(std::string name, std::string port, std::string device, std::string id) {
  NetworkService s;
  s.name = std::move(name);
  s.hardwarePort = std::move(port);
  s.device = std::move(device);
  s.id = std::move(id);
  return s;
}

// The part common to all scenarios: lo0, an idle gif0 and the sysctl values. Indexes 1 and 2 are
// taken here, so the scenarios' interfaces use others.
State baseState() {
  State st;
  st.interfaces.push_back(loopbackInterface());
  Interface gif;
  gif.name = "gif0";
  gif.index = 2;
  gif.up = false;
  gif.active = false;
  gif.mtu = 1280;
  st.interfaces.push_back(gif);
  st.sysctl = {{"net.inet.ip.forwarding", "0"},
               {"net.inet6.ip6.forwarding", "0"},
               {"kern.hostname", "simulated-mac"},
               {"kern.boottime", kDefaultBootTime},
               {"kern.osproductversion", "14.5"}};
  return st;
}

DhcpLease homeLease() {
  return DhcpLease{"192.168.1.20", "255.255.255.0", "192.168.1.1", {"192.168.1.1"}, "lan"};
}

}  // namespace

// Keep in step with the branches of seedScenario: a name listed here without a branch there fails
// as unknown.
std::vector<std::string> scenarioNames() {
  return {"wifi-dhcp", "ethernet-static", "two-services", "no-network", "lookalikes"};
}

// Each branch settles the services and links, and the order of st.services decides which one is
// primary. Changes to the interface objects must come before they are pushed, since the state
// holds copies.
Result<State> seedScenario(const std::string& name) {
  State st = baseState();
  auto wifi = service("Wi-Fi", "Wi-Fi", "en0", "6C1E2E0A-1B3C-4D5E-8F90-0A1B2C3D4E01");
  auto ethernet = service("Ethernet", "Ethernet", "en5", "6C1E2E0A-1B3C-4D5E-8F90-0A1B2C3D4E02");
  auto bluetooth = service("Bluetooth PAN", "Bluetooth PAN", "en7", "6C1E2E0A-1B3C-4D5E-8F90-0A1B2C3D4E03");
  bluetooth.enabled = false;
  auto bridge = service("Thunderbolt Bridge", "Thunderbolt Bridge", "bridge0", "6C1E2E0A-1B3C-4D5E-8F90-0A1B2C3D4E04");
  bridge.lease = {};
  bridge.leaseBound = false;
  Interface en0 = ethernetLike("en0", 6, "a4:83:e7:12:34:56", true, true);
  Interface en5 = ethernetLike("en5", 7, "00:e0:4c:68:01:02", false, true);
  Interface en7 = ethernetLike("en7", 8, "a4:83:e7:12:34:57", false, false);
  Interface bridge0 = ethernetLike("bridge0", 9, "36:a1:5c:00:00:01", false, false);
  Interface awdl = ethernetLike("awdl0", 10, "2a:1b:3c:4d:5e:6f", false, true);
  // No service names awdl0, so ipv4Of answers from this empty list although the link is active.
  awdl.addresses = {};

  if (name == "wifi-dhcp") {
    wifi.lease = homeLease();
    wifi.wifiNetwork = "HomeNet";
    ethernet.lease = {};
    ethernet.leaseBound = false;
    en5.active = false;
    st.services = {wifi, ethernet, bluetooth, bridge};
  } else if (name == "ethernet-static") {
    ethernet.ipv4Mode = "manual";
    ethernet.address = "10.20.30.40";
    ethernet.mask = "255.255.252.0";  // a /22: its network is 10.20.28.0
    ethernet.router = "10.20.28.1";
    ethernet.dns = {"10.20.28.53", "10.20.28.54"};
    wifi.lease = {};
    wifi.leaseBound = false;
    en0.active = false;
    st.services = {ethernet, wifi, bluetooth, bridge};
  } else if (name == "two-services") {
    wifi.lease = homeLease();
    wifi.wifiNetwork = "HomeNet";
    ethernet.ipv4Mode = "manual";
    ethernet.address = "172.16.5.130";
    ethernet.mask = "255.255.255.128";  // a /25: its network is 172.16.5.128
    ethernet.router = "172.16.5.129";
    ethernet.dns = {"172.16.5.129"};
    st.services = {wifi, ethernet, bluetooth, bridge};
  } else if (name == "no-network") {
    wifi.lease = homeLease();
    // The lease stays filled in, as what DHCP would hand out, but is not bound. With the link down
    // as well, primaryService finds nothing.
    wifi.leaseBound = false;
    en0.active = false;
    en5.active = false;
    ethernet.lease = {};
    ethernet.leaseBound = false;
    st.services = {wifi, ethernet, bluetooth, bridge};
  } else if (name == "lookalikes") {
    // Names that only a careless substring test confuses: "Wi-Fi 2" on en10
    // comes first, "Wi-Fi" on en1 second, and the default route is on en1.
    auto wifi2 = service("Wi-Fi 2", "Wi-Fi", "en10", "6C1E2E0A-1B3C-4D5E-8F90-0A1B2C3D4E10");
    wifi2.lease = {};
    wifi2.leaseBound = false;
    wifi2.dns = {"10.99.0.53"};
    auto wifi1 = service("Wi-Fi", "Wi-Fi", "en1", wifi.id);
    wifi1.lease = homeLease();
    wifi1.wifiNetwork = "Cafe: Guest";
    Interface en1 = ethernetLike("en1", 5, "a4:83:e7:12:34:58", true, true);
    Interface en10 = ethernetLike("en10", 15, "a4:83:e7:12:34:59", true, false);
    st.services = {wifi2, wifi1, bluetooth};
    st.interfaces.push_back(en1);
    st.interfaces.push_back(en10);
    st.interfaces.push_back(en7);
    st.interfaces.push_back(awdl);
    // Returns before the shared pushes below, so this Mac has no en0, en5 or bridge0.
    return st;
  } else {
    return Fail(Error::New("unknown scenario \"" + name + "\""));
  }
  st.interfaces.push_back(en0);
  st.interfaces.push_back(en5);
  st.interfaces.push_back(en7);
  st.interfaces.push_back(bridge0);
  st.interfaces.push_back(awdl);
  return st;
}

// ---------------------------------------------------------------- JSON

namespace {

Json leaseJson(const DhcpLease& l) {
  Json j = Json::object();
  j["address"] = l.address;
  j["mask"] = l.mask;
  j["router"] = l.router;
  j["dns"] = l.dns;
  j["domain"] = l.domain;
  return j;
}

// A member that is missing or null leaves `out` at its default, so files without newer members
// still load. A value of the wrong type throws, which fromJson and routeFromJson turn into an
// error.
template <typename T>
void get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

DhcpLease leaseFrom(const Json& j) {
  DhcpLease l;
  get(j, "address", l.address);
  get(j, "mask", l.mask);
  get(j, "router", l.router);
  get(j, "dns", l.dns);
  get(j, "domain", l.domain);
  return l;
}

}  // namespace

// An interface of that name that is not point-to-point is left alone, so a request naming en0 or
// lo0 changes nothing.
bool removeTunnelInterface(State& state, const std::string& name) {
  auto it = std::find_if(state.interfaces.begin(), state.interfaces.end(),
                         [&](const Interface& i) { return i.name == name && i.pointToPoint; });
  if (it == state.interfaces.end()) return false;
  state.interfaces.erase(it);
  // Only added routes can be dropped here; removedRoutes lists deleted routes of the services and
  // stays as it is.
  state.extraRoutes.eraseIf([&](const Route& r) { return r.interface == name; });
  return true;
}

std::string addUtunInterface(State& state, const std::string& realDevice, unsigned realIndex,
                             const ProcessIdentity& owner) {
  // Takes the lowest free number, so gaps are filled: with utun0 and utun2 present the new one is
  // utun1.
  unsigned unit = 0;
  while (state.findInterface("utun" + std::to_string(unit))) ++unit;
  Interface t;
  t.name = "utun" + std::to_string(unit);
  // The new index is one above the highest in use, which keeps indexes unique. In "wifi-dhcp" the
  // highest is awdl0's 10, so the first utun gets 11.
  for (const auto& i : state.interfaces) t.index = std::max(t.index, i.index);
  ++t.index;
  t.up = false;
  t.pointToPoint = true;
  t.mtu = 1500;
  t.realDevice = realDevice;
  t.realIndex = realIndex;
  t.owner = owner;
  state.interfaces.push_back(t);
  return t.name;
}

void followMachineDefaultRoute(State& state) {
  Interface* en0 = state.findInterface("en0");
  if (!en0 || en0->pointToPoint || en0->loopback) return;
  // One that stood for a device follows whatever its link was when last
  // written: an unplugged one keeps its unplugged flag, which holds it
  // inactive until it is plugged in, as this release writes it.
  if (en0->active || !en0->realDevice.empty()) en0->followsDefaultRoute = true;
}

Json routeToJson(const Route& r) {
  Json row{{"destination", r.destination}, {"gateway", r.gateway}, {"flags", r.flags}, {"interface", r.interface},
           {"hopcount", r.hopcount}};
  if (r.hopcountLocked) row["hopcount_locked"] = true;
  return row;
}

// Reports bad input as an error and does not throw. Without the object check, a bare number or
// string would pass as a route with default members.
Result<Route> routeFromJson(const Json& o) {
  try {
    if (!o.is_object()) return Fail(Error::New("a route is not a JSON object"));
    Route r;
    get(o, "destination", r.destination);
    get(o, "gateway", r.gateway);
    get(o, "flags", r.flags);
    get(o, "interface", r.interface);
    get(o, "hopcount", r.hopcount);
    get(o, "hopcount_locked", r.hopcountLocked);
    return r;
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

namespace {

// Without `routes` both table members are still written, as empty arrays, so the layout stays the
// same. `privileged` is left out because it belongs to a single call.
Json stateJson(const State& st, bool routes) {
  Json j = Json::object();
  j["format"] = kStateFormat;
  Json services = Json::array();
  for (const auto& s : st.services) {
    Json o = Json::object();
    o["name"] = s.name;
    o["id"] = s.id;
    o["hardware_port"] = s.hardwarePort;
    o["device"] = s.device;
    o["enabled"] = s.enabled;
    o["ipv4_mode"] = s.ipv4Mode;
    o["address"] = s.address;
    o["mask"] = s.mask;
    o["router"] = s.router;
    o["lease"] = leaseJson(s.lease);
    o["lease_bound"] = s.leaseBound;
    o["dns"] = s.dns;
    o["ipv6_mode"] = s.ipv6Mode;
    o["wifi_network"] = s.wifiNetwork;
    // Members written only when set, such as this one, rely on the reader leaving the default when
    // they are absent.
    if (!s.peer.empty()) o["peer"] = s.peer;
    services.push_back(o);
  }
  j["services"] = services;
  Json interfaces = Json::array();
  for (const auto& i : st.interfaces) {
    Json o = Json::object();
    o["name"] = i.name;
    o["index"] = i.index;
    o["up"] = i.up;
    o["active"] = i.active;
    if (i.unplugged) o["unplugged"] = true;
    o["loopback"] = i.loopback;
    o["point_to_point"] = i.pointToPoint;
    o["wireless"] = i.wireless;
    o["ether"] = i.ether;
    o["mtu"] = i.mtu;
    if (!i.realDevice.empty()) o["real_device"] = i.realDevice;
    if (i.followsDefaultRoute) o["follows_default_route"] = true;
    if (i.realIndex != 0) o["real_index"] = i.realIndex;
    if (i.owner.pid != 0)
      o["owner"] = Json{{"pid", i.owner.pid}, {"start_time", i.owner.startTime}, {"netns", i.owner.netns}};
    Json addrs = Json::array();
    for (const auto& a : i.addresses) addrs.push_back(Json{{"address", a.address}, {"netmask", a.netmask}, {"peer", a.peer}});
    o["addresses"] = addrs;
    interfaces.push_back(o);
  }
  j["interfaces"] = interfaces;
  auto routeRows = [routes](const RouteRows& rows) {
    Json out = Json::array();
    if (routes)
      for (const auto& r : rows) out.push_back(routeToJson(r));
    return out;
  };
  j["extra_routes"] = routeRows(st.extraRoutes);
  j["removed_routes"] = routeRows(st.removedRoutes);
  j["global_dns"] = st.globalDNS;
  Json resolvers = Json::array();
  for (const auto& r : st.extraResolvers)
    resolvers.push_back(Json{{"domain", r.domain}, {"nameservers", r.nameservers}, {"search_domains", r.searchDomains},
                             {"options", r.options}, {"order", r.order}});
  j["extra_resolvers"] = resolvers;
  Json sysctl = Json::object();
  for (const auto& [k, v] : st.sysctl) sysctl[k] = v;
  j["sysctl"] = sysctl;
  j["pf_enabled"] = st.pfEnabled;
  Json anchors = Json::object();
  for (const auto& [k, v] : st.pfAnchors) anchors[k] = v;
  j["pf_anchors"] = anchors;
  j["sudo_needs_password"] = st.sudoNeedsPassword;
  j["running_as_root"] = st.runningAsRoot;
  j["counters"] = Json{{"dns_cache_flushes", st.counters.dnsCacheFlushes},
                       {"responder_reloads", st.counters.responderReloads},
                       {"dhcp_renewals", st.counters.dhcpRenewals}};
  j["calls"] = st.calls;
  return j;
}

}  // namespace

Json toJson(const State& st) { return stateJson(st, true); }

Json toJsonWithoutRoutes(const State& st) { return stateJson(st, false); }

// Builds a fresh state and returns it only when everything was read; one bad member or route row
// refuses the whole input, so callers do not see a half-read state.
Result<State> fromJson(const Json& j) {
  try {
    if (!j.is_object()) return Fail(Error::New("not a JSON object"));
    State st;
    for (const auto& o : j.value("services", Json::array())) {
      NetworkService s;
      get(o, "name", s.name);
      get(o, "id", s.id);
      get(o, "hardware_port", s.hardwarePort);
      get(o, "device", s.device);
      get(o, "enabled", s.enabled);
      get(o, "ipv4_mode", s.ipv4Mode);
      get(o, "address", s.address);
      get(o, "mask", s.mask);
      get(o, "router", s.router);
      // Without a lease member the lease stays empty, and ipv4Of then gives a DHCP service no
      // address even if it is marked bound.
      if (o.contains("lease")) s.lease = leaseFrom(o["lease"]);
      get(o, "lease_bound", s.leaseBound);
      get(o, "dns", s.dns);
      get(o, "ipv6_mode", s.ipv6Mode);
      get(o, "wifi_network", s.wifiNetwork);
      get(o, "peer", s.peer);
      st.services.push_back(std::move(s));
    }
    for (const auto& o : j.value("interfaces", Json::array())) {
      Interface i;
      get(o, "name", i.name);
      get(o, "index", i.index);
      get(o, "up", i.up);
      get(o, "active", i.active);
      get(o, "unplugged", i.unplugged);
      get(o, "loopback", i.loopback);
      get(o, "point_to_point", i.pointToPoint);
      get(o, "wireless", i.wireless);
      get(o, "ether", i.ether);
      get(o, "mtu", i.mtu);
      get(o, "real_device", i.realDevice);
      get(o, "follows_default_route", i.followsDefaultRoute);
      get(o, "real_index", i.realIndex);
      // An owner that is missing or not an object leaves the pid at 0, which stateJson in turn
      // treats as no owner.
      if (auto owner = o.find("owner"); owner != o.end() && owner->is_object()) {
        get(*owner, "pid", i.owner.pid);
        get(*owner, "start_time", i.owner.startTime);
        get(*owner, "netns", i.owner.netns);
      }
      for (const auto& a : o.value("addresses", Json::array())) {
        InterfaceAddress ia;
        get(a, "address", ia.address);
        get(a, "netmask", ia.netmask);
        get(a, "peer", ia.peer);
        i.addresses.push_back(ia);
      }
      st.interfaces.push_back(std::move(i));
    }
    for (const char* list : {"extra_routes", "removed_routes"}) {
      for (const auto& o : j.value(list, Json::array())) {
        auto r = routeFromJson(o);
        if (!r) return Fail(r.error());
        (std::string(list) == "extra_routes" ? st.extraRoutes : st.removedRoutes).push_back(std::move(*r));
      }
    }
    get(j, "global_dns", st.globalDNS);
    for (const auto& o : j.value("extra_resolvers", Json::array())) {
      Resolver r;
      get(o, "domain", r.domain);
      get(o, "nameservers", r.nameservers);
      get(o, "search_domains", r.searchDomains);
      get(o, "options", r.options);
      get(o, "order", r.order);
      st.extraResolvers.push_back(r);
    }
    if (j.contains("sysctl"))
      for (const auto& [k, v] : j["sysctl"].items()) st.sysctl[k] = v.get<std::string>();
    get(j, "pf_enabled", st.pfEnabled);
    if (j.contains("pf_anchors"))
      for (const auto& [k, v] : j["pf_anchors"].items()) st.pfAnchors[k] = v.get<std::string>();
    get(j, "sudo_needs_password", st.sudoNeedsPassword);
    get(j, "running_as_root", st.runningAsRoot);
    if (j.contains("counters")) {
      get(j["counters"], "dns_cache_flushes", st.counters.dnsCacheFlushes);
      get(j["counters"], "responder_reloads", st.counters.responderReloads);
      get(j["counters"], "dhcp_renewals", st.counters.dhcpRenewals);
    }
    get(j, "calls", st.calls);
    // A file without the member counts as format 1, so it must start at 1 and not at kStateFormat.
    int format = 1;
    get(j, "format", format);
    // Has to come after the interfaces are read, since it looks at en0's link and device. A file
    // of the current format keeps the follow flag it was saved with.
    if (format < kStateFormat) followMachineDefaultRoute(st);
    return st;
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace tessaro::machost
