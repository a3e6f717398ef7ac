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

// What a beat checks on the gateway it reports for.
class GatewayHeartbeatChecks {
 public:
  virtual ~GatewayHeartbeatChecks() = default;
  // The gateway's self-check (GatewayManager::Health); called once by a
  // beat that reports an approved route of a gateway that is not paired.
  virtual Error health(const ContextPtr& ctx) = 0;
  // A TCP connection to `target` (in `cidr`) from the address of the LAN
  // interface `lan` (probeGatewayLAN); called for each reported route with
  // a probe target once the self-check passed.
  virtual Error probe(const ContextPtr& ctx, const std::string& lan, const std::string& cidr,
                      const std::string& target) = 0;
};

// The checks of a gateway manager, which must outlive them: its self-check,
// and probes from the LAN interface of the host it was checked against.
std::shared_ptr<GatewayHeartbeatChecks> gatewayManagerChecks(GatewayManager& manager);

class gatewayHeartbeatSession {
 public:
  // `config`'s gateway section is normalised here; `endpoint` is the
  // heartbeat address; `paired` is the running paired gateway (null when
  // not paired); `clock` null: the system clock; `host`: whose routes the
  // requests to the control API follow.
  gatewayHeartbeatSession(Config config, std::string binding, std::string endpoint,
                          std::shared_ptr<GatewayHeartbeatChecks> checks, std::shared_ptr<GatewayHeartbeatPaired> paired,
                          std::shared_ptr<Clock> clock, HostPtr host = processHost());

  // One beat: the next interval, or why the beat failed.
  Result<Duration> tick(const ContextPtr& ctx);
  // Beats until ctx ends; failures go to onFailure (may be empty).
  void run(const ContextPtr& ctx, const std::function<void(const Error&)>& onFailure);

 private:
  Config config_;            // private copy, gateway section normalised
  std::string binding_;      // 64 lower-case hex characters
  std::string endpoint_;
  std::shared_ptr<GatewayHeartbeatChecks> checks_;
  std::shared_ptr<GatewayHeartbeatPaired> paired_;
  std::shared_ptr<Clock> clock_;
  HostPtr host_;
  uint64_t sequence_ = 0;    // the first beat sends 1
};

// Builds the heartbeat of a configuration copy, a binding (from
// gatewaySessionBinding) and the checks of the session's gateway. The
// paired gateway is kept only when the mode is "paired_services". The beats
// leave where `host` routes the control API.
Result<std::unique_ptr<gatewayHeartbeatSession>> newGatewayHeartbeat(const Config& config, const std::string& binding,
                                                                      std::shared_ptr<GatewayHeartbeatChecks> checks,
                                                                      std::shared_ptr<GatewayHeartbeatPaired> paired,
                                                                      std::shared_ptr<Clock> clock = nullptr,
                                                                      HostPtr host = processHost());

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
// configuration calls for none; a running heartbeat otherwise, on the host
// of the gateway manager. The caller stops a previous one first and keeps
// the result until teardown.
Result<std::unique_ptr<GatewayHeartbeatRunner>> startGatewayHeartbeat(const GatewayHeartbeatStart& start);

}  // namespace tessaro
