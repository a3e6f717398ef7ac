// The journal's size measure: whether the file recording a journal state is
// within what its reader takes, and, when it is not, how many of its entries
// would fit. Apply refuses by it before any route changes, and the session
// asks it of the routes a connection foresees before it dials.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/process_state.h"
#include "hostnet/route_journal.h"

namespace tessaro {

const Error ErrRoutePlanTooLarge = Error::Sentinel("route plan too large for the route journal");

namespace {

// The compact encoding of a journal is its root with an empty list, each
// entry's own encoding, and a comma between two entries.
struct JournalBytes {
  size_t root = 0;
  std::vector<size_t> entries;
  size_t sum = 0;  // of `entries`

  size_t total(size_t kept) const { return root + sum + (kept > 0 ? kept - 1 : 0); }
};

size_t encodedBytes(const routeIntent& entry) { return encodeJsonCompact(routeIntentToJson(entry)).size(); }

// Everything of an entry but its prefix: the direct routes of a plan all
// share one.
using EntryShape = std::tuple<std::string, std::string, std::string, int64_t, bool, uint32_t, bool>;

// A prefix of digits, dots and a slash (every canonical one) is written as
// it stands: an entry without a replaced route is as long as its shape
// with an empty prefix, plus the prefix.
bool writtenAsItStands(const routeIntent& entry) {
  return !entry.Previous && std::all_of(entry.Route.Prefix.begin(), entry.Route.Prefix.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '/'; });
}

JournalBytes measure(const routeJournalState& state) {
  JournalBytes bytes;
  routeJournalState root{state.Version, state.Marker, {}};
  bytes.root = encodeJsonCompact(routeJournalStateToJson(root)).size();
  bytes.entries.reserve(state.Entries.size());
  std::map<EntryShape, size_t> shapes;
  for (const auto& entry : state.Entries) {
    size_t size = 0;
    if (writtenAsItStands(entry)) {
      const ownedRoute& r = entry.Route;
      auto [at, added] =
          shapes.try_emplace(EntryShape{entry.Kind, r.Gateway, r.Interface, r.Index, r.Scoped, r.Marker, r.Tagged});
      if (added) {
        routeIntent shape = entry;
        shape.Route.Prefix.clear();
        at->second = encodedBytes(shape);
      }
      size = at->second + r.Prefix.size();
    } else {
      size = encodedBytes(entry);
    }
    bytes.entries.push_back(size);
    bytes.sum += size;
  }
  return bytes;
}

// How many of the state's entries a journal within `limit` bytes keeps
// when the direct routes (exclude) are left out from the end of the list
// first, then any others: the most a user who shortens the list can have.
size_t entriesThatFit(const routeJournalState& state, JournalBytes bytes, size_t limit) {
  size_t kept = bytes.entries.size();
  for (bool excludeOnly : {true, false}) {
    for (size_t i = bytes.entries.size(); i-- > 0 && bytes.total(kept) > limit;) {
      if (bytes.entries[i] == 0 || (excludeOnly && state.Entries[i].Kind != kRouteKindExclude)) continue;
      bytes.sum -= bytes.entries[i];
      bytes.entries[i] = 0;
      --kept;
    }
  }
  return kept;
}

}  // namespace

Error routeJournalSizeRefusal(const routeJournalState& state, const Translator* translator) {
  const JournalBytes bytes = measure(state);
  if (bytes.total(state.Entries.size()) <= kMaxNetworkStateBytes) return {};
  const Translator english("en");
  const Translator& words = translator ? *translator : english;
  return words.errorf("network.route_plan_too_large", {ErrRoutePlanTooLarge, ErrNetworkStateTooLarge},
                      state.Entries.size(),
                      entriesThatFit(state, bytes, kMaxNetworkStateBytes));
}

}  // namespace tessaro
