// Giving the host network back after a connection: the profile restore, the
// retrying restore and the minimal clean-up. None stops at a failed step;
// failures are counted and only their number is returned, the causes go to
// the log.
#include <unistd.h>

#include <cerrno>

#include "hostnet/ip_text.h"
#include "hostnet/network.h"
#include "platform/interfaces.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// How long a profile restore waits for DHCP to bring the gateway back.
constexpr Duration kDHCPGatewayWait = std::chrono::seconds(15);
// Passed with the 15-second limit above, this gives about thirty probes at most, and fewer in
// practice because the time each probe takes counts against the same limit.
constexpr Duration kDHCPGatewayPoll = std::chrono::milliseconds(500);

// Addressed relative to the working directory, as earlier versions wrote it.
constexpr const char* kLegacyDNSBackupFile = "harborline-dns.backup";

// A backup that does not exist counts as removed, so the restores can call this repeatedly; any
// other unlink failure is returned with the file's name.
Error removeLegacyBackup() {
  if (::unlink(kLegacyDNSBackupFile) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, std::string("remove ") + kLegacyDNSBackupFile);
  }
  return {};
}

// Matches by prefix, so "utun4" and "tap0" are tunnels and "en0" is not.
bool tunnelDevice(std::string_view name) {
  return name.starts_with("utun") || name.starts_with("tun") || name.starts_with("tap");
}

}  // namespace

// Three attempts, with pauses of 4 and 6 seconds before the second and third when the earlier ones
// fail.
Error NetworkManager::RestoreNetwork() { return RestoreNetworkWithRetry(3); }

Error NetworkManager::removeGlobalDNSOverrideForProfileRestore() { return removeGlobalDNSOverride(); }

Error NetworkManager::renewDHCPForProfileRestore(const std::string& service) { return renewDHCPForService(service); }

// The setting alone does not decide: an IPv6 record still present is restored even with ManageIPv6
// off or no configuration, since otherwise the recorded state would never be given back. Only when
// both are absent is the step skipped, and that counts as success.
Error NetworkManager::restoreIPv6ForProfileRestore() {
  if ((!config || !config->ManageIPv6) && !ipv6RecordPresent()) {
    logText(LevelDebug, "%s", "skip restore IPv6 for profile restore: manage_ipv6 is disabled");
    return {};
  }
  return restoreIPv6();
}

Error NetworkManager::flushDNSCacheForProfileRestore() { return flushDNSCache(); }

Error NetworkManager::removeVPNRoutesForProfileRestore() {
  if (config && config->SetDefaultRoute) return removeVPNRoutesWithRetry();
  return {};
}

Error NetworkManager::removeProfileRestoreBackupFile() { return removeLegacyBackup(); }

// Runs each step whatever the earlier ones returned and adds up the failures. A DHCP profile
// without a service name whose DNS flush also fails, for example, reports 2. An unknown IP mode
// gives nothing to restore towards, so the retrying restore takes over completely.
Error NetworkManager::RestoreNetworkWithProfile(const PhysicalNetworkProfile& profile) {
  int failures = 0;
  logKey(LevelDebug, "network.restore_with_profile", profile.IPMode, profile.DNSMode);
  if (profile.IPMode == kNetworkConfigUnknown) {
    logKey(LevelWarn, "network.restore_profile_unknown_fallback", profile.ServiceName, profile.InterfaceName);
    return RestoreNetwork();
  }
  originalDefaultGateway.clear();
  if (removeGlobalDNSOverrideForProfileRestore()) ++failures;
  // Routes go before the DHCP wait below: the gateway probe refuses a default route that still
  // leads into a tunnel device, so with the tunnel's route in place the wait would run to its
  // limit and fail.
  if (Error err = removeVPNRoutesForProfileRestore()) {
    logKey(LevelError, "remove_vpn_routes_failed", err);
    ++failures;
  }
  if (profile.IPMode == kNetworkConfigDHCP) {
    logKey(LevelDebug, "network.restore_dhcp_dns", profile.ServiceName);
    // Renewal is addressed by service name, so without one there is nothing to renew, and the
    // gateway wait is skipped too.
    if (profile.ServiceName.empty()) {
      ++failures;
    } else if (Error err = renewDHCPForProfileRestore(profile.ServiceName)) {
      logKey(LevelWarn, "network.dhcp_renew_failed", profile.ServiceName, err);
      ++failures;
    } else {
      // A renewal that succeeded does not yet mean a usable route, so the step counts as done only
      // once a physical default gateway appears. The address itself is only logged.
      auto gateway = waitForPhysicalDefaultGateway(kDHCPGatewayWait, kDHCPGatewayPoll);
      if (!gateway) {
        logKey(LevelWarn, "network.failed_to_get_dhcp_gateway", gateway.error());
        ++failures;
      } else {
        logKey(LevelDebug, "network.saved_dhcp_gateway", *gateway);
      }
    }
  } else if (profile.IPMode == kNetworkConfigStatic) {
    // A static profile needs no lease, so nothing is renewed or waited for here; the shared steps
    // before and after still run.
    logKey(LevelDebug, "network.restore_static_profile_skip", profile.ServiceName, profile.InterfaceName);
  }
  if (restoreIPv6ForProfileRestore()) ++failures;
  if (flushDNSCacheForProfileRestore()) ++failures;
  // The backup file and the DNS servers held in memory are given up only after every step
  // succeeded, so a later restore can still use them. If removing the file fails, the map in
  // memory stays as well.
  if (failures == 0) {
    if (removeProfileRestoreBackupFile()) ++failures;
    else originalDNSServices.clear();
  }
  originalDefaultGateway.clear();
  logKey(LevelWarn, "network_restore_completed");
  if (failures == 0) return {};
  return Error::New(text("network.restore_partial_failure", failures));
}

// Each attempt repeats all the steps, including those that succeeded before, and only the last
// attempt's errors decide the result. With maxRetries at zero or below the loop never runs and the
// call returns success.
Error NetworkManager::RestoreNetworkWithRetry(int maxRetries) {
  MonoTime start = now();
  const bool backupDNS = config && config->BackupDNS;
  const bool restoreOnExit = config && config->RestoreOnExit;
  logKey(LevelDebug, "restore_network_start");
  logKey(LevelDebug, "restore_network_params", backupDNS, restoreOnExit);
  // Used for logging only; whether DNS is restored depends on the two configuration flags, not on
  // this map having entries.
  const bool haveBackup = !originalDNSServices.empty();
  logKey(LevelDebug, "dns_backup_state", haveBackup);
  if (haveBackup) {
    logKey(LevelDebug, "dns_backup_services_count", originalDNSServices.size());
    for (const auto& [service, servers] : originalDNSServices)
      logKey(LevelDebug, "dns_backup_service_entry", service, servers);
  }

  std::vector<Error> errors;
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    if (attempt > 1) {
      logKey(LevelDebug, "network.restore_retry_attempt", attempt, maxRetries);
      // The pause grows with the attempt number: 4 seconds before attempt 2, 6 seconds before
      // attempt 3.
      Duration wait = std::chrono::seconds(2 * attempt);
      logKey(LevelDebug, "network.waiting_before_retry", wait);
      pause(wait);
      // Up to 10 more seconds for an interface and a gateway; a network that is still not ready
      // does not cancel the attempt.
      if (!waitForNetworkReady(std::chrono::seconds(10))) {
        logKey(LevelWarn, "network.network_not_ready_continue_anyway");
      }
    }
    // Dropping the previous attempt's errors lets a retry that succeeds end the loop with success.
    errors.clear();
    if (restoreOnExit && backupDNS) {
      MonoTime step = now();
      logKey(LevelDebug, "start_restoring_dns");
      if (Error err = restoreDNSScutil()) {
        errors.push_back(Errorf("restoreDNS: %v", err));
        logKey(LevelError, "restore_dns_failed", err);
      } else {
        logKey(LevelWarn, "dns_restore_success");
      }
      logKey(LevelDebug, "network.step_duration", "restoreDNS", now() - step);
    } else {
      logKey(LevelDebug, "skip_dns_restore", restoreOnExit, backupDNS);
    }
    if (config && config->SetDefaultRoute) {
      MonoTime step = now();
      if (Error err = removeVPNRoutesWithRetry()) {
        errors.push_back(Errorf("removeVPNRoutes: %v", err));
        logKey(LevelError, "remove_vpn_routes_failed", err);
      }
      logKey(LevelDebug, "network.step_duration", "removeVPNRoutes", now() - step);
    }
    (void)closeTunInterface();
    (void)removeLegacyBackup();
    // Reached in each attempt whether or not the steps above failed. The results of closing the
    // tunnel and removing the backup file are discarded, so neither can cause a retry.
    originalDefaultGateway.clear();
    if (errors.empty()) break;
    if (attempt < maxRetries) {
      // Runs only when another attempt follows, because its waits serve that attempt.
      attemptNetworkRecovery(errors);
    } else {
      logKey(LevelError, "network.restore_all_retries_failed", maxRetries);
    }
  }
  logKey(LevelDebug, "network.restore_total_duration", now() - start);
  if (!errors.empty()) {
    logKey(LevelError, "network.restore_errors_summary", errors.size());
    for (size_t i = 0; i < errors.size(); ++i) logText(LevelError, "  [%d] %v", i + 1, errors[i]);
    logKey(LevelWarn, "network_restore_completed");
    // The number covers the last attempt only, so it is 1 or 2: DNS, routes or both.
    return Error::New(text("network.restore_partial_failure", errors.size()));
  }
  logKey(LevelWarn, "network_restore_completed");
  return {};
}

// Leaves out DHCP renewal, IPv6 and the cache flush. The DNS servers held in memory are discarded
// without being restored, even when an earlier step failed, so no later restore can rely on them.
Error NetworkManager::RestoreNetworkMinimalCleanup() {
  int failures = 0;
  logKey(LevelDebug, "network.minimal_cleanup_start");
  originalDefaultGateway.clear();
  if (removeGlobalDNSOverrideForProfileRestore()) ++failures;
  if (config && config->SetDefaultRoute) {
    if (Error err = removeVPNRoutesWithRetry()) {
      logKey(LevelWarn, "remove_vpn_routes_failed", err);
      ++failures;
    }
  }
  originalDNSServices.clear();
  if (removeLegacyBackup()) ++failures;
  logKey(LevelWarn, "network.minimal_cleanup_done");
  if (failures > 0) return Error::New(text("network.restore_partial_failure", failures));
  return {};
}

// One second try after a second's pause; the first error is dropped and the second result stands.
// Called from the three-attempt restore, this makes up to six recovery passes.
Error NetworkManager::removeVPNRoutesWithRetry() {
  Error err = recoverManagedRoutes();
  if (!err) return {};
  logKey(LevelDebug, "network.route_remove_retry", 1);
  pause(std::chrono::seconds(1));
  return recoverManagedRoutes();
}

// Ready means an active interface and a default gateway together. The gateway's device is not
// checked here, unlike in getPhysicalDefaultGateway. The deadline is tested before each probe, so
// a zero timeout returns false without probing.
bool NetworkManager::waitForNetworkReady(Duration timeout) {
  logKey(LevelDebug, "network.waiting_for_network_ready", timeout);
  MonoTime deadline = now() + timeout;
  while (now() < deadline) {
    if (hasActiveNetworkInterface()) {
      auto gateway = getDefaultGateway();
      if (gateway && !gateway->empty()) {
        logKey(LevelDebug, "network.network_ready_gateway", *gateway);
        return true;
      }
    }
    pause(std::chrono::milliseconds(500));
  }
  logKey(LevelWarn, "network.network_ready_timeout", timeout);
  return false;
}

// A failure to list the interfaces reads as none active, which makes waitForNetworkReady keep
// polling.
bool NetworkManager::hasActiveNetworkInterface() {
  auto all = lister().list();
  if (!all) return false;
  for (const auto& ifc : *all) {
    if (!ifc.up() || ifc.loopback() || tunnelDevice(ifc.name)) continue;
    for (const auto& a : ifc.ipv4) {
      // A link-local address is what a host assigns itself when DHCP has not answered, so it does
      // not show a working network.
      if (a.addr.isLoopback() || a.addr.isLinkLocal()) continue;
      logKey(LevelDebug, "network.found_active_interface", ifc.name, a.addr.toString());
      return true;
    }
  }
  return false;
}

// Changes nothing on the host; it only waits where time may help before the next attempt. Matching
// is by case-sensitive substring, and the first group that fits an error wins.
void NetworkManager::attemptNetworkRecovery(const std::vector<Error>& errors) {
  logKey(LevelDebug, "network.attempting_recovery");
  auto has = [](const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* p : parts)
      if (text.find(p) != std::string::npos) return true;
    return false;
  };
  for (const auto& err : errors) {
    const std::string& t = err.message();
    if (has(t, {"network is unreachable", "no route to host"})) {
      logKey(LevelDebug, "network.recovery_waiting_for_network");
      // The wait is per error, so two unreachable errors can take up to 30 seconds, before the
      // retry loop adds its own pause.
      waitForNetworkReady(std::chrono::seconds(15));
    } else if (has(t, {"no such device", "cannot find device"})) {
      logKey(LevelDebug, "network.recovery_device_closed_ok");
    } else if (has(t, {"not in table", "no such process", "not found"})) {
      logKey(LevelDebug, "network.recovery_route_already_removed");
    } else if (has(t, {"permission denied", "operation not permitted"})) {
      logKey(LevelWarn, "network.recovery_permission_issue");
    } else if (has(t, {"resource busy", "temporarily unavailable"})) {
      logKey(LevelDebug, "network.recovery_resource_busy");
      pause(std::chrono::seconds(2));
    }
  }
}

}  // namespace tessaro
