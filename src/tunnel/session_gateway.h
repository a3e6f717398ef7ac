// The LAN gateway on the session's data path: the gateway manager of the
// configuration's "gateway" section behind the session's SessionGateway
// seam. A disabled gateway admits every packet and restricts nothing.
#pragma once

#include <memory>

#include "base/gateway_config.h"
#include "platform/command_runner.h"
#include "tunnel/session_engine.h"

namespace tessaro {

class GatewayManager;

std::shared_ptr<SessionGateway> newSessionGateway(const GatewayConfig& config, std::shared_ptr<CommandRunner> commands);

}  // namespace tessaro
