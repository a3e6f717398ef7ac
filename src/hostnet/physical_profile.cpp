/*
 * Stores a captured network profile as JSON, reads it back, and answers small questions about
 * profiles and interface names. Writer and reader must agree on the key names and on which keys
 * may be absent.
 */
#include "hostnet/physical_profile.h"

namespace tessaro {

bool PhysicalNetworkProfile::HasIdentity() const {
  return !ServiceName.empty() || !InterfaceName.empty() || !SSID.empty() || !Router.empty();
}

bool PhysicalNetworkProfile::HasUsableDNSRestoreTarget() const {
  if (ServiceName.empty()) return false;
  // DHCP needs no server list, but a static setting without servers leaves nothing to write back.
  return DNSMode == kNetworkConfigDHCP || (DNSMode == kNetworkConfigStatic && !DNSServers.empty());
}

Json physicalProfileToJson(const PhysicalNetworkProfile& p) {
  Json j = Json::object();
  j["service_name"] = p.ServiceName;
  j["interface_name"] = p.InterfaceName;
  // Zero and empty values are left out, which is why the reader takes these keys as optional.
  if (p.InterfaceIndex != 0) j["interface_index"] = p.InterfaceIndex;
  if (!p.InterfaceGUID.empty()) j["interface_guid"] = p.InterfaceGUID;
  j["ip_mode"] = p.IPMode;
  j["dns_mode"] = p.DNSMode;
  if (!p.IPAddress.empty()) j["ip_address"] = p.IPAddress;
  if (!p.SubnetMask.empty()) j["subnet_mask"] = p.SubnetMask;
  if (!p.Router.empty()) j["router"] = p.Router;
  if (!p.DNSServers.empty()) j["dns_servers"] = p.DNSServers;
  if (!p.SSID.empty()) j["ssid"] = p.SSID;
  j["captured_at"] = formatRFC3339Nano(p.CapturedAt);
  return j;
}

Result<PhysicalNetworkProfile> physicalProfileFromJson(const Json& json) {
  PhysicalNetworkProfile p;
  std::string captured;
  StrictObject obj(json, "physical network profile");
  obj.field("service_name", p.ServiceName);
  obj.field("interface_name", p.InterfaceName);
  obj.optionalField("interface_index", p.InterfaceIndex);
  obj.optionalField("interface_guid", p.InterfaceGUID);
  obj.field("ip_mode", p.IPMode);
  obj.field("dns_mode", p.DNSMode);
  obj.optionalField("ip_address", p.IPAddress);
  obj.optionalField("subnet_mask", p.SubnetMask);
  obj.optionalField("router", p.Router);
  obj.optionalField("dns_servers", p.DNSServers);
  obj.optionalField("ssid", p.SSID);
  obj.field("captured_at", captured);
  // The object's outcome is settled first, so a missing captured_at is not reported as a bad time.
  if (Error err = obj.finish()) return Fail(err);
  auto t = parseRFC3339(captured);
  if (!t) return Fail(Error::Wrap("captured_at", t.error()));
  p.CapturedAt = *t;
  return p;
}

bool isCandidatePhysicalInterface(std::string_view name) {
  // Prefixes match from the start of the name: "utun3" and "lo0" are refused, "en0" passes. An
  // empty name passes too, so callers test for that themselves.
  for (std::string_view prefix : {"utun", "tun", "tap", "lo", "awdl", "llw", "ap", "p2p"})
    if (name.starts_with(prefix)) return false;
  return true;
}

}  // namespace tessaro
