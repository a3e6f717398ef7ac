// The DNS ownership record: a service's DNS is changed only after the change
// is on disk, and given back only while the service still shows what was
// written.
#include "hostnet/dns_ownership.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/process_state.h"
#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

struct ParsedIP {
  int family = 0;
  // Network byte order; an IPv4 address fills the first 4 bytes and the other 12 stay zero.
  unsigned char bytes[16] = {};
};

// Only a complete numeric address parses: inet_pton refuses host names, empty text and trailing
// characters. The family is set only on success.
std::optional<ParsedIP> parseIP(const std::string& text) {
  ParsedIP ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// An empty list passes, which restoreOwnedServiceDNS relies on for a DHCP original that has no
// servers. Callers that need at least one entry check for that themselves.
bool allAddresses(const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (!parseIP(s)) return false;
  return true;
}

const Error& errInvalidEvidence() {
  static const Error err = Error::New("invalid DNS ownership evidence");
  return err;
}

}  // namespace

// Parsing and printing again gives each address one spelling, for example 2001:DB8:0:0:0:0:0:1
// becomes 2001:db8::1. Setup can therefore find duplicates by comparing strings.
std::optional<std::string> canonicalIPText(const std::string& text) {
  auto ip = parseIP(text);
  if (!ip) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(ip->family, ip->bytes, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

bool sameDNSServers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = parseIP(a[i]);
    auto y = parseIP(b[i]);
    if (!x || !y || x->family != y->family) return false;
    size_t n = x->family == AF_INET ? 4 : 16;
    if (std::memcmp(x->bytes, y->bytes, n) != 0) return false;
  }
  return true;
}

Json ownedDNSOverrideToJson(const OwnedDNSOverride& r) {
  Json j = Json::object();
  j["service_name"] = r.ServiceName;
  j["interface_name"] = r.InterfaceName;
  j["original_mode"] = r.OriginalMode;
  // An empty list is left out, and the reader takes this key as optional, so a DHCP original
  // survives the round trip.
  if (!r.OriginalDNS.empty()) j["original_dns"] = r.OriginalDNS;
  j["applied_dns"] = r.AppliedDNS;
  return j;
}

Result<OwnedDNSOverride> ownedDNSOverrideFromJson(const Json& json) {
  OwnedDNSOverride r;
  StrictObject obj(json, "DNS ownership record");
  obj.field("service_name", r.ServiceName);
  obj.field("interface_name", r.InterfaceName);
  obj.field("original_mode", r.OriginalMode);
  obj.optionalField("original_dns", r.OriginalDNS);
  obj.field("applied_dns", r.AppliedDNS);
  // The field calls above return nothing that is checked, so r may be used only after finish()
  // reports no error.
  if (Error err = obj.finish()) return Fail(err);
  return r;
}

Json baselineSnapshotToJson(const NetworkBaselineSnapshot& s) {
  Json j = Json::object();
  j["profile"] = physicalProfileToJson(s.Profile);
  j["saved_at"] = formatRFC3339Nano(s.SavedAt);
  if (s.DNSOwnershipTracked) j["dns_ownership_tracked"] = true;
  if (s.DNSOverride) j["dns_override"] = ownedDNSOverrideToJson(*s.DNSOverride);
  return j;
}

Result<NetworkBaselineSnapshot> baselineSnapshotFromJson(const Json& json) {
  NetworkBaselineSnapshot s;
  Json profile;
  Json overrideJson;
  std::string saved;
  StrictObject obj(json, "network baseline snapshot");
  obj.field("profile", profile);
  obj.field("saved_at", saved);
  obj.optionalField("dns_ownership_tracked", s.DNSOwnershipTracked);
  obj.optionalField("dns_override", overrideJson);
  if (Error err = obj.finish()) return Fail(err);
  auto p = physicalProfileFromJson(profile);
  if (!p) return Fail(Error::Wrap("profile", p.error()));
  s.Profile = std::move(*p);
  auto t = parseRFC3339(saved);
  if (!t) return Fail(Error::Wrap("saved_at", t.error()));
  s.SavedAt = *t;
  // The value stays null when no override was stored, and then DNSOverride stays empty, which
  // setup reads as nothing left to recover.
  if (!overrideJson.is_null()) {
    auto r = ownedDNSOverrideFromJson(overrideJson);
    if (!r) return Fail(Error::Wrap("dns_override", r.error()));
    s.DNSOverride = std::move(*r);
  }
  return s;
}

Result<NetworkBaselineSnapshot> readBaselineSnapshot(const std::string& path) {
  NetworkBaselineSnapshot snapshot;
  Error err = readNetworkState(path, [&](const Json& json) {
    auto s = baselineSnapshotFromJson(json);
    if (!s) return s.error();
    // Assigned only after the whole record has parsed, so a failed parse never leaves a
    // half-filled snapshot.
    snapshot = std::move(*s);
    return Error{};
  });
  if (err) return Fail(err);
  return snapshot;
}

Error writeBaselineSnapshot(const std::string& path, const NetworkBaselineSnapshot& snapshot) {
  return writeNetworkState(path, baselineSnapshotToJson(snapshot));
}

std::string defaultBaselineSnapshotPath() { return networkStatePath(kNetworkSnapshotFile); }

std::string NetworkManager::baselinePath() const {
  return baselinePath_.empty() ? defaultBaselineSnapshotPath() : baselinePath_;
}

// Setup and restore both call this before they read or change a service's DNS. The name and
// interface must match in one live entry, because a service name that now sits on another
// interface would direct the write at the wrong network. A mismatch is an error, not a silent
// skip.
Error NetworkManager::verifyDNSServiceIdentity(const std::string& service, const std::string& iface) {
  if (service.empty() || iface.empty()) return Error::New("DNS service identity is incomplete");
  MinimalRecoveryClient minimal(config, this);
  NetworkRecoveryManager recovery(&minimal);
  auto services = recovery.listDarwinNetworkServices();
  if (!services) return Errorf("verify DNS service interface: %w", services.error());
  for (const auto& s : *services)
    if (s.ServiceName == service && s.InterfaceName == iface) return {};
  return Errorf("DNS service %s no longer maps to interface %s; retaining recovery evidence", service, iface);
}

// Works in a fixed order: normalise the configured servers, load the baseline, confirm the
// service, capture its current DNS, save the record, write, then read back. Each step before the
// save can fail without having changed either the file or the service.
Error NetworkManager::setupOwnedServiceDNS() {
  if (!config) return Error::New("DNS configuration is unavailable");
  std::vector<std::string> applied;
  for (const auto& entry : config->DNS) {
    auto canonical = canonicalIPText(entry);
    if (!canonical) return Errorf("invalid DNS server %q", entry);
    bool seen = false;
    for (const auto& a : applied) seen = seen || a == *canonical;
    if (!seen) applied.push_back(*canonical);
  }
  // With no servers configured this succeeds before the baseline is read, so no record is created.
  if (applied.empty()) return {};

  const std::string path = baselinePath();
  auto snapshot = readBaselineSnapshot(path);
  if (!snapshot) return Errorf("read baseline before DNS mutation: %w", snapshot.error());
  // A second setup over a live override would capture the servers written by the first one as the
  // original, and the real original would be lost.
  if (snapshot->DNSOverride) return Error::New("unresolved DNS override; recovery is required before setup");

  const std::string service = snapshot->Profile.ServiceName;
  const std::string device = snapshot->Profile.InterfaceName;
  if (Error err = verifyDNSServiceIdentity(service, device)) return err;
  // Must be read before the write below, since afterwards the service shows the applied servers.
  ServiceDNS original = getDNSConfigurationForService(service);
  if (original.err) return original.err;

  snapshot->DNSOwnershipTracked = true;
  snapshot->DNSOverride = OwnedDNSOverride{service, device, original.mode, original.servers, applied};
  if (Error err = writeBaselineSnapshot(path, *snapshot)) return Errorf("persist DNS ownership before mutation: %w", err);

  // From here on the record stays on disk whatever happens: a restore that
  // finds the original DNS still in place treats it as already restored.
  if (Error err = setDNSForService(service, applied)) return err;
  ServiceDNS readback = getDNSConfigurationForService(service);
  if (readback.err) return readback.err;
  // A write that reports success is not enough: the service must be in static mode with the same
  // servers in the same order.
  if (readback.mode != kNetworkConfigStatic || !sameDNSServers(readback.servers, applied))
    return Error::New("DNS setup readback differs from recorded override; retaining recovery evidence");
  return {};
}

// Success means one of three things: the original was already in place, the service shows
// something other than what was applied, or the original was written and confirmed. The snapshot
// file is not touched here, so dropping the record is left to the caller.
Error NetworkManager::restoreOwnedServiceDNS(const OwnedDNSOverride* record) {
  if (!record || record->AppliedDNS.empty()) return errInvalidEvidence();
  const bool dhcp = record->OriginalMode == kNetworkConfigDHCP;
  const bool manual = record->OriginalMode == kNetworkConfigStatic;
  if (!dhcp && !manual) return errInvalidEvidence();
  // A static original without servers would leave nothing to write back.
  if (manual && record->OriginalDNS.empty()) return errInvalidEvidence();
  // A DHCP original must have no servers listed, because restoring it clears the setting and would
  // discard them.
  if (!allAddresses(record->AppliedDNS) || !allAddresses(record->OriginalDNS) ||
      (dhcp && !record->OriginalDNS.empty()))
    return Error::New("invalid DNS addresses in ownership evidence");

  if (Error err = verifyDNSServiceIdentity(record->ServiceName, record->InterfaceName)) return err;
  ServiceDNS current = getDNSConfigurationForService(record->ServiceName);
  if (current.err) return current.err;
  // Tested before the applied servers, so a repeated restore, or a setup whose write never took
  // effect, ends here without a write. The same holds when original and applied are the same
  // static list.
  if (current.mode == record->OriginalMode && sameDNSServers(current.servers, record->OriginalDNS)) return {};
  if (current.mode != kNetworkConfigStatic || !sameDNSServers(current.servers, record->AppliedDNS)) {
    logText(LevelDebug, "Service DNS has changed since this client's write; preserving %s", record->ServiceName);
    return {};
  }

  Error write = dhcp ? clearDNSForService(record->ServiceName) : setDNSForService(record->ServiceName, record->OriginalDNS);
  if (write) return write;
  ServiceDNS readback = getDNSConfigurationForService(record->ServiceName);
  if (readback.err) return readback.err;
  // On a mismatch the error tells the caller that recovery is incomplete. A later call compares
  // the live state afresh, so it can be repeated with the same record.
  if (readback.mode != record->OriginalMode || !sameDNSServers(readback.servers, record->OriginalDNS))
    return Error::New("DNS recovery readback differs from original configuration; retaining recovery evidence");
  return {};
}

}  // namespace tessaro
