// The recovery manager's view of the owned-route journal, filled from the
// manager's own journal wherever the program did not inject something else.
#include <mutex>

#include "base/process_state.h"
#include "hostnet/network.h"
#include "hostnet/route_darwin.h"
#include "hostnet/route_journal.h"

namespace tessaro {

routeBackendPtr NetworkManager::effectiveRouteBackend() {
  if (routeBackend) return routeBackend;
  if (defaultRouteBackend) return defaultRouteBackend();
  // The platform's backend over the manager's host (the simulated Mac here).
  return newDarwinRouteBackend(host());
}

RecoveryRouteOps NetworkManager::recoveryRouteOps() {
  RecoveryRouteOps ops = recoveryRoutes;
  if (!ops.journalPresent) {
    ops.journalPresent = [this] {
      return stateFilePresent(routeJournalPath.empty() ? networkStatePath(kOwnedRoutesFile) : routeJournalPath);
    };
  }
  if (!ops.recoverManagedRoutes) ops.recoverManagedRoutes = [this] { return recoverManagedRoutes(); };
  if (!ops.checkLegacyRouteConflicts) ops.checkLegacyRouteConflicts = [this] { return checkLegacyRouteConflicts(); };
  auto entriesOf = [](const routeJournalState& state) {
    std::vector<RecoveryRouteEntry> out;
    out.reserve(state.Entries.size());
    for (const auto& intent : state.Entries) out.push_back({intent.Kind, intent.Route});
    return out;
  };
  if (!ops.loadJournal) {
    ops.loadJournal = [this, entriesOf]() -> Result<std::vector<RecoveryRouteEntry>> {
      auto state = journal().load();
      if (!state) return Fail(state.error());
      return entriesOf(*state);
    };
  }
  if (!ops.listLiveRoutes) {
    ops.listLiveRoutes = [this]() -> Result<std::vector<ownedRoute>> {
      routeBackendPtr backend = effectiveRouteBackend();
      if (!backend) return Fail(Error::New("default route backend unavailable"));
      return backend->List();
    };
  }
  if (!ops.withJournalLocked) {
    ops.withJournalLocked = [this, entriesOf, list = ops.listLiveRoutes](const RecoveryRouteCheck& check) -> Error {
      // No journal update may slip in between reading the journal, reading
      // the table and judging ownership.
      std::lock_guard lock(routeJournalMu());
      auto state = journal().load();
      if (!state) return state.error();
      auto live = list();
      if (!live) return live.error();
      return check(entriesOf(*state), *live);
    };
  }
  return ops;
}

}  // namespace tessaro
