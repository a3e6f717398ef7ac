// The client's own traffic pinned to one physical interface: the live
// interface record, validation of the selected profile, the socket hook
// that binds every new socket to the interface (SO_BINDTODEVICE on this
// platform, where macOS has IP_BOUND_IF), the dialer bound to it with its
// private resolver, the DNS proxy's binding, and the list the window shows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/physical_dialer.h"
#include "base/unique_fd.h"
#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "hostnet/physical_profile.h"
#include "platform/interfaces.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro {

// Reads one live interface by name (index, flags, IPv4 addresses).
using physicalInterfaceLookup = std::function<Result<NetworkInterface>(const std::string&)>;
// A lookup over the lister.
physicalInterfaceLookup interfaceLookupOver(std::shared_ptr<InterfaceLister> lister);

// The manager's live interface reads: the interface table of its host.
physicalInterfaceLookup managerInterfaceLookup(NetworkManager& nm);

// The selected profile checked against the live interface; the profile
// with the live index on success.
Result<PhysicalNetworkProfile> validateSelectedPhysicalProfile(const PhysicalNetworkProfile& profile,
                                                               const physicalInterfaceLookup& lookup);

// The hook that re-checks the interface in `host`'s interface table and
// binds each new socket to the device standing for it.
Result<physicalSocketControl> selectedPhysicalSocketControl(const PhysicalNetworkProfile& profile, HostPtr host);

// The resolvers a bound dialer asks when the interface has none of its own.
const std::vector<std::string>& bootstrapDNSServers();

struct PhysicalDialerOptions {
  HostPtr host;                                // the host the interface is on (the process's when null)
  std::vector<std::string> fallbackResolvers;  // empty: bootstrapDNSServers()
};

Result<PhysicalDialer> physicalDialerForProfile(const std::string& network, Duration timeout,
                                                const PhysicalNetworkProfile& profile,
                                                const PhysicalDialerOptions& options = {});
// Config.physicalDialer: a plain dialer with the time-out when no interface
// is chosen; otherwise the selected profile is detected on the options'
// host and the bound dialer built from it.
Result<PhysicalDialer> physicalDialer(const Config* config, const std::string& network, Duration timeout,
                                      const PhysicalDialerOptions& options = {});

// The local TCP address a download binds to `physicalBindAddr` with: none
// for an empty text; otherwise port 0 and the IP when the text parses as
// one (no IP, that is any address, when it does not).
struct TCPSourceAddress {
  std::optional<std::string> IP;
  int Port = 0;
  bool operator==(const TCPSourceAddress&) const = default;
};
std::optional<TCPSourceAddress> physicalTCPSource(const std::string& address);

// One entry of the window's interface list.
struct GUIPhysicalInterface {
  std::string name;
  std::string serviceName;
  std::string ipAddress;
  std::string gateway;
  bool available = false;
  bool automatic = false;
};
Json guiPhysicalInterfaceToJson(const GUIPhysicalInterface& entry);

// GUIApp.ListPhysicalInterfaces without the controller: the selectable
// interfaces of the host's services in service order.
Result<std::vector<GUIPhysicalInterface>> listPhysicalInterfaces(HostPtr host);

}  // namespace tessaro
