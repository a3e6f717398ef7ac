// The LAN gateway on the session's data path: the session's gateway manager
// (the one its advanced managers start and stop) behind the SessionGateway
// seam. A disabled gateway admits every packet and restricts nothing.
#pragma once

#include <memory>

#include "base/gateway_config.h"
#include "tunnel/session_engine.h"

namespace tessaro {

class GatewayManager;

std::shared_ptr<SessionGateway> newSessionGateway(const GatewayConfig& config, std::shared_ptr<GatewayManager> manager);

}  // namespace tessaro
