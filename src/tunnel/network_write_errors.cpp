// Reactions to trouble on the data path: a failed data-packet write is
// classified by its errno (a time-out or a temporary shortage is only
// logged, a lost link asks for a reconnect, a shutdown in progress is
// quiet); an unreachable host on a header read re-checks the tunnel
// interface and the managed routes, at most once every 5 seconds.
#include <cerrno>

#include "platform/mac_tools.h"
#include "tunnel/client.h"

namespace tessaro {

namespace {

constexpr Duration kRouteRecoverySpacing = std::chrono::seconds(5);

bool isTimeoutError(const Error& err) {
  if (errorIs(err, ErrIOTimeout) || errorIs(err, ErrDeadlineExceeded)) return true;
  return err.errnum() == ETIMEDOUT;
}

bool isTemporaryError(const Error& err) {
  const int e = err.errnum();
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ENOBUFS || e == ENOMEM;
}

// A write on a connection this side already closed or is closing.
bool isLocalCloseError(const Error& err) {
  return errorIs(err, errConnectionClosing) || errorIs(err, errConnectionUnavailable) || errorIs(err, ErrNetClosed) ||
         err.errnum() == EBADF;
}

bool isSevereError(const Error& err) {
  switch (err.errnum()) {
    case ECONNRESET:
    case EPIPE:
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Harborline::handleNetworkWriteError(const Error& err) {
  if (!err) return;
  if (isTimeoutError(err)) {
    logKey(LevelWarn, "NET", "network_write_timeout", err);
    return;
  }
  if (isTemporaryError(err)) {
    logKey(LevelWarn, "NET", "net.temporary_network_error", err);
    return;
  }
  auto [live, closing] = getConnSnapshot();
  if (isLocalCloseError(err) || !IsConnected() || !live || closing) {
    logWithLevel(LevelDebug, "NET", "Suppressing expected connection write error during shutdown: %v", err);
    return;
  }
  if (!isSevereError(err)) return;
  logErrorKey("severe_network_error", err);
  logKey(LevelInfo, "NET", "tcp_connection_disconnected_reconnect_restore_network");
  requestReconnect(tr("net.network_write_error", err));
}

void Harborline::handleDataRelayEnd(const sstpConnSession& bound, const Error& err) {
  if (!err || errorIs(err, errConnectionClosing) || errorIs(err, errConnectionUnavailable)) return;
  if (!IsConnected()) return;
  if (bound.conn && !isConnSessionCurrent(bound)) return;
  const std::string reason = Sprintf("Failed to send data via SSTP: %v", err);
  logWithLevel(LevelError, "TUN", "TUN -> SSTP data transmission stopped: %s; reconnecting", reason);
  requestReconnect(reason);
}

void Harborline::startRouteRecovery(const std::string& trigger) {
  // Under the lock, so that no recovery starts once closeRouteRecovery has
  // closed the door.
  std::lock_guard lock(routeRecoveryMu_);
  if (routeRecoveryClosed_) return;
  routeRecoveries_.reap();
  routeRecoveries_.start([this, trigger] { attemptRouteRecovery(trigger); });
}

void Harborline::closeRouteRecovery() {
  {
    std::lock_guard lock(routeRecoveryMu_);
    routeRecoveryClosed_ = true;
  }
  routeRecoveries_.joinAll();
}

void Harborline::reopenRouteRecovery() {
  std::lock_guard lock(routeRecoveryMu_);
  routeRecoveryClosed_ = false;
}

void Harborline::attemptRouteRecovery(const std::string& trigger) {
  {
    const MonoTime now = clock->monotonicNow();
    std::unique_lock lock(mutex);
    if (lastRecoveryTime && now - *lastRecoveryTime < kRouteRecoverySpacing) {
      lock.unlock();
      logKey(LevelDebug, "NET", "skipping_route_recovery_too_soon", trigger);
      return;
    }
    lastRecoveryTime = now;
  }
  logKey(LevelWarn, "NET", "client.start_route_or_interface_recovery", trigger);
  const std::string tun = networkManager->tunName;
  if (!tun.empty()) {
    CommandOutput probe = networkManager->runDirectCommand(mactools::kIfconfig, {tun});
    if (probe.err) {
      logErrorKey("client.tun_interface_invalid", tun, probe.err);
      logErrorKey("client.need_reestablish_vpn");
      return;
    }
  }
  if (Error err = networkManager->CheckAndRestoreRoutes()) {
    logKey(LevelWarn, "NET", "client.route_check_restore_failed", err);
  } else {
    logKey(LevelWarn, "NET", "client.route_check_restore_completed");
  }
  if (!tun.empty()) {
    logKey(LevelDebug, "NET", "client.ensure_interface_up", std::string("ifconfig ") + tun + " up");
    (void)networkManager->runDirectCommand(mactools::kIfconfig, {tun, "up"});
  }
  CommandOutput table = networkManager->runDirectCommand(mactools::kNetstat, {"-rn"});
  if (!table.err) logKey(LevelDebug, "NET", "client.current_route_table", table.output);
}

}  // namespace tessaro
