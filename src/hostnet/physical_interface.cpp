/*
 * Ties the client's own connections to one physical interface and lists the interfaces a user can
 * choose. A profile is matched with the live interface to get its current index, and
 * selectedPhysicalSocketControl turns it into a hook that re-checks the interface and binds each
 * socket. The dialer and both DNS proxy bindings take their hook from there. The hook needs a
 * positive index, so validation or a live lookup has to come first.
 */
#include "hostnet/physical_interface.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/physical_socket_pin.h"
#include "hostnet/network_dns.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// Up alone is the administrative setting; IFF_RUNNING is also required, so an interface that is
// enabled but not operational is refused.
bool upAndRunning(const NetworkInterface& ifc) { return ifc.up() && (ifc.flags & IFF_RUNNING) != 0; }

bool hasAddress(const NetworkInterface& ifc, IPv4Addr addr) {
  return std::any_of(ifc.ipv4.begin(), ifc.ipv4.end(), [&](const InterfaceAddress& a) { return a.addr == addr; });
}

}  // namespace

physicalInterfaceLookup interfaceLookupOver(std::shared_ptr<InterfaceLister> lister) {
  // The lambda shares ownership of the lister and asks for a new list on each call, so a stored
  // lookup keeps working and sees later interface changes.
  return [lister](const std::string& name) -> Result<NetworkInterface> {
    auto list = lister->list();
    if (!list) return Fail(list.error());
    for (const auto& ifc : *list)
      if (ifc.name == name) return ifc;
    return Fail(Error::New("route ip+net: no such network interface"));
  };
}

physicalInterfaceLookup managerInterfaceLookup(NetworkManager& nm) { return interfaceLookupOver(nm.hostInterfaces()); }

Result<PhysicalNetworkProfile> validateSelectedPhysicalProfile(const PhysicalNetworkProfile& profile,
                                                               const physicalInterfaceLookup& lookup) {
  const std::string& name = profile.InterfaceName;
  if (!lookup) return Fail(Errorf("selected network interface %s is not connected", name));
  auto live = lookup(name);
  // A null result is tested first, since the other tests read through it. The name is compared
  // again because the lookup is supplied by the caller, and index 0 is refused because real
  // interface indexes start at 1.
  if (!live || live->name != name || live->index == 0 || !upAndRunning(*live) || live->loopback() ||
      live->pointToPoint())
    return Fail(Errorf("selected network interface %s is not connected", name));
  auto addr = IPv4Addr::parse(profile.IPAddress);
  if (!addr || addr->isUnspecified()) return Fail(Errorf("selected network interface %s has no IPv4 address", name));
  // The profile may be older than the present lease, so its address has to be among those the
  // interface holds now.
  if (!hasAddress(*live, *addr))
    return Fail(Errorf("selected network interface %s address changed; refresh the interface list", name));
  auto router = IPv4Addr::parse(profile.Router);
  if (!router || router->isUnspecified())
    return Fail(Errorf("selected network interface %s has no usable IPv4 gateway", name));
  // Only the index is taken from the live interface; all else stays as the profile had it.
  PhysicalNetworkProfile out = profile;
  out.InterfaceIndex = static_cast<int>(live->index);
  return out;
}

Result<physicalSocketControl> selectedPhysicalSocketControl(const PhysicalNetworkProfile& profile, HostPtr host) {
  // A profile that has not been given its live index still has 0 here and is refused.
  if (profile.InterfaceName.empty() || profile.InterfaceIndex <= 0 || !IPv4Addr::parse(profile.IPAddress))
    return Fail(Error::New("selected physical interface identity is incomplete"));
  if (!host) return Fail(Error::New("selected physical interface has no host"));
  // A private copy: a later change of the profile does not reach a hook handed out.
  const std::string name = profile.InterfaceName;
  const int index = profile.InterfaceIndex;
  const std::string address = profile.IPAddress;
  const physicalInterfaceLookup lookup = interfaceLookupOver(host->interfaces());
  // The interface is checked again only when the host changed (a new
  // version of its table: another lease, a moved route, a device gone), not
  // for every socket: a busy DNS proxy opens one per query.
  struct Check {
    std::mutex mu;
    std::shared_ptr<const machost::RouteLookup> version;
    Error verdict;      // the interface's own check
    Error deviceError;  // no device stands for it (told after the network's check)
    std::string device;
  };
  // Held by shared pointer so that copies of the hook use one cached result, guarded by its mutex.
  auto check = std::make_shared<Check>();
  // Must run with the mutex held. An early return sets only the verdict and leaves the device
  // fields of the previous check in place; the reader tests the verdict first, so it does not use
  // them.
  auto verify = [name, index, address, lookup, host](Check& c) {
    auto live = lookup(name);
    // The index is compared as well as the name: an interface removed and created again under the
    // same name usually has a new index and counts as changed.
    if (!live || static_cast<int>(live->index) != index || !upAndRunning(*live)) {
      c.verdict = Errorf("selected physical interface %s is unavailable or changed", name);
      return;
    }
    auto ip = IPv4Addr::parse(address);
    if (!ip || !hasAddress(*live, *ip)) {
      c.verdict = Error::New("selected physical interface address changed; reconnect using its current address");
      return;
    }
    c.verdict = {};
    // The device named in the live record wins; the host is asked only when the record has none.
    auto device = live->device.empty() ? host->realDevice(name) : Result<std::string>(live->device);
    c.deviceError = device ? Error{} : Errorf("selected physical interface %s is unavailable or changed", name);
    c.device = device ? *device : std::string();
  };
  auto current = [check, verify, host](const std::string& network) -> Result<PinnedDevice> {
    // Read before the checks on purpose of order: if the table changes while verify runs, the
    // older version is stored, and the next socket checks again.
    auto version = host->mac()->routeLookup();
    if (!version) return Fail(version.error());
    PinnedDevice out;
    {
      std::lock_guard lock(check->mu);
      // Versions are compared by pointer. A new Check holds null, so the first socket is checked;
      // keeping the pointer also keeps the old table alive, so its address cannot be reused by a
      // newer one.
      if (check->version != *version) {
        verify(*check);
        check->version = *version;
      }
      // Errors have a fixed order: the interface, then the network, then the device. With a
      // changed interface, "tcp6" reports the change and not the IPv4 rule.
      if (check->verdict) return Fail(check->verdict);
      if (network != "tcp4" && network != "udp4")
        return Fail(Error::New("selected physical interface currently requires IPv4"));
      if (check->deviceError) return Fail(check->deviceError);
      out.device = check->device;
      out.version = check->version;
    }
    return out;
  };
  // macOS's IP_BOUND_IF: the socket sends and receives only through this
  // interface (the device standing for it on this machine).
  auto bind = [host, name](int fd, const std::string& device) -> Error {
    // The device can vanish between the check and the bind. ENODEV then gives the same message as
    // a failed check; other errors pass through as they are.
    if (Error err = host->bindSocketToDevice(fd, device)) {
      if (err.errnum() == ENODEV) return Errorf("selected physical interface %s is unavailable or changed", name);
      return err;
    }
    return {};
  };
  return physicalSocketControl(PhysicalSocketPin(current, bind));
}

Result<PhysicalDialer> physicalDialerForProfile(const std::string& network, Duration timeout,
                                                const PhysicalNetworkProfile& profile,
                                                const PhysicalDialerOptions& options) {
  (void)network;  // the source address is an IPv4 address for TCP and UDP alike
  // Tested ahead of the hook's own checks so that a missing source address gets this message.
  if (!IPv4Addr::parse(profile.IPAddress) || profile.InterfaceIndex <= 0)
    return Fail(Error::New("selected physical interface has no usable IPv4 source"));
  auto hook = selectedPhysicalSocketControl(profile, options.host);
  if (!hook) return Fail(hook.error());
  PhysicalDialer d;
  d.timeout = timeout;
  d.host = options.host;
  d.localAddress = profile.IPAddress;
  d.control = *hook;
  // Resolvers are chosen in three steps: the profile's servers that pass the filter, then the
  // caller's fallback list, then the bootstrap list.
  d.resolverServers = filterRestorableDNSServers(profile.DNSServers);
  if (d.resolverServers.empty())
    d.resolverServers = options.fallbackResolvers.empty() ? bootstrapDNSServers() : options.fallbackResolvers;
  return d;
}

Result<PhysicalDialer> physicalDialer(const Config* config, const std::string& network, Duration timeout,
                                      const PhysicalDialerOptions& options) {
  // With no chosen interface the dialer gets no hook and no source address, so nothing here pins
  // its sockets.
  if (!config || config->PhysicalInterface.empty()) {
    PhysicalDialer plain;
    plain.timeout = timeout;
    plain.host = options.host;
    return plain;
  }
  // The manager needs a config it can write to, while the caller's is const; it works on this
  // copy.
  Config copy = *config;
  NetworkManager temporary({.host = options.host, .config = &copy});
  PhysicalDialerOptions onHost = options;
  // The host the manager settled on is used from here, so that detection, validation and the hook
  // refer to the same one.
  onHost.host = temporary.host();
  auto profile = temporary.managedPhysicalProfile();
  if (!profile) return Fail(profile.error());
  auto checked = validateSelectedPhysicalProfile(*profile, managerInterfaceLookup(temporary));
  if (!checked) return Fail(checked.error());
  checked->DNSServers = temporary.selectedPhysicalDNSServers(*checked);
  return physicalDialerForProfile(network, timeout, *checked, onHost);
}

Error NetworkManager::bindSelectedPhysicalDNS(const PhysicalNetworkProfile& profile) {
  if (!config || config->PhysicalInterface.empty() || !config->DnsProxyConfig.Enabled) return {};
  auto hook = selectedPhysicalSocketControl(profile, host());
  if (!hook) return hook.error();
  DnsProxyConfig& proxy = config->DnsProxyConfig;
  // Only one group is tested: the local upstreams, or the Cn ones when there are no local ones.
  const auto& check = proxy.LocalUpstreams.empty() ? proxy.CnUpstreams : proxy.LocalUpstreams;
  for (const auto& u : check)
    if (!u.BindAddr.empty() && u.BindAddr != profile.IPAddress)
      return Error::New("local DNS binding conflicts with the selected physical interface");
  // Both fields are written after the last test that can fail, so an error leaves the proxy's
  // binding as it was.
  proxy.physicalBindAddr = profile.IPAddress;
  proxy.physicalDialControl = *hook;
  return {};
}

Error NetworkManager::bindDetectedPhysicalDNS(const PhysicalNetworkProfile& profile) {
  if (!config) return {};
  DnsProxyConfig& proxy = config->DnsProxyConfig;
  // Cleared before the other tests, so that a return or error further down does not leave the
  // binding of an earlier network.
  proxy.detectedPhysicalBindAddr.clear();
  proxy.detectedPhysicalDialControl = nullptr;
  // A chosen interface binds the whole domestic group already.
  if (!config->PhysicalInterface.empty() || !proxy.Enabled) return {};
  auto live = managerInterfaceLookup(*this)(profile.InterfaceName);
  if (!live) return Errorf("physical interface %s: %w", profile.InterfaceName, live.error());
  // An interface only the simulated Mac has holds no socket: what is routed
  // through it is left to this machine's own table, and so is this.
  if (live->device.empty() && !host()->realDevice(profile.InterfaceName)) return {};
  PhysicalNetworkProfile pinned = profile;
  // The hook refuses an index of 0 or less and compares it on each check, so the live one is put
  // into a copy.
  pinned.InterfaceIndex = static_cast<int>(live->index);
  auto hook = selectedPhysicalSocketControl(pinned, host());
  if (!hook) return hook.error();
  proxy.detectedPhysicalBindAddr = profile.IPAddress;
  proxy.detectedPhysicalDialControl = *hook;
  return {};
}

std::optional<TCPSourceAddress> physicalTCPSource(const std::string& address) {
  if (address.empty()) return std::nullopt;
  TCPSourceAddress out;
  // The text is tried as IPv4, then as IPv6, and kept exactly as given. Text that is neither still
  // yields a result, with IP unset.
  if (in_addr a; ::inet_pton(AF_INET, address.c_str(), &a) == 1) out.IP = address;
  else if (in6_addr a6; ::inet_pton(AF_INET6, address.c_str(), &a6) == 1) out.IP = address;
  return out;
}

Json guiPhysicalInterfaceToJson(const GUIPhysicalInterface& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["serviceName"] = e.serviceName;
  j["ipAddress"] = e.ipAddress;
  j["gateway"] = e.gateway;
  j["available"] = e.available;
  j["automatic"] = e.automatic;
  return j;
}

Result<std::vector<GUIPhysicalInterface>> listPhysicalInterfaces(HostPtr host) {
  Config config = DefaultConfig();
  NetworkManager nm({.host = std::move(host), .config = &config});
  const physicalInterfaceLookup live = interfaceLookupOver(nm.hostInterfaces());
  MinimalRecoveryClient client(&config, &nm);
  NetworkRecoveryManager recovery(&client);
  auto services = recovery.listDarwinNetworkServices();
  if (!services) return Fail(Error::New("cannot read network interfaces"));
  // A failure here does not end the listing; it only means that no entry is marked automatic.
  auto automatic = recovery.detectAutomaticPhysicalProfileDarwin();
  std::vector<GUIPhysicalInterface> out;
  for (const auto& s : *services) {
    const std::string& name = s.InterfaceName;
    if (name.empty() || !isCandidatePhysicalInterface(name)) continue;
    // When two services share an interface, the first in service order supplies the entry.
    if (std::any_of(out.begin(), out.end(), [&](const GUIPhysicalInterface& e) { return e.name == name; })) continue;
    GUIPhysicalInterface e;
    e.name = name;
    e.serviceName = s.ServiceName;
    auto built = recovery.buildDarwinPhysicalProfile(s);
    // A service whose profile cannot be built stays in the list, with empty addresses and
    // available false.
    if (!built.err) {
      e.ipAddress = built.profile.IPAddress;
      e.gateway = built.profile.Router;
      e.available = validateSelectedPhysicalProfile(built.profile, live).has_value();
    }
    // The detected interface is marked only if it also passed validation, so an unavailable entry
    // is never the automatic one.
    e.automatic = e.available && automatic && automatic->InterfaceName == name;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tessaro
