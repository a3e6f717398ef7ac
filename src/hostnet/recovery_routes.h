// What the recovery manager needs of the owned-route journal, as a seam of
// plain functions: the journal lives in its own module and the session wires
// these to it. An unset function is read conservatively (see each member),
// so a host whose journal cannot be reached is never declared clean.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hostnet/route_backend.h"
#include "runtime/error.h"

namespace tessaro {

// One entry of the owned-route journal: "vpn", "server", "exclude" or "protection".
struct RecoveryRouteEntry {
  std::string Kind;
  ownedRoute Route;
};

using RecoveryRouteCheck =
    std::function<Error(const std::vector<RecoveryRouteEntry>& journal, const std::vector<ownedRoute>& live)>;

struct RecoveryRouteOps {
  // Whether the journal file exists. Unset: the file at the manager's
  // `routeJournalPath`, else "owned-routes-v1.json" in the state directory.
  std::function<bool()> journalPresent;
  // Withdraws every owned route the journal records (all kinds). Unset:
  // success when no journal exists, else an error (nothing can withdraw them).
  std::function<Error()> recoverManagedRoutes;
  // Refuses routes an older client left without journal evidence. Unset: no
  // conflicts known.
  std::function<Error()> checkLegacyRouteConflicts;
  // The journal's entries in journal order. Unset: none when no journal
  // exists, else an error.
  std::function<Result<std::vector<RecoveryRouteEntry>>()> loadJournal;
  // Every live IPv4 route through the journal's route backend. Unset: the
  // backend is unavailable.
  std::function<Result<std::vector<ownedRoute>>()> listLiveRoutes;
  // Loads the journal and lists the live routes while holding the
  // process-wide journal lock, and runs `check` on both before releasing it,
  // so no route update can slip in between. Unset: an error.
  std::function<Error(const RecoveryRouteCheck& check)> withJournalLocked;
};

}  // namespace tessaro
