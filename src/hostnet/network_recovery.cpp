/*
 * Finds the network service and interface the Mac is physically using, and reads its address,
 * router, DNS servers and SSID out of the text that system tools print. A configured interface is
 * taken or refused as it stands; otherwise the default route is tried first and then the services
 * in their listed order. Both ways end in the same profile builder. NetworkManager enters through
 * managedPhysicalProfile, which sets up a short-lived recovery manager that runs its commands
 * through that same NetworkManager. Required facts fail with an error, while details such as the
 * SSID just stay empty.
 */
#include "hostnet/network_recovery.h"

#include <cctype>
#include <regex>

#include "hostnet/ip_text.h"
#include "hostnet/network_dns.h"
#include "hostnet/physical_interface.h"
#include "hostnet/tool_text.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

using tooltext::contains;
using tooltext::trim;
using tooltext::trimmedLines;

const Error& notInitialized() {
  static const Error err = Error::New("network recovery manager is not initialized");
  return err;
}

}  // namespace

Result<PhysicalNetworkProfile> NetworkRecoveryManager::DetectCurrentPhysicalProfile() {
  if (!client || !manager()) return Fail(notInitialized());
  Config* config = client->recoveryConfig();
  // A missing config and an empty choice both mean automatic detection. Once an interface is named
  // there is no way back to automatic: if it is unavailable, the caller gets the error.
  if (config && !config->PhysicalInterface.empty()) {
    auto services = listDarwinNetworkServices();
    if (!services) return Fail(services.error());
    return detectSelectedPhysicalProfileDarwin(*services, config->PhysicalInterface);
  }
  return detectAutomaticPhysicalProfileDarwin();
}

NetworkRecoveryManager::Gateway NetworkRecoveryManager::DetectPhysicalGateway() {
  auto profile = DetectCurrentPhysicalProfile();
  if (!profile) {
    // The error ends in the log, so callers see a failed detection only as empty gateway fields.
    logEnglishKey(LevelDebug, "NET", "network.physical_gateway_profile_detect_failed", profile.error());
    return {};
  }
  return {profile->Router, profile->InterfaceName};
}

Result<PhysicalNetworkProfile> NetworkRecoveryManager::detectAutomaticPhysicalProfileDarwin() {
  NetworkManager* nm = manager();
  if (!nm) return Fail(notInitialized());
  auto services = listDarwinNetworkServices();
  if (!services) return Fail(services.error());
  if (services->empty()) return Fail(Error::New("no macOS network services discovered"));

  auto defaultIf = nm->getDefaultRouteInterface();
  // While a tunnel holds the default route, the route names a utun device and says nothing about
  // the physical network. That case, like a failed route lookup, falls through to the search
  // below.
  if (defaultIf && !defaultIf->empty() && !defaultIf->starts_with("utun")) {
    for (const auto& s : *services) {
      if (s.InterfaceName != *defaultIf) continue;
      if (!isDarwinInterfaceActive(s.InterfaceName)) continue;
      Built b = buildDarwinPhysicalProfile(s);
      // The interface that carries the default route is not passed over for another one: if its
      // profile cannot be built, detection fails. The search below instead moves on to the next
      // service.
      if (b.err) return Fail(b.err);
      return b.profile;
    }
  }
  // The services come in the system's service order, so the first active one that yields a profile
  // wins: with Ethernet listed first but unplugged, an active Wi-Fi is taken.
  for (const auto& s : *services) {
    if (s.InterfaceName.empty() || !isCandidatePhysicalInterface(s.InterfaceName) ||
        !isDarwinInterfaceActive(s.InterfaceName))
      continue;
    Built b = buildDarwinPhysicalProfile(s);
    if (b.err) continue;
    return b.profile;
  }
  return Fail(Error::New("no active macOS physical network profile detected"));
}

Result<PhysicalNetworkProfile> NetworkRecoveryManager::detectSelectedPhysicalProfileDarwin(
    const std::vector<darwinNetworkService>& services, const std::string& interfaceName) {
  if (Error err = validatePhysicalInterfaceChoice(interfaceName)) return Fail(err);
  const darwinNetworkService* found = nullptr;
  for (const auto& s : services) {
    if (s.InterfaceName == interfaceName) {
      found = &s;
      break;
    }
  }
  if (!found)
    return Fail(Errorf("selected network interface %s is unavailable; select another interface or Automatic",
                       interfaceName));
  Built b = buildDarwinPhysicalProfile(*found);
  if (b.err) return Fail(Errorf("selected network interface %s is unavailable", interfaceName));
  NetworkManager* nm = manager();
  if (!nm) return Fail(notInitialized());
  // The live interface decides: up and running, not loopback or
  // point-to-point, still holding the address, and its index taken into the
  // profile so that sockets can be bound to it.
  return validateSelectedPhysicalProfile(b.profile, managerInterfaceLookup(*nm));
}

Result<std::vector<darwinNetworkService>> NetworkRecoveryManager::listDarwinNetworkServices() {
  NetworkManager* nm = manager();
  if (!nm) return Fail(notInitialized());
  CommandOutput r = nm->runDNSCommand("", mactools::kNetworksetup, {"-listnetworkserviceorder"});
  if (r.err) return Fail(r.err);
  std::vector<darwinNetworkService> out;
  std::string current;
  for (const auto& line : trimmedLines(r.output)) {
    if (line.empty()) continue;
    // Each service takes two lines, "(1) Wi-Fi" and "(Hardware Port: Wi-Fi, Device: en0)". Both
    // open with a parenthesis, so the port label is what tells the name line from the device line.
    if (line.starts_with("(") && contains(line, ")") && !contains(line, "Hardware Port:")) {
      // Cutting after the first parenthesis that closes keeps later ones in the name: "(2) Dock
      // (USB)" gives "Dock (USB)".
      std::string name = line.substr(line.find(')') + 1);
      name = trim(name);
      // networksetup marks a disabled service with an asterisk; the mark is removed because later
      // commands need the bare service name.
      if (name.starts_with("*")) name = name.substr(1);
      current = trim(name);
      continue;
    }
    if (!current.empty() && contains(line, "Device:")) {
      // 7 is the length of "Device:". From the line above this leaves " en0)", then "en0"; a
      // service without a device is left out.
      std::string device = line.substr(line.find("Device:") + 7);
      if (device.ends_with(")")) device.pop_back();
      device = trim(device);
      if (!device.empty()) out.push_back({current, device});
    }
  }
  return out;
}

NetworkRecoveryManager::Built NetworkRecoveryManager::buildDarwinPhysicalProfile(const darwinNetworkService& service) {
  Built b;
  PhysicalNetworkProfile& p = b.profile;
  p.ServiceName = service.ServiceName;
  p.InterfaceName = service.InterfaceName;
  p.IPMode = kNetworkConfigUnknown;
  p.DNSMode = kNetworkConfigUnknown;
  NetworkManager* nm = manager();
  if (!nm) {
    b.err = notInitialized();
    return b;
  }
  p.CapturedAt = nm->clock()->now();
  CommandOutput info = nm->runDNSCommand("", mactools::kNetworksetup, {"-getinfo", service.ServiceName});
  if (info.err) {
    b.err = info.err;
    return b;
  }
  for (const auto& line : trimmedLines(info.output)) {
    // The substr offsets are the label lengths, 11, 12 and 7. Labels are matched at the line
    // start, so "IPv6 Router: none" cannot overwrite the IPv4 router.
    if (contains(line, "DHCP Configuration") || contains(line, "Using DHCP")) p.IPMode = kNetworkConfigDHCP;
    else if (contains(line, "Manually") || contains(line, "Manual Configuration")) p.IPMode = kNetworkConfigStatic;
    else if (line.starts_with("IP address:")) p.IPAddress = trim(line.substr(11));
    else if (line.starts_with("Subnet mask:")) p.SubnetMask = trim(line.substr(12));
    else if (line.starts_with("Router:")) p.Router = trim(line.substr(7));
  }
  if (p.IPAddress.empty()) {
    if (auto addr = getDarwinInterfaceIPv4(p.InterfaceName)) p.IPAddress = *addr;
  }
  // This has to follow the address fallback: an address from either source, with no mode line
  // recognised, counts as static.
  if (p.IPMode == kNetworkConfigUnknown && !p.IPAddress.empty()) p.IPMode = kNetworkConfigStatic;
  auto dns = nm->getDNSConfigurationForService(p.ServiceName);
  // Unreadable DNS settings fail the whole profile, unlike a missing router or SSID. The profile
  // is partly filled by then, so callers must check err before using it.
  if (dns.err) {
    b.err = Errorf("detect DNS configuration for %s: %w", p.ServiceName, dns.err);
    return b;
  }
  p.DNSServers = dns.servers;
  p.DNSMode = dns.mode;
  if (p.Router.empty()) p.Router = getDarwinDHCPRouter(p.InterfaceName);
  p.SSID = getDarwinSSID(p.InterfaceName);
  if (!p.HasIdentity()) b.err = Errorf("physical network profile is empty for service %s", p.ServiceName);
  return b;
}

bool NetworkRecoveryManager::isDarwinInterfaceActive(const std::string& name) {
  if (name.empty() || !isCandidatePhysicalInterface(name)) return false;
  // An IPv4 address is proof enough. Without one, ifconfig decides, so a link that is up but still
  // waiting for its address counts as active.
  if (getDarwinInterfaceIPv4(name)) return true;
  NetworkManager* nm = manager();
  if (!nm) return false;
  CommandOutput r = nm->runDirectCommand(mactools::kIfconfig, {name});
  if (r.err) return false;
  // The space in "inet " keeps an inet6 line from matching, and "status: inactive" does not
  // contain "status: active".
  return contains(r.output, "status: active") || contains(r.output, "inet ");
}

Result<std::string> NetworkRecoveryManager::getDarwinInterfaceIPv4(const std::string& name) {
  NetworkManager* nm = manager();
  if (!nm) return Fail(notInitialized());
  CommandOutput r = nm->runDirectCommand(mactools::kIpconfig, {"getifaddr", name});
  if (r.err) return Fail(r.err);
  std::string addr = trim(r.output);
  if (!isIPv4OrMapped(addr)) return Fail(Errorf("invalid IPv4 address for interface %s", name));
  return addr;
}

std::string NetworkRecoveryManager::getDarwinDHCPRouter(const std::string& name) {
  NetworkManager* nm = manager();
  if (!nm) return "";
  CommandOutput r = nm->runDirectCommand(mactools::kIpconfig, {"getoption", name, "router"});
  if (r.err) return "";
  std::string router = trim(r.output);
  return isIPv4(router) ? router : "";
}

std::string NetworkRecoveryManager::getDarwinSSID(const std::string& name) {
  NetworkManager* nm = manager();
  if (!nm) return "";
  CommandOutput r = nm->runDNSCommand("", mactools::kNetworksetup, {"-getairportnetwork", name});
  if (r.err) return "";
  std::string out = trim(r.output);
  size_t colon = out.find(':');
  // "Current Wi-Fi Network: Lab: 2" gives "Lab: 2", since only the first colon separates. A reply
  // without a colon, such as a notice that no network is joined, gives no SSID.
  if (colon == std::string::npos) return "";
  return trim(out.substr(colon + 1));
}

std::vector<std::string> parseDHCPPacketDNSServers(const std::string& packet) {
  // The entry may span lines: "domain_name_server (ip_mult): {a, b}".
  static const std::regex entry(R"(domain_name_server\s*\([^)]*\)\s*:\s*\{([^}]+)\})");
  std::smatch m;
  // Only the first entry in the packet is read; no match gives an empty list, not an error.
  if (!std::regex_search(packet, m, entry)) return {};
  const std::string inner = m[1].str();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < inner.size()) {
    size_t end = inner.find_first_of(", \t\n", start);
    if (end == std::string::npos) end = inner.size();
    if (end > start) out.push_back(inner.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> NetworkManager::selectedPhysicalDNSServers(const PhysicalNetworkProfile& profile) {
  auto servers = filterRestorableDNSServers(profile.DNSServers);
  // Servers handed out by DHCP may be absent from the service's settings, so the lease packet is
  // asked, but only in DHCP mode. In the other modes an empty list is returned as it is.
  if (!servers.empty() || profile.DNSMode != kNetworkConfigDHCP || profile.InterfaceName.empty()) return servers;
  CommandOutput r = runDNSCommand("", mactools::kIpconfig, {"getpacket", profile.InterfaceName});
  if (r.err) return {};
  return filterRestorableDNSServers(parseDHCPPacketDNSServers(r.output));
}

Result<PhysicalNetworkProfile> NetworkManager::managedPhysicalProfile() {
  // The recovery manager holds a pointer to minimal, so minimal must be declared first to outlive
  // it. Both end with this call, and the profile is returned by value.
  MinimalRecoveryClient minimal(config, this);
  NetworkRecoveryManager recovery(&minimal);
  return recovery.DetectCurrentPhysicalProfile();
}

}  // namespace tessaro
