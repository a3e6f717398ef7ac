// Disconnect and teardown: every end of a connection (the user's
// disconnect, the end of a run, a server Call Disconnect, a failed set-up,
// the clean-up before a reconnect attempt) goes through disconnectLocked.
#include <chrono>

#include "dns/dns_proxy.h"
#include "hostnet/network_timing.h"
#include "hostnet/route_monitor.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/sstp/sstp_wire.h"
#include "tunnel/dataplane/utun.h"

namespace tessaro {

namespace {

// A peer that does not read must not hold the teardown up.
constexpr Duration kCallDisconnectWriteLimit = std::chrono::milliseconds(250);
// Gives the system time to remove the interface and its routes before the
// host's routes and DNS are restored.
constexpr Duration kPauseAfterTunClose = std::chrono::milliseconds(500);

MonoTime realNow() { return std::chrono::steady_clock::now(); }

}  // namespace

void Harborline::logNetworkCleanupTiming(std::string_view stage, MonoTime start) {
  if (!isNetworkCleanupTimingStage(stage)) return;
  logTrace(LevelInfo, "NET", kNetworkCleanupTimingFormat, std::string(stage), timingElapsedMs(realNow() - start));
}

Error Harborline::Disconnect(bool abnormal) {
  const MonoTime start = realNow();
  if (!abnormal) cancelConnectLifecycle();
  Error err;
  {
    const MonoTime waitStart = realNow();
    std::lock_guard serial(disconnectMutex);
    logNetworkCleanupTiming("disconnect_lock_wait", waitStart);
    err = disconnectLocked(abnormal);
  }
  logNetworkCleanupTiming("disconnect_total", start);
  return err;
}

Error Harborline::disconnectConnSession(const sstpConnSession& session, bool abnormal, bool* tornDown) {
  const MonoTime start = realNow();
  Error err;
  bool current = false;
  {
    const MonoTime waitStart = realNow();
    std::lock_guard serial(disconnectMutex);
    logNetworkCleanupTiming("disconnect_lock_wait", waitStart);
    current = isConnSessionCurrent(session);
    if (current) err = disconnectLocked(abnormal);
  }
  if (tornDown) *tornDown = current;
  logNetworkCleanupTiming("disconnect_total", start);
  return err;
}

Error Harborline::restoreNetworkAfterSetupFailure(const Error& cause) {
  logEnglishKey(LevelWarn, "NET", "client.network_setup_failed_cleaning", cause);
  // Abnormal: the connect lifecycle stays alive for the reconnect.
  if (Error err = Disconnect(true)) {
    logKey(LevelWarn, "NET", "disconnect_cleanup_failed", err);
    return err;
  }
  return {};
}

Error Harborline::disconnectLocked(bool isAbnormal) {
  cancelConnectingAttempt();

  auto [snapshotConn, snapshotClosing] = getConnSnapshot();
  const bool activeConn = snapshotConn && !snapshotClosing;
  const bool heartbeat = hasActiveHeartbeat();
  const bool advancedPending = hasAdvancedCleanup();
  const bool proxyPresent = hasDNSProxy();
  const bool monitorPresent = hasRouteMonitor();

  ConnPtr detached;
  PppEnginePtr ppp;
  bool wasConnected = false;
  {
    std::unique_lock lock(mutex);
    if (!isAbnormal) localShutdown = true;
    const bool work = advancedPending || connected || activeConn || heartbeat || monitorPresent ||
                      networkConfigured || proxyPresent || tunInterface || dataRelay;
    if (!work) return {};
    wasConnected = connected;
    connected = false;
    tunInitializing.reset();
    detached = detachConnForShutdown();
    ppp = pppManager;
  }
  // Logged after the lock: the event sink may read the session.
  if (wasConnected || activeConn) logKey(LevelInfo, "CONN", "disconnecting_sstp_connection");
  else logEnglishKey(LevelDebug, "CONN", "client.cleaning_without_sstp_connection");

  stopSstpEchoKeepAlive();
  reportSuppressedLines(true);

  if (detached) {
    if (!isAbnormal) {
      Error werr = detached->setWriteDeadline(realNow() + kCallDisconnectWriteLimit);
      if (!werr) {
        const auto message = sstpControlHeader(SSTP_MSG_CALL_DISCONNECT, 0);
        const std::span<const uint8_t> parts[1] = {message};
        werr = writeConnBuffers(detached, parts);
      }
      if (werr && !isExpectedConnCloseError(werr))
        logEnglishKey(LevelDebug, "CONN", "client.call_disconnect_write_failed", werr);
    }
    detached->closeRaw();
  }

  cancelAdvancedSession();
  if (ppp) ppp->Stop();

  // A network set-up still running finishes or gives up (it sees the
  // stopped engine) before anything it installs is taken away.
  { std::lock_guard setupBarrier(networkSetupMu); }

  std::shared_ptr<DataRelay> relay;
  std::shared_ptr<TunInterface> tun;
  bool configured = false;
  {
    std::unique_lock lock(mutex);
    relay = std::move(dataRelay);
    tun = std::move(tunInterface);
    dataRelay.reset();
    tunInterface.reset();
    configured = networkConfigured;
  }
  std::shared_ptr<DnsProxy> proxy = takeDNSProxy();
  std::shared_ptr<RouteMonitor> monitor = takeRouteMonitor();

  Error advancedErr;
  {
    const MonoTime t = realNow();
    advancedErr = stopAdvancedNetwork();
    logNetworkCleanupTiming("advanced_stop", t);
  }

  Error proxyErr;
  if (proxy) {
    logEnglishKey(LevelDebug, "NET", "client.dns_proxy_stopping");
    const MonoTime t = realNow();
    proxyErr = proxy->Stop();
    logNetworkCleanupTiming("dns_proxy_stop", t);
    if (proxyErr) logEnglishKey(LevelWarn, "NET", "client.dns_proxy_stop_error", proxyErr);
  }
  // The domestic upstreams derived from this network, and the physical
  // interface found for them, go with the proxy: the configuration holds
  // what it was configured with again.
  if (networkManager && config) {
    networkManager->clearDerivedDNSUpstreams(config->DnsProxyConfig);
    config->DnsProxyConfig.physicalNameServers.clear();
    config->DnsProxyConfig.detectedPhysicalBindAddr.clear();
    config->DnsProxyConfig.detectedPhysicalDialControl = nullptr;
  }

  if (monitor) {
    const MonoTime t = realNow();
    monitor->Stop();  // returns once the monitor has exited
    logNetworkCleanupTiming("route_monitor_stop", t);
    logDebugKey("NET", "route_monitor.stopped_cleanup");
  }

  // A route recovery still running would rebuild the tunnel's routes behind
  // the restore; it ends (its commands are bounded) before anything is
  // given back, and none starts until this teardown is over.
  closeRouteRecovery();

  stopPerformanceMonitor();
  logDebugKey("CONN", "performance_monitor_stopped_on_disconnect");

  if (relay) relay->Stop();

  Error tunErr;
  if (tun) {
    const MonoTime t = realNow();
    tunErr = tun->Close();
    logNetworkCleanupTiming("tun_close", t);
    if (tunErr) {
      logEnglishKey(LevelWarn, "NET", "client.tun_close_failed", tunErr);
      // Kept for the next teardown, with its relay, whose read only ends
      // once the device is closed.
      std::unique_lock lock(mutex);
      if (!tunInterface) tunInterface = tun;
      if (relay && !dataRelay) dataRelay = relay;
    }
    Interrupt never;
    clock->sleepFor(kPauseAfterTunClose, never);
  }
  if (relay && !tunErr) relay->join();

  Error restoreErr;
  Error flushErr;
  if (configured) {
    logKey(LevelInfo, "NET", "restoring_network_config_after_disconnect");
    restoreErr = restoreNetworkAfterDisconnect();
    if (restoreErr) logKey(LevelWarn, "NET", "restore_network_config_failed", restoreErr);
    logDebugKey("NET", "clearing_dns_cache");
    flushErr = flushDNSCache();
    if (flushErr) logKey(LevelWarn, "NET", "dns_cache_clear_failed", flushErr);
    else logDebugKey("NET", "dns_cache_clear_completed");
  }

  Error cleanup = Error::Join({advancedErr, proxyErr, restoreErr, tunErr, flushErr});
  if (!cleanup) {
    const MonoTime t = realNow();
    if (Error e = networkHost->clearBaseline()) {
      cleanup = Errorf("finalize network recovery: %w", e);
      logTranslated(LevelWarn, "NET", cleanup.message(), linesWatched() ? errorTexts(cleanup) : BilingualText{});
    }
    logNetworkCleanupTiming("snapshot", t);
  }

  if (ppp && config) {
    ppp->Stop();
    PppEnginePtr fresh = pppFactory(*this, config->Username, config->Password);
    {
      std::unique_lock lock(mutex);
      if (pppManager == ppp) pppManager = fresh;
    }
    logDebugKey("PPP", "ppp_manager_reset_for_reconnect");
  }

  {
    std::unique_lock lock(mutex);
    // A failed restore keeps the host marked as configured, so that the
    // next teardown restores again.
    networkConfigured = static_cast<bool>(cleanup);
    lastDisconnectTime = clock->monotonicNow();
    lastDisconnectWasLocal = true;
  }
  reopenRouteRecovery();
  logKey(LevelInfo, "CONN", "sstp_connection_disconnected");
  setCoreState("disconnected", "Disconnected");
  return cleanup;
}

}  // namespace tessaro
