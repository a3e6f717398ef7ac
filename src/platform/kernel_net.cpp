#include "platform/kernel_net.h"

#include <sys/socket.h>

#include <cerrno>
#include <sstream>

#include "runtime/ipv4.h"

namespace tessaro::kernelnet {

std::vector<std::string> parseNameServers(const std::string& resolvConf) {
  std::vector<std::string> out;
  std::istringstream lines(resolvConf);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string keyword, server;
    if (!(fields >> keyword >> server) || keyword != "nameserver") continue;
    auto addr = IPv4Addr::parse(server);
    if (!addr || addr->isLoopback() || addr->isUnspecified()) continue;
    out.push_back(addr->toString());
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
