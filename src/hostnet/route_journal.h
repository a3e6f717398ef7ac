// The owned-route journal: every route the client installs is recorded in a
// private file ("owned-routes-v1.json" in the state directory) before it is
// installed, so that it can be removed, and the route it displaced put back,
// after a crash. A live route counts as the client's own only when it is
// tagged (RTF_PROTO1) and its hop count equals the journal's marker.
//
// The journal object holds no state between calls other than the file; the
// host network manager builds one per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/i18n.h"
#include "hostnet/route_backend.h"
#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro {

inline constexpr std::string_view kRouteKindVPN = "vpn";
inline constexpr std::string_view kRouteKindServer = "server";
inline constexpr std::string_view kRouteKindExclude = "exclude";
inline constexpr std::string_view kRouteKindProtection = "protection";

inline constexpr std::string_view kDefaultRoutePrefix = "0.0.0.0/0";

// What the refusal of a route plan wraps when the journal recording it
// would be longer than its reader takes (kMaxNetworkStateBytes): from Apply,
// no route was changed and the journal file is as it was; from the check
// before a dial, nothing was dialled. It is the profile's to change: trying
// again cannot help.
extern const Error ErrRoutePlanTooLarge;

// One journal entry: the route the client installs, its kind, and the
// foreign route at the same prefix it replaced (only ever for "vpn").
struct routeIntent {
  ownedRoute Route;
  std::string Kind;
  std::optional<ownedRoute> Previous;

  bool operator==(const routeIntent&) const = default;
};

// Root of the journal file.
struct routeJournalState {
  int64_t Version = 1;
  uint32_t Marker = 0;  // never 0 in a stored journal; 0 means "no journal yet"
  std::vector<routeIntent> Entries;
};

// The canonical prefix of a route target: "default" -> "0.0.0.0/0", an
// address -> "/32", a prefix masked to its length. Anything else (IPv6 and
// IPv4-mapped forms included): "invalid IPv4 route %q".
Result<std::string> routePrefix(std::string_view target);

// ownedRoute.validate: canonical prefix, a safe interface name with an index
// above 0, an empty or IPv4 gateway.
Error validateOwnedRoute(const ownedRoute& route);

// The gateway as messages name it: "(no gateway)" for a route straight
// onto its interface.
std::string routeGatewayText(const std::string& gateway);

// Same prefix, scoping, gateway, interface and index (marker and tag aside).
bool sameRouteIdentity(const ownedRoute& a, const ownedRoute& b);

// The one route of `routes` with `want`'s prefix and scoping (and index when
// scoped); nullopt when none; "ambiguous routes for %s; refusing to modify
// them" when there are several.
Result<std::optional<ownedRoute>> routeAt(const std::vector<ownedRoute>& routes, const ownedRoute& want);

struct routeTableKey {
  std::string prefix;
  bool scoped = false;
  int64_t index = 0;  // the interface index when scoped, else 0

  auto operator<=>(const routeTableKey&) const = default;
};
routeTableKey routeKeyOf(const ownedRoute& route);

// The live routes of one listing, grouped by key in listing order.
class routeTableIndex {
 public:
  explicit routeTableIndex(const std::vector<ownedRoute>& live);
  Result<std::optional<ownedRoute>> lookup(const ownedRoute& want) const;

 private:
  std::map<routeTableKey, std::vector<ownedRoute>> byKey_;
};

// The file form, members in the journal's fixed order and omission rules.
Json ownedRouteToJson(const ownedRoute& route);
Json routeIntentToJson(const routeIntent& intent);
Json routeJournalStateToJson(const routeJournalState& state);
// encodeJsonCompact(routeJournalStateToJson(state)), written entry by entry.
std::string encodeRouteJournal(const routeJournalState& state);
// Strict decoding: members the records do not define are refused.
Result<routeJournalState> routeJournalStateFromJson(const Json& json);

// The journal's size measure (route_journal_size.cpp): the refusal of a
// journal recording `state` when its file would be longer than its reader
// takes ("network.route_plan_too_large", wrapping ErrRoutePlanTooLarge and
// ErrNetworkStateTooLarge, with how many entries it records and how many
// would fit); no error when it fits.
Error routeJournalSizeRefusal(const routeJournalState& state, const Translator* translator);

// Serialises the journal updates (Apply, Recover) of this process.
std::mutex& routeJournalMu();

class routeJournal {
 public:
  std::string path;
  routeBackendPtr backend;
  // Rebuilds a replaced default route before it is put back.
  std::function<Result<ownedRoute>(const ownedRoute&)> restoreDefault;
  // Receives the start time of each set-up stage.
  std::function<void(std::string_view stage, MonoTime start)> timing;
  // Whether a live route is the connected network route of its interface.
  std::function<bool(const ownedRoute&)> connectedRoute;
  // Fills the buffer from the secure random source; unset means getrandom.
  std::function<Error(uint8_t* buffer, size_t size)> randomBytes;
  // The language of the refusals a user reads; English when unset.
  const Translator* translator = nullptr;

  // Reads and validates the file; a missing file is an empty journal
  // (version 1, marker 0). Takes no lock.
  Result<routeJournalState> load() const;

  // Installs the plan's routes (route_apply.cpp). Each entry gives Route
  // (prefix, gateway, interface, index; unscoped) and Kind; tag, marker and
  // previous are set here. A plan whose journal (with the entries already
  // recorded) would not fit its reader's limit is refused before any route
  // changes ("network.route_plan_too_large", ErrRoutePlanTooLarge).
  Error Apply(const std::vector<routeIntent>& plan);
  // Apply's refusal of the plan for its size, as the journal and the route
  // table stand now, changing neither: found before the plan's routes are
  // needed. Apply's other refusals, and a journal or table that cannot be
  // read, are left to Apply (no error here). Takes no lock. `alone`: as if
  // the journal recorded nothing yet (a plan for a later connection, while
  // another one's routes may be recorded).
  Error CheckPlanSize(const std::vector<routeIntent>& plan, bool alone = false) const;
  // Undoes the entries of the given kinds (empty: all) and removes them
  // from the file once undone and verified.
  Error Recover(const std::vector<std::string>& kinds = {});

  bool preservesConnectedRoute(const ownedRoute& live, const routeIntent& intent) const;

 private:
  Result<uint32_t> newMarker() const;
  // Apply's preflight: the entries the plan adds to `state` (the first
  // entry for a prefix wins; routes already recorded and live, or left in
  // place, add none), or Apply's refusal of the plan against the live table.
  Result<std::vector<routeIntent>> plannedChanges(const routeJournalState& state,
                                                  const std::vector<routeIntent>& plan,
                                                  const routeTableIndex& live) const;
  void reportTiming(std::string_view stage, MonoTime start) const;
};

}  // namespace tessaro
