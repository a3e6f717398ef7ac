// How many direct routes a profile or a configuration may hold: as many as
// one connection's route plan can, which is as many entries as the
// owned-route journal records within the size its reader takes. Every layer
// that carries a direct-route list towards the journal (the page, the
// call's arguments, the saved profiles, a configuration file) takes this
// many, each written as long as a direct route can be; none takes more than
// the journal could ever record.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/process_state.h"

namespace tessaro {

// The journal's compact file with no entry, and one entry as short as the
// journal ever writes a direct route: the shortest canonical prefix (9
// characters), gateway (7) and interface name (1), index 1, and a marker of
// the ten digits every marker has.
inline constexpr std::string_view kShortestRouteJournalRoot = R"({"version":1,"marker":1073741824,"entries":[]})";
inline constexpr std::string_view kShortestDirectRouteJournalEntry =
    R"({"route":{"prefix":"0.0.0.0/1","gateway":"0.0.0.0","interface":"e","interface_index":1,)"
    R"("marker":1073741824,"tagged":true},"kind":"exclude"})";

// Entries are separated by a comma: n of them take n * (entry + 1) - 1
// bytes inside the root.
inline constexpr size_t kMaxDirectRoutes =
    (kMaxNetworkStateBytes - kShortestRouteJournalRoot.size() + 1) / (kShortestDirectRouteJournalEntry.size() + 1);

// The longest text of a direct route once it is canonical
// ("255.255.255.255/32"): what each of kMaxDirectRoutes may take where a
// list is carried.
inline constexpr size_t kLongestDirectRouteBytes = 18;

}  // namespace tessaro
