#include "platform/kernel_net.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "runtime/ipv4.h"

namespace tessaro::kernelnet {

namespace {

// Every IPv4 address of resolv.conf's "nameserver" lines, in order.
std::vector<IPv4Addr> listedServers(const std::string& resolvConf) {
  std::vector<IPv4Addr> out;
  std::istringstream lines(resolvConf);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string keyword, server;
    if (!(fields >> keyword >> server) || keyword != "nameserver") continue;
    auto addr = IPv4Addr::parse(server);
    if (!addr || addr->isUnspecified()) continue;
    out.push_back(*addr);
  }
  return out;
}

bool isResolvedStub(const IPv4Addr& addr) {
  return addr == IPv4Addr::fromOctets(127, 0, 0, 53) || addr == IPv4Addr::fromOctets(127, 0, 0, 54);
}

}  // namespace

std::vector<std::string> parseNameServers(const std::string& resolvConf) {
  std::vector<std::string> out;
  for (const auto& addr : listedServers(resolvConf))
    if (!addr.isLoopback()) out.push_back(addr.toString());
  return out;
}

std::vector<std::string> machineNameServers(const ResolverFiles& files) {
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& servers) {
    for (const auto& s : servers)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const auto& addr : listedServers(files.resolvConf)) {
    if (!addr.isLoopback()) {
      add({addr.toString()});
      continue;
    }
    // The stubs' own lists leave their loopback entries out: a stub that
    // forwards to another local resolver is not followed any further.
    add(parseNameServers(isResolvedStub(addr) ? files.resolvedUpstreams : files.networkManagerUpstreams));
  }
  return out;
}

Error bindToDevice(int fd, const std::string& device) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    return Error::FromErrno(errno, "setsockopt");
  }
  return {};
}

}  // namespace tessaro::kernelnet
