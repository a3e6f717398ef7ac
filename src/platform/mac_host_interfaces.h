// The simulated Mac's interfaces as an InterfaceLister: names, indexes,
// IFF_* flags and IPv4 addresses as the Mac's getifaddrs would give them.
#pragma once

#include <memory>

#include "platform/interfaces.h"
#include "platform/mac_host_sim.h"

namespace tessaro {

class MacHostInterfaceLister : public InterfaceLister {
 public:
  explicit MacHostInterfaceLister(std::shared_ptr<MacHostSimulator> host) : host_(std::move(host)) {}
  Result<std::vector<NetworkInterface>> list() override;

 private:
  std::shared_ptr<MacHostSimulator> host_;
};

}  // namespace tessaro
