/*
 * Drives Apply and Recover of routeJournal against an in-memory route table and a journal file in
 * a temporary directory. Apply saves its intended routes to the file before it changes the table,
 * and Recover later uses that file to remove the tagged routes and put displaced ones back. The
 * tests build a new journal object for nearly every call, so state passes between calls only
 * through the file and the shared table. An intercept on the table fails, fakes or observes single
 * operations, which lets a test stop Apply or Recover at a chosen step. Two parameterised tables
 * cover how the marker is made and which plans are refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "fakes/fake_route_backend.h"
#include "hostnet/route_journal.h"
#include "route_test_fixture.h"

namespace tessaro {
namespace {

using Strings = std::vector<std::string>;

using testing_routes::R;
using testing_routes::owned;

// Leaves the displaced route empty; tests that need one set Previous on the result.
routeIntent I(ownedRoute r, std::string kind) { return routeIntent{std::move(r), std::move(kind), std::nullopt}; }

// Marker bytes 00 00 00 01 give 0x40000001.
constexpr uint32_t kMarker = 0x40000001;

const ownedRoute kPhysDefault = R("0.0.0.0/0", "192.168.1.1", "en0", 4);
// The empty gateway makes this a route directly on the interface, which the connected-route rules
// below depend on.
const ownedRoute kLan = R("192.168.1.0/24", "", "en0", 4);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Member order matters: path is initialised from dir, so dir has to be declared first. The state
// subdirectory does not exist yet when a test starts.
struct JournalFixture : ::testing::Test {
  TempDir dir;
  std::string path = dir.path() + "/state/owned-routes-v1.json";
  std::shared_ptr<FakeRouteTable> table = std::make_shared<FakeRouteTable>();
  Strings stages;

  // Each call returns a fresh object over the same file and table, much as a new process would see
  // them. The timing callback captures the fixture and appends to stages, so stages grows over
  // several calls until a test clears it.
  routeJournal journal(routeBackendPtr backend = nullptr) {
    routeJournal j;
    j.path = path;
    j.backend = backend ? backend : std::make_shared<FakeRouteBackend>(table);
    j.timing = [this](std::string_view stage, MonoTime) { stages.emplace_back(stage); };
    j.randomBytes = [](uint8_t* b, size_t n) -> Error {
      // Sets the last byte to 1 and the others to 0, so four requested bytes give the fixed marker
      // kMarker and the expected routes can be written out in full.
      for (size_t i = 0; i < n; ++i) b[i] = i + 1 == n ? 1 : 0;
      return {};
    };
    return j;
  }
  bool journalExists() { return stateFilePresent(path); }
  // A load failure is recorded as a test failure and an empty state is returned, so callers can go
  // on to check the entry count without touching a missing value.
  routeJournalState stored() {
    auto s = journal().load();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : routeJournalState{};
  }
  // Keeps only the calls that alter the table and drops list, lookup, open and close. The call log
  // covers the whole test, so a test with two applies compares counts instead of expecting an
  // empty result.
  Strings changesMade() {
    Strings out;
    for (const auto& c : table->calls())
      if (c.starts_with("add") || c.starts_with("delete")) out.push_back(c);
    return out;
  }
};

struct MarkerCase {
  std::string name;
  std::array<uint8_t, 4> bytes;
  uint32_t want;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// a dump of the struct's bytes.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerTable : public JournalFixture, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTable, KeepsLowThirtyBitsAndSetsBitThirty) {
  const auto& c = GetParam();
  auto j = journal();
  j.randomBytes = [&](uint8_t* b, size_t n) -> Error {
    // Reads n bytes from a four-byte array, so the journal must not ask for more than four.
    std::copy(c.bytes.begin(), c.bytes.begin() + n, b);
    return {};
  };
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around Apply or Recover
  // means the call has to succeed.
  ASSERT_FALSE(j.Apply({I(R("10.0.0.0/8", "192.168.1.1", "en0", 4), "exclude")}));
  EXPECT_EQ(stored().Marker, c.want);
  ASSERT_EQ(table->routes().size(), 1u);
  EXPECT_EQ(table->routes()[0].Marker, c.want);
  EXPECT_TRUE(table->routes()[0].Tagged);
}

// The bytes are read most significant first, masked with 0x3fffffff, then or-ed with 0x40000000.
// For example, 12 34 56 78 stays 0x12345678 after the mask and becomes 0x52345678, while 80 00 00
// 01 loses its top bit and becomes 0x40000001.
INSTANTIATE_TEST_SUITE_P(Bytes, MarkerTable,
                         ::testing::ValuesIn(std::vector<MarkerCase>{
                             {"AllZero", {0, 0, 0, 0}, 0x40000000},
                             {"AllOnes", {0xff, 0xff, 0xff, 0xff}, 0x7fffffff},
                             {"HighBitsDropped", {0x80, 0, 0, 1}, 0x40000001},
                             {"BigEndian", {0x12, 0x34, 0x56, 0x78}, 0x52345678},
                         }),
                         [](const auto& info) { return info.param.name; });

// An identical untagged route already does what the plan wants. Apply must not claim it, because a
// journal entry would make a later Recover treat a hand-made route as its own.
TEST_F(JournalFixture, PlanAlreadyPresentByHandChangesNothingAndWritesNoJournal) {
  ownedRoute excl = R("10.0.0.0/8", "192.168.1.1", "en0", 4);
  table->set({kPhysDefault, excl});
  ASSERT_FALSE(journal().Apply({I(excl, "exclude")}));
  EXPECT_FALSE(journalExists());
  EXPECT_TRUE(changesMade().empty());
  EXPECT_EQ(stages, Strings{"route_apply_preflight"});
}

TEST_F(JournalFixture, TunnelDefaultReplacesPhysicalDefaultAfterJournalIsWritten) {
  table->set({kPhysDefault, kLan});
  std::string journalAtFirstChange;
  // Returning nullopt lets the operation go ahead, while returning an Error replaces it with that
  // result. The empty check keeps the file content seen at the first change only.
  table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    if ((op == "delete" || op == "add") && journalAtFirstChange.empty()) journalAtFirstChange = readFile(path);
    return std::nullopt;
  });
  ownedRoute tunnel = R("0.0.0.0/0", "", "utun4", 12);
  ASSERT_FALSE(journal().Apply({I(tunnel, "vpn")}));

  // The displaced default has to be on disk before it is deleted, or a crash right after the
  // delete would lose the only record of its gateway.
  EXPECT_NE(journalAtFirstChange.find("\"previous\":{\"prefix\":\"0.0.0.0/0\",\"gateway\":\"192.168.1.1\""),
            std::string::npos)
      << journalAtFirstChange;
  // 1073741825 is kMarker, 0x40000001, in decimal. The old default is deleted first and the tunnel
  // route is added after it.
  EXPECT_EQ(changesMade(), (Strings{"delete 0.0.0.0/0 via 192.168.1.1 on en0",
                                    "add 0.0.0.0/0 on utun4 tagged marker 1073741825"}));
  // The pending stage must come before the native add: it marks the journal write that makes the
  // change recoverable.
  EXPECT_EQ(stages, (Strings{"route_apply_preflight", "route_journal_pending", "route_native_add",
                             "route_apply_verify"}));
  auto st = stored();
  ASSERT_EQ(st.Entries.size(), 1u);
  EXPECT_EQ(st.Entries[0].Previous, kPhysDefault);
  // The table keeps insertion order, so the added tunnel route follows the LAN route.
  EXPECT_EQ(table->routes(), (std::vector<ownedRoute>{kLan, owned(tunnel, kMarker)}));
}

// Both passes share one table and one path. The second starts clean because set replaces all
// routes and the Recover of the first pass has removed the journal.
TEST_F(JournalFixture, RecoverPutsTheDisplacedDefaultBackAsRebuiltOrAsRecorded) {
  for (bool withHook : {true, false}) {
    SCOPED_TRACE(withHook ? "restoreDefault hook" : "no hook");
    table->set({kPhysDefault, kLan});
    ASSERT_FALSE(journal().Apply({I(R("0.0.0.0/0", "", "utun4", 12), "vpn")}));
    auto j = journal();
    ownedRoute rebuilt = R("0.0.0.0/0", "10.20.0.1", "en1", 5);
    std::optional<ownedRoute> hookSaw;
    if (withHook) {
      // The hook receives the recorded route and returns the one to install in its place, for
      // instance when the machine has moved to a network with another gateway. Without a hook the
      // recorded route goes back unchanged.
      j.restoreDefault = [&](const ownedRoute& previous) -> Result<ownedRoute> {
        hookSaw = previous;
        return rebuilt;
      };
    }
    ASSERT_FALSE(j.Recover());
    EXPECT_EQ(table->routes(), (std::vector<ownedRoute>{kLan, withHook ? rebuilt : kPhysDefault}));
    if (withHook) {
      EXPECT_EQ(hookSaw, kPhysDefault);
    }
    EXPECT_FALSE(journalExists());
  }
}

// The tunnel default is already gone when the rebuild fails, so the table ends up empty and the
// journal is the only place that still knows the old default. Removing it here would make the
// repair below impossible.
TEST_F(JournalFixture, FailingDefaultRebuildKeepsTheEvidence) {
  table->set({kPhysDefault});
  ASSERT_FALSE(journal().Apply({I(R("0.0.0.0/0", "", "utun4", 12), "vpn")}));
  auto j = journal();
  j.restoreDefault = [](const ownedRoute&) -> Result<ownedRoute> {
    return Fail(Error::New("physical gateway unavailable; retaining route recovery evidence"));
  };
  Error err = j.Recover();
  EXPECT_EQ(err.message(), "physical gateway unavailable; retaining route recovery evidence");
  EXPECT_TRUE(table->routes().empty());
  ASSERT_TRUE(journalExists());
  // A later repair with a working network finishes the job.
  ASSERT_FALSE(journal().Recover());
  EXPECT_EQ(table->routes(), std::vector<ownedRoute>{kPhysDefault});
  EXPECT_FALSE(journalExists());
}

// One refused plan: the routes in the table beforehand, an optional earlier journal, the single
// planned route and the exact error text. An empty recorded list means that no journal file exists
// at the start.
struct RefusalCase {
  std::string name;
  std::vector<ownedRoute> live;
  std::vector<routeIntent> recorded;  // journal before Apply (marker kMarker)
  routeIntent planned;
  std::string want;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ApplyRefusalTable : public JournalFixture, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal must leave no trace: no add or delete, no new journal where there was none, and an
// existing journal identical byte for byte.
TEST_P(ApplyRefusalTable, RefusesBeforeAnyChangeAndLeavesTheJournalAsItWas) {
  const auto& c = GetParam();
  table->set(c.live);
  std::string before;
  if (!c.recorded.empty()) {
    routeJournalState st;
    st.Marker = kMarker;
    st.Entries = c.recorded;
    ASSERT_FALSE(writeNetworkState(path, routeJournalStateToJson(st)));
    before = readFile(path);
  }
  Error err = journal().Apply({c.planned});
  EXPECT_EQ(err.message(), c.want);
  EXPECT_TRUE(changesMade().empty());
  EXPECT_EQ(journalExists(), !c.recorded.empty());
  if (!c.recorded.empty()) {
    EXPECT_EQ(readFile(path), before);
  }
}

const ownedRoute kTunnelDefault = R("0.0.0.0/0", "", "utun4", 12);
const ownedRoute kExcl = R("10.0.0.0/8", "192.168.1.1", "en0", 4);

// The first four cases have no journal, so a live route that differs from the plan or carries a
// tag counts as someone else's, even with the same gateway. The next three have a record, and the
// plan moves the gateway, the live route is gone, or its marker is not the recorded one. The last
// two fail on two live routes for one prefix and on a prefix without a length.
INSTANTIATE_TEST_SUITE_P(
    Preflight, ApplyRefusalTable,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"DefaultOnAnotherProgramsUtun",
         {R("0.0.0.0/0", "10.8.0.1", "utun7", 20)},
         {},
         I(kTunnelDefault, "vpn"),
         "unowned route conflict: 0.0.0.0/0 via 10.8.0.1 on utun7; inspect it before connecting"},
        {"ForeignRouteUnderExclude",
         {R("10.0.0.0/8", "172.16.0.1", "en5", 8)},
         {},
         I(kExcl, "exclude"),
         "unowned route conflict: 10.0.0.0/8 via 172.16.0.1 on en5; inspect it before connecting"},
        {"ForeignRouteUnderServer",
         {R("203.0.113.7/32", "172.16.0.1", "en5", 8)},
         {},
         I(R("203.0.113.7/32", "192.168.1.1", "en0", 4), "server"),
         "unowned route conflict: 203.0.113.7/32 via 172.16.0.1 on en5; inspect it before connecting"},
        {"TaggedRouteOfAnotherJournal",
         {owned(kExcl, 0x4000BEEF)},
         {},
         I(kExcl, "exclude"),
         "unowned route conflict: 10.0.0.0/8 via 192.168.1.1 on en0; inspect it before connecting"},
        {"RecordedRouteWithOtherGateway",
         {owned(kExcl, kMarker)},
         {I(owned(kExcl, kMarker), "exclude")},
         I(R("10.0.0.0/8", "192.168.9.1", "en0", 4), "exclude"),
         "route 10.0.0.0/8 requires cleanup before changing its gateway/interface"},
        {"RecordedRouteGone",
         {},
         {I(owned(kExcl, kMarker), "exclude")},
         I(kExcl, "exclude"),
         "route 10.0.0.0/8 has unresolved recovery state"},
        {"RecordedRouteCarriesOtherMarker",
         {owned(kExcl, 0x4000BEEF)},
         {I(owned(kExcl, kMarker), "exclude")},
         I(kExcl, "exclude"),
         "route 10.0.0.0/8 has unresolved recovery state"},
        {"AmbiguousLiveRoutes",
         {kExcl, R("10.0.0.0/8", "192.168.1.2", "en0", 4)},
         {},
         I(kExcl, "exclude"),
         "ambiguous routes for 10.0.0.0/8; refusing to modify them"},
        {"InvalidPlannedRoute",
         {},
         {},
         I(R("10.0.0.1", "", "en0", 4), "exclude"),
         "invalid recorded route prefix \"10.0.0.1\""},
    }),
    [](const auto& info) { return info.param.name; });

// Three planned routes meet live ones that must stay. The LAN route sits on the planned interface
// without a gateway, the second is connected through another interface, and the third has a
// foreign gateway but the plan's kind is protection. Under the exclude kind such a foreign route
// is refused, as the table above shows.
TEST_F(JournalFixture, LeavesConnectedAndForeignProtectionRoutesAlone) {
  ownedRoute otherIfLan = R("172.16.5.0/24", "", "en1", 5);
  ownedRoute foreignProtected = R("10.99.0.0/16", "192.168.1.254", "en0", 4);
  table->set({kPhysDefault, kLan, otherIfLan, foreignProtected});
  auto j = journal();
  Strings asked;
  j.connectedRoute = [&](const ownedRoute& r) {
    asked.push_back(r.Prefix);
    return r.Interface == "en1";
  };
  ASSERT_FALSE(j.Apply({I(R("192.168.1.0/24", "192.168.1.1", "en0", 4), "exclude"),
                        I(R("172.16.5.0/24", "192.168.1.1", "en0", 4), "protection"),
                        I(R("10.99.0.0/16", "192.168.1.1", "en0", 4), "protection")}));
  EXPECT_TRUE(changesMade().empty());
  EXPECT_FALSE(journalExists());
  // Only the gateway-less route on a different interface needs the callback; the other two are
  // settled without asking it.
  EXPECT_EQ(asked, Strings{"172.16.5.0/24"});
}

// The callback says yes to everything, so each false result comes from the rule itself: the vpn
// kind, the default prefix and a tagged live route are all excluded.
TEST_F(JournalFixture, ConnectedRuleNeverAppliesToVpnRoutesOrTheDefaultRoute) {
  auto j = journal();
  j.connectedRoute = [](const ownedRoute&) { return true; };
  EXPECT_FALSE(j.preservesConnectedRoute(kLan, I(R("192.168.1.0/24", "", "en0", 4), "vpn")));
  EXPECT_FALSE(j.preservesConnectedRoute(R("0.0.0.0/0", "", "en0", 4), I(R("0.0.0.0/0", "", "en0", 4), "server")));
  EXPECT_FALSE(j.preservesConnectedRoute(owned(kLan, 7), I(R("192.168.1.0/24", "", "en0", 4), "exclude")));
  EXPECT_TRUE(j.preservesConnectedRoute(kLan, I(R("192.168.1.0/24", "", "en0", 4), "exclude")));
  // With no callback, a route on another interface than the planned one cannot be confirmed as
  // connected and is not preserved.
  j.connectedRoute = nullptr;
  EXPECT_FALSE(j.preservesConnectedRoute(R("172.16.5.0/24", "", "en1", 5),
                                         I(R("172.16.5.0/24", "192.168.1.1", "en0", 4), "protection")));
}

TEST_F(JournalFixture, SecondApplyOfTheSamePlanChangesAndWritesNothing) {
  table->set({kPhysDefault});
  std::vector<routeIntent> plan = {I(R("203.0.113.7/32", "192.168.1.1", "en0", 4), "server"),
                                   I(kTunnelDefault, "vpn"), I(R("224.0.0.0/4", "", "utun4", 12), "vpn")};
  ASSERT_FALSE(journal().Apply(plan));
  std::string first = readFile(path);
  struct stat before {};
  ::stat(path.c_str(), &before);
  // The call log still holds the first apply, so its size is the baseline. The stages are cleared
  // because they are compared in full.
  size_t changes = changesMade().size();
  stages.clear();

  ASSERT_FALSE(journal().Apply(plan));
  EXPECT_EQ(changesMade().size(), changes);
  EXPECT_EQ(readFile(path), first);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // Equal bytes alone would not reveal a rewrite with the same content. A file replaced by a new
  // one normally gets another inode, so this check catches it.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the journal was rewritten";
  EXPECT_EQ(stages, Strings{"route_apply_preflight"});
}

// The first plan names one prefix twice and yields a single entry with the kind of the first. The
// second plan is appended, which gives two entries in total under the same marker.
TEST_F(JournalFixture, FirstEntryForAPrefixWinsAndLaterPlansExtendTheJournal) {
  ASSERT_FALSE(journal().Apply({I(kExcl, "exclude"), I(R("10.0.0.0/8", "192.168.1.1", "en0", 4), "protection")}));
  ASSERT_FALSE(journal().Apply({I(R("172.16.0.0/12", "192.168.1.1", "en0", 4), "protection")}));
  auto st = stored();
  ASSERT_EQ(st.Entries.size(), 2u);
  EXPECT_EQ(st.Entries[0].Kind, "exclude");
  EXPECT_EQ(st.Entries[1].Route.Prefix, "172.16.0.0/12");
  EXPECT_EQ(st.Marker, kMarker);
}

// All four intentions are saved before the first change, so the journal also lists the routes that
// were never added. Recover has to accept those missing routes while it removes the added ones and
// restores the default.
TEST_F(JournalFixture, AddFailingHalfwayKeepsEveryPlannedRouteForRecovery) {
  table->set({kPhysDefault});
  table->setIntercept([](const std::string& op, const ownedRoute& r) -> std::optional<Error> {
    if (op == "add" && r.Prefix == "224.0.0.0/4") return Error::New("network is down");
    return std::nullopt;
  });
  std::vector<routeIntent> plan = {I(kExcl, "exclude"), I(kTunnelDefault, "vpn"),
                                   I(R("224.0.0.0/4", "", "utun4", 12), "vpn"),
                                   I(R("255.255.255.255/32", "", "utun4", 12), "vpn")};
  Error err = journal().Apply(plan);
  EXPECT_EQ(err.message(), "add managed route 224.0.0.0/4: network is down");
  EXPECT_EQ(stored().Entries.size(), 4u);

  table->setIntercept(nullptr);
  ASSERT_FALSE(journal().Recover());
  EXPECT_EQ(table->routes(), std::vector<ownedRoute>{kPhysDefault});
  EXPECT_FALSE(journalExists());
}

// A process that dies right after saving its intentions leaves the journal
// and an untouched (or half-changed) table; the next process recovers from
// the file alone.
TEST_F(JournalFixture, CrashBetweenJournalWriteAndRouteChangeIsRecoveredFromTheFile) {
  table->set({kPhysDefault, kLan});
  std::vector<ownedRoute> tableAtCrash;
  std::string journalAtCrash;
  int adds = 0;
  table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    // Lets the first add, the exclude route, go through and stops at the second, the tunnel
    // default. By then the old default has been deleted, so the captured table holds only the LAN
    // route and the tagged exclude route.
    if (op != "add" || ++adds < 2) return std::nullopt;
    journalAtCrash = readFile(path);
    tableAtCrash = table->routes();
    return Error::New("killed");  // the process ends here
  });
  Error err = journal().Apply({I(kExcl, "exclude"), I(kTunnelDefault, "vpn")});
  ASSERT_TRUE(err);
  table->setIntercept(nullptr);

  // On disk at the crash: both intentions, the default route displaced.
  EXPECT_NE(journalAtCrash.find("\"kind\":\"exclude\""), std::string::npos);
  EXPECT_NE(journalAtCrash.find("\"previous\""), std::string::npos);
  EXPECT_EQ(tableAtCrash, (std::vector<ownedRoute>{kLan, owned(kExcl, kMarker)}));

  // A new process: a fresh journal object over the same file.
  ASSERT_FALSE(journal().Recover());
  // The default now comes after the LAN route because it was deleted and added again at the end.
  EXPECT_EQ(table->routes(), (std::vector<ownedRoute>{kLan, kPhysDefault}));
  EXPECT_FALSE(journalExists());
}

// The same with a real process death: a child saves its intentions, changes
// one route, writes the table as the kernel would keep it and dies in the
// middle of the next change; this process recovers from what is on disk.
TEST_F(JournalFixture, ProcessKilledMidApplyIsRecoveredByTheNextProcess) {
  const std::string kernel = dir.path() + "/kernel.json";
  // The routes as one record list (a journal-shaped wrapper so the shared
  // decoder reads them back).
  auto save = [&](const std::vector<ownedRoute>& routes) {
    // The kind given here is only filler for the wrapper; just the Route of each entry is read
    // back.
    routeJournalState snapshot;
    for (const auto& r : routes) snapshot.Entries.push_back(I(r, "vpn"));
    std::ofstream(kernel) << encodeJsonCompact(routeJournalStateToJson(snapshot));
  };
  table->set({kPhysDefault, kLan});
  // EXPECT_EXIT runs the block in a child process, so its changes to the in-memory table never
  // reach this one. What it leaves behind are the journal and the kernel file on disk.
  EXPECT_EXIT(
      {
        int adds = 0;
        table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
          // _exit runs no destructors, so the child leaves its files as they are, as a killed
          // process would. Code 3 proves that it died at the second add, since an Apply that ran
          // to its end would exit with 0.
          if (op == "add" && ++adds == 2) {
            save(table->routes());
            ::_exit(3);
          }
          return std::nullopt;
        });
        (void)journal().Apply({I(kExcl, "exclude"), I(kTunnelDefault, "vpn")});
        ::_exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  auto parsed = parseJson(readFile(kernel));
  ASSERT_TRUE(parsed);
  auto snapshot = routeJournalStateFromJson(*parsed);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  std::vector<ownedRoute> atDeath;
  for (const auto& e : snapshot->Entries) atDeath.push_back(e.Route);
  EXPECT_EQ(atDeath, (std::vector<ownedRoute>{kLan, owned(kExcl, kMarker)}));

  // Gives this process the table as the child left it; until now it still held the untouched
  // starting routes.
  table->set(atDeath);
  ASSERT_EQ(stored().Entries.size(), 2u);
  ASSERT_FALSE(journal().Recover());
  EXPECT_EQ(table->routes(), (std::vector<ownedRoute>{kLan, kPhysDefault}));
  EXPECT_FALSE(journalExists());
}

// Apply lists the routes once for the preflight and again just before the change. The intercept
// swaps the gateway on the second listing, so deleting the default would remove a route that was
// never recorded.
TEST_F(JournalFixture, RouteThatDisappearedBeforeReplacementIsNotDeleted) {
  table->set({kPhysDefault});
  int lists = 0;
  table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    // Another program swaps the default route between preflight and change.
    if (op == "list" && ++lists == 2) table->set({R("0.0.0.0/0", "192.168.1.254", "en0", 4)});
    return std::nullopt;
  });
  Error err = journal().Apply({I(kTunnelDefault, "vpn")});
  EXPECT_EQ(err.message(), "route changed before replacement: 0.0.0.0/0");
  EXPECT_TRUE(changesMade().empty());
  // The intentions were saved before the second listing, so the journal stays behind even though
  // no route was changed.
  EXPECT_TRUE(journalExists());
}

// A backend's success report is not enough: Apply lists the table again after the adds and fails
// when a planned route is missing. The journal stays because the true outcome is unknown.
TEST_F(JournalFixture, AddThatDoesNotShowUpFailsVerification) {
  table->setIntercept([](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    if (op == "add") return Error{};  // reported done, never happened
    return std::nullopt;
  });
  Error err = journal().Apply({I(kExcl, "exclude")});
  EXPECT_EQ(err.message(), "route verification failed: 10.0.0.0/8");
  EXPECT_TRUE(journalExists());
}

// Both the marker bytes and the opened backend have to be obtained before the journal is written,
// so neither failure leaves a file or a changed route behind.
TEST_F(JournalFixture, RandomSourceAndOpenerFailuresStopBeforeAnyWrite) {
  auto j = journal();
  j.randomBytes = [](uint8_t*, size_t) { return Error::New("entropy unavailable"); };
  EXPECT_EQ(j.Apply({I(kExcl, "exclude")}).message(), "entropy unavailable");

  auto capable = std::make_shared<FakeCapableRouteBackend>(table);
  capable->openError = Error::New("routing socket: permission denied");
  EXPECT_EQ(journal(capable).Apply({I(kExcl, "exclude")}).message(), "routing socket: permission denied");
  EXPECT_FALSE(journalExists());
  EXPECT_TRUE(changesMade().empty());
}

TEST_F(JournalFixture, UnwritableJournalStopsApplyBeforeAnyChange) {
  // Mode 0755 lets group and others read the directory, and the state writer accepts only a
  // private one.
  ASSERT_EQ(::mkdir((dir.path() + "/state").c_str(), 0755), 0);
  Error err = journal().Apply({I(kExcl, "exclude")});
  EXPECT_EQ(err.message(),
            "save route intentions before changing networking: recovery state must be private: " + dir.path() +
                "/state");
  EXPECT_TRUE(changesMade().empty());
}

// A later apply appends to what the journal records; when the sum would
// not fit its reader, nothing changes and the earlier record stays whole.
TEST_F(JournalFixture, APlanThatWouldOverfillTheJournalIsRefusedAndTheEarlierRecordStays) {
  table->set({kPhysDefault});
  ASSERT_FALSE(journal().Apply({I(kExcl, "exclude")}));
  const std::string recorded = readFile(path);
  const size_t changes = changesMade().size();

  std::vector<routeIntent> plan;
  for (int i = 0; i < 120000; ++i) {
    plan.push_back(I(R(std::to_string(11 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256) + ".0/24",
                       "192.168.1.1", "en0", 4),
                     "exclude"));
  }
  Error err = journal().Apply(plan);
  // Callers can match the error as the route-specific one or as the general state-size one, so
  // both identities have to survive wrapping.
  EXPECT_TRUE(errorIs(err, ErrRoutePlanTooLarge)) << err.message();
  EXPECT_TRUE(errorIs(err, ErrNetworkStateTooLarge));
  EXPECT_TRUE(err.message().starts_with(
      "Too many routes: this connection needs 120001 routes, but the route journal holds at most "))
      << err.message();
  EXPECT_EQ(readFile(path), recorded);
  EXPECT_EQ(changesMade().size(), changes);

  // The refused plan must not spoil the earlier one: its record can still be used to undo the
  // exclude route.
  ASSERT_FALSE(journal().Recover());
  EXPECT_EQ(table->routes(), std::vector<ownedRoute>{kPhysDefault});
}

TEST_F(JournalFixture, OpenedBackendsCarryTheChangesAndAreClosed) {
  table->set({kPhysDefault});
  auto capable = std::make_shared<FakeCapableRouteBackend>(table);
  ASSERT_FALSE(journal(capable).Apply({I(kTunnelDefault, "vpn")}));
  ASSERT_FALSE(journal(capable).Recover());
  Strings calls = table->calls();
  Strings shape;
  for (const auto& c : calls)
    if (c.starts_with("open") || c.starts_with("close") || c.starts_with("lookup") || c == "list")
      shape.push_back(c);
  // Apply lists once before it opens the backend, then lists before the change and for
  // verification while it is open. Recover looks up the entry's prefix instead and lists once for
  // a final read-back before closing. Adds and deletes are filtered out here.
  EXPECT_EQ(shape, (Strings{"list", "open-apply", "list", "list", "close-apply", "open-recovery",
                            "lookup 0.0.0.0/0", "lookup 0.0.0.0/0", "lookup 0.0.0.0/0", "list",
                            "close-recovery"}));
  EXPECT_EQ(table->routes(), std::vector<ownedRoute>{kPhysDefault});
}

// No two journal updates of the process may interleave: the lock is held
// across every exchange with the route table, in Apply and in Recover.
TEST_F(JournalFixture, EveryRouteTableExchangeRunsUnderTheJournalLock) {
  table->set({kPhysDefault});
  int exchanges = 0;
  table->setIntercept([&](const std::string&, const ownedRoute&) -> std::optional<Error> {
    ++exchanges;
    bool free = routeJournalMu().try_lock();
    if (free) routeJournalMu().unlock();
    EXPECT_FALSE(free) << "route table used without the journal lock";
    return std::nullopt;
  });
  ASSERT_FALSE(journal().Apply({I(kExcl, "exclude"), I(kTunnelDefault, "vpn")}));
  ASSERT_FALSE(journal().Recover());
  // Guards against an empty pass: the lock check sits inside the intercept and would prove nothing
  // if the intercept were never called.
  EXPECT_GT(exchanges, 6);
  // load alone takes no lock.
  std::lock_guard hold(routeJournalMu());
  EXPECT_TRUE(journal().load());
}

// Without a journal there is nothing to undo, so the table is not even listed.
TEST_F(JournalFixture, RecoverOnMissingJournalTouchesNothing) {
  table->set({kPhysDefault});
  ASSERT_FALSE(journal().Recover());
  EXPECT_TRUE(table->calls().empty());
}

// Writes a journal as an earlier Apply would have left it.
void seed(const std::string& path, std::vector<routeIntent> entries) {
  routeJournalState st;
  st.Marker = kMarker;
  st.Entries = std::move(entries);
  ASSERT_FALSE(writeNetworkState(path, routeJournalStateToJson(st)));
}

// The tunnel route is already gone and the old default is back, so Recover has neither a delete
// nor an add to make and just drops the journal.
TEST_F(JournalFixture, RecoverRestoresNothingWhereTheRouteIsGoneButThePreviousIsBack) {
  table->set({kPhysDefault});
  routeIntent e = I(owned(kTunnelDefault, kMarker), "vpn");
  e.Previous = kPhysDefault;
  seed(path, {e});
  ASSERT_FALSE(journal().Recover());
  EXPECT_TRUE(changesMade().empty());
  EXPECT_EQ(table->routes(), std::vector<ownedRoute>{kPhysDefault});
  EXPECT_FALSE(journalExists());
}

TEST_F(JournalFixture, RecoverLeavesRoutesWhoseMarksDoNotMatch) {
  ownedRoute otherGateway = owned(R("10.0.0.0/8", "192.168.1.254", "en0", 4), kMarker);
  ownedRoute otherMarker = owned(R("172.16.0.0/12", "192.168.1.1", "en0", 4), 0x4000BEEF);
  ownedRoute untagged = R("203.0.113.7/32", "192.168.1.1", "en0", 4);
  // Sets the marker but not the tag, to show that a matching number alone does not make a route
  // the journal's own.
  untagged.Marker = kMarker;
  table->set({otherGateway, otherMarker, untagged});
  seed(path, {I(owned(kExcl, kMarker), "exclude"),
              I(owned(R("172.16.0.0/12", "192.168.1.1", "en0", 4), kMarker), "protection"),
              I(owned(R("203.0.113.7/32", "192.168.1.1", "en0", 4), kMarker), "server")});
  std::string before = readFile(path);

  Error err = journal().Recover();
  // Only the first route carries the tag and the recorded marker, so its different gateway is
  // reported as a changed identity. The other two are left alone without an error of their own.
  EXPECT_EQ(err.message(), "owned route identity changed: 10.0.0.0/8");
  EXPECT_TRUE(changesMade().empty());
  EXPECT_EQ(table->routes(), (std::vector<ownedRoute>{otherGateway, otherMarker, untagged}));
  EXPECT_EQ(readFile(path), before);
}

TEST_F(JournalFixture, RecoverCollectsEveryFailureOnePerLineAndKeepsTheJournal) {
  ownedRoute server = R("203.0.113.7/32", "192.168.1.1", "en0", 4);
  table->set({owned(kExcl, kMarker), owned(server, kMarker), owned(kTunnelDefault, kMarker)});
  routeIntent vpn = I(owned(kTunnelDefault, kMarker), "vpn");
  vpn.Previous = kPhysDefault;
  seed(path, {I(owned(kExcl, kMarker), "exclude"), I(owned(server, kMarker), "server"), vpn});
  table->setIntercept([](const std::string& op, const ownedRoute& r) -> std::optional<Error> {
    if (op == "add" && r.Prefix == "0.0.0.0/0") return Error::New("file exists");
    // An empty Error counts as success, so Recover only notices by looking again that the route is
    // still there.
    if (op == "delete" && r.Prefix == "203.0.113.7/32") return Error{};  // claims done, route stays
    if (op == "delete" && r.Prefix == "10.0.0.0/8") return Error::New("Darwin route ownership changed before delete: 10.0.0.0/8");
    return std::nullopt;
  });
  Error err = journal().Recover();
  // Entries are undone in reverse journal order, so the vpn failure comes first and the exclude
  // one last. One failure does not keep the remaining entries from being tried.
  EXPECT_EQ(err.message(),
            "restore previous route 0.0.0.0/0: file exists\n"
            "owned route remains after delete: 203.0.113.7/32\n"
            "Darwin route ownership changed before delete: 10.0.0.0/8");
  EXPECT_EQ(stored().Entries.size(), 3u);
}

// Passing kinds limits the undo to them. The entries left over are written back under the same
// marker, so a later Recover can still recognise their routes.
TEST_F(JournalFixture, RecoverOfSomeKindsRewritesTheJournalWithTheOthers) {
  table->set({owned(kExcl, kMarker), owned(kTunnelDefault, kMarker)});
  seed(path, {I(owned(kExcl, kMarker), "exclude"), I(owned(kTunnelDefault, kMarker), "vpn")});
  ASSERT_FALSE(journal().Recover({"exclude"}));
  EXPECT_EQ(table->routes(), std::vector<ownedRoute>{owned(kTunnelDefault, kMarker)});
  auto st = stored();
  ASSERT_EQ(st.Entries.size(), 1u);
  EXPECT_EQ(st.Entries[0].Kind, "vpn");
  EXPECT_EQ(st.Marker, kMarker);
}

// Unlike a failed add or delete, which is collected while the other entries go on, a failed lookup
// leaves the state of the table unknown, so Recover stops without touching a route.
TEST_F(JournalFixture, FailingLookupEndsRecoverAtOnceWithTheJournalUnchanged) {
  auto capable = std::make_shared<FakeCapableRouteBackend>(table);
  table->set({owned(kExcl, kMarker)});
  seed(path, {I(owned(kExcl, kMarker), "exclude")});
  table->setIntercept([](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    if (op == "lookup") return Error::New("routing socket closed");
    return std::nullopt;
  });
  EXPECT_EQ(journal(capable).Recover().message(), "routing socket closed");
  EXPECT_TRUE(changesMade().empty());
  EXPECT_TRUE(journalExists());
}

TEST_F(JournalFixture, FinalReadbackOfAnOpenedBackendCatchesARouteThatCameBack) {
  auto capable = std::make_shared<FakeCapableRouteBackend>(table);
  routeIntent vpn = I(owned(kTunnelDefault, kMarker), "vpn");
  vpn.Previous = kPhysDefault;
  table->set({owned(kTunnelDefault, kMarker)});
  seed(path, {vpn});
  table->setIntercept([&](const std::string& op, const ownedRoute&) -> std::optional<Error> {
    // Something re-adds the tunnel route over the restored one before the final read-back.
    if (op == "list") table->set({owned(kTunnelDefault, kMarker)});
    return std::nullopt;
  });
  Error err = journal(capable).Recover();
  EXPECT_EQ(err.message(),
            "owned route remains in final readback: 0.0.0.0/0\n"
            "restored route changed before final readback: 0.0.0.0/0");
  EXPECT_TRUE(journalExists());
}

}  // namespace
}  // namespace tessaro
