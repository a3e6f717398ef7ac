#include "platform/kernel_net.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tessaro::kernelnet {

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<DefaultRoute> parseDefaultRoute(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    unsigned long raw = 0;
    try {
      raw = std::stoul(gateway, nullptr, 16);
    } catch (...) {
      continue;
    }
    // The kernel prints the address as a host-order word of network-order bytes.
    const uint32_t be = static_cast<uint32_t>(raw);
    DefaultRoute route;
    route.device = iface;
    route.gateway = IPv4Addr::fromOctets(be & 0xFF, (be >> 8) & 0xFF, (be >> 16) & 0xFF, (be >> 24) & 0xFF);
    return route;
  }
  return std::nullopt;
}

// The calling thread's namespace: /proc/net follows the process's first
// thread, which need not be in the namespace this thread works in.
std::optional<DefaultRoute> defaultRoute() { return parseDefaultRoute(readFile("/proc/thread-self/net/route")); }

Result<NetworkInterface> device(const std::string& name) {
  auto list = SystemInterfaceLister().list();
  if (!list) return Fail(list.error());
  for (auto& ifc : *list) {
    if (ifc.name == name) return std::move(ifc);
  }
  return Fail(Error::FromErrno(ENODEV, "device " + name));
}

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

std::vector<std::string> nameServers() { return parseNameServers(readFile("/etc/resolv.conf")); }

Error bindToDevice(int fd, const std::string& device) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    return Error::FromErrno(errno, "setsockopt");
  }
  return {};
}

}  // namespace tessaro::kernelnet
