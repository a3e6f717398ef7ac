// The Windows part of the gateway journal and the Windows health inventory:
// WinNAT and per-interface forwarding, checked strictly against what the
// journal recorded. Reached only through a journal whose spec names
// "windows"; the scripts are PowerShell, every value a single-quoted literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/powershell.h"
#include "control/route_sync_journal.h"
#include "control/route_sync_manager.h"
#include "gateway/gateway_manager.h"

namespace tessaro {

Result<windowsGatewayState> decodeWindowsGatewayState(const Json& value);
Json windowsGatewayStateToJson(const windowsGatewayState& state);

// The journal's Windows part against its spec.
Error validateWindowsGatewayState(const GatewayState& state);
Error validateWindowsGatewayRecord(const GatewayState& state, const windowsGatewayState& windows);

std::string windowsGatewayNATName(const GatewayState& state);
// Empty for the "internal-only" NAT mode.
std::string windowsGatewayNATExternalPrefix(const GatewayState& state, const windowsGatewayState& windows);

// The ownership data of the gateway's Windows return routes.
routeSyncState windowsGatewayRouteState(const GatewayState& state);
bool windowsGatewayRouteOwned(const routeSyncState& journal, const routeSyncOSRoute& route);

std::string windowsGatewayHealthScript(const GatewayState& state);
Error validateWindowsGatewayHealthSnapshot(const GatewayState& state, std::string_view data);

}  // namespace tessaro
