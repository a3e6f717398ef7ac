/*
 * Turns IPv4 route targets into Windows route specs and builds the PowerShell texts that list, add
 * and delete routes; nothing here runs a script. A target becomes a spec in newWindowsRouteSpec,
 * and a spec with an adapter GUID, protocol and store becomes an owned route, which has to pass
 * validate() before its prefix goes into an add or delete script. Those two scripts look at the
 * adapter and the route table again when they run, because both can change after the checks made
 * here. The functions keep no state between calls.
 */
#include "hostnet/windows_route_plan.h"

#include <cctype>
#include <cstdint>

#include "hostnet/tool_text.h"
#include "platform/powershell.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"

namespace tessaro {

namespace {

// Closes the "@(try { Get-NetRoute ..." its users open, so it fits only after such text. The catch
// block sees terminating errors only, hence -ErrorAction Stop. A not-found error leaves the list
// empty; another error is thrown again, so that a failed query is not taken for "no route".
constexpr std::string_view kNotFoundCatch =
    " -ErrorAction Stop } catch { if ($_.FullyQualifiedErrorId -notlike 'CmdletizationQuery_NotFound*') { throw } })";

// Ones followed only by zeros; the count of ones, or -1.
int contiguousBits(uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
  // Zero ones are handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t want = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  return mask == want ? bits : -1;
}

}  // namespace

Error validateWindowsRouteSpec(const windowsRouteSpec& spec) {
  if (!IPv4Addr::parse(spec.Destination)) return Errorf("invalid Windows route destination %q", spec.Destination);
  if (!IPv4Addr::parse(spec.Netmask)) return Errorf("invalid Windows route netmask %q", spec.Netmask);
  if (!IPv4Addr::parse(spec.Gateway)) return Errorf("invalid Windows route gateway %q", spec.Gateway);
  if (spec.InterfaceIndex < 0) return Errorf("invalid Windows interface index %d", spec.InterfaceIndex);
  if (spec.Metric < 0) return Errorf("invalid Windows route metric %d", spec.Metric);
  return {};
}

Result<std::string> windowsRoutePrefix(const windowsRouteSpec& spec) {
  if (auto err = validateWindowsRouteSpec(spec)) return Fail(err);
  uint32_t mask = IPv4Addr::parse(spec.Netmask)->value;
  int bits = contiguousBits(mask);
  if (bits < 0) return Fail(Errorf("Windows route netmask %q is not contiguous", spec.Netmask));
  IPv4Addr network{IPv4Addr::parse(spec.Destination)->value & mask};
  return Sprintf("%s/%d", network.toString(), bits);
}

// Gateway and metric stay out of the key, so two routes to one prefix on one interface share it
// even when their next hops differ.
std::string windowsOwnedRouteKey(const windowsOwnedRoute& route) {
  auto prefix = windowsRoutePrefix(route.Spec);
  return Sprintf("%s|%d", prefix ? *prefix : std::string(), route.Spec.InterfaceIndex);
}

Result<windowsTarget> windowsIPv4Target(std::string_view target) {
  if (target.find('/') == std::string_view::npos) {
    auto addr = IPv4Addr::parse(target);
    if (!addr) return Fail(Errorf("invalid Windows IPv4 route target %q", target));
    return windowsTarget{addr->toString(), "255.255.255.255"};
  }
  // Only IPv4 prefixes parse here, so the mask is always four bytes long.
  auto prefix = IPv4Prefix::parse(target);
  if (!prefix) return Fail(Errorf("invalid Windows IPv4 route target %q", target));
  return windowsTarget{prefix->masked().addr.toString(), IPv4Addr{prefix->mask()}.toString()};
}

Result<windowsRouteSpec> newWindowsRouteSpec(std::string_view target, std::string_view gateway, int interfaceIndex,
                                             int metric) {
  std::string t = tooltext::trim(target);
  std::string g = tooltext::trim(gateway);
  if (t.empty()) return Fail(Error::New("Windows route target is empty"));
  auto gw = IPv4Addr::parse(g);
  if (g.empty() || !gw) return Fail(Errorf("invalid Windows route gateway %q", g));
  if (interfaceIndex < 0) return Fail(Errorf("invalid Windows interface index %d", interfaceIndex));
  if (metric < 0) return Fail(Errorf("invalid Windows route metric %d", metric));
  auto dest = windowsIPv4Target(t);
  if (!dest) return Fail(dest.error());
  return windowsRouteSpec{dest->destination, dest->netmask, gw->toString(), interfaceIndex, metric};
}

std::string describeWindowsOwnedRoute(const windowsOwnedRoute& r) {
  return Sprintf(
      "{Spec:{Destination:%s Netmask:%s Gateway:%s InterfaceIndex:%d Metric:%d} InterfaceGUID:%s Protocol:%s "
      "PolicyStore:%s}",
      r.Spec.Destination, r.Spec.Netmask, r.Spec.Gateway, r.Spec.InterfaceIndex, r.Spec.Metric, r.InterfaceGUID,
      r.Protocol, r.PolicyStore);
}

Error windowsOwnedRoute::validate() const {
  if (auto err = validateWindowsRouteSpec(Spec)) return err;
  auto prefix = windowsRoutePrefix(Spec);
  // Stricter than the spec check: a real interface index, a metric of at most 65535 and no default
  // route, though its /1 halves pass. The GUID must already be in normalised form, because the
  // scripts compare it as text.
  bool unsafe = !prefix || *prefix == "0.0.0.0/0" || Spec.InterfaceIndex <= 0 || Spec.Metric > 65535 ||
                !validWindowsInterfaceGUID(InterfaceGUID) || normalizeWindowsInterfaceGUID(InterfaceGUID) != InterfaceGUID ||
                Protocol != "NetMgmt" || PolicyStore != "ActiveStore";
  if (unsafe) return Errorf("unsafe Windows owned route %s", describeWindowsOwnedRoute(*this));
  return {};
}

// Interface indexes can be reused, so the GUID decides whether this is still the same adapter.
// Braces are trimmed from the live GUID, so a route GUID kept with braces would not match. The
// text ends in "; " so that a further statement can follow it.
std::string windowsRouteAdapterCheck(const windowsOwnedRoute& route) {
  return Sprintf(
      "$adapter = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.ifIndex -eq %d }); if ($adapter.Count -ne 1 -or "
      "([string]$adapter[0].InterfaceGuid).Trim('{}').ToLowerInvariant() -ne %s) { throw 'Windows route adapter "
      "identity changed' }; ",
      route.Spec.InterfaceIndex, powerShellLiteral(route.InterfaceGUID));
}

std::string windowsRoutePrefixQuery(std::string_view prefix, int interfaceIndex) {
  return "@(try { " +
         Sprintf("Get-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix %s -InterfaceIndex %d",
                 powerShellLiteral(prefix), interfaceIndex) +
         std::string(kNotFoundCatch);
}

// Narrows the prefix query to this route, so a route with another next hop or metric at the same
// prefix does not count as owned.
std::string windowsRouteExactQuery(const windowsOwnedRoute& route, std::string_view prefix) {
  return Sprintf(
      "@(%s | Where-Object { $_.NextHop -eq %s -and $_.RouteMetric -eq %d -and [string]$_.Protocol -eq 'NetMgmt' })",
      windowsRoutePrefixQuery(prefix, route.Spec.InterfaceIndex), powerShellLiteral(route.Spec.Gateway),
      route.Spec.Metric);
}

// Uses the broad prefix query, not the exact one: a route already at this prefix on the interface
// stops the add, whatever its next hop or metric.
std::string windowsRouteAddScript(const windowsOwnedRoute& route, std::string_view prefix) {
  return windowsRouteAdapterCheck(route) + "$existing = " + windowsRoutePrefixQuery(prefix, route.Spec.InterfaceIndex) +
         Sprintf(
             "; if ($existing.Count -ne 0) { throw 'Windows route appeared after ownership preflight' }; New-NetRoute "
             "-AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix %s -InterfaceIndex %d -NextHop %s "
             "-RouteMetric %d -Protocol NetMgmt -ErrorAction Stop | Out-Null",
             powerShellLiteral(prefix), route.Spec.InterfaceIndex, powerShellLiteral(route.Spec.Gateway), route.Spec.Metric);
}

// Requires exactly one match and pipes that very object to Remove-NetRoute, so other routes at the
// prefix stay in place.
std::string windowsRouteDeleteScript(const windowsOwnedRoute& route, std::string_view prefix) {
  return windowsRouteAdapterCheck(route) + "$owned = " + windowsRouteExactQuery(route, prefix) +
         "; if ($owned.Count -ne 1) { throw 'Windows owned route changed before deletion' }; $owned[0] | "
         "Remove-NetRoute -Confirm:$false -ErrorAction Stop";
}

// Passing the array through -InputObject keeps the JSON an array for one route or none; piping it
// would unroll it. InterfaceGUID is given as the cmdlet reports it, without the trimming
// windowsRouteAdapterCheck does.
std::string windowsRouteListScript() {
  return "$adapters = @(Get-NetAdapter -IncludeHidden); $routes = @(try { Get-NetRoute -AddressFamily IPv4 "
         "-PolicyStore ActiveStore" +
         std::string(kNotFoundCatch) +
         "; $records = @($routes | ForEach-Object { $r = $_; $a = @($adapters | Where-Object { $_.ifIndex -eq "
         "$r.InterfaceIndex })[0]; [PSCustomObject]@{ Prefix = [string]$r.DestinationPrefix; Gateway = "
         "[string]$r.NextHop; InterfaceIndex = [int]$r.InterfaceIndex; Metric = [int]$r.RouteMetric; InterfaceGUID = "
         "[string]$a.InterfaceGuid; Protocol = [string]$r.Protocol } }); ConvertTo-Json -InputObject $records "
         "-Compress -Depth 4";
}

std::string windowsAdapterGUIDScript(int interfaceIndex) {
  return Sprintf(
      "$a = @(Get-NetAdapter -IncludeHidden | Where-Object { $_.ifIndex -eq %d }); if ($a.Count -ne 1) { throw "
      "'Windows adapter unavailable' }; Write-Output ([string]$a[0].InterfaceGuid)",
      interfaceIndex);
}

}  // namespace tessaro
