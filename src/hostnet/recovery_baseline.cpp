// The network baseline snapshot: captured before set-up changes anything,
// loaded (and migrated from its older location) by the restore, removed only
// when no owned route remains; and the start-up question whether a repair
// is due.
#include <sys/stat.h>

#include <cerrno>

#include "base/process_state.h"
#include "hostnet/network_recovery.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// ENOENT alone means "no file". Other failures, such as a permission error or an unreadable
// snapshot, stay errors, so the load never takes a baseline it could not read for one that does
// not exist.
bool missing(const Error& err) { return err.errnum() == ENOENT; }

}  // namespace

void MinimalRecoveryClient::recoveryLog(int level, std::string_view category, const std::string& text,
                                        const BilingualText& texts) {
  if (manager_ && manager_->logger) manager_->logger->logBilingual(level, category, text, texts);
}

// ---- the session's start-up operations, as the session would run them

Error RecoveryClient::recoverStartupDNS() {
  // The manager lives only for this call and works through this client. repairResidualState comes
  // in here for its DNS step.
  NetworkRecoveryManager recovery(this);
  return recovery.RestoreStartupDNS();
}

Result<std::string> RecoveryClient::getStartupDefaultRouteInterface() {
  NetworkManager* nm = recoveryNetworkManager();
  if (!nm) return Fail(Error::New("network manager unavailable"));
  return nm->getDefaultRouteInterface();
}

PhysicalGateway RecoveryClient::detectStartupPhysicalGateway() {
  NetworkRecoveryManager recovery(this);
  return recovery.DetectPhysicalGateway();
}

Error RecoveryClient::addStartupDefaultRoute(const std::string& gateway) {
  NetworkManager* nm = recoveryNetworkManager();
  if (!nm) return Error::New("network manager unavailable");
  // With sudo's -n a needed password makes the command fail instead of waiting at a prompt;
  // route's own -n keeps addresses numeric, so no name lookup is tried while the network is
  // broken.
  CommandOutput r = nm->runDNSCommand("", mactools::kSudo, {"-n", mactools::kRoute, "-n", "add", "default", gateway});
  if (!r.err) return {};
  const Translator* t = recoveryTranslator();
  const std::string key = "client.startup_add_default_route_failed";
  // Without a translator the message is the bare key; the command's error is kept as the cause
  // either way.
  std::string message = t ? t->Translate(key, r.err, r.output) : key;
  return Error::WithCauses(std::move(message), {r.err});
}

// ---- the recovery manager

NetworkRecoveryManager NewNetworkRecoveryManager(RecoveryClient* client) { return NetworkRecoveryManager(client); }

// Matches by prefix, so "utun4" and "tun0" count while "en0" does not. An empty name is not
// tunnel-like, so callers test for a missing device separately.
bool isTunnelLikeDevice(std::string_view name) {
  return name.starts_with("utun") || name.starts_with("tun") || name.starts_with("tap");
}

std::string NetworkRecoveryManager::snapshotPath() const {
  NetworkManager* nm = manager();
  return nm ? nm->baselinePath() : defaultBaselineSnapshotPath();
}

// Gates the older location: with a custom baseline path the legacy file is neither read, migrated
// nor counted as evidence.
bool NetworkRecoveryManager::usesDefaultSnapshotPath() const {
  return snapshotPath() == defaultBaselineSnapshotPath();
}

std::string NetworkRecoveryManager::legacySnapshotPath() { return std::string(kNetworkSnapshotFile); }

Error NetworkRecoveryManager::CaptureBaseline() {
  NetworkManager* nm = manager();
  Config* config = client ? client->recoveryConfig() : nullptr;
  // Userspace routing, or a client without manager or config, has no baseline to take; that is
  // success, not an error.
  if (!nm || !config || config->UserspaceRouting) return {};
  const std::string path = snapshotPath();

  // The profile must have an identity and a usable DNS target before the file is written, so a
  // stored baseline always has something to give back.
  auto profile = detectCurrentProfileForRestore();
  if (!profile) return profile.error();
  if (!profile->HasIdentity()) return Error::New("active physical network profile is unavailable");
  if (!profile->HasUsableDNSRestoreTarget())
    return Error::New("DNS baseline is unavailable; refusing to modify system networking");

  NetworkBaselineSnapshot snapshot;
  snapshot.Profile = *profile;
  snapshot.SavedAt = nm->clock()->now();
  // Tracked ownership with no DNSOverride yet means "DNS not changed so far". RestoreStartupDNS
  // relies on this pair to leave DNS alone after a run that stopped before touching it.
  snapshot.DNSOwnershipTracked = true;
  // An existing baseline belongs to a run that was never repaired; writing
  // over it would lose what that run must be given back.
  if (stateFilePresent(path))
    return Error::New("unresolved network snapshot; startup recovery is required before reconnecting");
  if (Error err = writeBaselineSnapshot(path, snapshot)) return Errorf("write network baseline snapshot: %w", err);
  logEnglishKey(LevelDebug, "NET", "network.baseline_snapshot_saved", profile->ServiceName, profile->InterfaceName);
  return {};
}

Error NetworkRecoveryManager::ClearBaseline() {
  // While the route journal exists, owned routes may still be live and the baseline may still be
  // needed, so it is kept. Routes must therefore be recovered before this call.
  if (client && manager() && routeJournalPresent())
    return Error::New("route recovery is incomplete; retaining network baseline");
  const std::string path = snapshotPath();
  // lstat does not follow links, so a dangling link at this path still counts as present and goes
  // on to removal. A missing file is success, which makes a second call harmless.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::FromErrno(errno, "lstat " + path);
  }
  if (Error err = removeNetworkState(path)) return err;
  logEnglishKey(LevelDebug, "NET", "network.baseline_snapshot_removed", path);
  return {};
}

// Gives a snapshot, an empty optional when no file exists, or an error. Callers must keep the last
// two apart: only the empty optional allows a restore without a baseline.
Result<std::optional<NetworkBaselineSnapshot>> NetworkRecoveryManager::loadBaselineSnapshot() {
  const std::string path = snapshotPath();
  auto snapshot = readBaselineSnapshot(path);
  if (snapshot) return std::optional<NetworkBaselineSnapshot>(std::move(*snapshot));
  if (!missing(snapshot.error())) return Fail(snapshot.error());
  if (usesDefaultSnapshotPath()) {
    auto legacy = readBaselineSnapshot(legacySnapshotPath());
    if (legacy) {
      // The new copy is written before the old file is removed, so a failure between the two steps
      // leaves at least one copy. The next load then finds the new path first.
      if (Error err = writeBaselineSnapshot(path, *legacy)) return Fail(err);
      if (Error err = removeNetworkState(legacySnapshotPath())) return Fail(err);
      return std::optional<NetworkBaselineSnapshot>(std::move(*legacy));
    }
    if (!missing(legacy.error())) return Fail(legacy.error());
  }
  return std::optional<NetworkBaselineSnapshot>();
}

// One piece of evidence is enough. File checks come first and the live route query last, so the
// system is asked only when the disk shows nothing.
bool NetworkRecoveryManager::ShouldRecoverBeforeConfigLoad(bool staleLock) {
  if (staleLock) return true;
  if (stateFilePresent(networkStatePath(kStartupRecoveryMarkerFile))) return true;
  if (stateFilePresent(snapshotPath())) return true;
  if (client && manager() && routeJournalPresent()) return true;
  if (client && manager() && manager()->ipv6RecordPresent()) return true;
  if (usesDefaultSnapshotPath() && stateFilePresent(legacySnapshotPath())) return true;
  if (!client) return false;
  // A host without a default route needs repair even without evidence.
  auto device = client->getStartupDefaultRouteInterface();
  // A failed lookup counts the same as an empty device name: both ask for a repair.
  return !device || device->empty();
}

}  // namespace tessaro
