// The gateway heartbeat: each beat lists the control API's route records of
// this device, keeps those approved for this gateway, checks the gateway's
// health, probes LAN hosts and posts a numbered record bound to the live TLS
// tunnel. The acknowledgement is checked field by field; it keeps the
// server's forwarding lease alive and, for a paired gateway, renews the
// local route leases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_pairing_leases.h"
#include "gateway/gateway_reports.h"
#include "runtime/context.h"
#include "runtime/time.h"

typedef struct ssl_st SSL;

namespace tessaro {

inline constexpr std::string_view kGatewayBindingLabel = "EXPORTER-sstp-gateway-health-v1";

// 32 bytes exported from the tunnel's TLS connection, as 64 lower-case
// hexadecimal characters.
Result<std::string> gatewaySessionBinding(SSL* conn);

// What a beat needs of a running paired gateway.
class GatewayHeartbeatPaired {
 public:
  virtual ~GatewayHeartbeatPaired() = default;
  // The published prefixes the gateway can serve directly now.
  virtual Result<std::vector<IPv4Prefix>> directRoutes(const ContextPtr& ctx) = 0;
  virtual lanPairRouteLeases& leases() = 0;
};

// A child of ctx ending after at most `maximum`, or after the time left
// divided by `shares`.
CancelableContext gatewayHeartbeatSubcontext(const ContextPtr& ctx, Duration maximum, int64_t shares);

class gatewayHeartbeatSession {
 public:
  Config config;             // private copy, gateway section normalised
  std::string binding;       // 64 lower-case hex characters
  uint64_t sequence = 0;     // the first beat sends 1
  std::function<Error(const ContextPtr&)> health;
  std::function<Error(const ContextPtr&, const std::string& lan, const std::string& cidr, const std::string& target)>
      probe;
  std::string endpoint;      // the heartbeat address
  std::shared_ptr<GatewayHeartbeatPaired> paired;
  std::shared_ptr<Clock> clock = systemClock();

  // One beat: the next interval, or why the beat failed.
  Result<Duration> tick(const ContextPtr& ctx);
  // Beats until ctx ends; failures go to onFailure (may be empty).
  void run(const ContextPtr& ctx, const std::function<void(const Error&)>& onFailure);
};

// Builds the heartbeat of a configuration copy, a binding (from
// gatewaySessionBinding) and the session's gateway. The paired gateway is
// given when the mode is "paired_services".
Result<std::unique_ptr<gatewayHeartbeatSession>> newGatewayHeartbeat(const Config& config, const std::string& binding,
                                                                      GatewayManager& manager,
                                                                      std::shared_ptr<GatewayHeartbeatPaired> paired);

// A running heartbeat of one session; stopping (or destroying) it cancels
// the beats and joins the beat thread.
class GatewayHeartbeatRunner {
 public:
  GatewayHeartbeatRunner(std::unique_ptr<gatewayHeartbeatSession> session, ContextPtr sessionDone,
                         std::function<void(const Error&)> onFailure);
  ~GatewayHeartbeatRunner() { stop(); }
  GatewayHeartbeatRunner(const GatewayHeartbeatRunner&) = delete;
  GatewayHeartbeatRunner& operator=(const GatewayHeartbeatRunner&) = delete;
  void stop();

 private:
  std::unique_ptr<gatewayHeartbeatSession> session_;
  CancelFunc cancel_;
  StopFunc unwatch_;
  std::thread thread_;
};

// What the session's heartbeat start needs.
struct GatewayHeartbeatStart {
  const Config* config = nullptr;
  SSL* conn = nullptr;                  // the tunnel connection to bind to
  GatewayManager* manager = nullptr;
  bool localLANGatewayStopped = false;  // LAN sharing was stopped locally in this session
  bool networkReady = false;
  ContextPtr sessionDone;               // ends with the session
  // Warnings for the session's log (category "NET").
  std::function<void(const std::string&)> warn;
  // The binding of the tunnel connection when it must be taken under the
  // connection's own lock; when set it is used instead of `conn`.
  std::function<Result<std::string>()> binding;
};

// The session's start of the heartbeat: null (and no error) when the
// configuration calls for none; a running heartbeat otherwise. The caller
// stops a previous one first and keeps the result until teardown.
Result<std::unique_ptr<GatewayHeartbeatRunner>> startGatewayHeartbeat(const GatewayHeartbeatStart& start);

}  // namespace tessaro
