// Whether a service target is reached directly over the LAN interface: one
// RTM_GET on a routing socket, the answer checked for a connected, up,
// unicast route through that interface. On this platform the routing
// socket is the simulated Mac's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "platform/darwin_route_kernel.h"
#include "runtime/time.h"

namespace tessaro {

bool darwinGatewayServiceRouteMatches(std::span<const uint8_t> reply, int lanIndex, std::array<uint8_t, 4> target);

// One check with its cached socket and sequence run; every query goes
// through its lock. The kernel is made on first use.
class darwinGatewayServiceRoute {
 public:
  using KernelFactory = std::function<std::shared_ptr<DarwinRouteKernel>()>;
  explicit darwinGatewayServiceRoute(KernelFactory kernel) : makeKernel_(std::move(kernel)) {}
  ~darwinGatewayServiceRoute();
  darwinGatewayServiceRoute(const darwinGatewayServiceRoute&) = delete;
  darwinGatewayServiceRoute& operator=(const darwinGatewayServiceRoute&) = delete;

  bool allowed(int lanIndex, std::array<uint8_t, 4> target);
  // How long one exchange may wait for the answer.
  Duration timeout = std::chrono::seconds(2);

 private:
  void dropSocket();
  KernelFactory makeKernel_;
  std::mutex mu_;
  std::shared_ptr<DarwinRouteKernel> kernel_;
  int socket_ = -1;
  int sequence_ = 0;
};

// The route check of a manager whose commands reach the given simulated Mac.
std::function<bool(int, std::array<uint8_t, 4>)> gatewayServiceRouteAllowed(std::shared_ptr<MacHostSimulator> mac);

}  // namespace tessaro
