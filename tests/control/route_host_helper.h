// A host for a route manager under test: a scripted runner answers every
// command while a simulated Mac lists the interfaces the test names (the
// manager proves the tunnel's identity against that list).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace tessaro::testing {

struct ListedInterface {
  std::string name;
  unsigned index = 0;
  bool up = true;
  std::string address;  // one IPv4 address
  std::string netmask;  // dotted
};

HostPtr hostWithInterfaces(std::shared_ptr<CommandRunner> tools, const std::vector<ListedInterface>& interfaces);

}  // namespace tessaro::testing
