// The simulated Mac's route tool as the program runs it, for the tests of
// the Mac's routing table.
#pragma once

#include <string>
#include <vector>

#include "platform/mac_host_sim.h"

namespace tessaro {

// What `/sbin/route args...` printed, standard error after standard output.
inline std::string routeTool(MacHostSimulator& mac, std::vector<std::string> args) {
  CommandResult r = mac.run(CommandSpec{"/sbin/route", std::move(args), std::nullopt, std::nullopt, true});
  return r.output;
}

}  // namespace tessaro
