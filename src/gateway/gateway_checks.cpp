/*
 * Decides whether a gateway specification may be used, going from its own text to the live host
 * and then to single packets. The spec check needs no system access; the interface check compares
 * the spec with the host's current addresses and hands the LAN networks and local addresses it
 * gathers to the service-target test. The packet test reads the same config for each datagram. No
 * state is kept between calls, and the Error-returning checks stop at the first failure.
 */
#include "gateway/gateway_checks.h"

#include "base/config.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// These modes have their service_grants checked against the LAN, and validate() limits them to
// darwin and windows.
bool serviceMode(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

// Reads four bytes, highest first. The caller must make sure that at + 3 lies inside the span.
// Bytes c0 a8 01 05 give 192.168.1.5.
uint32_t readAddr(std::span<const uint8_t> p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | uint32_t{p[at + 3]};
}

// Text that does not parse is skipped, so it can't produce a match, and an empty list matches
// nothing.
bool anyContains(const std::vector<std::string>& texts, IPv4Addr addr) {
  for (const auto& text : texts) {
    auto prefix = IPv4Prefix::parse(text);
    if (prefix && prefix->contains(addr)) return true;
  }
  return false;
}

}  // namespace

Error GatewaySpec::validate() const {
  if (auto err = config.validate()) return err;
  if (!config.enabled) return Error::New("gateway is disabled");
  if (platform != "linux" && platform != "darwin" && platform != "windows") {
    return Error::New("unsupported gateway platform");
  }
  if (serviceMode(config.mode) && platform != "darwin" && platform != "windows") {
    return Error::New("service-restricted gateways require macOS or Windows");
  }
  // Zero prefixes fail here as well as two or more; paired_services is exempt from the count.
  if (platform == "windows" && config.mode != "paired_services" && config.allowed_sources.size() != 1) {
    return Error::New("Windows WinNAT requires exactly one allowed_sources prefix");
  }
  if (!advancedInterfaceNameValid(tun) || tun == config.lan_interface) {
    return Error::New("gateway requires distinct VPN and LAN interfaces");
  }
  auto vpn = IPv4Addr::parse(vpn_ip);
  if (!vpn || !vpn->isGlobalUnicast()) return Errorf("invalid negotiated gateway VPN IP %q", vpn_ip);
  auto published = gatewayPrefixes(config.published_cidrs);
  if (!published) return published.error();
  for (const auto& prefix : *published) {
    if (prefix.contains(*vpn)) return Errorf("VPN IP overlaps published LAN %s", prefix.toString());
  }
  return {};
}

// configToJson takes a whole Config, so the gateway part travels in a default one and only its
// "gateway" object is kept.
Json gatewaySpecToJson(const GatewaySpec& spec) {
  Config holder;
  holder.Gateway = spec.config;
  Json out = Json::object();
  out["config"] = configToJson(holder)["gateway"];
  out["platform"] = spec.platform;
  out["tun"] = spec.tun;
  out["vpn_ip"] = spec.vpn_ip;
  return out;
}

// Wraps the nested object as a full config document to reuse that decoder. On an error spec may
// already hold some of the new strings, so use it only after success; validate() is not called
// here.
Error decodeGatewaySpec(const Json& value, GatewaySpec& spec) {
  Json config;
  StrictObject obj(value, "gatewaySpec");
  obj.field("config", config);
  obj.field("platform", spec.platform);
  obj.field("tun", spec.tun);
  obj.field("vpn_ip", spec.vpn_ip);
  if (auto err = obj.finish()) return err;
  Config holder;
  Json document = Json::object();
  document["gateway"] = config;
  if (auto err = decodeConfigJson(document, holder)) return err;
  spec.config = holder.Gateway;
  return {};
}

Error validateGatewayInterfaces(const GatewaySpec& spec, const std::vector<NetworkInterface>& interfaces,
                                const GatewayAddressLister& addresses) {
  const GatewayConfig& cfg = spec.config;
  auto sources = gatewayPrefixes(cfg.allowed_sources);
  if (!sources) return sources.error();
  std::vector<IPv4Addr> local;
  std::vector<IPv4Prefix> lanNetworks;
  bool lanFound = false, vpnFound = false;
  for (const auto& iface : interfaces) {
    auto list = addresses(iface);
    if (!list) return list.error();
    for (const auto& text : *list) {
      auto entry = IPv4Prefix::parse(text);
      if (!entry) continue;
      // Addresses are gathered from every listed interface, up or down, because a service target
      // must not be any of this host's own.
      local.push_back(entry->addr);
      // The comparison is on text, so vpn_ip has to be written the way toString() writes it.
      if (iface.name == spec.tun && entry->addr.toString() == spec.vpn_ip && iface.up()) vpnFound = true;
      if (iface.name == cfg.lan_interface && iface.up() && !iface.loopback()) {
        lanNetworks.push_back(entry->masked());
        lanFound = true;
      }
      if (iface.name != spec.tun && !iface.loopback()) {
        for (const auto& source : *sources) {
          if (source.overlaps(entry->masked())) {
            return Errorf("VPN source %s conflicts with local interface %s (%s)", source.toString(), iface.name,
                          entry->toString());
          }
        }
      }
    }
  }
  if (!lanFound || !vpnFound) {
    return Errorf("gateway requires an active LAN interface and VPN interface with negotiated IP %s", spec.vpn_ip);
  }
  auto published = gatewayPrefixes(cfg.published_cidrs);
  if (!published) return published.error();
  for (const auto& prefix : *published) {
    bool attached = false;
    for (const auto& net : lanNetworks) {
      if (net.bits <= prefix.bits && net.contains(prefix.addr)) attached = true;
    }
    if (!attached) {
      return Errorf("published LAN %s is not directly attached to %s", prefix.toString(), cfg.lan_interface);
    }
  }
  if (serviceMode(cfg.mode)) {
    for (const auto& grant : cfg.service_grants) {
      auto addr = IPv4Addr::parse(grant.address);
      if (!addr || !gatewayServiceIsLANHost(*addr, lanNetworks, local)) {
        return Errorf("gateway service target %s must be a remote unicast host on %s", grant.address,
                      cfg.lan_interface);
      }
    }
  }
  return {};
}

Error inspectGatewayInterfaces(const GatewaySpec& spec, const std::string& platform, InterfaceLister& lister) {
  if (spec.platform != platform) return Errorf("cannot apply %s gateway rules on %s", spec.platform, platform);
  auto interfaces = lister.list();
  if (!interfaces) return interfaces.error();
  return validateGatewayInterfaces(spec, *interfaces,
                                   [](const NetworkInterface& iface) -> Result<std::vector<std::string>> {
                                     std::vector<std::string> out;
                                     for (const auto& a : iface.ipv4) {
                                       out.push_back(a.addr.toString() + "/" + std::to_string(a.prefixBits));
                                     }
                                     return out;
                                   });
}

bool gatewayServiceIsLANHost(IPv4Addr address, const std::vector<IPv4Prefix>& lanNetworks,
                             const std::vector<IPv4Addr>& localAddresses) {
  for (const auto& local : localAddresses) {
    if (local == address) return false;
  }
  for (const auto& net : lanNetworks) {
    // The first network holding the address settles the answer; later ones are not consulted.
    if (!net.contains(address)) continue;
    // Networks of one or two addresses have no separate network or broadcast address, so each
    // address in them is a host.
    if (net.bits >= 31) return true;
    uint32_t host = address.value - net.masked().addr.value;
    uint32_t broadcast = (uint32_t{1} << (32 - net.bits)) - 1;
    return host != 0 && host != broadcast;
  }
  return false;
}

bool gatewayIPv4WellFormed(std::span<const uint8_t> p) {
  // The size test comes first because the bytes read below exist only in a buffer of at least 20.
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Since the total must equal
  // the buffer size, both truncated packets and trailing bytes are refused.
  size_t header = size_t{p[0] & 0x0Fu} * 4;
  size_t total = (size_t{p[2]} << 8) | p[3];
  return header >= 20 && header <= p.size() && total >= header && total == p.size();
}

bool gatewayPacketAllowed(const GatewaySpec& spec, bool ready, std::span<const uint8_t> packet) {
  const GatewayConfig& cfg = spec.config;
  if (cfg.mode == "paired_services") return false;
  if (!gatewayIPv4WellFormed(packet)) return false;
  IPv4Addr src{readAddr(packet, 12)};
  IPv4Addr dst{readAddr(packet, 16)};
  // Traffic to the gateway's own VPN IP is decided by mode alone, before readiness and the prefix
  // lists are considered.
  if (dst.toString() == spec.vpn_ip) return cfg.mode != "nat_services";
  if (!ready) return false;
  return anyContains(cfg.allowed_sources, src) && anyContains(cfg.published_cidrs, dst);
}

}  // namespace tessaro
