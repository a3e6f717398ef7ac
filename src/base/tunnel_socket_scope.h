// The hook of sockets scoped to the tunnel: each is bound to the device of
// the Mac interface that holds the tunnel's local address now, whatever the
// routes say, as a Mac scopes a service's resolver to the service's own
// interface. A split tunnel has no route to the VPN's name servers; the DNS
// proxy's remote group reaches them through the tunnel all the same.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dns_proxy_config.h"
#include "platform/host.h"
#include "runtime/error.h"

namespace tessaro {

// The tunnel's local address as its owner knows it (a reconnect moves it to
// another utun); shared by the hooks made over it.
class TunnelAddress {
 public:
  explicit TunnelAddress(std::string address = {}) : address_(std::move(address)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return address_;
  }
  void set(std::string address) {
    std::lock_guard lock(mu_);
    address_ = std::move(address);
  }

 private:
  mutable std::mutex mu_;
  std::string address_;
};

// The Mac interface holding IPv4 `address` now; ENODEV when none does.
Result<std::string> interfaceHoldingAddress(const HostPtr& host, const std::string& address);

// Binds each socket to the tunnel's device, a socket to a loopback address
// excepted. Fails a socket while no interface holds the address ("the
// tunnel's interface is gone").
physicalSocketControl tunnelSocketScope(HostPtr host, std::shared_ptr<const TunnelAddress> address);

// The name servers the tunnel's service gave (scoped to its interface);
// empty when none or no interface holds the address.
std::vector<std::string> tunnelNameServers(const HostPtr& host, const TunnelAddress& address);

}  // namespace tessaro
