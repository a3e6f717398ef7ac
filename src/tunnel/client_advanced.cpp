// The advanced network managers of a session: the LAN gateway with its
// heartbeat, the LAN-pairing visitor and route synchronisation. They recover
// their journals before every connect, start once the tunnel's device is up
// and stop at teardown, all under advancedMu. The advanced session marker
// (sessionDone) ties the work started for one connection to it, so that a
// replaced connection ends that work and a late activation gives up.
#include <chrono>

#include "base/data_directory.h"
#include "control/control_tls.h"
#include "control/route_sync_manager.h"
#include "control/route_sync_session.h"
#include "gateway/gateway_heartbeat.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_visitor.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {

namespace {

MonoTime realNow() { return std::chrono::steady_clock::now(); }

// Compares exact strings, so callers pass the mode of a normalized config. Any other mode, the
// empty one included, counts as unrestricted.
bool restrictedMode(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

}  // namespace

// One enabled feature is enough. A configured state file alone does not count here, although
// prepareAdvancedManagers still recovers from it.
bool advancedModeEnabled(const Config& config) {
  return config.RouteSync.enabled || config.Gateway.enabled ||
         (config.LANPairVisitor && config.LANPairVisitor->enabled);
}

// The caller holds advancedMu. Each session gets a new Signal rather than a reopened one, because
// startAdvancedNetwork detects a replaced connection by comparing the pointers.
void Harborline::openAdvancedSessionLocked() {
  closeAdvancedSessionLocked();
  ++sessionGeneration;
  sessionDone = std::make_shared<Signal>();
  sessionDoneContext = WithCancel(Background());
}

// The caller holds advancedMu. The signal is closed before the reference is dropped, so work that
// kept its own copy still learns of the end. With no session open this does nothing.
void Harborline::closeAdvancedSessionLocked() {
  if (sessionDone) sessionDone->close();
  if (sessionDoneContext.cancel) sessionDoneContext.cancel();
  sessionDone.reset();
  sessionDoneContext = CancelableContext{};
}

// Ends the marker and its context only; the managers keep running until stopAdvancedNetwork.
void Harborline::cancelAdvancedSession() {
  std::lock_guard lock(advancedMu);
  closeAdvancedSessionLocked();
}

// A gateway manager stays referenced after a stop, so its mere existence proves nothing and
// IsActive decides.
bool Harborline::hasAdvancedCleanup() {
  std::lock_guard lock(advancedMu);
  return sessionDone || networkReady || routeSyncDone || gatewayHeartbeat || lanPairVisitor ||
         (gatewayManager && gatewayManager->IsActive());
}

// Prepares the gateway, then route sync, then the visitor, and returns at the first failure. A
// manager is also built for a disabled feature that has a state file, so that a journal left from
// when it was enabled is still recovered.
Error Harborline::prepareAdvancedManagers() {
  if (!config) return {};
  std::lock_guard lock(advancedMu);
  if (config->Gateway.enabled || !config->Gateway.state_file.empty()) {
    // The gateway manager is reused across connects; only its recovery runs again.
    if (!gatewayManager) {
      GatewayManagerDeps gatewayDeps;
      gatewayDeps.host = host;
      if (!advancedRunDirectory.empty())
        gatewayDeps.forwardingLockPath = advancedRunDirectory + "/harborline-gateway/forwarding.lock";
      gatewayManager = std::make_shared<GatewayManager>(config->Gateway, std::move(gatewayDeps));
    }
    if (Error err = gatewayManager->Recover()) return Errorf("recover gateway state: %w", err);
  }
  if (config->RouteSync.enabled || !config->RouteSync.state_file.empty()) {
    // A manager whose stop failed stays referenced until its journal is
    // dealt with, but a stopped manager never starts again: the journal
    // goes to a fresh manager's recovery, so the next connection can sync.
    if (routeSyncManager && routeSyncManager->isStopped()) routeSyncManager.reset();
    if (!routeSyncManager) {
      RouteSyncManagerDeps routeDeps;
      routeDeps.host = host;
      // The callback holds a bare this, so the manager must not call it once the session object is
      // gone.
      routeDeps.timing = [this](std::string_view phase, MonoTime started) { logNetworkSetupTiming(phase, started); };
      routeSyncManager = std::make_shared<RouteSyncManager>(config->RouteSync, config->DeviceID, std::move(routeDeps));
    }
    if (Error err = routeSyncManager->Recover()) return Errorf("recover authorized routes: %w", err);
  }
  return prepareLANPairVisitorLocked();
}

// The caller holds advancedMu. Unlike the gateway manager, the visitor is rebuilt for each
// connect. If the old one fails to stop, it stays referenced, so that a later stop can try again,
// and the connect fails.
Error Harborline::prepareLANPairVisitorLocked() {
  if (!config || !config->LANPairVisitor || !config->LANPairVisitor->enabled) return {};
  if (lanPairVisitor) {
    if (Error err = lanPairVisitor->stop()) return err;
    lanPairVisitor.reset();
  }
  // With a run directory of /tmp/run the journal is
  // /tmp/run/harborline-lan-pairing/visitor-route.json; without one the fixed default path
  // applies.
  const std::string journal = advancedRunDirectory.empty()
                                  ? std::string(kLANPairVisitorRouteState)
                                  : advancedRunDirectory + "/harborline-lan-pairing/visitor-route.json";
  auto runtime = prepareLANPairVisitor(*config, newLANPairVisitorRoute(host, journal));
  if (!runtime) return runtime.error();
  lanPairVisitor = std::move(*runtime);
  return {};
}

Error Harborline::startLANPairVisitorLocked(const sstpConnSession& live, const std::string& tunName) {
  if (!config || !config->LANPairVisitor || !config->LANPairVisitor->enabled) return {};
  LANPairVisitorSession visitor;
  visitor.tun = tunName;
  // An interface that the host cannot find gets index 0.
  visitor.tunIndex = static_cast<int>(host->indexOf(tunName).value_or(0));
  visitor.host = host;
  visitor.vpnIP = config->LocalIP;
  if (live.conn) visitor.tunnelServerAddress = live.conn->remoteAddress();
  visitor.dataDirectory = guiDataDirectory();
  // Captures this connection by value, so the answer turns false for good once a newer generation
  // replaces it.
  visitor.current = [this, live] { return isConnSessionCurrent(live); };
  visitor.closing = errConnectionClosing;
  return startLANPairVisitor(*config, lanPairVisitor.get(), visitor);
}

// Both bindings are taken within one withTLS call and so describe the same TLS state. Without a
// connection they keep their default values.
Harborline::TunnelBindings Harborline::exportTunnelBindings(const ConnPtr& conn) {
  TunnelBindings bindings;
  if (!conn) return bindings;
  conn->withTLS([&](SSL* ssl) {
    bindings.routeSync = vpncore::RouteBinding(ssl);
    bindings.gateway = gatewaySessionBinding(ssl);
  });
  return bindings;
}

// The caller holds advancedMu and has already set networkReady, whose value is copied into the
// start parameters here.
Error Harborline::startGatewayHeartbeatLocked(Result<std::string> binding) {
  if (!config || !gatewayManager) return {};
  GatewayHeartbeatStart start;
  start.config = config;
  start.manager = gatewayManager.get();
  start.localLANGatewayStopped = localLANGatewayStopped;
  start.networkReady = networkReady;
  start.sessionDone = sessionDone ? sessionDoneContext.ctx : nullptr;
  // The binding was exported beforehand; each call returns that same result, or that same error,
  // without touching the TLS connection.
  start.binding = [binding = std::move(binding)] { return binding; };
  start.warn = [this](const std::string& line) { logWithLevel(LevelWarn, "NET", "%s", line); };
  auto heartbeat = startGatewayHeartbeat(start);
  if (!heartbeat) return heartbeat.error();
  // A successful start may yield no runner, and then the present one stays. The old runner is
  // stopped only after its successor exists, so a failed start leaves it in place.
  if (*heartbeat) {
    if (gatewayHeartbeat) gatewayHeartbeat->stop();
    gatewayHeartbeat = std::move(*heartbeat);
  }
  return {};
}

// Works in two steps. Under advancedMu it starts the gateway and the visitor and prepares route
// sync; it then releases the lock, checks that the connection still lives, and takes the lock
// again to start route sync and the heartbeat.
Error Harborline::startAdvancedNetwork(const PppEnginePtr& ppp) {
  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  // Read before advancedMu is taken; the bindings' export takes the send
  // lock, which comes after advancedMu.
  const sstpConnSession live = currentConnSession();
  TunnelBindings bindings = exportTunnelBindings(live.conn);
  std::shared_ptr<TunInterface> tun;
  {
    std::shared_lock lock(mutex);
    tun = tunInterface;
  }

  std::unique_ptr<routeSyncSession> prepared;
  SignalPtr remembered;
  {
    std::lock_guard lock(advancedMu);
    if (!sessionDone) return errConnectionClosing;
    // Keeping a reference also keeps the old signal's address from being reused, which makes the
    // later pointer comparison reliable.
    remembered = sessionDone;
    if (!tun) return Error::New("advanced networking requires a live TUN");
    // While localLANGatewayStopped is set, a reconnect does not bring back a gateway that
    // stopLocalLANGateway ended.
    if (config->Gateway.enabled && !localLANGatewayStopped) {
      if (!gatewayManager) return Error::New("gateway manager not prepared");
      if (Error err = gatewayManager->Start(tun->GetName(), config->LocalIP)) return err;
    }
    // An error from here on does not undo the gateway's start; stopAdvancedNetwork does that.
    if (Error err = startLANPairVisitorLocked(live, tun->GetName())) return err;
    const MonoTime t = realNow();
    auto session = prepareRouteSyncLocked(live.conn, tun->GetName(), std::move(bindings.routeSync));
    logNetworkSetupTiming("route_sync_prepare", t);
    if (!session) return session.error();
    prepared = std::move(*session);
  }

  // An Error tests true on failure, hence the negation. This check runs without advancedMu; a
  // session closed after it is caught by the marker comparison under the lock.
  const bool stillActive = !ensureNetworkSetupActive(ppp) && isConnSessionCurrent(live);
  std::lock_guard lock(advancedMu);
  if (sessionDone != remembered || !stillActive) {
    if (prepared) prepared->closeIdleConnections();
    return errConnectionClosing;
  }
  networkReady = true;
  startRouteSyncLocked(std::move(prepared));
  return startGatewayHeartbeatLocked(std::move(bindings.gateway));
}

// Ends the periodic work first and the managers after it. Failures are collected instead of
// returned at once, so one manager that cannot stop does not keep the others running. A visitor or
// route manager that failed stays referenced.
Error Harborline::stopAdvancedNetwork() {
  std::lock_guard lock(advancedMu);
  networkReady = false;
  if (gatewayHeartbeat) {
    gatewayHeartbeat->stop();
    gatewayHeartbeat.reset();
  }
  if (routeSyncCancel) {
    // The cancel must precede the wait below, which would otherwise last until the loop ended by
    // itself.
    routeSyncCancel();
    routeSyncCancel = nullptr;
  }
  if (routeSyncDone) {
    // The loop withdraws its routes (15 s at most) and never takes advancedMu.
    routeSyncDone->wait();
    routeSyncDone.reset();
  }
  std::vector<Error> errors;
  if (lanPairVisitor) {
    Error err = lanPairVisitor->stop();
    if (err) errors.push_back(Errorf("stop LAN pairing visitor: %w", err));
    else lanPairVisitor.reset();
  }
  if (routeSyncManager) {
    Error err = routeSyncManager->Stop();
    if (err) errors.push_back(Errorf("stop authorized routes: %w", err));
    else routeSyncManager.reset();
  }
  if (gatewayManager) {
    if (Error err = gatewayManager->stop(false)) errors.push_back(Errorf("stop gateway: %w", err));
  }
  return Error::Join(errors);
}

// Stops just the gateway; route sync and the visitor go on. Refused unless an enabled gateway runs
// in one of the two restricted modes.
Error Harborline::stopLocalLANGateway() {
  std::lock_guard lock(advancedMu);
  const std::string mode = config ? config->Gateway.normalized().mode : std::string();
  if (!config || !config->Gateway.enabled || !gatewayManager || !restrictedMode(mode)) {
    return Error::New("the VPN session has no enabled protected LAN gateway");
  }
  // Set before the stop, so that even after a failed stop startAdvancedNetwork will not start the
  // gateway again.
  localLANGatewayStopped = true;
  std::unique_ptr<GatewayHeartbeatRunner> heartbeat = std::move(gatewayHeartbeat);
  // A paired gateway's heartbeat keeps its peers' leases alive until they
  // have been told that the gateway stops.
  if (heartbeat && mode != "paired_services") {
    heartbeat->stop();
    heartbeat.reset();
  }
  // For nat_services the heartbeat has ended by now; for paired_services it runs through this call
  // and ends just after, whether or not the stop succeeded.
  Error err = gatewayManager->stop(true);
  if (heartbeat) heartbeat->stop();
  return err;
}

}  // namespace tessaro
