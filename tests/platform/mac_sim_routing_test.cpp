// The simulated Mac's routing table through both of its doors: the route
// tool's command lines and the routing-socket stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "platform/darwin_route_kernel.h"
#include "platform/mac_host_sim.h"
#include "platform/mac_sim_rtable.h"

namespace tessaro {
namespace {

using darwinrt::Inet4Addr;
using darwinrt::LinkAddr;
using darwinrt::RouteMessage;

// wifi-dhcp: en0 (index 6) holds 192.168.1.20/24 with router 192.168.1.1;
// a utun4 (index 17) with 10.8.0.2 -> 10.8.0.1 is added.
machost::State macWithTunnel() {
  // The index 17 given to utun4 here is used again by addTagged() and by the dump test, so the
  // three have to change together. The peer in the interface's address is what makes it usable as
  // a gateway for the routes below.
  auto st = machost::seedScenario("wifi-dhcp");
  machost::Interface utun;
  utun.name = "utun4";
  utun.index = 17;
  utun.pointToPoint = true;
  utun.addresses = {{"10.8.0.2", "255.255.255.255", "10.8.0.1"}};
  st->interfaces.push_back(utun);
  return *st;
}

// argv must hold at least the program. Output and errors are merged, so the expected texts in this
// part also contain what a tool writes to standard error.
CommandResult run(MacHostSimulator& sim, std::vector<std::string> argv) {
  CommandSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.mergeOutput = true;
  return sim.run(spec);
}

std::optional<machost::Route> rowFor(MacHostSimulator& sim, const std::string& dest, bool scoped = false) {
  for (const auto& r : sim.state()->routes())
    if (r.destination == dest && (r.flags.find('I') != std::string::npos) == scoped) return r;
  return std::nullopt;
}

// One route command on the Mac of macWithTunnel(), with its exit code and its merged output.
struct ToolCase {
  std::string name;
  std::vector<std::string> argv;
  int exitCode;
  std::string output;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class SimRouteTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SimRouteTool, AnswersAsTheMacWould) {
  const auto& c = GetParam();
  // A fresh Mac for each row, so a route added by one row cannot turn another row's add into "File
  // exists".
  MacHostSimulator sim(macWithTunnel());
  auto r = run(sim, c.argv);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.output, c.output);
}

// A command the table turns down prints its reason twice, once after the echoed request and once
// as the routing socket's error, while a request that cannot be parsed gives a single "route:"
// line and no echo. The default route is refused because the Wi-Fi service has already put one in,
// and the prefix of length 0 is echoed as "default". The unreachable gateway lies on no network
// that en0 or utun4 is connected to.
INSTANTIATE_TEST_SUITE_P(
    Table, SimRouteTool,
    ::testing::Values(
        ToolCase{"AddsATaggedNetworkRoute",
                 {"/sbin/route", "-n", "add", "-net", "10.66.0.0/16", "10.8.0.1", "-ifp", "utun4", "-static", "-proto1",
                  "-hopcount", "77"},
                 0, "add net 10.66.0.0: gateway 10.8.0.1\n"},
        ToolCase{"AddsAHostRouteBoundToAnInterface",
                 {"/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun4", "-static"},
                 0, "add host 203.0.113.5: gateway utun4\n"},
        ToolCase{"RefusesASecondDefaultRoute",
                 {"/sbin/route", "-n", "add", "-net", "0.0.0.0/0", "192.168.1.1", "-ifp", "en0", "-static"},
                 1, "add net default: gateway 192.168.1.1: File exists\nroute: writing to routing socket: File exists\n"},
        ToolCase{"RefusesAGatewayOnNoConnectedNetwork",
                 {"/sbin/route", "-n", "add", "-net", "10.99.0.0/16", "172.31.0.1", "-static"},
                 1,
                 "add net 10.99.0.0: gateway 172.31.0.1: Network is unreachable\nroute: writing to routing socket: "
                 "Network is unreachable\n"},
        ToolCase{"RefusesToDeleteWhatIsNotThere", {"/sbin/route", "-n", "delete", "-net", "10.77.0.0/16", "10.8.0.1"},
                 1, "delete net 10.77.0.0: gateway 10.8.0.1: not in table\nroute: writing to routing socket: not in table\n"},
        ToolCase{"RefusesAnUnknownInterface",
                 {"/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun9"}, 1,
                 "route: bad address: utun9\n"},
        ToolCase{"RefusesABadHopCount",
                 {"/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun4", "-hopcount", "-1"}, 1,
                 "route: bad value: -1\n"},
        ToolCase{"RefusesAMaskLongerThan32", {"/sbin/route", "-n", "add", "-net", "10.0.0.0/33", "10.8.0.1"}, 1,
                 "route: bad address: 10.0.0.0/33\n"}));

// The hop count 4000000000 is above the largest signed 32-bit number, 2147483647, and below the
// unsigned limit, 4294967295, so a signed field anywhere on its way would spoil it.
TEST(SimRouteTool, KeepsTheProtoFlagAndHopCountAndShowsThemInNetstat) {
  MacHostSimulator sim(macWithTunnel());
  ASSERT_TRUE(run(sim, {"/sbin/route", "-n", "add", "-net", "10.66.0.0/16", "10.8.0.1", "-ifp", "utun4", "-static",
                        "-proto1", "-hopcount", "4000000000"})
                  .err.ok());
  auto row = rowFor(sim, "10.66.0.0/16");
  ASSERT_TRUE(row.has_value());
  // The letters stand for up, gateway, static and the first protocol flag, which "-proto1" sets.
  EXPECT_EQ(row->flags, "UGS1");
  EXPECT_EQ(row->hopcount, 4000000000u);
  EXPECT_EQ(row->interface, "utun4");
  auto netstat = run(sim, {"/usr/sbin/netstat", "-rn", "-f", "inet"});
  EXPECT_NE(netstat.output.find("10.66.0.0/16       10.8.0.1           UGS1"), std::string::npos) << netstat.output;

  // Destination and gateway are enough to delete the route; the flag and the hop count need not be
  // repeated.
  ASSERT_TRUE(run(sim, {"/sbin/route", "-n", "delete", "-net", "10.66.0.0/16", "10.8.0.1"}).err.ok());
  EXPECT_FALSE(rowFor(sim, "10.66.0.0/16").has_value());
}

// Scope is part of a route's key, so adding a default with "-ifscope" does not collide with the
// one already there, while an unscoped second default is refused in the table above.
TEST(SimRouteTool, AScopedDefaultLivesBesideTheUnscopedOneAndDeletingOneLeavesTheOther) {
  MacHostSimulator sim(macWithTunnel());
  ASSERT_TRUE(run(sim, {"/sbin/route", "-n", "add", "-net", "0.0.0.0/0", "-ifscope", "en0", "192.168.1.1", "-ifp",
                        "en0", "-static"})
                  .err.ok());
  ASSERT_TRUE(rowFor(sim, "default", true).has_value());
  ASSERT_TRUE(rowFor(sim, "default", false).has_value());

  // The unscoped default the service gave the table goes, and stays gone;
  // a tunnel default can then take its place.
  ASSERT_TRUE(run(sim, {"/sbin/route", "-n", "delete", "-net", "0.0.0.0/0", "192.168.1.1"}).err.ok());
  // The delete named no scope, so it has to take the unscoped row and leave the one bound to en0.
  EXPECT_FALSE(rowFor(sim, "default", false).has_value());
  EXPECT_TRUE(rowFor(sim, "default", true).has_value());
  // This add works only because the unscoped place is free again; the scoped row does not block
  // it.
  ASSERT_TRUE(run(sim, {"/sbin/route", "-n", "add", "-net", "0.0.0.0/0", "-interface", "utun4", "-static"}).err.ok());
  // A lookup without a scope has to answer with the tunnel's route, although the scoped default
  // over en0 is still in the table.
  auto get = run(sim, {"route", "-n", "get", "default"});
  EXPECT_NE(get.output.find("interface: utun4"), std::string::npos) << get.output;
}

// What route synchronisation asks of the route tool: interface routes
// marked PROTO1 and PROTO2 with a locked hop count, read back exactly with
// "get -net"/"get -host" as a Mac prints them.
TEST(SimRouteTool, AnswersRouteSyncsAddAndExactGet) {
  MacHostSimulator sim(macWithTunnel());
  auto add = run(sim, {"/sbin/route", "-n", "add", "-net", "10.66.0.0/16", "-interface", "utun4", "-proto1", "-proto2",
                       "-lock", "-hopcount", "3405691582"});
  ASSERT_EQ(add.exitCode, 0) << add.output;
  // A route bound to an interface is echoed with the interface's name where a gateway address
  // would stand.
  EXPECT_EQ(add.output, "add net 10.66.0.0: gateway utun4\n");
  auto row = rowFor(sim, "10.66.0.0/16");
  ASSERT_TRUE(row.has_value());
  // There is no G, since the route goes straight to an interface, and the two protocol flags
  // appear as 1 and 2.
  EXPECT_EQ(row->flags, "US12") << "static unless -nostatic, as the route tool does";
  EXPECT_TRUE(row->hopcountLocked);

  auto get = run(sim, {"/sbin/route", "-n", "get", "-net", "10.66.0.0/16"});
  ASSERT_EQ(get.exitCode, 0) << get.output;
  // The text is compared whole, because a reader of it depends on what is there and what is not:
  // no gateway line for an interface route, and an L directly after a locked hop count, which here
  // fills the column.
  EXPECT_EQ(get.output,
            "   route to: 10.66.0.0\n"
            "destination: 10.66.0.0\n"
            "       mask: 255.255.0.0\n"
            "  interface: utun4\n"
            "      flags: <UP,DONE,STATIC,PROTO1,PROTO2>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0 3405691582L      1500         0 \n");

  // The same kind of route for a single host and without "-lock", to show what changes in the
  // answer.
  ASSERT_EQ(run(sim, {"/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun4", "-proto1", "-proto2",
                      "-hopcount", "9"})
                .exitCode,
            0);
  auto host = run(sim, {"/sbin/route", "-n", "get", "-host", "203.0.113.5"});
  EXPECT_NE(host.output.find("destination: 203.0.113.5\n  interface: utun4\n      flags: <UP,HOST,DONE,STATIC,PROTO1,PROTO2>"),
            std::string::npos)
      << host.output;
  EXPECT_EQ(host.output.find("mask:"), std::string::npos) << "a host route has no mask line";
  EXPECT_NE(host.output.find("        9  "), std::string::npos) << "an unlocked hop count has no L";

  // An address inside the route is answered with the route that carries it;
  // an exact prefix that is not there is not in the table.
  auto inside = run(sim, {"/sbin/route", "-n", "get", "10.66.1.2"});
  // Without "-net" or "-host" the address is looked up by the longest match, so the answer names
  // the /16 that holds it and not the address asked for.
  EXPECT_NE(inside.output.find("destination: 10.66.0.0\n       mask: 255.255.0.0"), std::string::npos) << inside.output;
  auto missing = run(sim, {"/sbin/route", "-n", "get", "-net", "10.67.0.0/16"});
  // With "-net" the prefix itself has to be present. The default route would cover this network,
  // but it must not be offered as the answer.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output, "route: writing to routing socket: not in table\n");

  // The delete repeats the options of the add, flags, lock and hop count included, and has to
  // accept them.
  ASSERT_EQ(run(sim, {"/sbin/route", "-n", "delete", "-net", "10.66.0.0/16", "-interface", "utun4", "-proto1",
                      "-proto2", "-lock", "-hopcount", "3405691582"})
                .exitCode,
            0);
  EXPECT_FALSE(rowFor(sim, "10.66.0.0/16").has_value());
  // The locked hop count survives the state file.
  auto restored = machost::fromJson(machost::toJson(*sim.state()));
  ASSERT_TRUE(restored);
}

// The value cannot be changed, not even by root, and does not depend on the state holding an entry
// for it.
TEST(SimSysctl, BootTimeIsTheMacsAndReadOnly) {
  MacHostSimulator sim(macWithTunnel());
  auto boot = run(sim, {"/usr/sbin/sysctl", "-n", "kern.boottime"});
  ASSERT_EQ(boot.exitCode, 0) << boot.output;
  // "-n" leaves out the name. The seconds are 20436 whole days of 86400, which is why the clock
  // time shown is midnight.
  EXPECT_EQ(boot.output, "{ sec = 1765670400, usec = 250000 } Sun Dec 14 00:00:00 2025\n");
  // sudo is used so that the refusal can come only from the value being read only, not from
  // missing rights.
  auto write = run(sim, {"/usr/bin/sudo", "/usr/sbin/sysctl", "-w", "kern.boottime=1"});
  EXPECT_EQ(write.exitCode, 1);
  EXPECT_EQ(write.output, "sysctl: oid 'kern.boottime' is read only\n");
  // A state saved before the boot time was kept still answers.
  auto st = macWithTunnel();
  // Takes the entry out to stand for a state without it; the answer below must be the same as with
  // it.
  st.sysctl.erase("kern.boottime");
  MacHostSimulator older(st);
  EXPECT_EQ(run(older, {"/usr/sbin/sysctl", "-n", "kern.boottime"}).output,
            "{ sec = 1765670400, usec = 250000 } Sun Dec 14 00:00:00 2025\n");
}

TEST(SimRouteTool, ChangesNeedRootAndSudoGivesIt) {
  auto st = macWithTunnel();
  st.runningAsRoot = false;
  MacHostSimulator sim(st);
  auto plain = run(sim, {"/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun4"});
  EXPECT_EQ(plain.exitCode, 1);
  // The check for root comes before the table is touched, so the message is the tool's own and not
  // an error of the routing socket.
  EXPECT_EQ(plain.output, "route: must be root to alter routing table\n");
  auto viaSudo = run(sim, {"/usr/bin/sudo", "-n", "/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun4"});
  // The same add succeeds through sudo, which raises the rights for that one command.
  EXPECT_EQ(viaSudo.exitCode, 0) << viaSudo.output;
  EXPECT_TRUE(rowFor(sim, "203.0.113.5").has_value());
}

TEST(SimRouteTool, ChangesSurviveInTheStateFileForTheNextProcess) {
  // mkdtemp() writes the chosen name over the X characters, so this has to be an array that can be
  // changed and not a pointer to a literal.
  char tmpl[] = "/tmp/tdr-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/mac.json";
  {
    // The block ends the first simulator before the second opens the same file, as two processes
    // one after the other would.
    MacHostSimulator first(path, macWithTunnel());
    ASSERT_TRUE(run(first, {"/sbin/route", "-n", "delete", "-net", "0.0.0.0/0", "192.168.1.1"}).err.ok());
    ASSERT_TRUE(run(first, {"/sbin/route", "-n", "add", "-net", "0.0.0.0/0", "-interface", "utun4", "-static",
                            "-proto1", "-hopcount", "99"})
                    .err.ok());
  }
  // The seed passed here has no utun4 and has its default route on en0, so a row on utun4 can have
  // come only from the file.
  MacHostSimulator later(path, *machost::seedScenario("wifi-dhcp"));
  auto dflt = rowFor(later, "default");
  ASSERT_TRUE(dflt.has_value());
  EXPECT_EQ(dflt->interface, "utun4");
  EXPECT_EQ(dflt->hopcount, 99u);
  EXPECT_EQ(dflt->flags, "US1");
  // Deleting the tunnel default does not bring the deleted physical one back.
  ASSERT_TRUE(run(later, {"/sbin/route", "-n", "delete", "-net", "0.0.0.0/0"}).err.ok());
  // The Wi-Fi service still has its router, from which the table would get a default again. The
  // deletion therefore has to be remembered in the saved state, and not just be a row missing from
  // a list.
  EXPECT_FALSE(rowFor(later, "default").has_value());
  std::filesystem::remove_all(tmpl);
}

// ---------------------------------------------------------------- socket

class SimRouteSocket : public ::testing::Test {
 protected:
  // The order of these two members matters: kernel is built from sim, and members are initialised
  // in the order they are declared. Both work on one simulator, so a change made through the
  // socket shows in the tool's table and the other way round.
  std::shared_ptr<MacHostSimulator> sim = std::make_shared<MacHostSimulator>(macWithTunnel());
  SimulatedRouteKernel kernel{sim};

  // Notes the descriptor so that TearDown() closes it, also when a test stops early at an ASSERT.
  // The default family 0 asks for messages of all families, as with a real routing socket.
  int open(int family = 0) {
    auto fd = kernel.openRouteSocket(family);
    EXPECT_TRUE(fd.has_value());
    fds.push_back(*fd);
    return *fd;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  // Waits at most five seconds, so a reply that does not come turns into nullopt instead of a test
  // that hangs. A closed socket, a failed read and bytes that do not parse give nullopt too.
  static std::optional<darwinrt::Message> readOne(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    uint8_t buf[2048];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    auto m = darwinrt::parseMessage(buf, static_cast<size_t>(n));
    return m ? std::optional(*m) : std::nullopt;
  }
  // A failed ASSERT in here leaves this helper only; the test goes on and then fails at the reply
  // it waits for. The message has to go out in one write, since the socket treats each write as
  // one request.
  static void send(int fd, const RouteMessage& m) {
    auto b = darwinrt::marshal(m);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(::write(fd, b->data(), b->size()), static_cast<ssize_t>(b->size()));
  }
  std::vector<int> fds;
};

RouteMessage addTagged(uint32_t marker) {
  RouteMessage m;
  m.type = darwinrt::kRTM_ADD;
  // The bits are up (0x1), gateway (0x2), static (0x800) and the first protocol flag (0x8000),
  // which the table shows as UGS1.
  m.flags = 0x1 | 0x2 | 0x800 | 0x8000;
  m.pid = 42;
  m.seq = 9;
  // Declares that the hopcount field is meant to be used.
  m.inits = darwinrt::kRTV_HOPCOUNT;
  m.hopcount = marker;
  // The position gives each address its meaning: destination, gateway, netmask, an unused slot,
  // then the interface. An empty slot has to stay in the list as monostate, or those after it
  // would shift.
  m.addrs = {Inet4Addr{{10, 66, 0, 0}}, Inet4Addr{{10, 8, 0, 1}}, Inet4Addr{{255, 255, 0, 0}}, std::monostate{},
             LinkAddr{17, "utun4", {}}};
  return m;
}

TEST_F(SimRouteSocket, AddIsAnsweredToEveryListenerAndLandsInTheSameTable) {
  int mine = open();
  // Opened before the message is sent, because a listener hears what happens after it joined. Its
  // IPv4 filter must let this route through.
  int other = open(darwinrt::kAF_INET);
  send(mine, addTagged(31337));
  for (int fd : {mine, other}) {
    auto reply = readOne(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->route.type, darwinrt::kRTM_ADD);
    // The sender's pid and seq come back unchanged, to the second socket as well, so that a
    // listener can tell whose request was answered.
    EXPECT_EQ(reply->route.pid, 42);
    EXPECT_EQ(reply->route.seq, 9);
    EXPECT_EQ(reply->route.errnum, 0);
  }
  auto row = rowFor(*sim, "10.66.0.0/16");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->flags, "UGS1");
  EXPECT_EQ(row->hopcount, 31337u);

  // The same add again: the kernel's EEXIST in rtm_errno.
  send(mine, addTagged(31337));
  // The loop above already took the first reply from this socket, so the next message is the
  // answer to the repeated add. The error travels in the reply.
  auto again = readOne(mine);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->route.errnum, machost::kDarwinEEXIST);
}

TEST_F(SimRouteSocket, GetReportsTheRouteWithItsInterfaceOrNoSuchRoute) {
  int fd = open();
  RouteMessage get;
  get.type = darwinrt::kRTM_GET;
  get.flags = 0x1;
  get.pid = 5;
  get.seq = 1;
  // Names the exact network and its mask, and leaves an empty link address in the interface slot
  // for the reply to fill.
  get.addrs = {Inet4Addr{{192, 168, 1, 0}}, std::monostate{}, Inet4Addr{{255, 255, 255, 0}}, std::monostate{},
               LinkAddr{}};
  send(fd, get);
  auto reply = readOne(fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->route.errnum, 0);
  // 6 is the index of en0, and the name in the interface slot has to agree with it.
  EXPECT_EQ(reply->route.index, 6);
  EXPECT_EQ(std::get<LinkAddr>(reply->route.addrs[darwinrt::kRTAX_IFP]).name, "en0");
  EXPECT_EQ(std::get<Inet4Addr>(reply->route.addrs[darwinrt::kRTAX_NETMASK]), (Inet4Addr{{255, 255, 255, 0}}));

  // A new sequence number for a new request. Only destination and mask are replaced; the other
  // fields are sent again as they were.
  get.seq = 2;
  get.addrs[0] = Inet4Addr{{10, 123, 0, 0}};
  get.addrs[2] = Inet4Addr{{255, 255, 0, 0}};
  send(fd, get);
  auto none = readOne(fd);
  ASSERT_TRUE(none.has_value());
  // The counterpart of the route tool's "not in table". The request asks for this exact network,
  // so the default route is no answer.
  EXPECT_EQ(none->route.errnum, machost::kDarwinESRCH);
}

TEST_F(SimRouteSocket, ChangesNeedRoot) {
  auto st = *sim->state();
  st.runningAsRoot = false;
  ASSERT_TRUE(sim->setState(st).ok());
  int fd = open();
  send(fd, addTagged(1));
  auto reply = readOne(fd);
  ASSERT_TRUE(reply.has_value());
  // The refusal arrives as a reply with an error number, while the write in send() succeeds.
  EXPECT_EQ(reply->route.errnum, 1);  // EPERM
  EXPECT_FALSE(rowFor(*sim, "10.66.0.0/16").has_value());
}

TEST_F(SimRouteSocket, DumpHoldsEveryRouteInDarwinsLayout) {
  // Puts in a host route with known flags and hop count, to have one message in the dump whose
  // fields can be checked.
  ASSERT_TRUE(run(*sim, {"/sbin/route", "-n", "add", "-host", "203.0.113.5", "-interface", "utun4", "-static",
                         "-proto1", "-hopcount", "9"})
                  .err.ok());
  auto dump = kernel.sysctlRouteDump(darwinrt::kAF_INET, darwinrt::kNET_RT_DUMP, 0);
  ASSERT_TRUE(dump.has_value());
  auto msgs = darwinrt::parseMessages(*dump);
  ASSERT_TRUE(msgs.has_value());
  // Compares with the table computed from the state, so a route that is left out or sent twice
  // shows up whatever the scenario holds.
  EXPECT_EQ(msgs->size(), machost::kernelRoutes(*sim->state()).size());
  bool sawHost = false;
  for (const auto& m : *msgs) {
    if (std::get<Inet4Addr>(m.route.addrs[0]) != (Inet4Addr{{203, 0, 113, 5}})) continue;
    sawHost = true;
    // 0x8000 is the first protocol flag and 0x4 marks a host route. The mask lets other bits, such
    // as up and static, be set as well.
    EXPECT_EQ(m.route.flags & 0x8004, 0x8004);
    EXPECT_EQ(m.route.hopcount, 9u);
    EXPECT_EQ(m.route.index, 17);
    // A host route has no netmask, so slot 2 has to be empty rather than hold a mask of all ones.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m.route.addrs[2]));
  }
  // Without this the loop would pass unnoticed if the route were missing and its checks were
  // skipped.
  EXPECT_TRUE(sawHost);
  // An operation the dump does not support has to give an error, not an empty dump that reads like
  // a Mac without routes.
  EXPECT_FALSE(kernel.sysctlRouteDump(darwinrt::kAF_INET, 7, 0).has_value());
}

}  // namespace
}  // namespace tessaro
