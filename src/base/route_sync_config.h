// The `route_sync` section of the configuration record and its checks. The
// record lives in base so that `Config` can hold it; the route manager and
// session (src/control/) build on it.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace tessaro {

struct Config;

struct RouteSyncConfig {
  bool enabled = false;     // "enabled"
  std::string control_url;  // "control_url", omitted when empty
  std::string state_file;   // "state_file", omitted when empty

  bool operator==(const RouteSyncConfig&) const = default;

  // An empty state file with a device identifier becomes
  // /var/run/harborline-routes/<owner>.json; otherwise unchanged.
  RouteSyncConfig normalized(std::string_view owner) const;
};

// Checks the section against the whole record for the given platform word.
Error validateRouteSyncConfigForPlatform(const Config& config, std::string_view platform);

}  // namespace tessaro
