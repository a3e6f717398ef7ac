/*
 * Converts the Windows gateway journal to and from JSON, validates it, and judges a live inventory
 * against it. windowsCheckHealthSnapshot checks the state, runs the script from
 * windowsGatewayHealthScript and hands the output to validateWindowsGatewayHealthSnapshot, which
 * parses the JSON strictly before comparing interfaces, NAT, static mappings and return routes
 * with the state. The journal must already have been filled by a forwarding read. Ownership rests
 * largely on values derived from the state's Owner: the NAT name and the route metric. The health
 * check leaves the state unchanged and reports the first mismatch as an error.
 */
#include <set>

#include "gateway/gateway_windows.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

std::string P(std::string_view v) { return powerShellLiteral(v); }

// Reads the first four characters as two bytes in lowercase hex; "1f2a" gives 31 and 42. Shorter
// text or another character, uppercase included, yields false and leaves the outputs alone.
bool hexOwner(const std::string& owner, uint8_t& first, uint8_t& second) {
  if (owner.size() < 4) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int a = nib(owner[0]), b = nib(owner[1]), c = nib(owner[2]), d = nib(owner[3]);
  if (a < 0 || b < 0 || c < 0 || d < 0) return false;
  first = static_cast<uint8_t>(a * 16 + b);
  second = static_cast<uint8_t>(c * 16 + d);
  return true;
}

// The end of the first JSON value of `text` (an object or array), or npos.
size_t firstValueEnd(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  // The value must start as an object or array; other text gives npos, and the caller then parses
  // the whole input.
  if (i == std::string_view::npos || (text[i] != '{' && text[i] != '[')) return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    // Braces count only outside strings. For {"a":"}"} followed by more text, the inner brace is
    // ignored and the result is 9, the length of the object.
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Every member of the object must be one of `keys`.
bool onlyKeys(const Json& obj, std::initializer_list<const char*> keys) {
  // An unknown key fails, but a missing one passes; the caller decides what must be present.
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) return false;
  }
  return true;
}

}  // namespace

// Installation, removal and the health check find the NAT by this name, so Owner must not change
// while the NAT exists.
std::string windowsGatewayNATName(const GatewayState& state) { return "SSTPG_" + state.Owner; }

// An empty result means that New-NetNat gets no external prefix and that the live NAT is expected
// to report an empty one.
std::string windowsGatewayNATExternalPrefix(const GatewayState&, const windowsGatewayState& w) {
  return w.NATMode == "internal-only" ? "" : w.ExternalPrefix;
}

// Checks types but not values: a missing or null field keeps its default, and
// validateWindowsGatewayRecord judges the result. The live snapshot has no nat_mode or phase, so
// absence must be accepted here.
Result<windowsGatewayState> decodeWindowsGatewayState(const Json& v) {
  const Error invalid = Error::New("invalid Windows gateway journal identity");
  if (!v.is_object()) return Fail(invalid);
  windowsGatewayState w;
  auto text = [&](const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text(v, "boot_id", w.BootID) || !text(v, "external_prefix", w.ExternalPrefix) || !text(v, "nat_mode", w.NATMode)) {
    return Fail(invalid);
  }
  if (auto it = v.find("interfaces"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(invalid);
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail(invalid);
      windowsGatewayInterface i;
      if (!text(e, "name", i.Name) || !text(e, "before", i.Before) || !text(e, "phase", i.Phase)) return Fail(invalid);
      if (auto idx = e.find("index"); idx != e.end() && !idx->is_null()) {
        if (!idx->is_number_integer()) return Fail(invalid);
        i.Index = idx->get<int64_t>();
      }
      w.Interfaces.push_back(i);
    }
  }
  return w;
}

// Empty nat_mode and phase are left out; decoding reads their absence as empty, so a record
// survives the round trip unchanged.
Json windowsGatewayStateToJson(const windowsGatewayState& w) {
  Json j = Json::object();
  j["boot_id"] = w.BootID;
  j["external_prefix"] = w.ExternalPrefix;
  if (!w.NATMode.empty()) j["nat_mode"] = w.NATMode;
  j["interfaces"] = Json::array();
  for (const auto& i : w.Interfaces) {
    Json e = Json::object();
    e["name"] = i.Name;
    e["index"] = i.Index;
    e["before"] = i.Before;
    if (!i.Phase.empty()) e["phase"] = i.Phase;
    j["interfaces"].push_back(e);
  }
  return j;
}

// Holds the rules shared by the stored journal and live snapshots. Passing it guarantees two
// interfaces, which later code indexes and compares by position.
Error validateWindowsGatewayRecord(const GatewayState& state, const windowsGatewayState& w) {
  if (w.BootID.empty() || w.BootID.size() > 128 || w.Interfaces.size() != 2) {
    return Error::New("invalid Windows gateway journal identity");
  }
  auto ext = IPv4Prefix::parse(w.ExternalPrefix);
  if (!ext || ext->bits != 32 || !ext->addr.isGlobalUnicast()) return Error::New("invalid Windows gateway external address");
  if (!((state.Version == 1 && w.NATMode.empty()) || (state.Version == 2 && w.NATMode == "internal-only"))) {
    return Error::New("invalid Windows gateway NAT mode");
  }
  std::set<std::string> seen;
  for (const auto& i : w.Interfaces) {
    // Names must be distinct and be either the tunnel or the LAN interface. With two entries this
    // means one of each, in either order.
    if (!advancedInterfaceNameValid(i.Name) || i.Index < 1 || (i.Before != "Enabled" && i.Before != "Disabled") ||
        !seen.insert(i.Name).second || (i.Name != state.Spec.tun && i.Name != state.Spec.config.lan_interface)) {
      return Error::New("invalid Windows gateway forwarding snapshot");
    }
    if (!i.Phase.empty()) {
      if (i.Phase != "pending" && i.Phase != "changed" && i.Phase != "restored") {
        return Error::New("invalid Windows forwarding phase");
      }
      // A phase records a change made by the gateway, so it cannot exist where forwarding was
      // already on.
      if (i.Before != "Disabled") return Error::New("cannot own preexisting forwarding");
    }
  }
  if (w.Interfaces[0].Index == w.Interfaces[1].Index) return Error::New("Windows gateway interfaces must differ");
  return {};
}

Error validateWindowsGatewayState(const GatewayState& state) {
  if (!state.Windows) return Error::New("invalid Windows gateway journal identity");
  return validateWindowsGatewayRecord(state, *state.Windows);
}

// Describes how a return route created by this gateway must look, for windowsGatewayRouteOwned to
// compare with.
routeSyncState windowsGatewayRouteState(const GatewayState& state) {
  routeSyncState r;
  r.platform = "windows";
  r.tun = state.Spec.tun;
  r.vpn_ip = state.Spec.vpn_ip;
  if (state.Windows) {
    for (const auto& i : state.Windows->Interfaces) {
      if (i.Name == state.Spec.tun) r.if_index = i.Index;
    }
  }
  uint8_t first = 0, second = 0;
  // The metric encodes part of Owner and falls between 32768 and 49151. For "1f2a" it is 32768 +
  // 64 * 31 + 42 = 34794. Only the low six bits of the second byte count, so different owners can
  // share a metric, and the metric alone does not prove ownership.
  if (hexOwner(state.Owner, first, second)) r.metric = 32768 + 64u * first + (second & 63u);
  return r;
}

// Matches the metric together with device, interface index, on-link next hop, protocol and store,
// so a route with the same prefix made in another way is not taken for the gateway's own.
bool windowsGatewayRouteOwned(const routeSyncState& j, const routeSyncOSRoute& route) {
  return route.Exists && route.Device == j.tun && route.Metric == j.metric && !route.Complex &&
         route.IfIndex == j.if_index && route.Gateway == "0.0.0.0" && route.Protocol == "NetMgmt" &&
         route.Table == "ActiveStore";
}

// Collects the inventory in one run and leaves judgement to validateWindowsGatewayHealthSnapshot:
// unlike snapshotScript, it reports missing or duplicate interfaces and addresses as they are. The
// keys must match the lists passed to onlyKeys there, since an extra key fails the check.
std::string windowsGatewayHealthScript(const GatewayState& s) {
  const std::string lan = P(s.Spec.config.lan_interface);
  return "$ipInterfaces=@(Get-NetIPInterface -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop);"
         "$healthInterfaces=@(foreach($name in @(" + P(s.Spec.tun) + "," + lan +
         ")){foreach($i in @($ipInterfaces | Where-Object {$_.InterfaceAlias -ceq $name})){[pscustomobject]@{name=[string]"
         "$i.InterfaceAlias;index=[int]$i.InterfaceIndex;before=[string]$i.Forwarding}}});"
         "$lanAddresses=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop | Where-Object {$_.InterfaceAlias -ceq " +
         lan + " -and $_.AddressState -eq 'Preferred'} | ForEach-Object {[string]$_.IPAddress});"
         "function Get-SstpStoreRoutes([string]$store){try{@(Get-NetRoute -AddressFamily IPv4 -PolicyStore $store "
         "-ErrorAction Stop)}catch{if($_.FullyQualifiedErrorId -ceq 'CmdletizationQuery_NotFound_AddressFamily,Get-NetRoute' "
         "-and $_.CategoryInfo.Category -eq [System.Management.Automation.ErrorCategory]::ObjectNotFound){return};throw}};"
         "$healthRoutes=@(foreach($store in @('ActiveStore','PersistentStore')){foreach($r in @(Get-SstpStoreRoutes $store))"
         "{[pscustomobject]@{Prefix=[string]$r.DestinationPrefix;Device=[string]$r.InterfaceAlias;IfIndex=[int]"
         "$r.InterfaceIndex;Gateway=[string]$r.NextHop;Metric=[uint32]$r.RouteMetric;Protocol=[string]$r.Protocol;"
         "Store=$store}}});"
         "$healthNATs=@(foreach($n in @(Get-NetNat -ErrorAction Stop)){[pscustomobject]@{name=[string]$n.Name;"
         "internal_prefix=[string]$n.InternalIPInterfaceAddressPrefix;external_prefix=[string]"
         "$n.ExternalIPInterfaceAddressPrefix;active=[bool]$n.Active}});"
         "$healthMappings=@(foreach($m in @(Get-NetNatStaticMapping -ErrorAction Stop)){[pscustomobject]@{nat_name=[string]"
         "$m.NatName}});"
         "$sstpGatewayHealthSnapshot=[pscustomobject]@{boot_id=(Get-CimInstance Win32_OperatingSystem -ErrorAction Stop)."
         "LastBootUpTime.ToUniversalTime().Ticks.ToString();interfaces=@($healthInterfaces);lan_addresses=@($lanAddresses);"
         "routes=@($healthRoutes);nats=@($healthNATs);static_mappings=@($healthMappings)};$sstpGatewayHealthSnapshot | "
         "ConvertTo-Json -Depth 6 -Compress";
}

// Works in two stages: the JSON is decoded with strict types, then the live values are compared
// with the state. An empty error means healthy.
Error validateWindowsGatewayHealthSnapshot(const GatewayState& state, std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // Parsing stops at the end of the first value so that text after it gets its own error further
  // down.
  size_t end = firstValueEnd(data);
  auto doc = parseJsonAnswer(data.substr(0, end == std::string_view::npos ? data.size() : end),
                             "Windows gateway health", JsonLimits{1 << 20, 16});
  const auto invalid = [](const Error& cause) { return Errorf("invalid Windows gateway health inventory: %w", cause); };
  if (!doc) return invalid(doc.error());
  const Json& d = *doc;
  const Error shape = Error::New("json: unknown field or wrong type");
  if (!onlyKeys(d, {"boot_id", "interfaces", "lan_addresses", "routes", "nats", "static_mappings"})) return invalid(shape);
  // Missing and null lists both come back as nullptr and count as empty, apart from
  // static_mappings, which must be present.
  auto listOf = [&](const char* key) -> const Json* {
    auto it = d.find(key);
    return it == d.end() || it->is_null() ? nullptr : &*it;
  };
  windowsGatewayState live;
  if (auto it = d.find("boot_id"); it != d.end() && !it->is_null()) {
    if (!it->is_string()) return invalid(shape);
    live.BootID = it->get<std::string>();
  }
  std::vector<std::string> lanAddresses;
  if (const Json* l = listOf("lan_addresses")) {
    if (!l->is_array()) return invalid(shape);
    for (const auto& a : *l) {
      if (!a.is_string()) return invalid(shape);
      lanAddresses.push_back(a.get<std::string>());
    }
  }
  if (const Json* l = listOf("interfaces")) {
    if (!l->is_array()) return invalid(shape);
    for (const auto& e : *l) {
      if (!onlyKeys(e, {"name", "index", "before", "phase"})) return invalid(shape);
      // Wraps the entry in a one-interface document to reuse the journal decoder; success
      // therefore guarantees Interfaces[0].
      auto one = decodeWindowsGatewayState(Json::object({{"interfaces", Json::array({e})}}));
      if (!one) return invalid(shape);
      live.Interfaces.push_back(one->Interfaces[0]);
    }
  }
  struct NAT {
    std::string name, internal, external;
    bool active = false;
  };
  std::vector<NAT> nats;
  if (const Json* l = listOf("nats")) {
    if (!l->is_array()) return invalid(shape);
    for (const auto& e : *l) {
      if (!onlyKeys(e, {"name", "internal_prefix", "external_prefix", "active"})) return invalid(shape);
      NAT n;
      for (auto [key, out] : {std::pair{"name", &n.name}, {"internal_prefix", &n.internal}, {"external_prefix", &n.external}}) {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) continue;
        if (!it->is_string()) return invalid(shape);
        *out = it->get<std::string>();
      }
      // Without this field the NAT counts as inactive.
      if (auto it = e.find("active"); it != e.end() && !it->is_null()) {
        if (!it->is_boolean()) return invalid(shape);
        n.active = it->get<bool>();
      }
      nats.push_back(n);
    }
  }
  std::vector<std::string> mappings;
  const Json* mappingList = listOf("static_mappings");
  if (mappingList) {
    if (!mappingList->is_array()) return invalid(shape);
    for (const auto& e : *mappingList) {
      if (!onlyKeys(e, {"nat_name"})) return invalid(shape);
      auto it = e.find("nat_name");
      std::string name;
      if (it != e.end() && !it->is_null()) {
        if (!it->is_string()) return invalid(shape);
        name = it->get<std::string>();
      }
      mappings.push_back(name);
    }
  }
  const Json* routes = listOf("routes");
  if (routes && !routes->is_array()) return invalid(shape);
  if (end != std::string_view::npos && data.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return Error::New("invalid trailing Windows gateway health inventory");
  }
  // A missing mapping list is not read as no mappings, since foreign mappings could then go
  // unnoticed.
  if (lanAddresses.size() != 1 || !mappingList) return Error::New("incomplete or ambiguous Windows gateway health inventory");

  if (!state.Windows) return Error::New("invalid Windows gateway journal identity");
  const windowsGatewayState* journal = &*state.Windows;
  // The address is written as a /32 to match the journal's form. The NAT mode is copied from the
  // journal, because the inventory does not report it and validation requires it to fit the
  // version.
  live.ExternalPrefix = lanAddresses[0] + "/32";
  live.NATMode = journal->NATMode;
  if (auto err = validateWindowsGatewayRecord(state, live)) return err;
  if (live.BootID != journal->BootID || live.ExternalPrefix != journal->ExternalPrefix) {
    return Error::New("Windows gateway boot or LAN address changed");
  }
  for (size_t i = 0; i < live.Interfaces.size(); ++i) {
    if (live.Interfaces[i].Name != journal->Interfaces[i].Name || live.Interfaces[i].Index != journal->Interfaces[i].Index) {
      return Error::New("Windows gateway interface identity changed");
    }
    // In a live record Before holds the present forwarding value, not an earlier one.
    if (live.Interfaces[i].Before != "Enabled") return Error::New("IPv4 forwarding is not ready");
  }
  if (nats.size() != 1) return Error::New("Windows NAT inventory changed");
  const std::string natName = windowsGatewayNATName(state);
  const std::string internal = state.Spec.config.allowed_sources.size() == 1 ? state.Spec.config.allowed_sources[0] : "";
  if (nats[0].name != natName || nats[0].internal != internal ||
      nats[0].external != windowsGatewayNATExternalPrefix(state, *journal)) {
    return Error::New("Windows NAT ownership changed");
  }
  if (!nats[0].active) return Error::New("Windows NAT is inactive");
  for (const auto& m : mappings) {
    if (m.empty()) return Error::New("invalid Windows NAT static mapping inventory");
    if (m == natName) return Error::New("foreign static mappings were added to the owned NAT");
  }
  // Routes go back to text so that they pass through the same parser as in
  // windowsInspectGatewayRoute; a missing list becomes an empty array.
  auto rows = parseRouteSyncWindowsRoutes(routes ? routes->dump() : "[]");
  if (!rows) return rows.error();
  const routeSyncState ownership = windowsGatewayRouteState(state);
  for (const auto& prefix : state.Spec.config.allowed_sources) {
    auto route = routeSyncWindowsExactFromInventory(*rows, prefix);
    auto recorded = state.Routes.find(prefix);
    // A route recorded as borrowed need only exist on the tunnel device; the others must also pass
    // the ownership match.
    bool borrowed = recorded != state.Routes.end() && recorded->second == "borrowed";
    if (!route || !route->Exists || route->Device != state.Spec.tun ||
        (!borrowed && !windowsGatewayRouteOwned(ownership, *route))) {
      return Error::New("Windows gateway return route is unavailable or its ownership changed");
    }
  }
  return {};
}

// The state is checked before PowerShell is started, so a broken journal is reported without
// querying the host.
Error GatewayManager::windowsCheckHealthSnapshot() {
  if (!state_) return Error::New("gateway is not ready");
  if (auto err = validateWindowsGatewayState(*state_)) return err;
  if (state_->Spec.config.allowed_sources.size() != 1) {
    return Error::New("Windows gateway requires exactly one internal source prefix");
  }
  GatewayOutput out = windowsRun(windowsGatewayHealthScript(*state_));
  if (out.err) return Errorf("cannot read Windows gateway health: %w", out.err);
  return validateWindowsGatewayHealthSnapshot(*state_, out.output);
}

}  // namespace tessaro
