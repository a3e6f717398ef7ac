/*
 * Drives the route manager through its life on a scripted macOS host: Start checks identity, path,
 * privilege and TUN, Apply changes routes, Stop ends the session, and Recover handles a journal
 * left by an earlier one. The fake keeps its routing table in memory and answers in the text
 * formats that the Darwin parsers read, so manager and parsers are tested together. The journal
 * file and the fake outlive a single manager, which lets a second one play the restarted process.
 * The remaining tests call the parsers, the ownership check and the real interface inventory
 * directly.
 */
#include "control/route_sync_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/advanced_platform.h"
#include "control/tls_fixture.h"
#include "fakes/test_host.h"
#include "control/route_host_helper.h"

namespace tessaro {
namespace {

// A small macOS routing table behind the route/netstat/sysctl command lines
// the manager runs, for the failures that must be scripted (an addition the
// table refuses); the rest runs over the simulated Mac
// (route_sync_darwin_sim_test.cpp). Every command is recorded.
class FakeDarwinRoutes : public CommandRunner {
 public:
  // One route in the two forms the tools show: short letters for the netstat listing and bracketed
  // names for the exact lookup.
  struct Row {
    IPv4Prefix prefix;
    std::string gateway;
    std::string letters;   // netstat flags
    std::string device;
    std::string symbolic;  // route get flags
    // Carries the session's ownership metric, which the manager passes when adding a route and
    // reads back through a lookup.
    uint32_t hopcount = 0;
  };

  // Joins the program and its arguments into one recorded line, then answers by program and verb.
  // In a route command a[1] is the verb, a[2] the kind of target and a[3] the target; an add also
  // has the device in a[5] and the hop count in a[10].
  CommandResult run(const CommandSpec& spec) override {
    std::lock_guard lock(mu);
    std::string line = spec.program;
    for (const auto& a : spec.args) line += " " + a;
    commands.push_back(line);
    const auto& a = spec.args;
    // The boot time is constant, so managers sharing this fake all see the same boot.
    if (spec.program.ends_with("sysctl")) return ok("{ sec = 1700000000, usec = 1 } Tue Nov 14 22:13:20 2023\n");
    if (spec.program.ends_with("netstat")) {
      // The column line matters: the parser refuses a table without it or with the columns in
      // another order.
      std::string out = "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n";
      for (const Row& r : rows) {
        // Follows netstat's spelling: a host route is a bare address, the zero-length prefix is
        // "default", and the rest are written with their length.
        std::string dest = r.prefix.bits == 32 ? r.prefix.addr.toString() : r.prefix.bits == 0 ? "default" : r.prefix.toString();
        out += dest + "  " + r.gateway + "  " + r.letters + "  " + r.device + "\n";
      }
      return ok(out);
    }
    if (a.size() >= 4 && (a[1] == "add" || a[1] == "delete" || a[1] == "get")) {
      // A -host target comes without a length, so /32 is appended before parsing; other targets
      // bring their own.
      IPv4Prefix p = *IPv4Prefix::parse(a[2] == "-host" ? a[3] + "/32" : a[3]);
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.prefix == p; });
      if (a[1] == "add") {
        // The hook runs before the add is decided, so it can change the disk between the manager's
        // journal write and the command's outcome. The lock is held and is not recursive, so a
        // hook must not call back into a method that takes it.
        if (onAdd) onAdd();
        // The scripted failure and a true duplicate give the same answer, so the manager cannot
        // tell them apart by text.
        if (failAdd || it != rows.end()) return fail("route: writing to routing socket: File exists\n");
        // The gateway names interface index 7, which is utun4 on the simulated host. Host routes
        // carry the HOST flag and network routes do not, as the ownership check demands.
        rows.push_back(Row{p, "link#7", p.bits == 32 ? "UHS" : "USc", a[5], p.bits == 32 ? "<UP,HOST,DONE,STATIC,PROTO1,PROTO2>" : "<UP,DONE,STATIC,PROTO1,PROTO2>",
                           static_cast<uint32_t>(std::stoul(a[10]))});
        return ok("add net " + a[3] + ": gateway " + a[5] + "\n");
      }
      if (it == rows.end()) return fail("route: writing to routing socket: not in table\n");
      if (a[1] == "delete") {
        rows.erase(it);
        return ok("delete net " + a[3] + "\n");
      }
      // The last two lines form a small table in which the hop count is the sixth column. The
      // number is followed by an L that the parser must strip, for example 1073741824L.
      return ok("   route to: " + p.addr.toString() + "\ndestination: " + p.addr.toString() + "\n       mask: " +
                maskText(p.bits) + "\n  interface: " + it->device + "\n      flags: " + it->symbolic +
                "\n recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
                "       0         0         0         0         0  " +
                std::to_string(it->hopcount) + "L    1400         0\n");
    }
    return fail("unexpected\n");
  }

  size_t count(std::string_view verb) {
    std::lock_guard lock(mu);
    return std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
      return c.find(std::string(" -n ") + std::string(verb) + " ") != std::string::npos;
    });
  }
  Row* find(const std::string& prefix) {
    for (Row& r : rows) {
      if (r.prefix.toString() == prefix) return &r;
    }
    return nullptr;
  }

  std::mutex mu;
  std::vector<Row> rows;
  std::vector<std::string> commands;
  bool failAdd = false;
  std::function<void()> onAdd;  // runs as an addition is asked for

 private:
  static std::string maskText(int bits) {
    // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. For 16 bits
    // the result is 0xFFFF0000, printed as 255.255.0.0.
    uint32_t m = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return IPv4Addr{m}.toString();
  }
  static CommandResult ok(std::string out) { return CommandResult{std::move(out), {}, 0, {}}; }
  static CommandResult fail(std::string out) {
    // The tool's complaint is in the output while the error holds just the exit status, so a test
    // that finds "File exists" in an error also proves that the manager passes the output on.
    return CommandResult{std::move(out), {}, 1, Error::WithCauses("exit status 1", {ErrCommandExit})};
  }
};

// The scripted routes behind a Mac whose interfaces are en0 (up), en5
// (down) and the tunnel's utun4.
HostPtr macHost(std::shared_ptr<CommandRunner> routes) {
  return testing::hostWithInterfaces(std::move(routes), {{"en0", 4, true, "192.168.1.23", "255.255.255.0"},
                                                         {"en5", 9, false, "172.20.0.2", "255.255.0.0"},
                                                         {"utun4", 7, true, "10.0.0.5", "255.255.255.255"}});
}

class RouteSyncManagerTest : public ::testing::Test {
 protected:
  // Each call gives a fresh manager over the same fake table and, unless a path is passed, the
  // same journal. Calling it twice therefore imitates a restart.
  std::unique_ptr<RouteSyncManager> make(const std::string& owner = "dev-1", const std::string& path = "",
                                         bool privileged = true) {
    RouteSyncConfig section{true, "https://ctl.example.test", path.empty() ? journalPath : path};
    return std::make_unique<RouteSyncManager>(section, owner, RouteSyncManagerDeps{.host = macHost(host), .privileged = privileged});
  }
  bool journalExists() { return ::access(journalPath.c_str(), F_OK) == 0; }

  testing::ScratchDir dir;
  std::string journalPath = dir.path() + "/routes/dev-1.json";
  std::shared_ptr<FakeDarwinRoutes> host = std::make_shared<FakeDarwinRoutes>();
  // The second entry is an IPv4 address in its IPv6-mapped form, which Start must accept as well.
  std::vector<std::string> protectedAddrs = {"203.0.113.9", "::ffff:198.51.100.7"};
};

// With a default configuration Recover and Start succeed without running a command, so callers
// need not test whether the feature is on. Apply still fails, as no session was opened.
TEST_F(RouteSyncManagerTest, AnUnconfiguredManagerStartsAsANoOpAndRefusesApply) {
  RouteSyncManager m(RouteSyncConfig{}, "dev-1", {.host = fakes::hostWithTools(host)});
  EXPECT_FALSE(m.Recover());
  EXPECT_FALSE(m.Start("utun4", "10.0.0.5", {}));
  EXPECT_EQ(m.Apply(Background(), {"10.1.0.0/16"}).message(), "route session is not active");
  EXPECT_TRUE(host->commands.empty());
}

TEST_F(RouteSyncManagerTest, StartChecksIdentityPathPrivilegeAndTheTun) {
  struct Case {
    std::string owner, path, tun, vpn;
    bool privileged;
    std::string error;
  };
  const std::string good = journalPath;
  // The first row is the good one and has its own journal path, so its file cannot disturb the
  // others. The 129-character owner exceeds the permitted length, and the slash would not be a
  // plain name. In the last row en5 does have the address but is down, which counts as not owning
  // it.
  std::vector<Case> cases = {
      {"lan-pair-visitor", dir.path() + "/v/visitor.json", "utun4", "10.0.0.5", true, ""},
      {std::string(129, 'd'), good, "utun4", "10.0.0.5", true, "route synchronization requires a device identity"},
      {"a/b", good, "utun4", "10.0.0.5", true, "route synchronization requires a device identity"},
      {"dev", "/var/run//x.json", "utun4", "10.0.0.5", true, "route journal requires a canonical absolute path"},
      {"dev", "/var/run/./x.json", "utun4", "10.0.0.5", true, "route journal requires a canonical absolute path"},
      {"dev", "relative.json", "utun4", "10.0.0.5", true, "route journal requires a canonical absolute path"},
      {"dev", "/var/run/x/", "utun4", "10.0.0.5", true, "route journal requires a canonical absolute path"},
      {"dev", good, "utun4", "10.0.0.5", false, "route synchronization requires an elevated administrator or root identity"},
      {"dev", good, "utun4", "10.0.0.05", true, "route session requires an actual TUN and negotiated IPv4 address"},
      {"dev", good, "utun4", "fd00::5", true, "route session requires an actual TUN and negotiated IPv4 address"},
      {"dev", good, "utun4", "10.0.0.6", true, "route session TUN does not own the negotiated VPN address"},
      {"dev", good, "en5", "172.20.0.2", true, "route session TUN does not own the negotiated VPN address"},
  };
  for (const Case& c : cases) {
    // A new manager per case, so nothing from an earlier Start carries over.
    auto m = make(c.owner, c.path, c.privileged);
    EXPECT_EQ(m->Start(c.tun, c.vpn, protectedAddrs).message(), c.error) << c.owner << " " << c.path << " " << c.vpn;
  }
  auto m = make();
  // An empty protected address is an error and is not skipped.
  EXPECT_EQ(m->Start("utun4", "10.0.0.5", {""}).message(), "invalid protected transport address");
}

TEST_F(RouteSyncManagerTest, StartRefusesAnExistingJournalAndReleasesTheLock) {
  ASSERT_EQ(::mkdir((dir.path() + "/routes").c_str(), 0700), 0);
  // An empty file is enough: Start goes by the journal's existence and does not need readable
  // content to refuse.
  testing::writeFile(journalPath, "");
  auto m = make();
  EXPECT_EQ(m->Start("utun4", "10.0.0.5", protectedAddrs).message(),
            "route journal exists; recover it before starting a new session");
  // Taken while m is still alive, so the lock must have been released by the failed Start itself
  // and not by the destructor.
  auto lock = lockGatewayFile(journalPath + ".lock", false);
  EXPECT_TRUE(lock) << "the lock must be free again";
}

// Walks through a refused add, a good add, an imitated crash and two recoveries. The outcome
// depends on what the table shows for each entry: an absent route is dropped from the journal,
// while a live one is kept for the operator.
TEST_F(RouteSyncManagerTest, AFailedAdditionRollsBackAndRecoveryDropsAbsentPendingRoutes) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  // The fake refuses each add from here on, so the first prefix already fails and neither route
  // may stay in the journal.
  host->failAdd = true;
  Error err = m->Apply(Background(), {"10.1.0.0/16", "10.2.0.0/16"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("File exists"), std::string::npos) << err.message();
  EXPECT_TRUE(m->journal()->routes.empty()) << "the failed addition is rolled back";
  host->failAdd = false;
  ASSERT_FALSE(m->Apply(Background(), {"10.2.0.0/16"}));
  // A crash between the journal write and the command leaves "pending".
  routeSyncState s = *m->journal();
  // Forges the state of a crash before the command ran: the journal names the prefix as pending,
  // but the fake table has no such route.
  s.routes["10.1.0.0/16"] = "pending";
  ASSERT_FALSE(writeRouteSyncState(journalPath, s));
  auto recovered = make();
  m.reset();
  EXPECT_EQ(recovered->Recover().message(),
            "route 10.2.0.0/16 needs operator recovery on macOS; interface incarnation cannot be proved");
  auto left = readRouteSyncState(journalPath);
  ASSERT_TRUE(left);
  // Recover saves its progress even when it returns an error, so settled entries do not come up
  // again on the next try.
  EXPECT_EQ(left->routes, (std::map<std::string, std::string>{{"10.2.0.0/16", "created"}}))
      << "the absent pending route is dropped, the live one kept";
  host->rows.clear();
  EXPECT_FALSE(make()->Recover()) << "once the route is gone the journal is removed";
  EXPECT_FALSE(journalExists());
}

TEST_F(RouteSyncManagerTest, AnUnresolvedPendingEntryBlocksItsPrefixUntilWithdrawn) {
  auto m = make();
  ASSERT_FALSE(m->Start("utun4", "10.0.0.5", protectedAddrs));
  // The route command fails and so does the rollback's journal write (a
  // directory has taken the journal's place meanwhile): the entry stays
  // pending because nobody knows what the command did.
  const std::string aside = journalPath + ".aside";
  host->onAdd = [&] {
    // The pending entry is on disk by now, because the journal is written before the command. The
    // file has to move away before the directory can take its name.
    ASSERT_EQ(::rename(journalPath.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(journalPath.c_str(), 0700), 0);
  };
  host->failAdd = true;
  Error first = m->Apply(Background(), {"10.1.0.0/16"});
  EXPECT_NE(first.message().find("File exists"), std::string::npos) << first.message();
  // Both failures are reported, joined by a newline: the command's first, then the rollback's
  // journal write.
  EXPECT_NE(first.message().find("\nroute journal cannot be a symlink or special file"), std::string::npos)
      << first.message();
  host->failAdd = false;
  host->onAdd = nullptr;
  // The directory must go first, since a file cannot be renamed over a directory. With the journal
  // back in place, later writes can succeed again.
  ASSERT_EQ(::rmdir(journalPath.c_str()), 0);
  ASSERT_EQ(::rename(aside.c_str(), journalPath.c_str()), 0);
  EXPECT_EQ(m->journal()->routes.at("10.1.0.0/16"), "pending");
  // A new add could clash with whatever the earlier command left behind, so the prefix stays
  // blocked. Applying an empty list withdraws the entry and clears the block.
  EXPECT_EQ(m->Apply(Background(), {"10.1.0.0/16"}).message(), "route 10.1.0.0/16 has an unresolved pending operation");
  EXPECT_FALSE(m->Apply(Background(), {}));
  EXPECT_TRUE(m->journal()->routes.empty());
  EXPECT_FALSE(m->Stop());
}

// The host's own inventory lists every interface with its IPv4 and IPv6
// address prefixes (the loopback device is always there).
TEST(RouteSyncInventoryTest, ListsIPv4AndIPv6Addresses) {
  auto list = inspectRouteSyncInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  const routeSyncInterface* lo = nullptr;
  for (const auto& nic : *list)
    if (nic.Name == "lo") lo = &nic;
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->Up);
  EXPECT_GT(lo->Index, 0);
  auto has = [&](const std::string& a) { return std::find(lo->Addresses.begin(), lo->Addresses.end(), a) != lo->Addresses.end(); };
  EXPECT_TRUE(has("127.0.0.1/8"));
  // The kernel's own list of IPv6 addresses says whether lo has ::1 here.
  std::ifstream v6("/proc/net/if_inet6");
  bool kernelHasV6Loopback = false;
  // The kernel prints each address as 32 hex digits without colons and ends the line with the
  // device name. If the file cannot be opened the loop does not run, and ::1 is then expected to
  // be absent.
  for (std::string line; std::getline(v6, line);)
    kernelHasV6Loopback |= line.starts_with("00000000000000000000000000000001") && line.ends_with(" lo");
  EXPECT_EQ(has("::1/128"), kernelHasV6Loopback);
}

TEST(RouteSyncDarwinParseTest, ReadsNetstatDestinations) {
  struct Row {
    const char* text;
    const char* prefix;
  };
  for (const Row& r : std::vector<Row>{{"default", "0.0.0.0/0"},
                                       {"10", "10.0.0.0/8"},
                                       {"172.16", "172.16.0.0/16"},
                                       {"192.168.1", "192.168.1.0/24"},
                                       {"10.8/13", "10.8.0.0/13"},
                                       {"169.254.1.1%en0", "169.254.1.1/32"},
                                       {"10.1.2.3", "10.1.2.3/32"}}) {
    auto p = routeSyncDarwinPrefix(r.text);
    ASSERT_TRUE(p) << r.text;
    EXPECT_EQ(p->toString(), r.prefix);
  }
  auto bad = routeSyncDarwinPrefix("fe80::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid Darwin IPv4 route \"fe80::1\"");
  // Three kinds of broken table: no column line, known columns in the wrong order, and a row with
  // three of the four columns. None may pass as an empty or shorter table.
  EXPECT_EQ(parseRouteSyncDarwinRoutes("Internet:\n").error().message(), "Darwin IPv4 route table header is missing");
  EXPECT_EQ(parseRouteSyncDarwinRoutes("Destination Gateway Netif Flags\n").error().message(), "unknown Darwin route table header");
  EXPECT_EQ(parseRouteSyncDarwinRoutes("Destination Gateway Flags Netif\n10 link#1 U\n").error().message(), "truncated Darwin route row");
}

TEST(RouteSyncDarwinParseTest, ReadsTheExactLookup) {
  const std::string answer =
      "destination: 10.0.0.0\n       mask: 255.0.0.0\n  interface: utun4\n      flags: <UP,DONE,STATIC,PROTO1,PROTO2>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0  1073741824L    1400         0\n";
  // The requested prefix is compared with the destination and mask in the answer, because a lookup
  // can fall back to a broader route such as the default.
  auto r = parseRouteSyncDarwinExact(answer, "10.0.0.0/8");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Metric, 1073741824u);
  EXPECT_EQ(r->Device, "utun4");
  EXPECT_EQ(parseRouteSyncDarwinExact("destination: default\ninterface: en0\n", "10.0.0.0/8").error().message(),
            "Darwin route lookup did not return the exact target");
  EXPECT_EQ(parseRouteSyncDarwinExact("destination: 10.0.0.0\nmask: 255.0.255.0\ninterface: u\n", "10.0.0.0/8").error().message(),
            "noncontiguous Darwin route mask");
  // Target and mask match here, but without the hop count nothing ties the route to a session, so
  // the lookup fails instead of returning a metric of zero.
  EXPECT_EQ(parseRouteSyncDarwinExact("destination: 10.0.0.0\nmask: 255.0.0.0\ninterface: u\n", "10.0.0.0/8").error().message(),
            "Darwin route ownership metric is missing");
}

TEST(RouteSyncDarwinOwnershipTest, NeedsTheSessionsMarkerInterfaceAndFlags) {
  testing::ScratchDir dir;
  auto host = std::make_shared<FakeDarwinRoutes>();
  RouteSyncManager m(RouteSyncConfig{true, "", dir.path() + "/r/j.json"}, "dev",
                     {.host = macHost(host), .privileged = true});
  ASSERT_FALSE(m.Start("utun4", "10.0.0.5", {}));
  routeSyncOSRoute r;
  // The route is built by hand and already matches the session in device and metric, so in the
  // table below flags and length alone decide.
  r.Exists = true;
  r.Prefix = *IPv4Prefix::parse("10.1.0.0/16");
  r.Device = "utun4";
  r.Metric = m.journal()->metric;
  struct Case {
    std::string flags;
    int bits;
    bool owned;
  };
  // STATIC, PROTO1 and PROTO2 must be present and GATEWAY absent. HOST has to agree with the
  // length: the same flags are refused for /16 and accepted for /32.
  for (const Case& c : std::vector<Case>{{"<UP,DONE,STATIC,PROTO1,PROTO2>", 16, true},
                                         {"<UP,DONE,STATIC,PROTO1,PROTO2,GATEWAY>", 16, false},
                                         {"<UP,DONE,STATIC,PROTO1>", 16, false},
                                         {"<UP,HOST,STATIC,PROTO1,PROTO2>", 16, false},
                                         {"<UP,HOST,STATIC,PROTO1,PROTO2>", 32, true},
                                         {"", 16, false}}) {
    routeSyncOSRoute x = r;
    x.Flags = c.flags;
    x.Prefix.bits = c.bits;
    EXPECT_EQ(m.owned(x), c.owned) << c.flags << "/" << c.bits;
  }
  r.Flags = "<UP,DONE,STATIC,PROTO1,PROTO2>";
  // Both copies start from a route with accepted flags and then differ in one field, which shows
  // that a matching interface and a matching metric are each required.
  routeSyncOSRoute otherTun = r, otherMetric = r;
  otherTun.Device = "utun5";
  otherMetric.Metric ^= 1;
  EXPECT_FALSE(m.owned(otherTun));
  EXPECT_FALSE(m.owned(otherMetric));
  EXPECT_FALSE(m.Stop());
}

}  // namespace
}  // namespace tessaro
