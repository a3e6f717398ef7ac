/*
 * Fills in a missing route sync state path and checks the section against the whole record,
 * returning the first broken rule; a disabled section passes once any path written in it is clean.
 */
#include "base/route_sync_config.h"

#include "base/config.h"
#include "base/control_url.h"
#include "base/gateway_config.h"

namespace tessaro {

RouteSyncConfig RouteSyncConfig::normalized(std::string_view owner) const {
  RouteSyncConfig out = *this;
  if (out.state_file.empty() && !owner.empty()) {
    out.state_file = "/var/run/harborline-routes/" + std::string(owner) + ".json";
  }
  return out;
}

Error validateRouteSyncConfigForPlatform(const Config& config, std::string_view platform) {
  const RouteSyncConfig& written = config.RouteSync;
  const RouteSyncConfig section = written.normalized(config.DeviceID);
  // A path written in a disabled section is checked too; an enabled section with neither path nor
  // device identifier is still empty after normalizing and is refused.
  if (!written.state_file.empty() || written.enabled) {
    if (section.state_file.empty() || !section.state_file.starts_with("/") ||
        cleanPath(section.state_file) != section.state_file) {
      return Error::New("route_sync.state_file must be a clean absolute path");
    }
  }
  if (!section.enabled) return {};
  if (validateGatewayIdentityFields(&config)) {
    return Error::New("route sync requires registered device/account credentials and verify_cert=true");
  }
  auto endpoint = gatewayReportEndpoint(section.control_url);
  if (!endpoint || endpoint->scheme != "https") {
    return Error::New("route_sync.control_url must be an HTTPS control API base URL");
  }
  if (config.Gateway.enabled) return Error::New("route sync requires gateway.enabled=false");
  // The platform word is matched exactly, so "Windows" is refused here; without SetDefaultRoute
  // every platform passes.
  if (config.SetDefaultRoute && platform != "windows") {
    return Error::New("route sync full-tunnel policy is supported only on Windows");
  }
  return {};
}

}  // namespace tessaro
