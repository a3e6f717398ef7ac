// The production host network of a session: the host network manager and
// the recovery manager over the simulated Mac, answering the session's
// restore, repair and reconnect questions.
#include "tunnel/session_host_network.h"

#include <algorithm>

#include "base/process_state.h"
#include "tunnel/client.h"

namespace tessaro {

// The session must outlive this object, which keeps a reference to it and hands the address of its
// translator to the network manager. The config pointer is shared with that manager too.
SessionHostNetwork::SessionHostNetwork(Harborline& session, Config* config, HostPtr host)
    : session_(session),
      config_(config),
      nm_({.host = std::move(host),
           .config = config,
           .logger = session.logger,
           .translator = &session.translator,
           .clock = session.clock}) {
  // No tun device is attached yet; zero would not do as the mark, since it is a valid descriptor.
  nm_.tunFd = -1;
}

// ---- SessionNetworkHost

bool SessionHostNetwork::recoveryEvidencePresent() {
  // A recovery manager is built for each call and reaches the config and network manager through
  // this object's RecoveryClient side. What has to last between calls, such as keptAside_,
  // therefore lives here.
  NetworkRecoveryManager recovery(this);
  if (stateFilePresent(recovery.snapshotPath())) return true;
  // The legacy snapshot counts only while the default path is in use; with another snapshot path,
  // a file at the legacy place is not taken as evidence.
  if (recovery.usesDefaultSnapshotPath() && stateFilePresent(NetworkRecoveryManager::legacySnapshotPath())) return true;
  return recovery.routeJournalPresent();
}

Error SessionHostNetwork::repairResidualState(bool finalize) {
  NetworkRecoveryManager recovery(this);
  return recovery.repairResidualState(finalize);
}

Result<PhysicalNetworkProfile> SessionHostNetwork::detectCurrentPhysicalProfile() {
  NetworkRecoveryManager recovery(this);
  return recovery.DetectCurrentPhysicalProfile();
}

Result<PhysicalNetworkProfile> SessionHostNetwork::detectAutomaticPhysicalProfile() {
  NetworkRecoveryManager recovery(this);
  return recovery.detectAutomaticPhysicalProfileDarwin();
}

Error SessionHostNetwork::restoreNetworkWithProfile(const PhysicalNetworkProfile& profile) {
  return nm_.RestoreNetworkWithProfile(profile);
}

bool SessionHostNetwork::hasActiveNetworkInterface() { return nm_.hasActiveNetworkInterface(); }
Error SessionHostNetwork::restoreNetwork() { return nm_.RestoreNetwork(); }
Error SessionHostNetwork::restoreNetworkMinimalCleanup() { return nm_.RestoreNetworkMinimalCleanup(); }
Error SessionHostNetwork::flushDNSCache() { return nm_.flushDNSCache(); }

Error SessionHostNetwork::clearBaseline() {
  NetworkRecoveryManager recovery(this);
  return recovery.ClearBaseline();
}

Result<std::pair<std::string, std::string>> SessionHostNetwork::physicalDefaultGateway() {
  auto gateway = nm_.getPhysicalDefaultGateway();
  if (!gateway) return Fail(gateway.error());
  // The gateway comes first and the interface name second; both are strings, so a swap would still
  // compile.
  return std::make_pair(gateway->gateway, gateway->interfaceName);
}

Result<PhysicalNetworkProfile> SessionHostNetwork::managedPhysicalProfile() { return nm_.managedPhysicalProfile(); }

Result<std::vector<std::string>> SessionHostNetwork::routePrefixes() {
  auto backend = nm_.effectiveRouteBackend();
  // A missing backend is an error and not an empty list, so the caller can tell it from a backend
  // that holds no routes.
  if (!backend) return Fail(Error::New("route backend unavailable"));
  auto routes = backend->List();
  if (!routes) return Fail(routes.error());
  std::vector<std::string> out;
  out.reserve(routes->size());
  for (const auto& r : *routes) out.push_back(r.Prefix);
  return out;
}

// ---- RecoveryClient

void SessionHostNetwork::recoveryLog(int level, std::string_view category, const std::string& text,
                                     const BilingualText& texts) {
  session_.logTranslated(level, category, text, texts);
}

const Translator* SessionHostNetwork::recoveryTranslator() { return &session_.translator; }

// Called back by the recovery manager; the list keeps the order of first report. Reports of dns,
// routes and dns again leave dns, routes.
void SessionHostNetwork::recoveryEvidenceKeptAside(const UnreadableEvidence& evidence) {
  std::lock_guard lock(keptAsideMu_);
  if (std::find(keptAside_.begin(), keptAside_.end(), evidence.setting) == keptAside_.end())
    keptAside_.push_back(evidence.setting);
}

std::vector<std::string> SessionHostNetwork::unrestoredAtStartup() {
  std::lock_guard lock(keptAsideMu_);
  // The copy is made before the lock is released, so the caller's list is unaffected by a later
  // repair.
  return keptAside_;
}

// ---- RouteMonitorClient

bool SessionHostNetwork::IsConnected() { return session_.IsConnected(); }
void SessionHostNetwork::requestReconnect(const std::string& reason) { session_.requestReconnect(reason); }
Error SessionHostNetwork::sendSstpEchoRequest() { return session_.sendSstpEchoRequest(); }

// ---- start-up and set-up

bool SessionHostNetwork::shouldRecoverBeforeConnect(bool staleLock) {
  NetworkRecoveryManager recovery(this);
  return recovery.ShouldRecoverBeforeConfigLoad(staleLock);
}

Error SessionHostNetwork::captureBaseline() {
  NetworkRecoveryManager recovery(this);
  return recovery.CaptureBaseline();
}

Error SessionHostNetwork::recoverOnStartup() {
  {
    // The list is emptied before the repair because the repair fills it; clearing afterwards would
    // lose what was just reported. The inner scope releases the mutex first, since
    // recoveryEvidenceKeptAside locks it again during the repair and a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard lock(keptAsideMu_);
    keptAside_.clear();
  }
  NetworkRecoveryManager recovery(this);
  // Start-up always finalizes, unlike the method above that leaves the choice to its caller. If
  // this returns an error, unrestoredAtStartup still gives the settings reported up to then.
  return recovery.repairResidualState(true);
}

}  // namespace tessaro
