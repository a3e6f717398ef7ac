/*
 * Decides which machine the network manager works on by looking at its command runner. Runners
 * that stand in front of others are unwrapped until a simulated Mac turns up; if none does, the
 * interface table comes from the real system. useHost installs a runner and builds the lister from
 * it at once, while hostInterfaces builds a lister on first need.
 */
#include "hostnet/network_host.h"

#include "hostnet/network.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_sim.h"

namespace tessaro {

namespace {

std::shared_ptr<MacHostSimulator> simulatedMacOf(std::shared_ptr<CommandRunner> runner) {
  // A front runner may stand before another; follow them to the machine.
  for (int depth = 0; runner && depth < 8; ++depth) {
    if (auto mac = std::dynamic_pointer_cast<MacHostSimulator>(runner)) return mac;
    auto front = std::dynamic_pointer_cast<HostFrontRunner>(runner);
    if (!front) return nullptr;
    // The depth limit also ends a ring of fronts: a Mac is found behind at most seven of them.
    runner = front->hostBehind();
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<InterfaceLister> hostInterfaceLister(const std::shared_ptr<CommandRunner>& runner) {
  if (auto mac = simulatedMacOf(runner)) return std::make_shared<MacHostInterfaceLister>(mac);
  return std::make_shared<SystemInterfaceLister>();
}

std::shared_ptr<CommandRunner> defaultNetworkHost() {
  auto seed = machost::seedScenario("wifi-dhcp");
  return std::make_shared<MacHostSimulator>(defaultMacHostStatePath(), seed ? *seed : machost::State{});
}

std::shared_ptr<MacHostSimulator> simulatedMacHost(const std::shared_ptr<CommandRunner>& runner) {
  return simulatedMacOf(runner);
}

void NetworkManager::useHost(std::shared_ptr<CommandRunner> host) {
  commandRunner = std::move(host);
  // Built from the member, because host has already been moved from.
  interfaceLister = hostInterfaceLister(commandRunner);
  // The route table follows the runner (effectiveRouteBackend).
  routeBackend = nullptr;
  defaultRouteBackend = nullptr;
}

std::shared_ptr<InterfaceLister> NetworkManager::hostInterfaces() {
  if (!interfaceLister) interfaceLister = hostInterfaceLister(commandRunner);
  return interfaceLister;
}

InterfaceLister& NetworkManager::lister() { return *hostInterfaces(); }

}  // namespace tessaro
