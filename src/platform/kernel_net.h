// The few facts and operations of this machine's own network that the host
// needs where a simulated interface stands for a real device: the default
// route, a device's addresses and index, the resolvers, and binding a
// socket to a device. Only the host (platform/host.h) calls these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/interfaces.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"

namespace tessaro::kernelnet {

struct DefaultRoute {
  std::string device;
  IPv4Addr gateway;
};

// The IPv4 default route of the calling thread's network namespace;
// nullopt when there is none.
std::optional<DefaultRoute> defaultRoute();
// The same, parsed from the text of /proc/net/route.
std::optional<DefaultRoute> parseDefaultRoute(const std::string& text);

// The device's live record; an error when it does not exist here.
Result<NetworkInterface> device(const std::string& name);

// The IPv4 name servers of /etc/resolv.conf, loopback ones left out (a
// local stub resolver is no server a bound socket can reach).
std::vector<std::string> nameServers();
std::vector<std::string> parseNameServers(const std::string& resolvConf);

// SO_BINDTODEVICE: the socket sends and receives only through `device`.
Error bindToDevice(int fd, const std::string& device);

}  // namespace tessaro::kernelnet
