// The simulated Mac's interface table as the system's interface listing
// (the stand-in for the kernel's interface list on a Mac), so that index
// lookups and the active-interface check see the same host as the
// simulated tools.
#pragma once

#include <memory>

#include "platform/interfaces.h"
#include "platform/mac_host_sim.h"

namespace tessaro {

class MacHostInterfaceLister : public InterfaceLister {
 public:
  explicit MacHostInterfaceLister(std::shared_ptr<MacHostSimulator> host) : host_(std::move(host)) {}
  // Flags: IFF_UP when up, IFF_RUNNING when up with link, IFF_LOOPBACK,
  // IFF_POINTOPOINT; IPv4 addresses as the interface has them now.
  Result<std::vector<NetworkInterface>> list() override;

 private:
  std::shared_ptr<MacHostSimulator> host_;
};

}  // namespace tessaro
