// Binding a pairing socket to one network interface of the host, so that it
// sends and receives only through it (macOS's IP_BOUND_IF; here the host
// binds it to the device that stands for the interface).
#pragma once

#include <functional>
#include <string>

#include "platform/host.h"
#include "runtime/error.h"

namespace tessaro {

// `index` is the interface's index on `host`.
Error bindLANPairIPv4Interface(const Host& host, int fd, int index);

// Called with the network ("tcp4", "udp4"), the address and the raw socket
// before it binds or connects.
using LANPairSocketControl = std::function<Error(const std::string& network, const std::string& address, int fd)>;
LANPairSocketControl lanPairInterfaceControl(HostPtr host, int index);

}  // namespace tessaro

#include <optional>

#include "base/unique_fd.h"
#include "runtime/context.h"
#include "runtime/ipv4.h"

namespace tessaro {

// Opens a TCP connection ("tcp4") or a connected UDP socket ("udp4") to
// remote:port, from local (any port) when given, with the control applied
// before binding; waits under ctx. The result is blocking.
Result<UniqueFd> lanPairDial(const ContextPtr& ctx, const std::string& network, std::optional<IPv4Addr> local,
                             IPv4Addr remote, uint16_t port, const LANPairSocketControl& control);

}  // namespace tessaro
