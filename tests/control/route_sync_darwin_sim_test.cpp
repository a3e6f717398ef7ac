// Route synchronisation's macOS backend over the simulated Mac: the route
// tool, netstat and sysctl answer as a Mac does, from one routing table, so
// the manager's add, exact lookup, ownership proof and withdrawal meet the
// same table the rest of the client sees. Failures that must be scripted
// stay with the hand-written runner in route_sync_manager_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include "control/route_sync_manager.h"
#include "control/tls_fixture.h"
#include "fakes/test_host.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

// wifi-dhcp with utun4 (index 17) holding 10.0.0.5 -> 10.0.0.1.
machost::State macWithTunnel() {
  // The seeded scenario is extended in place and then returned by value, so a fixture owns its
  // state and cannot affect another test.
  auto st = machost::seedScenario("wifi-dhcp");
  machost::Interface utun;
  utun.name = "utun4";
  utun.index = 17;
  utun.pointToPoint = true;
  utun.mtu = 1400;
  utun.addresses = {{"10.0.0.5", "255.255.255.255", "10.0.0.1"}};
  st->interfaces.push_back(utun);
  return *st;
}

// Managers from make() share one simulated Mac and, by default, one journal path. A second manager
// therefore finds the routes and journal the first left behind, which is how the recovery test
// plays a restart.
class RouteSyncOnSimulatedMac : public ::testing::Test {
 protected:
  std::unique_ptr<RouteSyncManager> make(const std::string& owner = "dev-1", const std::string& path = "",
                                         std::shared_ptr<RouteSyncApplyRunners> lender = nullptr) {
    RouteSyncConfig section{true, "https://ctl.example.test", path.empty() ? journalPath : path};
    return std::make_unique<RouteSyncManager>(
        section, owner, RouteSyncManagerDeps{.host = fakes::hostOver(mac), .privileged = true, .applyRunners = lender});
  }
  bool journalExists() { return ::access(journalPath.c_str(), F_OK) == 0; }
  // The table row of a prefix as netstat shows it, if any.
  std::optional<machost::Route> row(const std::string& destination) {
    for (const auto& r : mac->state()->routes())
      if (r.destination == destination) return r;
    return std::nullopt;
  }
  size_t calls(const std::string& part) {
    size_t n = 0;
    // Adds one for a command that contains the text. Callers put blanks around a verb, as in " add
    // ", to match it as a whole word.
    for (const auto& c : mac->calls()) n += c.find(part) != std::string::npos;
    return n;
  }

  testing::ScratchDir dir;
  std::string journalPath = dir.path() + "/routes/dev-1.json";
  std::shared_ptr<MacHostSimulator> mac = std::make_shared<MacHostSimulator>(macWithTunnel());
  std::vector<std::string> protectedAddrs = {"203.0.113.9", "::ffff:198.51.100.7"};
};

TEST_F(RouteSyncOnSimulatedMac, StartTakesTheMacsBootIdentity) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  EXPECT_EQ(m->journal()->boot_id, "{ sec = 1765670400, usec = 250000 } Sun Dec 14 00:00:00 2025");
  EXPECT_EQ(m->journal()->if_index, 17) << "utun4's index on the Mac";
  EXPECT_FALSE(m->Stop());
}

// A runner lent for one Apply carries that Apply's commands and is closed
// after it; the manager's own runner is back for the next one.
TEST_F(RouteSyncOnSimulatedMac, ARunnerLentForOneApplyCarriesItsCommandsAndIsClosedAfterIt) {
  struct Lent : CommandRunner {
    std::shared_ptr<CommandRunner> inner;
    std::vector<std::string> lines;
    CommandResult run(const CommandSpec& spec) override {
      std::string line = spec.program;
      for (const auto& a : spec.args) line += " " + a;
      lines.push_back(line);
      return inner->run(spec);
    }
  };
  // Lends `lent` to the first Apply only.
  struct Lender : RouteSyncApplyRunners {
    std::shared_ptr<Lent> lent;
    int closed = 0;
    std::vector<std::string> asked;
    routeSyncApplyRunner lend(const ContextPtr&, const std::vector<IPv4Prefix>& prefixes) override {
      // asked doubles as the "already lent" flag: the first Apply has a prefix, so the list is
      // filled then. Later calls get an empty runner, which leaves the manager on its own.
      if (!asked.empty()) return {};
      for (const auto& p : prefixes) asked.push_back(p.toString());
      return routeSyncApplyRunner{lent, [this] {
                                    ++closed;
                                    return Error::New("worker close failed");
                                  }};
    }
  };
  auto lent = std::make_shared<Lent>();
  lent->inner = mac;
  auto lender = std::make_shared<Lender>();
  lender->lent = lent;
  auto m = make("dev-1", "", lender);
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  // The error comes from closing the runner, after the route work is done, so Apply reports a
  // failure although the route is in the table.
  Error err = m->Apply(Background(), {"10.1.0.0/16"});
  EXPECT_EQ(err.message(), "worker close failed") << "the close action's failure is part of the result";
  EXPECT_EQ(lender->asked, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(lender->closed, 1);
  ASSERT_TRUE(row("10.1.0.0/16").has_value());
  bool added = false;
  for (const auto& l : lent->lines) added |= l.find(" add -net 10.1.0.0/16 ") != std::string::npos;
  EXPECT_TRUE(added) << "the addition ran through the lent runner";

  // The empty snapshot forces a withdrawal, so commands do run; the lent runner's unchanged line
  // count shows that they went elsewhere.
  const size_t before = lent->lines.size();
  ASSERT_FALSE(m->Apply(Background(), {}));
  EXPECT_EQ(lent->lines.size(), before) << "the manager's own runner is back";
  EXPECT_FALSE(row("10.1.0.0/16").has_value());
  ASSERT_FALSE(m->Stop());
}

TEST_F(RouteSyncOnSimulatedMac, ApplyConvergesOnEachSnapshotAndStopWithdrawsEverything) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  const uint32_t metric = m->journal()->metric;

  // One network and one single host, since the Mac lists them differently. In the flags below U is
  // up, S is static and H marks the host route; 1 and 2 are protocol-specific flags.
  ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16", "10.9.9.9/32"}));
  auto net = row("10.1.0.0/16");
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->interface, "utun4");
  EXPECT_EQ(net->flags, "US12");
  // The journal's metric is written into the route as a locked hop count. It marks the route as
  // the manager's own; a changed value makes withdrawal refuse.
  EXPECT_EQ(net->hopcount, metric);
  EXPECT_TRUE(net->hopcountLocked);
  auto host = row("10.9.9.9");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->flags, "UHS12");
  EXPECT_EQ(calls("/sbin/route -n get -net 10.1.0.0/16"), 1u) << "the addition is proved by an exact lookup";
  auto onDisk = readRouteSyncState(journalPath);
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  // The journal keys keep the /32 that netstat drops, so a journal key cannot be used as it stands
  // to look up a host route in the table.
  EXPECT_EQ(onDisk->routes, (std::map<std::string, std::string>{{"10.1.0.0/16", "created"}, {"10.9.9.9/32", "created"}}));

  // Forgets the earlier commands, so the counts below cover just the repeated snapshot.
  mac->clearCalls();
  ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16", "10.9.9.9/32"}));
  EXPECT_EQ(calls(" add ") + calls(" delete "), 0u) << "an unchanged snapshot changes nothing";

  ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16"}));
  EXPECT_FALSE(row("10.9.9.9").has_value());
  ASSERT_FALSE(m->Apply(Background(), {"10.3.0.0/16"}));
  EXPECT_FALSE(row("10.1.0.0/16").has_value());
  ASSERT_FALSE(m->Stop());
  EXPECT_FALSE(row("10.3.0.0/16").has_value());
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(mac->state()->extraRoutes.size(), 0u) << "nothing of the session is left in the table";
}

TEST_F(RouteSyncOnSimulatedMac, TheTunnelsOwnRoutesAreToleratedAndForeignOnesConflict) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  // The Mac's default route and utun4's peer route are already in the table.
  EXPECT_FALSE(m->Apply(Background(), {"10.0.0.0/24"}));
  CommandSpec add{"/sbin/route", {"-n", "add", "-net", "0.0.0.0/1", "192.168.1.1"}, std::nullopt, std::nullopt, true};
  ASSERT_FALSE(mac->run(add).err);
  EXPECT_EQ(m->Apply(Background(), {"10.0.0.0/24", "20.0.0.0/8"}).message(),
            "route 10.0.0.0/24 conflicts with existing OS route 0.0.0.0/1 on en0");
  EXPECT_FALSE(row("10.0.0.0/24").has_value()) << "a refused preflight withdraws what the manager held";
  EXPECT_EQ(m->Apply(Background(), {"192.168.0.0/16"}).message(),
            "route 192.168.0.0/16 overlaps local network 192.168.1.20/24 on en0");
  EXPECT_FALSE(m->Stop());
}

TEST_F(RouteSyncOnSimulatedMac, BadSnapshotsWithdrawEveryManagedRoute) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back("10." + std::to_string(i / 250 + 100) + "." + std::to_string(i % 250) + ".0/24");
  struct Case {
    std::vector<std::string> snapshot;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {many, "route snapshot exceeds 256 routes"},
           {{"10.1.0.0/16", "10.0.0.0/8"}, "overlapping gateway CIDRs: 10.0.0.0/8 and 10.1.0.0/16"},
           {{"203.0.113.0/24"}, "route 203.0.113.0/24 would intercept protected VPN/control address 203.0.113.9"},
           {{"198.51.100.0/24"}, "route 198.51.100.0/24 would intercept protected VPN/control address 198.51.100.7"},
           {{"192.168.0.0/22"}, "route 192.168.0.0/22 overlaps local network 192.168.1.20/24 on en0"},
       }) {
    // Installs a good route anew on each pass, so there is something to withdraw. It also shows
    // that a refused snapshot leaves the manager usable.
    ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16"}));
    ASSERT_TRUE(row("10.1.0.0/16").has_value());
    EXPECT_EQ(m->Apply(Background(), c.snapshot).message(), c.error);
    EXPECT_FALSE(row("10.1.0.0/16").has_value()) << c.error;
    EXPECT_TRUE(m->journal()->routes.empty());
  }
  EXPECT_FALSE(m->Stop());
}

TEST_F(RouteSyncOnSimulatedMac, AnEndedCallerContextWithdrawsEverything) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16"}));
  auto ended = WithCancel(Background());
  ended.cancel();
  Error err = m->Apply(ended.ctx, {"10.1.0.0/16", "10.2.0.0/16"});
  EXPECT_TRUE(errorIs(err, ErrContextCanceled)) << err.message();
  EXPECT_FALSE(row("10.1.0.0/16").has_value());
  EXPECT_TRUE(m->journal()->routes.empty());
  EXPECT_FALSE(m->Stop());
}

TEST_F(RouteSyncOnSimulatedMac, ARouteChangedByAnotherOwnerSurvivesWithItsJournal) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16"}));
  // Another program re-adds the prefix with a marker of its own.
  ASSERT_FALSE(mac->update([](machost::State& st) {
    // Raises the hop count by one and leaves destination and interface alone, so the marker is the
    // only sign that the route is no longer the manager's.
    st.extraRoutes.modify([](machost::Route& r) {
      if (r.destination == "10.1.0.0/16") r.hopcount += 1;
    });
    return true;
  }));
  EXPECT_EQ(m->Apply(Background(), {}).message(), "route 10.1.0.0/16 was changed by another owner; retaining it and its journal");
  // Stop meets the same refusal again. The journal has to stay as long as the route does, being
  // the record that the session once created it.
  EXPECT_EQ(m->Stop().message(), "route 10.1.0.0/16 was changed by another owner; retaining it and its journal");
  EXPECT_TRUE(row("10.1.0.0/16").has_value());
  EXPECT_TRUE(journalExists());
}

TEST_F(RouteSyncOnSimulatedMac, RecoveryAfterACrashWithdrawsWhatTheJournalProves) {
  {
    // The inner scope destroys the manager without Stop, and the checks after it show that
    // destruction withdraws nothing.
    auto m = make();
    ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
    ASSERT_FALSE(m->Apply(Background(), {"10.1.0.0/16"}));
    // The process ends without Stop: the journal and the route stay behind.
  }
  ASSERT_TRUE(journalExists());
  ASSERT_TRUE(row("10.1.0.0/16").has_value());
  // Same journal path, different owner: recovery must refuse by the journal's identity and leave
  // the route in place.
  auto other = make("dev-2", journalPath);
  EXPECT_EQ(other->Recover().message(), "route journal belongs to another device, platform, or path");
  EXPECT_TRUE(row("10.1.0.0/16").has_value());
  // macOS cannot prove a utun incarnation across processes: the live route
  // is left to the operator with its journal, never deleted on a guess.
  EXPECT_EQ(make()->Recover().message(),
            "route 10.1.0.0/16 needs operator recovery on macOS; interface incarnation cannot be proved");
  EXPECT_TRUE(row("10.1.0.0/16").has_value());
  EXPECT_TRUE(journalExists());
  // Once the route is gone (the operator removed it), recovery clears the journal.
  CommandSpec del{"/sbin/route", {"-n", "delete", "-net", "10.1.0.0/16", "-interface", "utun4"}, std::nullopt,
                  std::nullopt, true};
  ASSERT_FALSE(mac->run(del).err);
  // A new manager again, as after another restart. With the route gone there is nothing left to
  // prove, so the same journal that blocked recovery before is now removed.
  EXPECT_FALSE(make()->Recover());
  EXPECT_FALSE(journalExists());
}

}  // namespace
}  // namespace tessaro
