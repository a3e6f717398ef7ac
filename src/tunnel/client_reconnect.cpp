// The reconnect worker: tears the broken connection down, waits for the
// physical network, checks that the server name resolves, connects again
// inside the same connect lifecycle, waits for PPP and the network set-up and
// probes the new link, with exponential back-off between attempts. Every
// wait ends early when the connect lifecycle ends. Time comes from the
// session's clock.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

#include "dns/dns_proxy.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_negotiation.h"

namespace tessaro {

namespace {

constexpr Duration kMaxReconnectWait = std::chrono::seconds(60);
constexpr Duration kPauseAfterCleanup = std::chrono::milliseconds(500);
constexpr Duration kSettleAfterReconnect = std::chrono::seconds(2);
constexpr Duration kGatewayWait = std::chrono::seconds(15);
constexpr Duration kGatewayPoll = std::chrono::milliseconds(500);
constexpr Duration kGatewayRepairSpacing = std::chrono::seconds(2);
constexpr Duration kDNSVerifyLimit = std::chrono::seconds(10);
constexpr Duration kDNSFailurePause = std::chrono::seconds(2);
// A link that a reconnect brought up and that ended sooner than this (a
// server that ends every link right after its set-up) counts as a failed
// attempt: the next reconnect run goes on counting instead of starting anew.
constexpr Duration kShortLivedLink = std::chrono::seconds(60);
// How long a failed attempt waits for the PPP engine to say whether it
// ended the link.
constexpr Duration kEngineSettle = std::chrono::seconds(2);

// base × 2^(n−1), at most 60 s, also where the product would overflow.
Duration reconnectBackoff(Duration base, int64_t attempt) {
  if (base <= Duration::zero()) return Duration::zero();
  Duration wait = base;
  for (int64_t i = 1; i < attempt; ++i) {
    if (wait >= kMaxReconnectWait) return kMaxReconnectWait;
    wait *= 2;
  }
  return std::min(wait, kMaxReconnectWait);
}

bool isUsableRouter(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr != 0;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return !IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

}  // namespace

const Error errReconnectHealthCheckFailed = Error::Sentinel("health check failed after reconnect");
const Error errReconnectLinkDropped = Error::Sentinel("connection dropped immediately after reconnect");

std::string Harborline::reconnectReasonKind(const std::string& reason) const {
  // The reasons are the session's own catalogue texts; the part before the
  // first argument tells which one.
  auto madeFrom = [&](std::string_view key) {
    std::string text = tr(key);
    text.resize(std::min(text.size(), text.find('%')));
    return !text.empty() && reason.starts_with(text);
  };
  if (madeFrom("heartbeat_timeout_reconnect")) return "server_silent";
  if (madeFrom("route_monitor.network_changed_reason") || madeFrom("route_monitor.reconnect_reason"))
    return "network_changed";
  return "link_lost";
}

bool Harborline::requestReconnect(const std::string& reason) {
  bool suppressed;
  {
    std::shared_lock lock(mutex);
    suppressed = localShutdown || shouldExit;
  }
  if (suppressed) {
    logEnglishKey(LevelDebug, "CONN", "client.reconnect_request_suppressed_local_exit", reason);
    return false;
  }
  reconnectWorker->start(*this, reason);
  return true;
}

void Harborline::handleReconnect(const std::string& reason) {
  Duration cooldown = Duration::zero();
  int64_t firstAttempt = 1;
  Duration lived{};
  uint64_t endedLink = 0;  // the generation of a reconnected link that ended early
  {
    std::unique_lock lock(mutex);
    if (localShutdown || shouldExit || currentConnectLifecycle()->isDone()) {
      lock.unlock();
      logEnglishKey(LevelDebug, "CONN", "client.reconnect_aborted_local_exit", reason);
      return;
    }
    if (isReconnecting) {
      lock.unlock();
      logDebugKey("CONN", "reconnect_already_in_progress");
      return;
    }
    isReconnecting = true;
    if (lastDisconnectWasLocal && cooldownAfterDisconnect > Duration::zero()) {
      const Duration since = clock->monotonicNow() - lastDisconnectTime;
      if (since < cooldownAfterDisconnect) cooldown = cooldownAfterDisconnect - since;
    }
    lived = clock->monotonicNow() - lastReconnectUpAt;
    if (lastReconnectUpAttempt > 0 && lived < kShortLivedLink) {
      firstAttempt = lastReconnectUpAttempt + 1;
      endedLink = lastReconnectUpGeneration;
    }
    lastReconnectUpAttempt = 0;
    lastReconnectUpGeneration = 0;
    reconnectRefusedAttempt = 0;
  }
  struct ClearFlag {
    Harborline* h;
    ~ClearFlag() {
      std::unique_lock lock(h->mutex);
      h->isReconnecting = false;
    }
  } clearFlag{this};
  auto stopping = [this] { return connectionLifecycleCancelled() || ShouldExit(); };

  if (cooldown > Duration::zero()) {
    logKey(LevelInfo, "CONN", "waiting_before_reconnect", cooldown);
    if (!sleepForReconnect(cooldown)) return;
  }
  if (stopping()) {
    logEnglishKey(LevelDebug, "CONN", "client.reconnect_cancelled_before_execution", reason);
    return;
  }
  // What the window is told at each step of the run; the link counts as
  // connected again only after the health check below.
  ReconnectProgress progress;
  progress.Attempt = 1;
  progress.Limit = maxReconnectTries > 0 ? maxReconnectTries : 5;
  progress.Step = "connecting";
  progress.Reason = reason;
  progress.ReasonKind = reconnectReasonKind(reason);
  auto report = [&](std::string step, int64_t attempt, WallTime next = {}) {
    progress.Step = std::move(step);
    progress.Attempt = attempt;
    progress.NextAttemptAt = next;
    setReconnectProgress(progress);
  };
  // Inside the run the clean-ups' "disconnected" were steps of it; its end
  // is told once it is over, or the session's last word would stay
  // "reconnecting": connected again, given up with the reason, or stopped
  // (the user's disconnect or quit).
  enum class RunEnd { Stopped, Healthy, GaveUp };
  RunEnd end = RunEnd::Stopped;
  struct EndProgress {
    Harborline* h;
    const RunEnd& end;
    const ReconnectProgress& progress;
    ~EndProgress() {
      h->endReconnectProgress();
      if (end == RunEnd::GaveUp) h->setCoreState("error", h->reconnectGaveUpError().message());
      if (end == RunEnd::Stopped) {
        h->logKey(LevelInfo, "CONN", "reconnect_stopped_by_disconnect", progress.Attempt, progress.Limit);
        h->setCoreState("disconnected", "Disconnected");
      }
    }
  } endProgress{this, end, progress};
  report("connecting", 1);
  logKey(LevelInfo, "CONN", "starting_reconnect_process", reason);
  logDebugKey("CONN", "client.reconnect_config", maxReconnectTries, reconnectDelay);
  stopPerformanceMonitor();
  logDebugKey("CONN", "performance_monitor_stop_sent");
  (void)reconnectCh->tryReceive();
  if (maxReconnectTries <= 0) {
    logErrorKey("reconnect_config_error", maxReconnectTries);
    maxReconnectTries = 5;
  }
  logDebugKey("CONN", "restoring_network_before_reconnect");
  logDebugKey("CONN", "client.starting_reconnect_loop", maxReconnectTries);
  const Duration base = reconnectDelay;
  auto setAttempts = [this](int64_t n) {
    std::unique_lock lock(mutex);
    reconnectAttempts = n;
  };
  // What the user is told when the budget runs out.
  auto attemptFailed = [this, &progress](const Error& why) {
    progress.LastError = why;
    std::unique_lock lock(mutex);
    lastReconnectError = why;
  };
  // Why an attempt whose link went down failed: the PPP engine's failure
  // (the server's Terminate-Request) when it ended the link, else the end
  // of the call noted for that link's generation (the server's Call
  // Disconnect or Abort, or its close). The generation is the link's own,
  // taken while it was current: the teardown that the end of the call
  // caused has replaced the current one by then.
  auto linkFailure = [this](uint64_t generation, const Error& otherwise) {
    if (auto ppp = getPPPManager())
      if (Error failed = ppp->settledFailure(kEngineSettle)) return failed;
    if (Error ended = callEndCause(sstpConnSession{nullptr, generation}))
      return Errorf("%w: %w", otherwise, ended);
    return otherwise;
  };
  if (firstAttempt > 1) {
    logEnglishKey(LevelWarn, "CONN", "client.reconnect_link_ended_early", firstAttempt - 1, lived);
    attemptFailed(linkFailure(endedLink, Error::New(reason)));
    setAttempts(firstAttempt - 1);
  }

  for (int64_t n = firstAttempt; n <= maxReconnectTries; ++n) {
    if (stopping()) {
      logEnglishKey(LevelDebug, "CONN", "client.reconnect_cancelled_during_attempts", reason);
      return;
    }
    progress.Limit = maxReconnectTries;
    if (n >= 2) {
      const Duration wait = reconnectBackoff(base, n);
      report("waiting", n, clock->now() + std::chrono::duration_cast<WallTime::duration>(wait));
      logKey(LevelInfo, "CONN", "waiting_before_reconnect", wait);
      if (!sleepForReconnect(wait)) return;
      report("connecting", n);
    }

    Error cleanupErr;
    for (;;) {
      cleanupErr = Disconnect(true);
      if (!cleanupErr || !reconnectCleanupNeedsPhysicalNetwork()) break;
      // A clean-up that fails for want of the physical network keeps the
      // recovery state and does not spend an attempt.
      logEnglishKey(LevelWarn, "NET", "client.reconnect_cleanup_waiting_physical_network", cleanupErr);
      report("network", n);
      if (waitForPhysicalNetworkReadyBeforeReconnect()) return;
      if (!sleepForReconnect(kPauseAfterCleanup)) return;
      report("connecting", n);
    }
    if (cleanupErr) {
      logKey(LevelWarn, "NET", "disconnect_cleanup_failed", cleanupErr);
      attemptFailed(cleanupErr);
      setAttempts(n);
      continue;
    }
    if (!sleepForReconnect(kPauseAfterCleanup)) return;
    if (Error err = waitForPhysicalNetworkReadyBeforeReconnect()) {
      logEnglishKey(LevelDebug, "NET", "client.reconnect_cancelled_waiting_physical_network", err);
      return;
    }

    logKey(LevelInfo, "CONN", "reconnect_attempt_progress", n, maxReconnectTries);
    ensureDNSReadyForReconnect();
    if (stopping()) {
      logKey(LevelInfo, "CONN", "reconnect_cancelled_exit_requested");
      return;
    }

    auto results = prepareNetworkConfigurationResult();
    Error err = reconnectWorker->connect(*this);
    if (!err) err = reconnectWorker->waitForNetworkReady(*this, results);
    if (err) {
      logKey(LevelWarn, "CONN", "reconnect_attempt_failed", n, err);
      attemptFailed(err);
      setAttempts(n);
      // Another attempt cannot help: the server refused the password
      // (changed on the server since the link came up), which it would only
      // send again, or the profile needs more routes than the route journal
      // holds (on this network). The run ends here, with the refusal as its
      // cause.
      if (errorIs(err, errCHAPAuthenticationFailed) || errorIs(err, ErrRoutePlanTooLarge)) {
        std::unique_lock lock(mutex);
        reconnectRefusedAttempt = n;
        break;
      }
      continue;
    }
    const uint64_t link = currentConnSession().generation;
    logKey(LevelInfo, "CONN", "reconnect_successful");
    report("verifying", n);
    if (!sleepForReconnect(kSettleAfterReconnect)) return;
    if (!IsConnected()) {
      logEnglishKey(LevelWarn, "CONN", "client.reconnect_connection_dropped_retrying");
      attemptFailed(linkFailure(link, errReconnectLinkDropped));
      continue;
    }
    if (!reconnectWorker->checkHealth(*this)) {
      logKey(LevelWarn, "CONN", "reconnect_health_check_failed");
      attemptFailed(linkFailure(link, errReconnectHealthCheckFailed));
      continue;
    }
    logEnglishKey(LevelInfo, "CONN", "client.reconnect_health_check_passed");
    end = RunEnd::Healthy;
    endReconnectProgress();
    setCoreState("connected", "VPN network ready");
    loadDNSProxyRemotePoliciesAfterHealthCheck();
    setAttempts(0);
    {
      std::unique_lock lock(mutex);
      lastReconnectUpAt = clock->monotonicNow();
      lastReconnectUpAttempt = n;
      lastReconnectUpGeneration = link;
    }
    reconnectCh->trySend(1);
    return;
  }

  // A Disconnect during the last attempt ends it with the cancellation:
  // the run was stopped, not spent.
  if (connectionLifecycleCancelled()) return;
  Error last;
  int64_t refusedAt = 0;
  {
    std::shared_lock lock(mutex);
    last = lastReconnectError;
    refusedAt = reconnectRefusedAttempt;
  }
  if (refusedAt > 0) {
    logErrorText(reconnectGaveUpError());
  } else {
    logDebugKey("CONN", "client.reconnect_loop_ended_all_failed", maxReconnectTries);
    logErrorKey("all_reconnect_attempts_failed", maxReconnectTries, last);
  }
  logKey(LevelInfo, "CONN", "max_reconnect_attempts_reached_restore_network_exit");
  // Whatever is still connected is left politely before the teardown.
  leaveConnSessionPolitely(currentConnSession());
  if (Error err = Disconnect(true)) logKey(LevelWarn, "NET", "disconnect_cleanup_failed", err);
  forceRestoreDefaultRoute();
  {
    std::unique_lock lock(mutex);
    shouldExit = true;
  }
  end = RunEnd::GaveUp;
}

bool Harborline::sleepForReconnect(Duration d) {
  if (connectionLifecycleCancelled()) return false;
  if (d <= Duration::zero()) return true;
  Interrupt interrupt;
  StopFunc watch = AfterFunc(currentConnectLifecycle(), [&interrupt] { interrupt.wake(); });
  const bool elapsed = clock->sleepFor(d, interrupt);
  watch();
  return elapsed && !connectionLifecycleCancelled();
}

Error Harborline::waitForPhysicalNetworkReadyBeforeReconnect() {
  auto stopping = [this] { return connectionLifecycleCancelled() || ShouldExit(); };
  for (;;) {
    if (stopping()) return Error::New("reconnect cancelled while waiting for physical network");
    Error err = ensurePhysicalDefaultGatewayReadyForReconnect();
    if (!err) return {};
    if (stopping()) return err;
    logKey(LevelWarn, "NET", "client.reconnect_gateway_wait_continue", err);
  }
}

Error Harborline::ensurePhysicalDefaultGatewayReadyForReconnect() {
  const Duration limit = kGatewayWait;
  const Duration poll = kGatewayPoll;
  const MonoTime deadline = clock->monotonicNow() + limit;
  logKey(LevelInfo, "NET", "client.reconnect_gateway_wait_start", limit);
  Error last;
  std::optional<MonoTime> lastRepair;
  for (;;) {
    if (connectionLifecycleCancelled()) return ErrContextCanceled;
    auto gateway = networkHost->physicalDefaultGateway();
    if (gateway) {
      logKey(LevelInfo, "NET", "client.reconnect_gateway_wait_ready", gateway->first,
             gateway->second.empty() ? std::string("-") : gateway->second);
      return {};
    }
    last = gateway.error();
    if (connectionLifecycleCancelled() || ShouldExit()) return last;
    if (hasActiveNetworkForReconnectGatewayWait() &&
        (!lastRepair || clock->monotonicNow() - *lastRepair >= kGatewayRepairSpacing)) {
      if (Error err = repairNetworkForReconnectGatewayWait())
        logEnglishKey(LevelDebug, "NET", "client.reconnect_gateway_repair_pending", err);
      lastRepair = clock->monotonicNow();
    }
    if (clock->monotonicNow() >= deadline) {
      logKey(LevelWarn, "NET", "client.reconnect_gateway_wait_timeout", limit, last);
      return last;
    }
    if (!sleepForReconnect(poll)) return ErrContextCanceled;
  }
}

bool Harborline::hasActiveNetworkForReconnectGatewayWait() { return networkHost->hasActiveNetworkInterface(); }

Error Harborline::repairNetworkForReconnectGatewayWait() {
  std::lock_guard serial(disconnectMutex);
  if (connectionLifecycleCancelled()) return ErrContextCanceled;
  return networkHost->repairResidualState(true);
}

bool Harborline::reconnectCleanupNeedsPhysicalNetwork() {
  if (connectionLifecycleCancelled() || ShouldExit()) return false;
  if (!hasActiveNetworkForReconnectGatewayWait()) return true;
  auto profile = networkHost->managedPhysicalProfile();
  if (!profile) {
    auto routes = networkHost->routePrefixes();
    if (!routes) return false;
    for (const auto& prefix : *routes)
      if (prefix == "0.0.0.0/0") return false;
    return true;
  }
  if (profile->InterfaceName.empty()) return true;
  return !isUsableRouter(profile->Router);
}

void Harborline::ensureDNSReadyForReconnect() {
  if (connectionLifecycleCancelled() || isIPLiteral(serverHost)) return;
  if (Error err = flushDNSCache()) logKey(LevelDebug, "NET", "dns_cache_clear_failed", err);
  else logDebugKey("NET", "client.reconnect_dns_cache_flushed");
  logDebugKey("NET", "client.reconnect_dns_verify_start", serverHost);

  auto limited = WithTimeout(currentConnectLifecycle(), kDNSVerifyLimit);
  Result<std::vector<std::string>> addresses = Fail(Error::New("no addresses"));
  // The lookup has no time limit of its own: it runs on a session thread
  // (joined with the others) and the wait ends with the context.
  auto answer = std::make_shared<Channel<Result<std::vector<std::string>>>>(1);
  spawn([answer, resolver = systemResolver, host = serverHost] { answer->trySend(resolver->lookup(host)); });
  for (;;) {
    auto r = answer->receiveFor(std::chrono::milliseconds(50));
    if (r.status == RecvStatus::Ok) {
      addresses = std::move(*r.value);
      break;
    }
    if (limited.ctx->isDone()) {
      addresses = Fail(limited.ctx->err());
      break;
    }
  }
  limited.cancel();
  if (addresses && !addresses->empty()) {
    logKey(LevelInfo, "NET", "client.reconnect_dns_verify_ok", serverHost, addresses->front());
    return;
  }
  const Error why = addresses ? Error::New("no addresses") : addresses.error();
  logKey(LevelWarn, "NET", "client.reconnect_dns_verify_failed", serverHost, why);
  if (!connectionLifecycleCancelled()) {
    (void)flushDNSCache();
    (void)sleepForReconnect(kDNSFailurePause);
  }
}

void SessionReconnectWorker::start(Harborline& session, const std::string& reason) {
  session.spawn([&session, reason] { session.handleReconnect(reason); });
}

Error SessionReconnectWorker::connect(Harborline& session) {
  return session.connectWithContext(session.currentConnectLifecycle());
}

Error SessionReconnectWorker::waitForNetworkReady(Harborline& session, const std::shared_ptr<Channel<Error>>& results) {
  return session.waitForReconnectNetworkReady(results);
}

bool SessionReconnectWorker::checkHealth(Harborline& session) { return session.verifyConnectionHealth(); }

void Harborline::loadDNSProxyRemotePoliciesAfterHealthCheck() {
  std::shared_ptr<DnsProxy> proxy;
  {
    std::shared_lock lock(mutex);
    if (networkConfigured) proxy = dnsProxy;
  }
  // The proxy turns repeated calls into one background download.
  if (proxy) proxy->LoadRemotePoliciesAfterHealthCheck();
}

void Harborline::forceRestoreDefaultRoute() {
  std::lock_guard serial(disconnectMutex);
  if (connectionLifecycleCancelled()) return;
  if (Error err = networkHost->repairResidualState(true))
    logEnglishKey(LevelWarn, "NET", "client.network_recovery_pending", err);
}

}  // namespace tessaro
