// The direct-route limit every layer above the journal shares is the
// journal's own: the shortest entry it is computed from is the one the
// journal writes, and the journal records exactly that many such entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/route_plan_limit.h"
#include "hostnet/route_journal.h"
#include "runtime/json.h"

namespace tessaro {
namespace {

routeIntent shortestDirectRoute() {
  routeIntent entry;
  entry.Route.Prefix = "0.0.0.0/1";
  entry.Route.Gateway = "0.0.0.0";
  entry.Route.Interface = "e";
  entry.Route.Index = 1;
  entry.Route.Marker = 0x40000000u;  // the least marker the journal chooses: ten digits
  entry.Route.Tagged = true;
  entry.Kind = std::string(kRouteKindExclude);
  return entry;
}

TEST(DirectRouteLimit, IsComputedFromTheShortestEntryTheJournalWrites) {
  EXPECT_FALSE(validateOwnedRoute(shortestDirectRoute().Route));
  EXPECT_EQ(encodeJsonCompact(routeIntentToJson(shortestDirectRoute())), kShortestDirectRouteJournalEntry);
  EXPECT_EQ(encodeJsonCompact(routeJournalStateToJson({1, 0x40000000u, {}})), kShortestRouteJournalRoot);
  // Each part is as short as its kind of text can be written.
  for (const char* shorter : {"0.0.0.0/", "0.0.0/1"}) EXPECT_FALSE(routePrefix(shorter)) << shorter;
  routeIntent noInterface = shortestDirectRoute();
  noInterface.Route.Interface.clear();
  EXPECT_TRUE(validateOwnedRoute(noInterface.Route));
}

TEST(DirectRouteLimit, IsTheMostEntriesTheJournalRecords) {
  routeJournalState state{1, 0x40000000u, std::vector<routeIntent>(kMaxDirectRoutes, shortestDirectRoute())};
  Error fits = routeJournalSizeRefusal(state, nullptr);
  EXPECT_FALSE(fits) << fits.message();

  state.Entries.push_back(shortestDirectRoute());
  Error refused = routeJournalSizeRefusal(state, nullptr);
  ASSERT_TRUE(errorIs(refused, ErrRoutePlanTooLarge)) << refused.message();
  EXPECT_NE(refused.message().find("holds at most " + std::to_string(kMaxDirectRoutes) + "."), std::string::npos)
      << refused.message();
}

}  // namespace
}  // namespace tessaro
