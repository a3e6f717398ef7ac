// The route journal at its size limit, through the host network manager over
// a simulated Mac kept in a file: the largest route plan the program accepts
// fills the journal to its last byte, is installed and removed, and every
// file a later process reads (the journal, the Mac's state and its change
// log) stays readable; one route more is refused before anything changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "fakes/kill_point_table.h"
#include "hostnet/network_recovery.h"
#include "hostnet/route_journal.h"
#include "platform/mac_host_file.h"
#include "runtime/format.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::TunnelRig;

// `count` distinct direct routes whose texts are all as long
// ("1AA.BBB.CCC.0/24"), the last `longer` of them a byte longer
// ("2AA.BBB.CCC.64/26"). None is loopback, the server or the LAN.
std::vector<std::string> directRoutes(size_t count, size_t longer) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const bool isLonger = i >= count - longer;
    const size_t k = isLonger ? i - (count - longer) : i;
    const size_t first = (isLonger ? 200 : 100) + k / (156 * 156);
    out.push_back(std::to_string(first) + "." + std::to_string(100 + k / 156 % 156) + "." +
                  std::to_string(100 + k % 156) + (isLonger ? ".64/26" : ".0/24"));
  }
  return out;
}

std::string journalPath(const std::string& dir) { return dir + "/" + std::string(kOwnedRoutesFile); }

routeJournalState journalIn(const std::string& dir) {
  routeJournal reader;
  reader.path = journalPath(dir);
  auto state = reader.load();
  EXPECT_TRUE(state) << state.error().message();
  return state ? *state : routeJournalState{};
}

struct Probe {
  size_t bytes = 0;
  size_t entries = 0;
};

// The journal a full tunnel over the seeded Wi-Fi writes for `routes`.
Probe journalFor(const std::vector<std::string>& routes) {
  TunnelRig rig;
  rig.config.ExcludeRoutes = routes;
  Error err = rig.nm.SetupRoutes();
  EXPECT_FALSE(err) << err.message();
  return {static_cast<size_t>(std::filesystem::file_size(journalPath(rig.dir.path()))),
          journalIn(rig.dir.path()).Entries.size()};
}

// The largest plan, measured on the program's own journals: `shortRoutes`
// direct routes and `longerRoutes` a byte longer fill the journal exactly;
// `entries` is how many routes it then records.
struct Boundary {
  size_t shortRoutes = 0;
  size_t longerRoutes = 0;
  size_t entries = 0;
};

Boundary largestPlan() {
  const Probe none = journalFor({});
  const Probe one = journalFor(directRoutes(1, 0));
  const size_t perRoute = one.bytes - none.bytes;  // the entry and its comma
  const size_t room = kMaxNetworkStateBytes - none.bytes;
  const size_t routes = room / perRoute;
  const size_t spare = room % perRoute;
  EXPECT_LE(spare, routes);
  return {routes - spare, spare, routes + none.entries};
}

std::string refusal(std::string_view language, size_t needed, size_t most) {
  return Translator(language).Translate("network.route_plan_too_large", needed, most);
}

size_t routesMarkedWith(const machost::State& mac, uint32_t marker) {
  size_t n = 0;
  for (const auto& r : mac.extraRoutes)
    if (r.hopcount == marker) ++n;
  return n;
}

// A full tunnel over the seeded Wi-Fi, its files (the Mac's state among
// them) in a directory of its own, and the Mac as it was before.
class PlanOnTheMac : public ::testing::Test {
 protected:
  fakes::ScratchStateDir state;
  TunnelRig rig{"wifi-dhcp", state.path()};
  const std::string macFile = fakes::macStatePath(state.path());
  const Json before = fakes::comparableMac(*machost::readStateFile(macFile));
  NetworkRecoveryManager recovery{&rig.session};
};
class RoutePlanLimit : public PlanOnTheMac {};
class LargestRoutePlan : public PlanOnTheMac {};

TEST_F(RoutePlanLimit, OneRouteBeyondTheLargestPlanIsRefusedBeforeAnyChangeSayingWhatFits) {
  const Boundary largest = largestPlan();
  ASSERT_FALSE(recovery.CaptureBaseline());

  rig.config.ExcludeRoutes = directRoutes(largest.shortRoutes + 1 + largest.longerRoutes, largest.longerRoutes);
  Error err = rig.nm.SetupRoutes();
  ASSERT_TRUE(errorIs(err, ErrRoutePlanTooLarge)) << err.message();
  EXPECT_EQ(err.message(), refusal("en", largest.entries + 1, largest.entries));
  EXPECT_EQ(errorTextIn(err, "zh"), refusal("zh", largest.entries + 1, largest.entries)) << "the card in Chinese";

  EXPECT_FALSE(stateFilePresent(journalPath(state.path())));
  auto mac = machost::readStateFile(macFile);
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(fakes::comparableMac(*mac), before) << "no route was touched";
  Error restored = recovery.RepairResidualState();
  EXPECT_FALSE(restored) << restored.message();
  EXPECT_EQ(fakes::comparableMac(*machost::readStateFile(macFile)), before);
}

// Before the dial, by the journal's own measure: the largest plan passes
// (also with the server given by a name the dial has still to look up,
// and where the address it finds is one of the direct routes, which set-up
// records once); one route more is refused with the journal's words and
// figures, whether the profile holds it or set-up appends it (a domestic
// DNS upstream), and nothing is written or changed.
TEST_F(RoutePlanLimit, BeforeTheDialTheLargestPlanPassesAndOneMoreIsRefusedAsTheJournalRefusesIt) {
  const Boundary largest = largestPlan();
  std::vector<std::string> routes = directRoutes(largest.shortRoutes + 1 + largest.longerRoutes, largest.longerRoutes);
  // All short routes are written alike: leaving one out gives the largest plan.
  const std::string extra = routes.front();
  routes.erase(routes.begin());
  const std::string server = rig.config.ServerHost;
  auto check = [&](const std::string& host, const std::vector<std::string>& exclusions,
                   const std::vector<std::string>& appended) {
    rig.config.ServerHost = host;
    rig.config.ExcludeRoutes = exclusions;
    Error err = rig.nm.checkRoutePlanSize(appended);
    rig.config.ServerHost = server;
    return err;
  };
  std::vector<std::string> withServer = routes;
  withServer.push_back(server);

  for (const auto& [what, err] : std::vector<std::pair<std::string, Error>>{
           {"the largest plan", check(server, routes, {})},
           {"its server by name", check("vpn.example.test", routes, {})},
           {"its server by name, the address found among the direct routes", check("vpn.example.test", withServer, {})},
       }) {
    EXPECT_FALSE(err) << what << ": " << err.message();
  }
  rig.nm.resolvedServerIP = server;  // found by the dial
  Error found = check("vpn.example.test", withServer, {});
  EXPECT_FALSE(found) << "the address found, recorded once: " << found.message();
  // Before a reconnect: the name is looked up again, so the address an
  // earlier dial found, written longer than the one this dial may find,
  // is not what the server's route is counted with.
  rig.nm.resolvedServerIP = "198.151.213.254";
  Error earlier = check("vpn.example.test", routes, {});
  EXPECT_FALSE(earlier) << "an earlier dial's address: " << earlier.message();
  rig.nm.resolvedServerIP.clear();

  std::vector<std::string> oneMore = routes;
  oneMore.push_back(extra);
  const std::vector<std::pair<std::string, Error>> refusals = {
      {"typed", check(server, oneMore, {})},
      {"appended by set-up", check(server, routes, {extra})},
      {"its server by name", check("vpn.example.test", oneMore, {})},
  };
  EXPECT_FALSE(stateFilePresent(journalPath(state.path())));
  EXPECT_EQ(fakes::comparableMac(*machost::readStateFile(macFile)), before) << "the checks change nothing";

  rig.config.ExcludeRoutes = oneMore;
  const Error journal = rig.nm.SetupRoutes();
  ASSERT_TRUE(errorIs(journal, ErrRoutePlanTooLarge)) << journal.message();
  ASSERT_EQ(journal.message(), refusal("en", largest.entries + 1, largest.entries));
  for (const auto& [what, err] : refusals) {
    EXPECT_TRUE(errorIs(err, ErrRoutePlanTooLarge)) << what << ": " << err.message();
    EXPECT_EQ(err.message(), journal.message()) << what;
    EXPECT_EQ(errorTextIn(err, "zh"), errorTextIn(journal, "zh")) << what;
  }
}

// Whether set-up installs routes at all is one rule for set-up and the
// check: a split tunnel with no interface chosen installs none of its
// direct routes, however many there are, so the check lets it connect;
// with an interface chosen it installs every one, and both refuse alike.
TEST_F(RoutePlanLimit, ASplitTunnelIsCountedOnlyWhereSetUpInstallsItsDirectRoutes) {
  const Boundary largest = largestPlan();
  rig.config.SetDefaultRoute = false;
  rig.config.ExcludeRoutes = directRoutes(largest.shortRoutes + largest.longerRoutes + 100, largest.longerRoutes);
  struct Row {
    std::string what;
    std::string physicalInterface;
    bool installs;
  };
  for (const Row& row : {Row{"no interface chosen", "", false}, Row{"en0 chosen", "en0", true}}) {
    SCOPED_TRACE(row.what);
    rig.config.PhysicalInterface = row.physicalInterface;
    const Error check = rig.nm.checkRoutePlanSize({});
    const Error setup = rig.nm.SetupRoutes();
    EXPECT_EQ(errorIs(setup, ErrRoutePlanTooLarge), row.installs) << setup.message();
    EXPECT_EQ(check.message(), setup.message()) << "the check foresees set-up's outcome";
    EXPECT_EQ(errorIs(check, ErrRoutePlanTooLarge), row.installs) << check.message();
    EXPECT_FALSE(stateFilePresent(journalPath(state.path())));
    EXPECT_EQ(fakes::comparableMac(*machost::readStateFile(macFile)), before) << "no route was touched";
  }
}

// A suite (a CTest entry) of its own: every route of the largest plan goes
// through the Mac's routing socket one by one, in and out, which takes
// minutes under the sanitizers.
TEST_F(LargestRoutePlan, ConnectsAndDisconnectsAndEveryFileStaysReadable) {
  const Boundary largest = largestPlan();
  ASSERT_FALSE(recovery.CaptureBaseline());

  rig.config.ExcludeRoutes = directRoutes(largest.shortRoutes + largest.longerRoutes, largest.longerRoutes);
  Error err = rig.nm.SetupRoutes();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(std::filesystem::file_size(journalPath(state.path())), kMaxNetworkStateBytes)
      << "the journal is filled to the last byte its reader takes";
  const routeJournalState journal = journalIn(state.path());
  EXPECT_EQ(journal.Entries.size(), largest.entries);
  // What a later process finds: the Mac's state and its change log.
  auto connected = machost::readStateFile(macFile);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(routesMarkedWith(*connected, journal.Marker), largest.entries);
  // Whenever its change log has grown as large as the state, the Mac
  // writes the state whole: the largest plan's table in that form too is
  // read back, though it is larger than a journal may be.
  {
    machost::StateFileLock lock(macFile, true);
    ASSERT_FALSE(lock.error()) << lock.error().message();
    ASSERT_FALSE(machost::writeStateFile(macFile, *connected, lock));
  }
  EXPECT_GT(std::filesystem::file_size(macFile), kMaxStateFileBytes);
  auto whole = machost::readStateFile(macFile);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(routesMarkedWith(*whole, journal.Marker), largest.entries);

  // The disconnect's restore from the evidence, then the baseline's removal.
  err = recovery.repairResidualState(false);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(recovery.ClearBaseline());
  EXPECT_FALSE(stateFilePresent(journalPath(state.path())));
  auto disconnected = machost::readStateFile(macFile);
  ASSERT_TRUE(disconnected) << disconnected.error().message();
  EXPECT_EQ(fakes::comparableMac(*disconnected), before) << "nothing is left on the Mac";
}

}  // namespace
}  // namespace tessaro
