// The simulated Mac answers "route -n get default" but not the gateway's
// "route -n get -net <prefix>": this runner answers that one lookup from the
// simulated kernel table, in route(8)'s format, and passes every other
// command to the simulated Mac.
#pragma once

#include <memory>

#include "platform/mac_host_sim.h"

namespace tessaro::testmac {

class MacWithRouteGet : public MacHostSimulator {
 public:
  using MacHostSimulator::MacHostSimulator;
  CommandResult run(const CommandSpec& spec) override;
};

}  // namespace tessaro::testmac
