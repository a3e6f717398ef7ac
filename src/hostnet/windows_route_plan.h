// The Windows side of owned routes: the route specification the NetRoute
// cmdlets take, the safety rules an owned route must meet before any script
// touches it, and the script texts themselves. Compiled and tested here but
// never taken on macOS.
#pragma once

#include <string>
#include <string_view>

#include "base/windows_guid.h"
#include "runtime/error.h"

namespace tessaro {

struct windowsRouteSpec {
  std::string Destination;  // dotted IPv4
  std::string Netmask;      // dotted IPv4
  std::string Gateway;      // dotted IPv4
  int InterfaceIndex = 0;
  int Metric = 0;

  bool operator==(const windowsRouteSpec&) const = default;
};

struct windowsOwnedRoute {
  windowsRouteSpec Spec;
  std::string InterfaceGUID;  // normalised adapter GUID
  std::string Protocol;
  std::string PolicyStore;

  bool operator==(const windowsOwnedRoute&) const = default;

  // Spec checks first, then "unsafe Windows owned route %+v".
  Error validate() const;
};

Error validateWindowsRouteSpec(const windowsRouteSpec& spec);
// "a.b.c.d/n" with host bits cleared; the netmask must be contiguous.
Result<std::string> windowsRoutePrefix(const windowsRouteSpec& spec);
// "prefix|index"; the prefix is empty when the spec is invalid.
std::string windowsOwnedRouteKey(const windowsOwnedRoute& route);

struct windowsTarget {
  std::string destination;
  std::string netmask;
};
// An address (a host route) or a prefix (network address and dotted mask).
Result<windowsTarget> windowsIPv4Target(std::string_view target);
Result<windowsRouteSpec> newWindowsRouteSpec(std::string_view target, std::string_view gateway, int interfaceIndex,
                                             int metric);

// Go's %+v of the route, as the unsafe-route error prints it.
std::string describeWindowsOwnedRoute(const windowsOwnedRoute& route);

// ---- PowerShell script texts
inline constexpr std::string_view kWindowsPowerShellPrelude =
    "$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'; "
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false); ";
// Throws unless the adapter at the route's index still has the route's GUID.
std::string windowsRouteAdapterCheck(const windowsOwnedRoute& route);
// Every route at a prefix on an interface; an empty list when there is none.
std::string windowsRoutePrefixQuery(std::string_view prefix, int interfaceIndex);
// The routes at the prefix that match next hop, metric and protocol exactly.
std::string windowsRouteExactQuery(const windowsOwnedRoute& route, std::string_view prefix);
std::string windowsRouteAddScript(const windowsOwnedRoute& route, std::string_view prefix);
std::string windowsRouteDeleteScript(const windowsOwnedRoute& route, std::string_view prefix);
std::string windowsRouteListScript();
std::string windowsAdapterGUIDScript(int interfaceIndex);

}  // namespace tessaro
