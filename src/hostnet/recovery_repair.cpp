// Residual repair after a disconnect, a crash or the user's repair action:
// owned routes, then DNS, then the physical default route, each step
// refusing where the live state holds something this client did not record.
#include <chrono>

#include "base/process_state.h"
#include "hostnet/ip_text.h"
#include "hostnet/network_recovery.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"

namespace tessaro {

namespace {

// The live unscoped default route, if there is exactly one.
Result<std::optional<ownedRoute>> unscopedDefaultRoute(const std::vector<ownedRoute>& routes) {
  std::optional<ownedRoute> found;
  for (const auto& r : routes) {
    if (r.Prefix != "0.0.0.0/0" || r.Scoped) continue;
    if (found) return Fail(Errorf("ambiguous routes for %s; refusing to modify them", r.Prefix));
    found = r;
  }
  return found;
}

bool ownsLiveRoute(const RecoveryRouteEntry& entry, const ownedRoute& live) {
  const ownedRoute& rec = entry.Route;
  if (entry.Kind != "vpn" || rec.Prefix != live.Prefix || rec.Scoped != live.Scoped) return false;
  if (rec.Scoped && rec.Index != live.Index) return false;
  return rec.Gateway == live.Gateway && rec.Interface == live.Interface && rec.Index == live.Index && rec.Tagged &&
         live.Tagged && rec.Marker == live.Marker;
}

}  // namespace

// ---- the owned-route journal, as the manager hands it to recovery

bool NetworkRecoveryManager::routeJournalPresent() {
  NetworkManager* nm = manager();
  return nm && nm->recoveryRoutes().journalPresent();
}

Error NetworkRecoveryManager::recoverManagedRoutes() {
  NetworkManager* nm = manager();
  if (!nm) return Error::New("owned-route journal recovery is unavailable");
  return nm->recoveryRoutes().recoverManagedRoutes();
}

Error NetworkRecoveryManager::checkLegacyRouteConflicts() {
  NetworkManager* nm = manager();
  if (!nm) return {};
  return nm->recoveryRoutes().checkLegacyRouteConflicts();
}

Result<std::vector<RecoveryRouteEntry>> NetworkRecoveryManager::loadRouteJournal() {
  NetworkManager* nm = manager();
  if (!nm) return Fail(Error::New("owned-route journal is unavailable"));
  return nm->recoveryRoutes().loadJournal();
}

// ---- recovery files that cannot be read

Result<std::vector<UnreadableEvidence>> NetworkRecoveryManager::keepUnreadableEvidenceAside() {
  std::vector<UnreadableEvidence> kept;
  NetworkManager* nm = manager();
  if (!client || !nm) return kept;
  struct Record {
    const char* setting;
    const char* what;  // as the log line names what the file recorded
    std::string path;
  };
  std::vector<Record> records = {{"routes", "routes", nm->routeJournalFile()},
                                 {"dns", "DNS settings", snapshotPath()},
                                 {"ipv6", "IPv6 settings", nm->ipv6RecordPath()}};
  if (usesDefaultSnapshotPath()) records.push_back({"dns", "DNS settings", legacySnapshotPath()});
  for (const Record& r : records) {
    // The file's form only: a record that reads but does not validate is
    // its owner's to refuse, and stays where it is.
    Error why = readNetworkState(r.path, nullptr);
    if (!errorIs(why, ErrUnreadableNetworkState)) continue;
    auto keptAs = keepUnreadableFile(r.path);
    if (!keptAs) return Fail(Errorf("keep unreadable recovery file %s: %w", r.path, keptAs.error()));
    if (Error err = removeNetworkState(r.path)) return Fail(err);
    UnreadableEvidence evidence{r.setting, r.path, *keptAs, why};
    client->recoveryLog(LevelWarn, "NET",
                        Sprintf("Recovery file %s could not be read (%v); kept as %s. The %s it recorded are not "
                                "restored: check them by hand",
                                r.path, why, *keptAs, r.what));
    client->recoveryEvidenceKeptAside(evidence);
    kept.push_back(std::move(evidence));
  }
  return kept;
}

// ---- the repair

Error NetworkRecoveryManager::repairResidualState(bool finalize) {
  if (!client || !manager()) return {};
  // A file that can never be read would block every repair, and every
  // connection after it, for good: it is kept aside and the repair goes
  // on with what the other files recorded.
  if (auto kept = keepUnreadableEvidenceAside(); !kept) return kept.error();

  Error routeErr = recoverManagedRoutes();
  if (Error err = checkLegacyRouteConflicts()) return Error::Join({routeErr, err});
  if (routeErr) {
    // Routes stay broken, but DNS may still be given back when the default
    // route, if tunnel-like, is provably ours.
    if (Error err = verifyDNSRecoveryRouteOwnership()) return Error::Join({routeErr, err});
  } else {
    auto device = client->getStartupDefaultRouteInterface();
    if (device && isTunnelLikeDevice(*device))
      return Errorf("unowned VPN default route on %s; cannot safely repair this network", *device);
  }

  const MonoTime dnsStart = std::chrono::steady_clock::now();
  Error dnsErr = client->recoverStartupDNS();
  // The DNS restore gives IPv6 back along with DNS; a record it did not
  // reach (no baseline left) is given back here, so it never outlives the
  // repair unnoticed.
  if (!dnsErr && manager()->ipv6RecordPresent()) dnsErr = restoreStartupIPv6();
  manager()->logNetworkCleanupTiming("dns_restore", dnsStart);
  if (dnsErr) return Error::Join({routeErr, dnsErr});
  if (routeErr) return routeErr;

  PhysicalGateway gw = client->detectStartupPhysicalGateway();
  if (!isIPv4(gw.router) || gw.interfaceName.empty())
    return Error::New("physical gateway unavailable; recovery remains pending");

  auto device = client->getStartupDefaultRouteInterface();
  if (device && !device->empty()) {
    if (isTunnelLikeDevice(*device))
      return Errorf("unowned VPN default route on %s; cannot safely remove it", *device);
    if (Error err = verifyPhysicalDefaultRoute(gw.router, gw.interfaceName)) return err;
  } else {
    client->recoveryLog(LevelWarn, "NET",
                        Sprintf("Restoring physical default route via %s on %s", gw.router, gw.interfaceName));
    if (Error err = client->addStartupDefaultRoute(gw.router)) return err;
    if (Error err = verifyPhysicalDefaultRoute(gw.router, gw.interfaceName)) return err;
  }
  if (finalize) return ClearBaseline();
  return {};
}

Error NetworkRecoveryManager::verifyDNSRecoveryRouteOwnership() {
  NetworkManager* nm = manager();
  if (!nm) return Error::New("owned-route journal is unavailable");
  return nm->recoveryRoutes().withJournalLocked(
      [](const std::vector<RecoveryRouteEntry>& journal, const std::vector<ownedRoute>& live) -> Error {
        auto current = unscopedDefaultRoute(live);
        if (!current) return current.error();
        if (!*current || !isTunnelLikeDevice((*current)->Interface)) return {};
        for (const auto& entry : journal)
          if (ownsLiveRoute(entry, **current)) return {};
        return Errorf("unowned VPN default route on %s; cannot safely repair DNS", (*current)->Interface);
      });
}

Error NetworkRecoveryManager::verifyPhysicalDefaultRoute(const std::string& gateway, const std::string& iface) {
  if (!client) return Error::New("network recovery manager is not initialized");
  auto device = client->getStartupDefaultRouteInterface();
  if (!device) return Errorf("read default route interface: %w", device.error());
  std::string currentGateway;
  std::string currentDevice = *device;
  NetworkManager* nm = manager();
  if (!nm) return Error::New("default route backend unavailable");
  auto live = nm->recoveryRoutes().listLiveRoutes();
  if (!live) return Errorf("read default route gateway: %w", live.error());
  auto route = unscopedDefaultRoute(*live);
  if (!route) return Errorf("read default route gateway: %w", route.error());
  if (*route) {
    currentGateway = (*route)->Gateway;
    currentDevice = (*route)->Interface;
  }
  if (currentGateway == gateway && currentDevice == iface) return {};
  return Errorf(
      "unowned default route conflict: current %s on %s, physical network expects %s on %s; recovery remains pending",
      currentGateway, currentDevice, gateway, iface);
}

}  // namespace tessaro
