// The recovery manager's view of the owned-route journal, served by the
// manager's own journal and route table.
#include <mutex>

#include "base/process_state.h"
#include "hostnet/network.h"
#include "hostnet/route_darwin.h"
#include "hostnet/route_journal.h"

namespace tessaro {

namespace {

std::vector<RecoveryRouteEntry> entriesOf(const routeJournalState& state) {
  std::vector<RecoveryRouteEntry> out;
  out.reserve(state.Entries.size());
  for (const auto& intent : state.Entries) out.push_back({intent.Kind, intent.Route});
  return out;
}

class journalRecoveryRoutes : public RecoveryRoutes {
 public:
  explicit journalRecoveryRoutes(NetworkManager& nm) : nm_(nm) {}

  bool journalPresent() override { return stateFilePresent(nm_.routeJournalFile()); }
  Error recoverManagedRoutes() override { return nm_.recoverManagedRoutes(); }
  Error checkLegacyRouteConflicts() override { return nm_.checkLegacyRouteConflicts(); }

  Result<std::vector<RecoveryRouteEntry>> loadJournal() override {
    auto state = nm_.journal().load();
    if (!state) return Fail(state.error());
    return entriesOf(*state);
  }

  Result<std::vector<ownedRoute>> listLiveRoutes() override {
    routeBackendPtr backend = nm_.effectiveRouteBackend();
    if (!backend) return Fail(Error::New("default route backend unavailable"));
    return backend->List();
  }

  Error withJournalLocked(const RecoveryRouteCheck& check) override {
    // No journal update may slip in between reading the journal, reading
    // the table and judging ownership.
    std::lock_guard lock(routeJournalMu());
    auto state = nm_.journal().load();
    if (!state) return state.error();
    auto live = listLiveRoutes();
    if (!live) return live.error();
    return check(entriesOf(*state), *live);
  }

 private:
  NetworkManager& nm_;
};

}  // namespace

std::shared_ptr<RecoveryRoutes> newJournalRecoveryRoutes(NetworkManager& nm) {
  return std::make_shared<journalRecoveryRoutes>(nm);
}

routeBackendPtr NetworkManager::effectiveRouteBackend() {
  if (routes_) return routes_;
  // The platform's backend over the manager's host (the simulated Mac here).
  return newDarwinRouteBackend(host());
}

RecoveryRoutes& NetworkManager::recoveryRoutes() { return *recoveryRoutes_; }

std::string NetworkManager::routeJournalFile() const {
  return routeJournalPath_.empty() ? networkStatePath(kOwnedRoutesFile) : routeJournalPath_;
}

}  // namespace tessaro
