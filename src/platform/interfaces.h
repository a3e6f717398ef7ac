// The machine's network interfaces as getifaddrs reports them.
#pragma once

#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/ipv4.h"

namespace tessaro {

struct InterfaceAddress {
  IPv4Addr addr;
  int prefixBits = 0;
  // The far end of a point-to-point link; unspecified otherwise.
  IPv4Addr peer{};
};

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;  // IFF_* bits
  bool up() const;
  bool loopback() const;
  bool pointToPoint() const;
  std::vector<InterfaceAddress> ipv4;
  // The device of this machine that carries it, when the table knows
  // (a simulated Mac's interface stands for one); empty otherwise.
  std::string device;
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual Result<std::vector<NetworkInterface>> list() = 0;
};

class SystemInterfaceLister : public InterfaceLister {
 public:
  Result<std::vector<NetworkInterface>> list() override;
};

}  // namespace tessaro
