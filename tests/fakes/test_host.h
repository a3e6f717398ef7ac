// Hosts for tests that build a component on its own: the simulated Mac as
// the whole host, or a scripted runner standing in front of a Mac for the
// tools while interfaces and routes still come from that Mac.
#pragma once

#include <memory>

#include "platform/host.h"
#include "platform/mac_host_sim.h"

namespace tessaro::fakes {

inline HostPtr hostOver(std::shared_ptr<MacHostSimulator> mac) { return std::make_shared<Host>(std::move(mac)); }

// `tools` answers every command; the Mac behind it (empty unless given)
// supplies the interface table and the routing socket.
inline HostPtr hostWithTools(std::shared_ptr<CommandRunner> tools,
                             std::shared_ptr<MacHostSimulator> mac = nullptr,
                             std::shared_ptr<InterfaceLister> interfaces = nullptr) {
  if (!mac) mac = std::make_shared<MacHostSimulator>(machost::State{});
  return std::make_shared<Host>(std::move(mac), std::move(tools), std::move(interfaces));
}

}  // namespace tessaro::fakes
