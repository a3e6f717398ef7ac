// The start-up recovery gate and the session's residual repair entries.
#include "tunnel/startup_recovery.h"

#include "base/process_state.h"
#include "base/startup_recovery.h"
#include "tunnel/client.h"

namespace tessaro {

Error Harborline::recoverNetworkOnStartupAfterCrash() {
  logKey(LevelWarn, "NET", "client.startup_network_recovery_begin");
  return hostNetwork->recoverOnStartup();
}

Error Harborline::repairResidualNetworkState() {
  return hostNetwork->repairResidualState(true);
}

Error runStartupRecoveryIfNeeded(Harborline* session) {
  // A null session succeeds without any check, while a session without a configuration skips only
  // this preparation.
  if (session && session->config) {
    if (Error err = session->prepareAdvancedManagers()) return err;
  }
  if (!session) return {};
  SessionHostNetwork& host = *session->hostNetwork;

  // Even when no recovery is due, a route conflict fails this call and records the need for
  // recovery both in the process flag and in the marker file.
  if (!host.shouldRecoverBeforeConnect(startupNetworkRecoveryNeeded())) {
    Error conflict = host.checkLegacyRouteConflicts();
    if (!conflict) return {};
    setStartupNetworkRecoveryNeeded(true);
    if (Error marker = markStartupRecoveryRequired()) return Error::Join({conflict, marker});
    return conflict;
  }

  setStartupNetworkRecoveryNeeded(true);
  // The marker is written before the repair starts, so a crash or a failed repair leaves it behind
  // as evidence.
  if (Error marker = markStartupRecoveryRequired()) return marker;
  if (Error err = session->recoverNetworkOnStartupAfterCrash()) return Errorf(kStartupRecoveryBlockedFormat, err);
  // The flag is cleared only once the marker is gone; if the removal fails, both the error and the
  // flag remain.
  if (Error err = removeNetworkState(networkStatePath(kStartupRecoveryMarkerFile))) return err;
  setStartupNetworkRecoveryNeeded(false);
  session->logKey(LevelInfo, "NET", "client.startup_network_recovery_completed");
  return {};
}

}  // namespace tessaro
