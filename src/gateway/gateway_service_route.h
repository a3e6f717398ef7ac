// Whether a service target is reached directly over the LAN interface: one
// RTM_GET on a routing socket, the answer checked for a connected, up,
// unicast route through that interface. On this platform the routing
// socket is the simulated Mac's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/darwin_route_kernel.h"
#include "runtime/time.h"

namespace tessaro {

bool darwinGatewayServiceRouteMatches(std::span<const uint8_t> reply, int lanIndex, std::array<uint8_t, 4> target);

// The route check of the service modes and of the paired gateway.
class GatewayServiceRoute {
 public:
  virtual ~GatewayServiceRoute() = default;
  // Whether `target` is reached directly (a connected, up, unicast route)
  // through the interface with the host's index `lanIndex`. Called at
  // start for every grant and for every packet of a service flow; safe to
  // call from several threads.
  virtual bool allowed(int lanIndex, std::array<uint8_t, 4> target) = 0;
};

// The check over a routing socket of the simulated Mac: one cached socket
// and its own run of sequence numbers, every query under its lock, each
// answer awaited for at most 2 s. The kernel stand-in is made on first use.
class darwinGatewayServiceRoute : public GatewayServiceRoute {
 public:
  explicit darwinGatewayServiceRoute(std::shared_ptr<MacHostSimulator> mac) : mac_(std::move(mac)) {}
  ~darwinGatewayServiceRoute() override;
  darwinGatewayServiceRoute(const darwinGatewayServiceRoute&) = delete;
  darwinGatewayServiceRoute& operator=(const darwinGatewayServiceRoute&) = delete;

  bool allowed(int lanIndex, std::array<uint8_t, 4> target) override;

 private:
  void dropSocket();
  std::shared_ptr<MacHostSimulator> mac_;
  std::mutex mu_;
  std::shared_ptr<DarwinRouteKernel> kernel_;
  int socket_ = -1;
  int sequence_ = 0;
};

// The route check of a manager whose commands reach the given simulated Mac.
std::shared_ptr<GatewayServiceRoute> gatewayServiceRouteAllowed(std::shared_ptr<MacHostSimulator> mac);

}  // namespace tessaro
