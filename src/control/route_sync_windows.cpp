// The operating-system side of the route manager on Windows: PowerShell
// scripts over the NetRoute cmdlets. Compiled everywhere, taken only when the
// manager's platform is "windows".
#include "platform/powershell.h"
#include "control/route_sync_manager.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace tessaro {

namespace {

// Both stores are read and each row is tagged with its store, so a route kept in both yields two
// rows. Only the exact not-found error counts as an empty store; any other error is rethrown, so a
// failed query never looks like an empty table. Passing the array through -InputObject keeps zero
// or one row a JSON array, which the parser insists on.
const char* const kInventoryScript =
    "function Get-SstpStoreRoutes([string]$store){try{@(Get-NetRoute -AddressFamily IPv4 -PolicyStore $store "
    "-ErrorAction Stop)}catch{if($_.FullyQualifiedErrorId -ceq 'CmdletizationQuery_NotFound_AddressFamily,Get-NetRoute' "
    "-and $_.CategoryInfo.Category -eq [System.Management.Automation.ErrorCategory]::ObjectNotFound){return};throw}};"
    "$rows=@(foreach($store in @('ActiveStore','PersistentStore')){foreach($r in @(Get-SstpStoreRoutes $store))"
    "{[pscustomobject]@{Prefix=[string]$r.DestinationPrefix;Device=[string]$r.InterfaceAlias;IfIndex=[int]$r."
    "InterfaceIndex;Gateway=[string]$r.NextHop;Metric=[uint32]$r.RouteMetric;Protocol=[string]$r.Protocol;Store=$store}}});"
    "ConvertTo-Json -InputObject @($rows) -Depth 4 -Compress";

// Converted to UTC before taking the ticks, so a change of time zone does not change the text for
// the same boot.
const char* const kBootScript =
    "(Get-CimInstance Win32_OperatingSystem -ErrorAction Stop).LastBootUpTime.ToUniversalTime().Ticks.ToString()";

// Valid UTF-8, 1..256 code points, no control characters.
bool validAlias(std::string_view s) {
  if (s.empty()) return false;
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, 0 meaning invalid: stray continuation bytes, 0xC0
    // and 0xC1 (always overlong) and anything above 0xF4.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 && b >= 0xC2 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) {
      // Each continuation byte adds six bits. C3 A9 starts with 0x03 and becomes 0x03 << 6 | 0x29
      // = 0xE9.
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Refuses what the lead byte alone cannot show: overlong forms (E0 80 80), surrogates (ED A0
    // 80 gives 0xD800) and values past Unicode's end (F4 90 80 80 gives 0x110000).
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  // The loop header counts once per decoded sequence, so the limit is in code points: 256 two-byte
  // characters pass although they take 512 bytes.
  return count <= 256;
}

}  // namespace

bool routeSyncWindowsInventoryAlias(std::string_view alias) { return validAlias(alias); }

// All or nothing: one bad row refuses the whole inventory, so a caller never works from a partial
// route list. An empty array is valid and gives an empty list.
Result<std::vector<routeSyncOSRoute>> parseRouteSyncWindowsRoutes(std::string_view output) {
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  const char* const kInvalid = "invalid Windows route inventory";
  const Error invalid = Error::New(kInvalid);
  // The output limits are checked before the parser builds a document from the text.
  if (Error refused = checkJsonAnswer(output, "Windows route inventory", kRouteSyncOSOutputLimits)) {
    return Fail(answerError(kInvalid, refused));
  }
  // Only the first JSON value is read; text after it is ignored.
  Json doc;
  // With exceptions off, the builder records a syntax error in is_errored(), hence the second test
  // below. The final false of sax_parse is what lets text follow the first value.
  nlohmann::detail::json_sax_dom_parser<Json> builder(doc, false);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(output.begin(), output.end(), &builder, nlohmann::detail::input_format_t::json, false);
  } catch (...) {
    parsed = false;
  }
  if (!parsed || builder.is_errored()) return Fail(invalid);
  if (!doc.is_array()) return Fail(invalid);
  std::vector<routeSyncOSRoute> out;
  for (const Json& row : doc) {
    if (!row.is_object()) return Fail(invalid);
    std::string prefixText, device, gateway, protocol, store;
    int64_t ifIndex = 0;
    uint64_t metric = 0;
    // Fields left at their initial values are caught by the row check below: an empty device,
    // protocol or store and index 0 are all refused. Metric is the exception, since 0 is a valid
    // metric.
    StrictObject obj(row, "route row");
    obj.optionalField("Prefix", prefixText);
    obj.optionalField("Device", device);
    obj.optionalField("IfIndex", ifIndex);
    obj.optionalField("Gateway", gateway);
    obj.optionalField("Metric", metric);
    obj.optionalField("Protocol", protocol);
    obj.optionalField("Store", store);
    // Only a metric too large for 32 bits gets the plain error here; 70000 passes this line and is
    // refused below with the row's details.
    if (obj.finish() || metric > UINT32_MAX) return Fail(invalid);
    auto prefix = IPv4Prefix::parse(prefixText);
    auto gw = IPv4Addr::parse(gateway);
    if (!prefix || !prefix->isCanonical() || !gw || ifIndex <= 0 || metric > 65535 || !validAlias(device) ||
        (store != "ActiveStore" && store != "PersistentStore") || protocol.empty()) {
      return Fail(Errorf("invalid Windows IPv4 route row: prefix=%q interface=%q index=%d gateway=%q metric=%d protocol=%q store=%q",
                         prefixText, device, ifIndex, gateway, metric, protocol, store));
    }
    routeSyncOSRoute r;
    r.Exists = true;
    r.Prefix = *prefix;
    r.Device = device;
    r.IfIndex = ifIndex;
    r.Gateway = gw->toString();
    r.Metric = static_cast<uint32_t>(metric);
    r.Protocol = protocol;
    // Table carries the store name, which keeps an active row distinct from its persistent twin.
    r.Table = store;
    out.push_back(std::move(r));
  }
  return out;
}

// The comparison is textual, so the prefix must be spelled as IPv4Prefix::toString() writes it.
// Two matches, whether in two stores or on two interfaces, are an error because neither can be
// singled out; no match gives a default-constructed route, not an error.
Result<routeSyncOSRoute> routeSyncWindowsExactFromInventory(const std::vector<routeSyncOSRoute>& inventory,
                                                           const std::string& prefix) {
  const routeSyncOSRoute* found = nullptr;
  for (const routeSyncOSRoute& r : inventory) {
    if (r.Prefix.toString() != prefix) continue;
    if (found) return Fail(Errorf("ambiguous Windows active/persistent route for %s", prefix));
    found = &r;
  }
  return found ? *found : routeSyncOSRoute{};
}

// Builds one script that looks the prefix up in both stores again and then changes it, so the
// decision rests on the table at run time and not on an earlier inventory. A throw ends the script
// before the change.
CommandSpec routeSyncWindowsMutation(const routeSyncState& journal, const std::string& prefix, bool remove) {
  const std::string p = powerShellLiteral(prefix);
  std::string script =
      "function Get-SstpPrefixRoutes([string]$store,[string]$prefix){try{@(Get-NetRoute -AddressFamily IPv4 -PolicyStore "
      "$store -DestinationPrefix $prefix -ErrorAction Stop)}catch{if($_.FullyQualifiedErrorId -ceq "
      "'CmdletizationQuery_NotFound,Get-NetRoute' -and $_.CategoryInfo.Category -eq "
      "[System.Management.Automation.ErrorCategory]::ObjectNotFound){return};throw}};$all=@(foreach($store in "
      "@('ActiveStore','PersistentStore')){Get-SstpPrefixRoutes $store " +
      p + "});";
  if (!remove) {
    script += Sprintf(
        "if($all.Count -ne 0){throw 'Route appeared before creation; refusing to replace it'};New-NetRoute -AddressFamily "
        "IPv4 -DestinationPrefix %s -InterfaceIndex %d -NextHop '0.0.0.0' -RouteMetric %d -Protocol NetMgmt -PolicyStore "
        "ActiveStore -Publish No -ErrorAction Stop | Out-Null",
        p, journal.if_index, journal.metric);
  } else {
    // Deletion needs exactly one route, matching the journal in interface index, alias
    // (case-sensitive), next hop, metric and protocol. The index alone is not enough, as it could
    // belong to another interface by then. The arguments follow the placeholders in order, so
    // index and metric appear twice. Confirm is off because a prompt would stall the script.
    script += Sprintf(
        "if($all.Count -ne 1){throw 'Route ownership became ambiguous'};$r=$all[0];if($r.InterfaceIndex -ne %d -or "
        "$r.InterfaceAlias -cne %s -or $r.NextHop -ne '0.0.0.0' -or $r.RouteMetric -ne %d -or [string]$r.Protocol -ne "
        "'NetMgmt'){throw 'Route ownership changed; refusing deletion'};Remove-NetRoute -AddressFamily IPv4 "
        "-DestinationPrefix %s -InterfaceIndex %d -NextHop '0.0.0.0' -RouteMetric %d -Protocol NetMgmt -PolicyStore "
        "ActiveStore -Confirm:$false -ErrorAction Stop",
        journal.if_index, powerShellLiteral(journal.tun), journal.metric, p, journal.if_index, journal.metric);
  }
  return gatewayPowerShell(script);
}

CommandSpec routeSyncWindowsInventoryCommand() { return gatewayPowerShell(kInventoryScript); }
CommandSpec routeSyncWindowsBootCommand() { return gatewayPowerShell(kBootScript); }

}  // namespace tessaro
