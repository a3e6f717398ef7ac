// The Mac's routing table keeps its routes as a kernel does: one per
// destination and scope, in the order they came, found by key and by the
// longest match; and a change of the state taken back leaves it exactly as
// it was, its table's order and index included.
#include "platform/mac_route_rows.h"

#include <gtest/gtest.h>

#include "platform/mac_host_state.h"
#include "platform/mac_sim_ipv4.h"

namespace tessaro {
namespace {

using machost::Route;
using machost::RouteRows;

uint32_t addr(const char* text) { return *machost::parseQuad(text); }

std::vector<std::string> destinations(const RouteRows& rows) {
  std::vector<std::string> out;
  for (const Route& r : rows) out.push_back(r.destination + " " + r.flags + " " + r.interface);
  return out;
}

// The prefix of the route the longest match finds, "" for none.
std::string matched(const RouteRows& rows, const char* dest, const std::string& scope = "") {
  const machost::KernelRoute* r = rows.longestMatch(addr(dest), scope);
  return r ? machost::quadText(r->dest) + "/" + std::to_string(r->bits) : "";
}

TEST(RouteRows, OneRowPerKeyInTheOrderTheyCameFoundByTheLongestMatch) {
  RouteRows rows{{"10", "192.168.1.1", "UGSc", "en0"},
                 {"10.1.0.0/16", "link#17", "UCS", "utun0"},
                 {"10.1.2.3", "192.168.1.1", "UGHS", "en0"},
                 {"10.1.0.0/16", "10.8.0.1", "UGScI", "utun0"},
                 {"not a route", "", "", "en0"}};
  // A /32 network route to the host route's address takes its place.
  rows.push_back({"10.1.2.3/32", "172.16.5.129", "UGS", "en5"});
  EXPECT_EQ(destinations(rows), (std::vector<std::string>{"10 UGSc en0", "10.1.0.0/16 UCS utun0",
                                                         "10.1.2.3/32 UGS en5", "10.1.0.0/16 UGScI utun0",
                                                         "not a route  en0"}));
  ASSERT_NE(rows.find(addr("10.1.2.3"), 32, ""), nullptr);
  EXPECT_EQ(rows.find(addr("10.1.2.3"), 32, "")->interface, "en5");

  const struct {
    const char* dest;
    std::string scope;
    std::string want;
  } cases[] = {
      {"10.1.2.3", "", "10.1.2.3/32"},     {"10.1.9.9", "", "10.1.0.0/16"},   {"10.200.0.1", "", "10.0.0.0/8"},
      {"11.0.0.1", "", ""},                {"10.1.9.9", "utun0", "10.1.0.0/16"}, {"10.200.0.1", "utun0", ""},
      {"10.1.9.9", "en5", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(rows, c.dest, c.scope), c.want) << c.dest << " in scope " << c.scope;
  EXPECT_EQ(rows.longestMatch(addr("10.1.9.9"), "", 16), nullptr) << "nothing longer than /16 holds it";

  EXPECT_TRUE(rows.erase(addr("10.1.0.0"), 16, ""));
  EXPECT_FALSE(rows.erase(addr("10.1.0.0"), 16, ""));
  EXPECT_EQ(matched(rows, "10.1.9.9"), "10.0.0.0/8");
  EXPECT_EQ(matched(rows, "10.1.9.9", "utun0"), "10.1.0.0/16") << "the scoped route stays";
  EXPECT_EQ(rows.eraseIf([](const Route& r) { return r.interface == "utun0"; }), 1u);
  EXPECT_EQ(matched(rows, "10.1.9.9", "utun0"), "");

  RouteRows copy = rows;
  rows.clear();
  EXPECT_EQ(matched(rows, "10.1.2.3"), "");
  EXPECT_EQ(matched(copy, "10.1.2.3"), "10.1.2.3/32") << "a copy has an index of its own";
}

// What a direct-route list leaves on the Mac, and a change of every kind
// made to it in place: taken back, the state is the one before, and its
// table answers as it did.
TEST(RouteRows, AChangeTakenBackLeavesTheStateAsItWas) {
  machost::State st = *machost::seedScenario("two-services");
  for (int i = 0; i < 300; ++i)
    st.extraRoutes.push_back({"10." + std::to_string(i) + ".0.0/16", "172.16.5.129", "UGSc1", "en5", 44});
  st.removedRoutes.push_back({"default", "192.168.1.1", "UGScg", "en0"});
  const machost::State before = st;
  {
    machost::StateTransaction change(st);
    st.extraRoutes.push_back({"10.300.0.0/16", "172.16.5.129", "UGSc", "en5"});  // not a route: kept as text
    st.extraRoutes.push_back({"10.7.0.0/16", "10.8.0.1", "UGSc", "utun0"});      // replaces in place
    st.extraRoutes.erase(addr("10.8.0.0"), 16, "");
    st.extraRoutes.modify([](Route& r) {
      if (r.destination == "10.9.0.0/16") r.destination = "10.9.128.0/17";
    });
    st.extraRoutes.push_back({"10.250.0.0/16", "172.16.5.129", "UGSc", "en5"});
    st.removedRoutes.clear();
    EXPECT_TRUE(change.routesOnly());
    st.findService("Ethernet")->dns = {"9.9.9.9"};
    EXPECT_FALSE(change.routesOnly());
    EXPECT_EQ(matched(st.extraRoutes, "10.9.200.1"), "10.9.128.0/17");
  }
  EXPECT_TRUE(st == before);
  EXPECT_EQ(destinations(st.extraRoutes), destinations(before.extraRoutes));
  for (const char* dest : {"10.7.1.1", "10.8.1.1", "10.9.1.1", "10.9.200.1", "10.250.0.1"})
    EXPECT_EQ(matched(st.extraRoutes, dest), matched(before.extraRoutes, dest)) << dest;
  EXPECT_EQ(st.extraRoutes.find(addr("10.7.0.0"), 16, "")->interface, "en5");

  // Kept, the change stays, and says what it did.
  machost::StateTransaction kept(st);
  st.extraRoutes.erase(addr("10.1.0.0"), 16, "");
  st.extraRoutes.push_back({"10.1.0.0/16", "10.8.0.1", "UGSc", "utun0"});
  kept.finish();
  ASSERT_EQ(kept.extraChanges().size(), 2u);
  EXPECT_EQ(kept.extraChanges()[0].kind, RouteRows::Change::kErased);
  EXPECT_EQ(kept.extraChanges()[1].kind, RouteRows::Change::kAdded);
  kept.keep();
  EXPECT_EQ(matched(st.extraRoutes, "10.1.0.1"), "10.1.0.0/16");
  EXPECT_EQ(st.extraRoutes.find(addr("10.1.0.0"), 16, "")->interface, "utun0");
}

}  // namespace
}  // namespace tessaro
