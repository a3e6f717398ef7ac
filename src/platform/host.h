// The one host of the process: the machine the program manages, as the
// program sees it. On this platform that is the simulated Mac (its tools,
// its routing socket, its interface table, its sysctl values); where a real
// socket must leave through one of its interfaces, it is bound to the
// device of this machine that stands for that interface.
//
// The mapping lives in the simulated Mac's state (each interface's
// `realDevice`): a state seeded on first use makes en0 stand for whichever
// device of this machine carries its default route, and every utunN the
// tunnel opens stands for the tun device it really opened. The Mac stands
// on this machine: what the machine owns (whether a device exists, its
// address, the router, the name servers it was handed, whether a process
// lives) is read from it whenever the host is asked, and what the Mac owns
// (the routes, DNS and service settings the program made, the interfaces
// it created) lives in the state. Everything the program knows about the
// host comes from here; no manager asks the kernel or the simulator on its
// own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/interfaces.h"
#include "platform/mac_host_sim.h"
#include "platform/name_lookup.h"
#include "platform/outbound_route.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"

struct sockaddr;

namespace tessaro {

class Host {
 public:
  // The host over the simulated Mac kept at `statePath`, standing on this
  // machine (the network namespace of the calling thread). A missing state
  // is seeded from the "wifi-dhcp" scenario with en0 following this
  // machine's default route: en0 then has the address, router and name
  // servers of the device that carries it, and none while there is no
  // default route.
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
  // The same for an interface as the interface table showed it a moment
  // ago: bound to the device the table named, without asking again.
  Error bindSocket(int fd, const NetworkInterface& shown) const;
  // To a device this host named (an interface's device as it showed it).
  Error bindSocketToDevice(int fd, const std::string& device) const;
  Error bindSocketToIndex(int fd, unsigned index) const;

  // Where the Mac sends a packet for `destination` (what `route -n get`
  // answers): its interface and the device standing for it. ENETUNREACH
  // when the Mac's table has no usable route.
  Result<OutboundRoute> routeTo(IPv4Addr destination) const;
  // Binds `fd`, a socket about to connect or send to `destination`, to the
  // device that route stands for, so that it leaves where the Mac would
  // send it. Loopback destinations, routes whose interface stands for no
  // device and non-IPv4 destinations (the Mac's table is IPv4) leave the
  // socket as it is. Answered from memory: the compiled table is read
  // again only when the Mac or the machine changed.
  Error bindToRoute(int fd, const sockaddr* destination) const;

  // The IPv4 name servers the Mac's resolver asks for names outside every
  // per-domain resolver (the global override, else the primary service's).
  Result<std::vector<std::string>> nameServers() const;
  // The host's one name lookup: every name the program resolves is asked
  // where the Mac would ask it (platform/name_lookup.h).
  NameLookup& names() const { return *names_; }

  // The tun device the tunnel opened appears on the Mac as its next utun
  // interface, standing for `device` and owned by this process; returns
  // the utun's name.
  Result<std::string> adoptTunnelDevice(const std::string& device);
  // What a Mac does when a utun is closed: the interface and every route
  // through it go.
  Error releaseTunnelDevice(const std::string& name);

 private:
  std::shared_ptr<MacHostSimulator> mac_;
  std::shared_ptr<CommandRunner> tools_;
  std::shared_ptr<InterfaceLister> interfaces_;
  std::unique_ptr<NameLookup> names_;
};

using HostPtr = std::shared_ptr<Host>;

// The host of the running program, over defaultMacHostStatePath(), opened
// on first use. Components built without a host take this one, so that a
// process never works on two.
HostPtr processHost();

}  // namespace tessaro
