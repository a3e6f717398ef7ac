/*
 * Turns the listed interfaces into a simulated Mac's interfaces, with one address and no peer
 * apiece, and joins that simulator to the caller's command runner to form one host.
 */
#include "control/route_host_helper.h"

#include "fakes/test_host.h"
#include "platform/mac_host_sim.h"

namespace tessaro::testing {

HostPtr hostWithInterfaces(std::shared_ptr<CommandRunner> tools, const std::vector<ListedInterface>& interfaces) {
  machost::State st;
  for (const auto& listed : interfaces) {
    machost::Interface i;
    i.name = listed.name;
    i.index = listed.index;
    i.up = listed.up;
    i.addresses = {{listed.address, listed.netmask, ""}};
    st.interfaces.push_back(i);
  }
  return fakes::hostWithTools(std::move(tools), std::make_shared<MacHostSimulator>(st));
}

}  // namespace tessaro::testing
