/*
 * Answers questions about interfaces, routes and name servers from the simulated Mac's state, and
 * binds real sockets to the machine device behind an interface. The lookups copy what they need
 * out of the state inside a read callback and judge it afterwards, so a failed read and a missing
 * entry give different errors. The binding calls turn a name, index or destination into a device
 * and end in kernelnet::bindToDevice. Adopting and releasing a tunnel device change the state
 * through update, and processHost keeps the Host for the current state path.
 */
#include "platform/host.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "platform/kernel_net.h"
#include "platform/mac_host_interfaces.h"
#include "platform/machine_network.h"

namespace tessaro {

namespace {

// Falls back to a default-constructed state when the scenario is not found, and applies the
// machine's default route in either case.
machost::State seededState() {
  auto seed = machost::seedScenario("wifi-dhcp");
  machost::State st = seed ? *seed : machost::State{};
  machost::followMachineDefaultRoute(st);
  return st;
}

Error noDevice(const std::string& what) {
  return Error::Wrap(what + " has no device on this machine", Error::FromErrno(ENODEV));
}

}  // namespace

std::shared_ptr<Host> Host::open(const std::string& statePath) {
  auto machine = std::make_shared<LinuxMachineNetwork>();
  auto mac = std::make_shared<MacHostSimulator>(statePath, seededState(), machine);
  // Opening is where a Mac that restarts with us shows what its kernel
  // did while we were gone (a dead process's utun is reaped here).
  (void)mac->read([](const machost::State&) {});
  return std::make_shared<Host>(std::move(mac));
}

// The members are initialised in declaration order, so mac_ is set before the defaults for tools_
// and interfaces_ use it; the parameter mac is already moved from by then. names_ comes last
// because it is handed *this.
Host::Host(std::shared_ptr<MacHostSimulator> mac, std::shared_ptr<CommandRunner> tools,
           std::shared_ptr<InterfaceLister> interfaces)
    : mac_(std::move(mac)),
      tools_(tools ? std::move(tools) : std::shared_ptr<CommandRunner>(mac_)),
      interfaces_(interfaces ? std::move(interfaces) : std::make_shared<MacHostInterfaceLister>(mac_)),
      names_(std::make_unique<NameLookup>(*this)) {}

Result<unsigned> Host::indexOf(const std::string& name) const {
  // Stays empty when no interface has the name, which keeps "not found" apart from whatever index
  // value was found.
  std::optional<unsigned> index;
  if (Error err = mac_->read([&](const machost::State& st) {
        if (const machost::Interface* ifc = st.findInterface(name)) index = ifc->index;
      }))
    return Fail(err);
  if (!index) return Fail(Error::Wrap("interface " + name, Error::FromErrno(ENODEV)));
  return *index;
}

Result<std::string> Host::realDevice(const std::string& name) const {
  std::string device;
  if (Error err = mac_->read([&](const machost::State& st) {
        if (const machost::Interface* ifc = st.findInterface(name)) device = ifc->realDevice;
      }))
    return Fail(err);
  // Both an unknown interface and a known one that no device stands for end here with ENODEV.
  if (device.empty()) return Fail(noDevice("interface " + name));
  return device;
}

Result<std::string> Host::realDeviceOfIndex(unsigned index) const {
  std::string device;
  if (Error err = mac_->read([&](const machost::State& st) {
        for (const auto& ifc : st.interfaces) {
          // The first interface with the index decides; if its device is empty the answer is
          // ENODEV, without trying later entries.
          if (ifc.index != index) continue;
          device = ifc.realDevice;
          break;
        }
      }))
    return Fail(err);
  if (device.empty()) return Fail(noDevice("interface index " + std::to_string(index)));
  return device;
}

Error Host::bindSocket(int fd, const std::string& name) const {
  auto device = realDevice(name);
  if (!device) return device.error();
  return kernelnet::bindToDevice(fd, *device);
}

Error Host::bindSocket(int fd, const NetworkInterface& shown) const {
  // A record without a device falls back to a fresh lookup by name, which can fail with ENODEV.
  if (shown.device.empty()) return bindSocket(fd, shown.name);
  return kernelnet::bindToDevice(fd, shown.device);
}

Error Host::bindSocketToDevice(int fd, const std::string& device) const { return kernelnet::bindToDevice(fd, device); }

Error Host::bindSocketToIndex(int fd, unsigned index) const {
  auto device = realDeviceOfIndex(index);
  if (!device) return device.error();
  return kernelnet::bindToDevice(fd, *device);
}

Result<OutboundRoute> Host::routeTo(IPv4Addr destination) const {
  // Loopback is answered without the route table. The empty device tells bindToRoute to leave the
  // socket unbound.
  if (destination.isLoopback()) return OutboundRoute{"lo0", "", true};
  auto routes = mac_->routeLookup();
  if (!routes) return Fail(routes.error());
  auto route = (*routes)->find(destination.value);
  if (!route) return Fail(Error::Wrap("route to " + destination.toString(), Error::FromErrno(ENETUNREACH)));
  return std::move(*route);
}

Error Host::bindToRoute(int fd, const sockaddr* destination) const {
  if (!destination || destination->sa_family != AF_INET) return {};
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(destination);
  // The socket address is in network byte order, while IPv4Addr holds its value in host order, as
  // the route lookup expects.
  const IPv4Addr address{ntohl(v4->sin_addr.s_addr)};
  auto route = routeTo(address);
  if (!route) {
    // The error is built anew so that its text speaks of the connect that was attempted rather
    // than of a route lookup. Other failures, such as an unavailable table, pass through
    // unchanged.
    if (route.error().errnum() == ENETUNREACH)
      return Error::Wrap("connect " + address.toString(), Error::FromErrno(ENETUNREACH));
    return route.error();
  }
  if (route->device.empty()) return {};
  if (Error err = kernelnet::bindToDevice(fd, route->device))
    return Error::Wrap("bind to " + route->interface + " (" + route->device + ")", err);
  return {};
}

Result<std::vector<std::string>> Host::nameServers() const {
  std::vector<std::string> servers;
  if (Error err = mac_->read([&](const machost::State& st) {
        for (const auto& resolver : st.resolvers()) {
          // Resolvers with a domain are skipped, and the first one without ends the search even if
          // it yields no IPv4 server. The result can therefore be an empty list without an error.
          if (!resolver.domain.empty()) continue;
          for (const auto& server : resolver.nameservers)
            if (IPv4Addr::parse(server)) servers.push_back(server);
          break;
        }
      }))
    return Fail(err);
  return servers;
}

Result<std::string> Host::adoptTunnelDevice(const std::string& device) {
  // Remains 0 when there is no machine or its facts do not list the device; the interface is then
  // still added, with that index.
  unsigned realIndex = 0;
  ProcessIdentity owner;
  if (const auto& machine = mac_->machine()) {
    auto facts = machine->facts();
    if (const NetworkInterface* live = facts->device(device)) realIndex = live->index;
    owner = machine->self();
  }
  std::string name;
  // The name is chosen inside the update, from the state being changed, and is returned only if
  // the update succeeded.
  Error err = mac_->update([&](machost::State& st) {
    name = machost::addUtunInterface(st, device, realIndex, owner);
    return true;
  });
  if (err) return Fail(err);
  return name;
}

Error Host::releaseTunnelDevice(const std::string& name) {
  // Runs before the removal and whether or not the removal then succeeds.
  names_->scope(name, {});  // its service's resolver goes with it
  return mac_->update([&](machost::State& st) { return machost::removeTunnelInterface(st, name); });
}

HostPtr processHost() {
  static std::mutex mu;
  static HostPtr host;
  static std::string path;
  std::lock_guard lock(mu);
  // The state file follows TESSARO_MACHOST_STATE, which a test process
  // may point elsewhere between its cases.
  const std::string wanted = defaultMacHostStatePath();
  // The lock is held while opening, so two first callers cannot open two hosts. After a change of
  // path, callers that still hold the earlier HostPtr keep that host alive and go on using it.
  if (!host || path != wanted) {
    host = Host::open(wanted);
    path = wanted;
  }
  return host;
}

}  // namespace tessaro
