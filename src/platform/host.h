// The one host of the process: the machine the program manages, as the
// program sees it. On this platform that is the simulated Mac (its tools,
// its routing socket, its interface table, its sysctl values); where a real
// socket must leave through one of its interfaces, it is bound to the
// device of this machine that stands for that interface.
//
// The mapping lives in the simulated Mac's state (each interface's
// `realDevice`): a state seeded on first use maps en0 to the device of this
// machine's default route, and every utunN the tunnel opens stands for the
// tun device it really opened. Everything the program knows about the host
// comes from here; no manager asks the kernel or the simulator on its own.
#pragma once

#include <memory>
#include <string>

#include "platform/command_runner.h"
#include "platform/interfaces.h"
#include "platform/mac_host_sim.h"
#include "runtime/error.h"

namespace tessaro {

class Host {
 public:
  // The host over the simulated Mac kept at `statePath`. A missing state
  // is seeded from the "wifi-dhcp" scenario with en0 standing for the
  // device of this namespace's default route (its address, router and the
  // machine's name servers become en0's lease); without a default route
  // en0 stands for nothing. An existing state's mapped DHCP interfaces take
  // their devices' current address and router, as a new lease would give.
  static std::shared_ptr<Host> open(const std::string& statePath);

  // Over a simulated Mac that already exists. `tools`, when given, stands
  // in front of it (to count, delay or fail single calls), and
  // `interfaces` before its interface table; the rest of the host is
  // still taken from `mac`.
  explicit Host(std::shared_ptr<MacHostSimulator> mac, std::shared_ptr<CommandRunner> tools = nullptr,
                std::shared_ptr<InterfaceLister> interfaces = nullptr);

  // The simulated Mac: its state and its routing socket.
  const std::shared_ptr<MacHostSimulator>& mac() const { return mac_; }
  // The Mac's network tools (networksetup, route, ifconfig, ping, ...).
  const std::shared_ptr<CommandRunner>& tools() const { return tools_; }
  // The Mac's interface table: names, indices, flags and addresses as a
  // program on the Mac sees them.
  const std::shared_ptr<InterfaceLister>& interfaces() const { return interfaces_; }

  // The Mac's index of the interface `name`; ENODEV when it has none.
  Result<unsigned> indexOf(const std::string& name) const;

  // The device of this machine that stands for the Mac interface `name`
  // (or the one with `index`); ENODEV when none does.
  Result<std::string> realDevice(const std::string& name) const;
  Result<std::string> realDeviceOfIndex(unsigned index) const;
  // Binds the socket to that device, so that it sends and receives only
  // through it (a Mac's IP_BOUND_IF).
  Error bindSocket(int fd, const std::string& name) const;
  Error bindSocketToIndex(int fd, unsigned index) const;

  // The tun device the tunnel opened appears on the Mac as its next utun
  // interface, standing for `device`; returns the utun's name.
  Result<std::string> adoptTunnelDevice(const std::string& device);
  // What a Mac does when a utun is closed: the interface and every route
  // through it go.
  Error releaseTunnelDevice(const std::string& name);

 private:
  std::shared_ptr<MacHostSimulator> mac_;
  std::shared_ptr<CommandRunner> tools_;
  std::shared_ptr<InterfaceLister> interfaces_;
};

using HostPtr = std::shared_ptr<Host>;

// The host of the running program, over defaultMacHostStatePath(), opened
// on first use. Components built without a host take this one, so that a
// process never works on two.
HostPtr processHost();

namespace machost {
// `interface` of `state` standing for `device`: the interface maps to it
// and its service's address (the DHCP lease, or the manual address) takes
// the device's first IPv4 address, `router` and `nameServers` (each kept
// when empty).
void mirrorDevice(State& state, const std::string& interface, const std::string& device,
                  const NetworkInterface& live, const std::string& router,
                  const std::vector<std::string>& nameServers);
}  // namespace machost

}  // namespace tessaro
