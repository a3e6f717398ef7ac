// The direct-route list download's way to the network in the program: the
// physical dialer of the host network (binding and the interface's own
// resolvers), so the list is fetched outside any tunnel.
#pragma once

#include <functional>

#include "base/route_feed.h"
#include "platform/host.h"

namespace tessaro {

// `host`: the host the physical interface is on (the process's when null).
RouteFeedTransport routeFeedTransportFor(const Config* config, HostPtr host = nullptr);

// For LoadConfigOptions::RemoteExcludeRoutes: the download with the
// program's transport and a 30 s limit for all attempts, under `parent`
// (Background when null): cancelling it ends the download at once.
std::function<Error(Config&)> remoteExcludeRoutesLoader(HostPtr host = nullptr, ContextPtr parent = nullptr);

}  // namespace tessaro
