#include "platform/host.h"

#include <cerrno>
#include <mutex>

#include "platform/kernel_net.h"
#include "platform/mac_host_interfaces.h"

namespace tessaro {

namespace {

std::string dottedMask(int bits) {
  const uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return IPv4Addr{mask}.toString();
}

// Mirrors the mapped interfaces' live addresses into an existing state, as
// the DHCP server of their link would on a new lease. True when it changed.
bool refreshMappedLeases(machost::State& st) {
  const auto route = kernelnet::defaultRoute();
  bool changed = false;
  for (const auto& ifc : st.interfaces) {
    if (ifc.realDevice.empty() || ifc.pointToPoint) continue;
    auto live = kernelnet::device(ifc.realDevice);
    if (!live || live->ipv4.empty()) continue;
    const std::string router = route && route->device == ifc.realDevice ? route->gateway.toString() : std::string();
    const machost::State before = st;
    machost::mirrorDevice(st, ifc.name, ifc.realDevice, *live, router, {});
    changed = changed || machost::toJson(before) != machost::toJson(st);
  }
  return changed;
}

machost::State seededState() {
  auto seed = machost::seedScenario("wifi-dhcp");
  machost::State st = seed ? *seed : machost::State{};
  if (auto route = kernelnet::defaultRoute()) {
    if (auto live = kernelnet::device(route->device); live && !live->ipv4.empty()) {
      machost::mirrorDevice(st, "en0", route->device, *live, route->gateway.toString(), kernelnet::nameServers());
    }
  }
  return st;
}

Error noDevice(const std::string& what) {
  return Error::Wrap(what + " has no device on this machine", Error::FromErrno(ENODEV));
}

}  // namespace

namespace machost {

void mirrorDevice(State& state, const std::string& interface, const std::string& device,
                  const NetworkInterface& live, const std::string& router,
                  const std::vector<std::string>& nameServers) {
  Interface* ifc = state.findInterface(interface);
  if (!ifc) return;
  ifc->realDevice = device;
  if (live.ipv4.empty()) return;
  const std::string address = live.ipv4.front().addr.toString();
  const std::string mask = dottedMask(live.ipv4.front().prefixBits);
  for (auto& service : state.services) {
    if (service.device != interface) continue;
    if (service.ipv4Mode == "manual") {
      service.address = address;
      service.mask = mask;
      if (!router.empty()) service.router = router;
      continue;
    }
    service.lease.address = address;
    service.lease.mask = mask;
    if (!router.empty()) service.lease.router = router;
    if (!nameServers.empty()) service.lease.dns = nameServers;
    service.leaseBound = true;
  }
}

}  // namespace machost

std::shared_ptr<Host> Host::open(const std::string& statePath) {
  auto mac = std::make_shared<MacHostSimulator>(statePath, seededState());
  (void)mac->update(refreshMappedLeases);
  return std::make_shared<Host>(std::move(mac));
}

Host::Host(std::shared_ptr<MacHostSimulator> mac, std::shared_ptr<CommandRunner> tools,
           std::shared_ptr<InterfaceLister> interfaces)
    : mac_(std::move(mac)),
      tools_(tools ? std::move(tools) : std::shared_ptr<CommandRunner>(mac_)),
      interfaces_(interfaces ? std::move(interfaces) : std::make_shared<MacHostInterfaceLister>(mac_)) {}

Result<unsigned> Host::indexOf(const std::string& name) const {
  auto st = mac_->state();
  if (!st) return Fail(st.error());
  const machost::Interface* ifc = st->findInterface(name);
  if (!ifc) return Fail(Error::Wrap("interface " + name, Error::FromErrno(ENODEV)));
  return ifc->index;
}

Result<std::string> Host::realDevice(const std::string& name) const {
  auto st = mac_->state();
  if (!st) return Fail(st.error());
  const machost::Interface* ifc = st->findInterface(name);
  if (!ifc || ifc->realDevice.empty()) return Fail(noDevice("interface " + name));
  return ifc->realDevice;
}

Result<std::string> Host::realDeviceOfIndex(unsigned index) const {
  auto st = mac_->state();
  if (!st) return Fail(st.error());
  for (const auto& ifc : st->interfaces) {
    if (ifc.index != index) continue;
    if (ifc.realDevice.empty()) break;
    return ifc.realDevice;
  }
  return Fail(noDevice("interface index " + std::to_string(index)));
}

Error Host::bindSocket(int fd, const std::string& name) const {
  auto device = realDevice(name);
  if (!device) return device.error();
  return kernelnet::bindToDevice(fd, *device);
}

Error Host::bindSocketToIndex(int fd, unsigned index) const {
  auto device = realDeviceOfIndex(index);
  if (!device) return device.error();
  return kernelnet::bindToDevice(fd, *device);
}

Result<std::string> Host::adoptTunnelDevice(const std::string& device) {
  std::string name;
  Error err = mac_->update([&](machost::State& st) {
    name = machost::addUtunInterface(st, device);
    return true;
  });
  if (err) return Fail(err);
  return name;
}

Error Host::releaseTunnelDevice(const std::string& name) {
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
  if (!host || path != wanted) {
    host = Host::open(wanted);
    path = wanted;
  }
  return host;
}

}  // namespace tessaro
