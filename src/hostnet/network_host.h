// The one seam that chooses the machine a host network manager works on.
// Its tools, its interface table and its route table always come from the
// same host: the simulated Mac when the command runner is one, this
// machine otherwise.
#pragma once

#include <memory>

#include "platform/command_runner.h"
#include "platform/interfaces.h"

namespace tessaro {

// The interface table of the host behind `runner`: the simulated Mac's
// when the runner is one (or stands in front of one), else this machine's.
std::shared_ptr<InterfaceLister> hostInterfaceLister(const std::shared_ptr<CommandRunner>& runner);

// The host the running program manages on this platform: the simulated Mac
// kept in its shared state file (seeded with a Wi-Fi network on first use).
std::shared_ptr<CommandRunner> defaultNetworkHost();

class MacHostSimulator;
// The simulated Mac behind `runner`, or null when it is another machine.
std::shared_ptr<MacHostSimulator> simulatedMacHost(const std::shared_ptr<CommandRunner>& runner);

// A runner placed in front of a simulated Mac (to count, delay or fail
// single calls) names the Mac behind it, so that the rest of the host is
// taken from the same machine.
class HostFrontRunner : public CommandRunner {
 public:
  virtual std::shared_ptr<CommandRunner> hostBehind() const = 0;
};

}  // namespace tessaro
