// The few operations on this machine's own network that the host needs
// where a simulated interface stands for a real device: reading the
// resolver configuration's name servers and binding a socket to a device.
// Only the host (platform/host.h, machine_network.h) calls these.
#pragma once

#include <string>
#include <vector>

#include "runtime/error.h"

namespace tessaro::kernelnet {

// The IPv4 name servers of a resolv.conf text, loopback ones left out (a
// local stub resolver is no server a bound socket can reach).
std::vector<std::string> parseNameServers(const std::string& resolvConf);

// SO_BINDTODEVICE: the socket sends and receives only through `device`.
Error bindToDevice(int fd, const std::string& device);

}  // namespace tessaro::kernelnet
