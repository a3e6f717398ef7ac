// The session's host network: the host network manager of one session
// over the host's tools (on this platform the simulated Mac), the recovery
// manager's view of the session, and the route monitor's. It is the
// production SessionNetworkHost; tests that do not touch a host give the
// session a recording fake instead.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "hostnet/route_monitor.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "tunnel/session_network_host.h"

namespace tessaro {

class Harborline;

class SessionHostNetwork : public SessionNetworkHost, public RecoveryClient, public RouteMonitorClient {
 public:
  SessionHostNetwork(Harborline& session, Config* config, HostPtr host);

  NetworkManager& manager() { return nm_; }
  const HostPtr& host() { return nm_.host(); }

  // ---- SessionNetworkHost
  bool recoveryEvidencePresent() override;
  Error repairResidualState(bool finalize) override;
  Result<PhysicalNetworkProfile> detectCurrentPhysicalProfile() override;
  Result<PhysicalNetworkProfile> detectAutomaticPhysicalProfile() override;
  Error restoreNetworkWithProfile(const PhysicalNetworkProfile& profile) override;
  bool hasActiveNetworkInterface() override;
  Error restoreNetwork() override;
  Error restoreNetworkMinimalCleanup() override;
  Error flushDNSCache() override;
  Error clearBaseline() override;
  Result<std::pair<std::string, std::string>> physicalDefaultGateway() override;
  Result<PhysicalNetworkProfile> managedPhysicalProfile() override;
  Result<std::vector<std::string>> routePrefixes() override;

  // ---- RecoveryClient
  Config* recoveryConfig() override { return config_; }
  NetworkManager* recoveryNetworkManager() override { return &nm_; }
  void recoveryLog(int level, std::string_view category, const std::string& text) override;
  const Translator* recoveryTranslator() override;
  void recoveryEvidenceKeptAside(const UnreadableEvidence& evidence) override;

  // ---- RouteMonitorClient
  bool IsConnected() override;
  void requestReconnect(const std::string& reason) override;
  Error sendSstpEchoRequest() override;

  // Whether the start-up gate must repair before the next connection.
  bool shouldRecoverBeforeConnect(bool staleLock);
  Error checkLegacyRouteConflicts() { return nm_.checkLegacyRouteConflicts(); }
  // Writes the baseline snapshot before the set-up changes anything.
  Error captureBaseline();
  // The start-up repair of an earlier run's leftovers.
  Error recoverOnStartup();
  // What the last start-up repair could not restore because its record was
  // unreadable and kept aside ("routes", "dns", "ipv6"), each once.
  std::vector<std::string> unrestoredAtStartup();

 private:
  Harborline& session_;
  Config* config_;
  NetworkManager nm_;
  std::mutex keptAsideMu_;
  std::vector<std::string> keptAside_;  // settings, since the last start-up repair began
};

}  // namespace tessaro
