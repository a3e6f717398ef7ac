// What the recovery manager needs of the owned-route journal. The journal
// lives in its own module; the host network manager implements this over
// its journal and route table, and tests may hand the manager another.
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

class RecoveryRoutes {
 public:
  virtual ~RecoveryRoutes() = default;
  // Whether the journal file exists.
  virtual bool journalPresent() = 0;
  // Withdraws every owned route the journal records (all kinds).
  virtual Error recoverManagedRoutes() = 0;
  // Refuses routes an older client left without journal evidence.
  virtual Error checkLegacyRouteConflicts() = 0;
  // The journal's entries in journal order; none when there is no journal.
  virtual Result<std::vector<RecoveryRouteEntry>> loadJournal() = 0;
  // Every live IPv4 route of the journal's route table.
  virtual Result<std::vector<ownedRoute>> listLiveRoutes() = 0;
  // Loads the journal and lists the live routes while holding the
  // process-wide journal lock, and runs `check` on both before releasing
  // it, so no route update can slip in between.
  virtual Error withJournalLocked(const RecoveryRouteCheck& check) = 0;
};

}  // namespace tessaro
