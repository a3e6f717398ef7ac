// What a connection does to the host's routes, decided in one place for
// the network set-up, the check before the dial and the window's save.
#pragma once

#include <string>
#include <vector>

#include "base/config.h"
#include "runtime/error.h"

namespace tessaro {

class NetworkManager;

// Whether a session of `config` changes the host's routes at all: the
// advanced managers and user-space routing leave them alone.
bool sessionManagesHostRoutes(const Config& config);

// The domestic DNS upstreams given by address that set-up adds to the
// direct routes, so that they are reached outside the tunnel; those the
// direct routes already hold are left out, each address is given once.
std::vector<std::string> domesticUpstreamDirectRoutes(const Config& config);

// The route journal's refusal of the routes a connection of `config` would
// install through `manager` (whose configuration it is), for their number,
// as this host stands now; see NetworkManager::checkRoutePlanSize. `alone`:
// counted as if no other connection's routes were recorded.
Error routePlanRefusal(NetworkManager& manager, const Config& config, bool alone = false);

}  // namespace tessaro
