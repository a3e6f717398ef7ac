// Giving the host network back after a teardown: the evidence-based repair
// when the set-up left evidence on disk, else a restore against the network
// that is active now, conservatively, or a minimal clean-up.
#include "tunnel/client.h"

namespace tessaro {

Result<PhysicalNetworkProfile> Harborline::detectCurrentPhysicalProfile() {
  return networkHost->detectCurrentPhysicalProfile();
}

Result<PhysicalNetworkProfile> Harborline::detectProfileForDisconnectRestore() {
  // A restore follows the network that carries the default route now, not
  // the interface the tunnel was pinned to.
  if (config && !config->PhysicalInterface.empty()) return networkHost->detectAutomaticPhysicalProfile();
  return detectCurrentPhysicalProfile();
}

Error Harborline::flushDNSCache() {
  logDebugKey("SYS", "executing_dns_cache_clear");
  if (Error err = networkHost->flushDNSCache()) {
    logEnglishKey(LevelWarn, "SYS", "client.dns_cache_cleanup_failed", err);
    return err;
  }
  logKey(LevelInfo, "SYS", "dns_cache_clear_all_completed");
  return {};
}

Error Harborline::restoreNetworkAfterDisconnect() {
  if (networkHost->recoveryEvidencePresent()) return networkHost->repairResidualState(false);

  auto profile = detectProfileForDisconnectRestore();
  if (profile && profile->HasIdentity()) {
    logKey(LevelInfo, "NET", "client.detected_network_for_restore", profile->ServiceName, profile->InterfaceName,
           profile->IPMode, profile->DNSMode, profile->Router);
    return networkHost->restoreNetworkWithProfile(*profile);
  }
  const Error reason = profile ? Error::New("detected network profile has no identity") : profile.error();
  if (networkHost->hasActiveNetworkInterface()) {
    logKey(LevelWarn, "NET", "client.detect_network_failed_fallback", reason);
    return networkHost->restoreNetwork();
  }
  logKey(LevelWarn, "NET", "client.no_network_minimal_cleanup");
  return networkHost->restoreNetworkMinimalCleanup();
}

}  // namespace tessaro
