/*
 * Checks the macOS IPv4 route code at three depths: pure functions fed hand-made bytes or records,
 * the whole backend over a simulated Mac, and the recovery logic over a scripted queue of kernel
 * answers. A route record travels out as route tool arguments or as a routing socket request, and
 * comes back through the kernel dump or a reply. The simulated tests compare whole records after
 * that round trip, so a field lost in either direction shows up. Ownership rests on two values
 * that travel with the route, the marker in the hop count and the tag in the PROTO1 flag. Error
 * texts are compared in full or by prefix, so changing a message in the route code means changing
 * it here too.
 */
#include "hostnet/route_darwin.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fakes/test_host.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_sim.h"
#include "platform/mac_sim_rtable.h"

namespace tessaro {
namespace {

using darwinrt::Inet4Addr;
using darwinrt::LinkAddr;
using darwinrt::RouteMessage;

// These are the RTF_* bits as they stand in a macOS routing message, written out as numbers so
// that expected flags do not depend on constants from the code under test. An owned gateway route,
// UP | GW | STATIC | PROTO1, is 0x8803.
constexpr int UP = 0x1, GW = 0x2, HOST = 0x4, LLINFO = 0x400, STATIC = 0x800, PROTO1 = 0x8000, WASCLONED = 0x20000,
              BCAST = 0x400000, IFSCOPE = 0x1000000;

// One dump entry.
RouteMessage entry(int flags, int index, Inet4Addr dst, darwinrt::Addr gateway, darwinrt::Addr mask,
                   uint32_t hopcount = 0) {
  // The address list is positional: destination in slot 0, gateway in 1, netmask in 2. Passing
  // std::monostate as the mask keeps the slot but leaves the address out of the message, which is
  // how the mask-less cases are made.
  RouteMessage m;
  m.type = darwinrt::kRTM_GET;
  m.flags = flags;
  m.index = index;
  m.hopcount = hopcount;
  m.addrs = {dst, gateway, mask};
  return m;
}

// Messages are laid end to end with nothing between them, so a parser can find the next one only
// through the length at the start of the current one. The damaged dumps below depend on that.
darwinrt::Bytes dumpOf(const std::vector<RouteMessage>& msgs) {
  darwinrt::Bytes out;
  for (const auto& m : msgs) {
    auto b = darwinrt::marshal(m);
    EXPECT_TRUE(b.has_value());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

// Index 99 is deliberately absent here, which lets a table row refer to an interface the parser
// cannot name.
const std::map<int, std::string> kNames{{6, "en0"}, {17, "utun4"}};

// The want list is compared only when error is empty. A row that expects an error leaves it as {}.
struct RIBCase {
  std::string name;
  darwinrt::Bytes dump;
  std::vector<ownedRoute> want;
  std::string error;  // empty: success
};

void PrintTo(const RIBCase& c, std::ostream* os) { *os << c.name; }

class DarwinRIB : public ::testing::TestWithParam<RIBCase> {};

// A dump gives either a list or an error, so one bad message after good ones must cost the whole
// result. Several rows put kDefault first to show that the route already read is not handed back.
TEST_P(DarwinRIB, ParsesTheDumpOrRefusesItWhole) {
  const auto& c = GetParam();
  auto got = parseDarwinRouteRIB(c.dump, kNames);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

Inet4Addr ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Inet4Addr{{a, b, c, d}}; }

const RouteMessage kDefault = entry(UP | GW | STATIC, 6, ip(0, 0, 0, 0), ip(192, 168, 1, 1), std::monostate{});
// The positional order of an ownedRoute is prefix, gateway, interface, index, scoped, marker,
// tagged. The two booleans sit on either side of the marker, so swapping them still compiles.
const ownedRoute kDefaultRoute{"0.0.0.0/0", "192.168.1.1", "en0", 6, false, 0, false};

// The tail lands after a complete message. Three bytes are too few to describe a message at all,
// while {8, 0, 5, 4, ...} gives a consistent length of 8 and a route type but ends before the
// route header does.
darwinrt::Bytes withTail(darwinrt::Bytes b, std::initializer_list<uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

darwinrt::Bytes overlong() {
  // Both messages are identical, so half the total size is exactly where the second one starts.
  // The byte there is the low byte of its 16-bit length, and the high byte is already zero.
  auto b = dumpOf({kDefault, kDefault});
  b[b.size() / 2] = 0xF0;  // the second message claims 240 bytes
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DarwinRIB,
    ::testing::Values(
        RIBCase{"DefaultRouteWithoutNetmask", dumpOf({kDefault}), {kDefaultRoute}, ""},
        RIBCase{"LastMessageClaimsMoreThanRemains", overlong(), {}, "invalid Darwin route message length 240"},
        RIBCase{"ThreeStrayBytes", withTail(dumpOf({kDefault}), {1, 2, 3}), {}, "truncated Darwin route message"},
        RIBCase{"RouteMessageShorterThanItsHeader", withTail(dumpOf({kDefault}), {8, 0, 5, 4, 0, 0, 0, 0}), {},
                "incomplete Darwin route message"},
        RIBCase{"ClonedAndArpEntriesAreSkippedStaticBroadcastIsNot",
                dumpOf({entry(UP | HOST | WASCLONED | GW, 6, ip(192, 168, 1, 7), ip(192, 168, 1, 1), std::monostate{}),
                        entry(UP | HOST | LLINFO, 6, ip(192, 168, 1, 1), LinkAddr{6, "", {1, 2, 3, 4, 5, 6}},
                              std::monostate{}),
                        entry(UP | HOST | LLINFO | STATIC | BCAST, 6, ip(192, 168, 1, 255), LinkAddr{6, "", {}},
                              std::monostate{})}),
                {{"192.168.1.255/32", "", "en0", 6, false, 0, false}},
                ""},
        RIBCase{"NonZeroDestinationWithoutNetmask",
                dumpOf({entry(UP, 6, ip(10, 0, 0, 0), LinkAddr{6, "", {}}, std::monostate{})}), {},
                "missing kernel route mask"},
        RIBCase{"MaskWithAOneAfterAZero",
                dumpOf({entry(UP, 6, ip(10, 0, 0, 0), LinkAddr{6, "", {}}, ip(255, 0, 255, 0))}), {},
                "invalid kernel IPv4 route mask"},
        RIBCase{"GatewayRouteWithLinkGatewayIsLeftOutInterfaceRouteHasNoGateway",
                dumpOf({entry(UP | GW, 6, ip(10, 1, 0, 0), LinkAddr{6, "", {}}, ip(255, 255, 0, 0)),
                        entry(UP | STATIC, 17, ip(10, 9, 0, 0), LinkAddr{17, "", {}}, ip(255, 255, 0, 0))}),
                {{"10.9.0.0/16", "", "utun4", 17, false, 0, false}},
                ""},
        RIBCase{"UnknownInterfaceIndexFailsTheList",
                dumpOf({kDefault, entry(UP, 99, ip(10, 0, 0, 0), LinkAddr{99, "", {}}, ip(255, 0, 0, 0))}), {},
                "route references missing interface index 99"},
        RIBCase{"UntaggedHopCountIsStillTheMarkerAndFlagsAreRead",
                dumpOf({entry(UP | GW | IFSCOPE, 6, ip(0, 0, 0, 0), ip(192, 168, 1, 1), ip(0, 0, 0, 0), 3),
                        entry(UP | HOST | PROTO1, 17, ip(203, 0, 113, 5), LinkAddr{17, "", {}}, std::monostate{}, 77)}),
                {{"0.0.0.0/0", "192.168.1.1", "en0", 6, true, 3, false}, {"203.0.113.5/32", "", "utun4", 17, false, 77, true}},
                ""}));

TEST(DarwinRIB, SkipsOtherKindsOfMessage) {
  // A minimal message of another kind: bytes 0 and 1 hold the length 32, byte 2 the version and
  // byte 3 the type. The rest stays zero, since the parser is expected to step over it by length.
  darwinrt::Bytes ifinfo(32, 0);
  ifinfo[0] = 32;
  ifinfo[2] = 5;
  ifinfo[3] = darwinrt::kRTM_IFINFO;
  auto dump = dumpOf({kDefault});
  // It goes in front of the route, so the route is reached only if the parser advances by exactly
  // 32 bytes.
  dump.insert(dump.begin(), ifinfo.begin(), ifinfo.end());
  auto got = parseDarwinRouteRIB(dump, kNames);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::vector<ownedRoute>{kDefaultRoute});
}

// The arguments are compared as an ordered list, because the route tool reads them by position as
// well as by option.
struct ArgsCase {
  std::string name;
  std::string action;
  ownedRoute route;
  std::vector<std::string> args;
  std::string error;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class DarwinRouteArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(DarwinRouteArgs, BuildsTheRouteToolsArguments) {
  const auto& c = GetParam();
  auto got = darwinRouteArgs(c.action, c.route);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.args);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DarwinRouteArgs,
    ::testing::Values(
        ArgsCase{"TaggedDefaultThroughGateway", "add", {"0.0.0.0/0", "192.168.1.1", "en0", 6, false, 7, true},
                 {"-n", "add", "-net", "0.0.0.0/0", "192.168.1.1", "-ifp", "en0", "-static", "-proto1", "-hopcount", "7"},
                 ""},
        ArgsCase{"TaggedHostThroughInterface", "add", {"203.0.113.5/32", "", "utun4", 17, false, 7, true},
                 {"-n", "add", "-host", "203.0.113.5", "-interface", "utun4", "-static", "-proto1", "-hopcount", "7"},
                 ""},
        ArgsCase{"DeleteOfTheFirst", "delete", {"0.0.0.0/0", "192.168.1.1", "en0", 6, false, 7, true},
                 {"-n", "delete", "-net", "0.0.0.0/0", "192.168.1.1"}, ""},
        ArgsCase{"ScopedUntaggedPutBack", "add", {"0.0.0.0/0", "192.168.1.1", "en0", 6, true, 0, false},
                 {"-n", "add", "-net", "0.0.0.0/0", "-ifscope", "en0", "192.168.1.1", "-ifp", "en0", "-static"}, ""},
        ArgsCase{"BareAddressIsNotAPrefix", "add", {"10.0.0.1", "", "utun4", 17}, {},
                 "invalid recorded route prefix \"10.0.0.1\""},
        ArgsCase{"UnmaskedPrefix", "add", {"10.1.2.3/8", "", "utun4", 17}, {},
                 "invalid recorded route prefix \"10.1.2.3/8\""},
        ArgsCase{"InterfaceLookingLikeAnOption", "add", {"10.0.0.0/8", "", "-x", 17}, {},
                 "invalid recorded route interface \"-x\""},
        ArgsCase{"InterfaceWithASlash", "delete", {"10.0.0.0/8", "", "a/b", 17}, {},
                 "invalid recorded route interface \"a/b\""},
        ArgsCase{"IPv6Gateway", "add", {"10.0.0.0/8", "::1", "en0", 6}, {}, "invalid recorded gateway \"::1\""}));

// ---------------------------------------------------------------- over the simulated Mac

machost::State macWithTunnel() {
  auto st = machost::seedScenario("wifi-dhcp");
  machost::Interface utun;
  utun.name = "utun4";
  utun.index = 17;
  utun.pointToPoint = true;
  utun.addresses = {{"10.8.0.2", "255.255.255.255", "10.8.0.1"}};
  st->interfaces.push_back(utun);
  return *st;
}

// The members are built in declaration order and each needs the one before it: host is made from
// sim, and backend from host. Reordering them would read a member that is not yet constructed.
class DarwinBackendOverSim : public ::testing::Test {
 protected:
  std::shared_ptr<MacHostSimulator> sim = std::make_shared<MacHostSimulator>(macWithTunnel());
  darwinRouteHost host = [this] {
    auto h = simulatedDarwinRouteHost(sim);
    // A short timeout keeps a test that gets no answer from the kernel from hanging for long.
    h.exchangeTimeout = std::chrono::milliseconds(300);
    return h;
  }();
  darwinRouteBackend backend{host};
  // The reference stays valid after the temporary shared_ptr from the cast is gone, because
  // host.kernel still owns the object.
  SimulatedRouteKernel& kernel() { return *std::dynamic_pointer_cast<SimulatedRouteKernel>(host.kernel); }

  // A failed ASSERT in this helper leaves the helper, not the test that called it.
  void setRoot(bool root) {
    auto st = *sim->state();
    st.runningAsRoot = root;
    ASSERT_TRUE(sim->setState(st).ok());
  }
  // The scope is part of the key, since a scoped and an unscoped route may share a prefix. An
  // empty result means the route is absent, but also that List failed, in which case the test has
  // already been marked as failed.
  std::optional<ownedRoute> listed(const std::string& prefix, bool scoped = false) {
    auto all = backend.List();
    EXPECT_TRUE(all.has_value()) << all.error().message();
    if (!all) return std::nullopt;
    for (const auto& r : *all)
      if (r.Prefix == prefix && r.Scoped == scoped) return r;
    return std::nullopt;
  }
};

// The marker 0xC0FFEE is 12648430 in decimal, the form in which the route tool receives it.
const ownedRoute kTunnelNet{"10.66.0.0/16", "10.8.0.1", "utun4", 17, false, 0xC0FFEE, true};
const ownedRoute kTunnelHost{"203.0.113.5/32", "", "utun4", 17, false, 0xC0FFEE, true};

// Comparing with the full record shows that marker, tag, gateway and index all survive the trip
// through the tool and the dump.
TEST_F(DarwinBackendOverSim, RouteToolAddListDeleteRoundTrip) {
  for (const auto& r : {kTunnelNet, kTunnelHost}) {
    ASSERT_TRUE(backend.Add(r).ok()) << r.Prefix;
    EXPECT_EQ(listed(r.Prefix), r);
    ASSERT_TRUE(backend.Delete(r).ok()) << r.Prefix;
    EXPECT_FALSE(listed(r.Prefix).has_value());
  }
  // The first recorded call is the Add of kTunnelNet. The seeded state runs as root, so the
  // command has no sudo in front.
  EXPECT_EQ(sim->calls().front(),
            "/sbin/route -n add -net 10.66.0.0/16 10.8.0.1 -ifp utun4 -static -proto1 -hopcount 12648430");
  // The connected routes of the service come through as interface routes.
  EXPECT_EQ(listed("192.168.1.0/24"), (ownedRoute{"192.168.1.0/24", "", "en0", 6, false, 0, false}));
  EXPECT_EQ(listed("0.0.0.0/0"), (ownedRoute{"0.0.0.0/0", "192.168.1.1", "en0", 6, false, 0, false}));
}

// With -n sudo fails at once instead of asking for a password, which would block a program that
// has no one at the terminal.
TEST_F(DarwinBackendOverSim, NotRootEveryToolCallGoesThroughSudoNonInteractive) {
  setRoot(false);
  ASSERT_TRUE(backend.Add(kTunnelHost).ok());
  ASSERT_TRUE(backend.Delete(kTunnelHost).ok());
  auto calls = sim->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_TRUE(c.starts_with("/usr/bin/sudo -n /sbin/route -n ")) << c;

  // The state is changed after the two good calls, so the same Add now fails inside sudo. Its
  // output is carried in the parentheses after the exit status, where the route tool's own output
  // would otherwise stand.
  auto st = *sim->state();
  st.sudoNeedsPassword = true;
  ASSERT_TRUE(sim->setState(st).ok());
  Error err = backend.Add(kTunnelHost);
  EXPECT_EQ(err.message(), "route add 203.0.113.5/32: exit status 1 (sudo: a password is required)");
}

TEST_F(DarwinBackendOverSim, RefusalsCarryTheToolsOwnOutput) {
  ASSERT_TRUE(backend.Add(kTunnelNet).ok());
  Error err = backend.Add(kTunnelNet);
  EXPECT_EQ(err.message(),
            "route add 10.66.0.0/16: exit status 1 (add net 10.66.0.0: gateway 10.8.0.1: File exists\n"
            "route: writing to routing socket: File exists)");
  // Callers can recognise a command that ran and exited with a failure by this sentinel instead of
  // by the text.
  EXPECT_TRUE(errorIs(err, ErrCommandExit));
}

// A recorded route must match the live interface by name and by index, because a tunnel name can
// be reused by a new interface. Here utun4 exists with index 17 but 18 is recorded, and utun9 does
// not exist; both give the same kind of message. The empty call list proves that the check comes
// first.
TEST_F(DarwinBackendOverSim, ARenumberedInterfaceIsRefusedBeforeTheToolRuns) {
  ownedRoute stale = kTunnelHost;
  stale.Index = 18;
  EXPECT_EQ(backend.Add(stale).message(), "route interface changed: utun4 (recorded index 18)");
  ownedRoute gone = kTunnelHost;
  gone.Interface = "utun9";
  EXPECT_EQ(backend.Delete(gone).message(), "route interface changed: utun9 (recorded index 17)");
  EXPECT_TRUE(sim->calls().empty());
}

// Lacking root is not an error: the opener succeeds with a null backend and an empty close
// function. A caller therefore has to test the backend as well as the result, as the native tests
// below do, before it uses either.
TEST_F(DarwinBackendOverSim, WithoutRootBothOpenersReturnNothing) {
  setRoot(false);
  for (auto open : {&darwinRouteBackend::OpenApply, &darwinRouteBackend::OpenRecovery}) {
    auto s = (backend.*open)();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->backend, nullptr);
    EXPECT_FALSE(static_cast<bool>(s->close));
  }
}

// This runs the whole native path: Add writes through the socket, List reads the dump back, and
// recovery then looks up and deletes by the same record. The tool's call list must stay empty
// through the apply half.
TEST_F(DarwinBackendOverSim, NativeAddWritesTheMarkerAndRecoveryFindsAndDeletesExactlyIt) {
  auto apply = backend.OpenApply();
  ASSERT_TRUE(apply.has_value() && apply->backend) << (apply ? "" : apply.error().message());
  for (const auto& r : {kTunnelNet, kTunnelHost}) ASSERT_TRUE(apply->backend->Add(r).ok()) << r.Prefix;
  EXPECT_EQ(listed(kTunnelNet.Prefix), kTunnelNet);
  EXPECT_EQ(listed(kTunnelHost.Prefix), kTunnelHost);
  // The kernel refuses a second one; the error carries EEXIST.
  Error again = apply->backend->Add(kTunnelNet);
  EXPECT_EQ(again.errnum(), EEXIST);
  ASSERT_TRUE(apply->close().ok());
  EXPECT_TRUE(sim->calls().empty()) << "no route tool on the native path";

  auto rec = backend.OpenRecovery();
  ASSERT_TRUE(rec.has_value() && rec->backend);
  // Exact lookup belongs to a separate interface, so it is reached through a cast from the backend
  // that OpenRecovery returned.
  auto* lookup = dynamic_cast<exactRouteLookup*>(rec->backend.get());
  ASSERT_NE(lookup, nullptr);
  for (const auto& r : {kTunnelNet, kTunnelHost}) {
    auto found = lookup->Lookup(r);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // The result holds an optional route, and comparing it with a plain record fails when it is
    // empty, so "not found" cannot pass here.
    EXPECT_EQ(*found, r);
    ASSERT_TRUE(rec->backend->Delete(r).ok());
    EXPECT_FALSE(listed(r.Prefix).has_value());
    // Gone already: success.
    EXPECT_TRUE(rec->backend->Delete(r).ok());
  }
  ASSERT_TRUE(rec->close().ok());
}

// Additions written in runs ahead of their answers: each route is added as
// Add adds it, and the first refusal comes back with its place, whether the
// kernel refused it (the rest of its run, already written, is added) or its
// request could not be made (nothing after it is written).
TEST_F(DarwinBackendOverSim, AddEachAddsEveryRouteOfItsRunsAndTellsTheFirstRefusal) {
  // bad is the position of the one spoilt route among the 300, and refused must come back equal to
  // it. An errnum of 0 marks a refusal made before the kernel was asked, for which no kernel errno
  // is checked.
  struct Case {
    const char* name;
    size_t bad;
    ownedRoute (*spoil)(ownedRoute);
    int errnum;
    bool restOfRunAdded;
  };
  const Case cases[] = {
      {"already in the table", 200, [](ownedRoute r) { r.Prefix = "10.66.10.0/24"; return r; }, EEXIST, true},
      {"interface renumbered", 150, [](ownedRoute r) { r.Index = 99; return r; }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same prefixes, so the table is reset; otherwise the routes of the first
    // case would be refused as duplicates in the second.
    ASSERT_TRUE(sim->setState(macWithTunnel()).ok());
    std::vector<ownedRoute> routes;
    for (int i = 0; i < 300; ++i) {
      ownedRoute r = kTunnelNet;
      r.Prefix = "10." + std::to_string(66 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
      routes.push_back(i == static_cast<int>(c.bad) ? c.spoil(r) : r);
    }
    auto apply = backend.OpenApply();
    ASSERT_TRUE(apply.has_value() && apply->backend);
    auto* batch = dynamic_cast<routeBatchAdd*>(apply->backend.get());
    ASSERT_NE(batch, nullptr);
    size_t refused = 0;
    Error err = batch->AddEach(routes, refused);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(refused, c.bad) << err.message();
    if (c.errnum) {
      EXPECT_EQ(err.errnum(), c.errnum) << err.message();
    }
    // The socket is left with no answer pending: the next exchange is
    // answered as its own.
    ownedRoute next = kTunnelNet;
    next.Prefix = "10.99.0.0/16";
    EXPECT_TRUE(apply->backend->Add(next).ok());
    ASSERT_TRUE(apply->close().ok());
    auto all = backend.List();
    ASSERT_TRUE(all.has_value());
    std::set<std::string> owned;
    for (const auto& r : *all)
      if (r.Marker == kTunnelNet.Marker && r.Tagged) owned.insert(r.Prefix);
    // The rest of the run written with the refused route is added; no
    // later run is written.
    const size_t runEnd = (c.bad / darwinRouteApply::kAddRun + 1) * darwinRouteApply::kAddRun;
    // runEnd is the first position after the run that holds the bad route, found by integer
    // division. With a run of 64, for example, position 200 falls in run 3 and runEnd is (3 + 1) *
    // 64 = 256. For a kernel refusal, routes up to there are expected in the table; for a request
    // that could not be made, only those before the bad one.
    for (size_t i = 0; i < routes.size(); ++i) {
      // The bad route is left out because in the duplicate case its prefix is present after all,
      // owned through route 10.
      if (i == c.bad) continue;
      EXPECT_EQ(owned.count(routes[i].Prefix), i < c.bad || (c.restOfRunAdded && i < runEnd) ? 1u : 0u)
          << routes[i].Prefix;
    }
    EXPECT_EQ(owned.count(next.Prefix), 1u);
  }
}

// The kernel holds marker 0xC0FFEE while the record says 1, so the route may belong to someone
// else by now. Delete looks the route up first and compares, and it must stop there without
// writing an RTM_DELETE.
TEST_F(DarwinBackendOverSim, NativeDeleteRefusesARouteWhoseMarkerChangedAndSendsNoDelete) {
  ASSERT_TRUE(backend.Add(kTunnelNet).ok());
  auto rec = backend.OpenRecovery();
  ASSERT_TRUE(rec.has_value() && rec->backend);
  ownedRoute recorded = kTunnelNet;
  recorded.Marker = 1;
  EXPECT_EQ(rec->backend->Delete(recorded).message(), "Darwin route ownership changed before delete: 10.66.0.0/16");
  for (const auto& req : kernel().requests()) EXPECT_NE(req[darwinrt::kOffType], darwinrt::kRTM_DELETE);
  EXPECT_TRUE(listed(kTunnelNet.Prefix).has_value());

  // Deleting a route the kernel no longer has sends no delete either.
  ASSERT_TRUE(backend.Delete(kTunnelNet).ok());
  // The route was just removed through the route tool, which leaves no entry among the kernel's
  // recorded socket requests. The check that follows therefore still speaks for the native path
  // alone.
  EXPECT_TRUE(rec->backend->Delete(kTunnelNet).ok());
  for (const auto& req : kernel().requests()) EXPECT_NE(req[darwinrt::kOffType], darwinrt::kRTM_DELETE);
}

// The kernel's lookup without a mask is its longest match, which a /32
// network route wins like a host route: the first request finds it.
TEST_F(DarwinBackendOverSim, AHostPrefixHeldAsAFullMaskNetworkRouteIsFoundByTheLongestMatch) {
  // The flags "UGS1" contain no H, so this /32 is stored as a network route with a full mask,
  // tagged by the 1 and carrying 44 as its marker.
  ASSERT_TRUE(sim->update([](machost::State& st) {
                 st.extraRoutes.push_back({"10.0.0.5/32", "10.8.0.1", "UGS1", "utun4", 44});
                 return true;
               }).ok());
  auto rec = backend.OpenRecovery();
  ASSERT_TRUE(rec.has_value() && rec->backend);
  auto* lookup = dynamic_cast<exactRouteLookup*>(rec->backend.get());
  auto found = lookup->Lookup({"10.0.0.5/32", "10.8.0.1", "utun4", 17, false, 44, true});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Marker, 44u);
  auto requests = kernel().requests();
  // One request, sent with the HOST flag, is enough here. The scripted table below covers the
  // other path, where the first query is answered with ESRCH and a second one follows.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(darwinrt::get32(requests[0].data() + darwinrt::kOffFlags) & HOST, uint32_t(HOST));
}

TEST_F(DarwinBackendOverSim, NativeAddAndDeleteRefuseScopedOrUntaggedRoutes) {
  auto apply = backend.OpenApply();
  auto rec = backend.OpenRecovery();
  ASSERT_TRUE(apply.has_value() && rec.has_value());
  ownedRoute scoped = kTunnelNet;
  scoped.Scoped = true;
  ownedRoute untagged = kTunnelNet;
  untagged.Tagged = false;
  ownedRoute unmarked = kTunnelNet;
  unmarked.Marker = 0;
  // Each copy breaks one of the conditions for native changes: unscoped, tagged, and a marker
  // other than zero. The refusal comes before anything is written, as the empty request list
  // shows.
  for (const auto& r : {scoped, untagged, unmarked}) {
    EXPECT_EQ(apply->backend->Add(r).message(), "native addition requires an owned unscoped route");
    EXPECT_EQ(rec->backend->Delete(r).message(), "native deletion requires an owned unscoped route");
  }
  EXPECT_TRUE(kernel().requests().empty());
  ownedRoute renumbered = kTunnelNet;
  renumbered.Index = 3;
  EXPECT_EQ(apply->backend->Add(renumbered).message(), "route interface changed: utun4 (recorded index 3)");
}

// ---------------------------------------------------------------- the exchange

class DarwinRouteExchange : public DarwinBackendOverSim {
 protected:
  // On failure this returns null after recording a failed expectation. The timeout is 200 ms,
  // since some tests below wait it out on purpose.
  std::unique_ptr<darwinRouteSocket> open() {
    auto s = darwinRouteSocket::open(kernel(), 0, std::chrono::milliseconds(200));
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
  // The request asks for the connected network of en0, which the simulated table contains, so an
  // answering kernel has something to return.
  RouteMessage get() { return *darwinExactRouteRequest({"192.168.1.0/24", "", "en0", 6}); }
};

// The request from get() leaves process and sequence to the exchange, which fills them in before
// writing. The test reads them back from the raw bytes that the kernel received.
TEST_F(DarwinRouteExchange, FirstRequestCarriesSequenceOneAndTheReplyIsMatched) {
  auto sock = open();
  auto reply = sock->exchange(get());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(sock->seq(), 1);
  auto req = kernel().requests().at(0);
  EXPECT_EQ(darwinrt::get32(req.data() + darwinrt::kOffSeq), 1u);
  EXPECT_EQ(static_cast<int>(darwinrt::get32(req.data() + darwinrt::kOffPid)), sock->pid());
}

TEST_F(DarwinRouteExchange, AMarkerOnAnythingButAnAddIsRefusedAndNothingIsWritten) {
  auto sock = open();
  auto reply = sock->exchangeMarked(get(), 5);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "ownership metric requires a complete Darwin add request");
  EXPECT_TRUE(kernel().requests().empty());
}

TEST_F(DarwinRouteExchange, OtherProcessesMessagesArePassedOverAndCountedUntilTheDeadline) {
  auto sock = open();
  // With the kernel silent, the two broadcast messages are all the socket can read before the
  // deadline.
  kernel().setAnswering(false);
  RouteMessage foreign = get();
  foreign.pid = sock->pid() + 1;
  // Both messages carry sequence 1, the number the first request will use, so it is not the
  // sequence that rules them out. The first has a neighbouring process id. The second is an
  // RTM_ADD that was never given ours, and the diagnostic describes it because it was read last:
  // last_type=1 and pid_match=false.
  foreign.seq = 1;
  kernel().broadcast(*darwinrt::marshal(foreign));
  RouteMessage addEvent = *darwinOwnedRouteAddRequest(kTunnelNet);
  addEvent.seq = 1;
  kernel().broadcast(*darwinrt::marshal(addEvent));
  auto reply = sock->exchange(get());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().message().starts_with(
      "Darwin route acknowledgement (unmatched=2 last_type=1 pid_match=false seq_match=true): "))
      << reply.error().message();
  EXPECT_EQ(reply.error().errnum(), ETIMEDOUT);
}

TEST_F(DarwinRouteExchange, AShortMessageOfOurTypeFailsWhateverItsProcess) {
  auto sock = open();
  kernel().setAnswering(false);
  // Sixty bytes are fewer than the 92 of a macOS route header, while length, version and type look
  // like the awaited answer. The process field is zero, so this message is not simply passed over
  // as another process's: the size is judged first.
  darwinrt::Bytes shortAck(60, 0);
  shortAck[0] = 60;
  shortAck[2] = darwinrt::kRTM_VERSION;
  shortAck[3] = darwinrt::kRTM_GET;
  kernel().broadcast(shortAck);
  auto reply = sock->exchange(get());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "short Darwin routing acknowledgement");
}

struct MatchCase {
  std::string name;
  darwinrt::Bytes reply;
  bool matched;
  std::string error;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class DarwinReplyMatch : public ::testing::TestWithParam<MatchCase> {};

// The defaults build a reply without error in the current version, so a table row changes just the
// field it is about.
darwinrt::Bytes replyWith(int pid, int seq, int type, int err = 0, int version = 5) {
  RouteMessage m;
  m.version = version;
  m.type = type;
  m.pid = pid;
  m.seq = seq;
  m.errnum = err;
  return *darwinrt::marshal(m);
}

TEST_P(DarwinReplyMatch, DecidesInOrder) {
  const auto& c = GetParam();
  // The caller is process 10, waiting for the answer to sequence 3 of type RTM_GET; the rows are
  // measured against these values.
  auto got = matchDarwinRouteReply(c.reply, 10, 3, darwinrt::kRTM_GET);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.matched);
}

// Only the length field is changed and the bytes stay as they were, so the header promises 200
// bytes that the buffer does not have.
darwinrt::Bytes lengthSays(darwinrt::Bytes b, uint16_t len) {
  darwinrt::put16(b.data(), len);
  return b;
}

// Each of the four Other rows differs from Ours in one field and must give false, not an error, so
// that the reader goes on waiting. Errno 3 is ESRCH and comes back as an error, which means the
// matched value in that row is not compared.
INSTANTIATE_TEST_SUITE_P(
    Table, DarwinReplyMatch,
    ::testing::Values(MatchCase{"Ours", replyWith(10, 3, darwinrt::kRTM_GET), true, ""},
                      MatchCase{"OtherProcess", replyWith(11, 3, darwinrt::kRTM_GET), false, ""},
                      MatchCase{"OtherSequence", replyWith(10, 2, darwinrt::kRTM_GET), false, ""},
                      MatchCase{"OtherType", replyWith(10, 3, darwinrt::kRTM_ADD), false, ""},
                      MatchCase{"OtherVersion", replyWith(10, 3, darwinrt::kRTM_GET, 0, 4), false, ""},
                      MatchCase{"KernelSaysNoSuchRoute", replyWith(10, 3, darwinrt::kRTM_GET, 3), true, "no such process"},
                      MatchCase{"ThreeBytes", {1, 2, 3}, false, "short Darwin route socket reply"},
                      MatchCase{"LengthBeyondWhatWasRead", lengthSays(replyWith(10, 3, 4), 200), false,
                                "truncated Darwin route socket reply"}));

TEST(DarwinRouteRequests, ExactGetAndOwnedAddCarryTheRightSlotsAndFlags) {
  // A host query has no netmask. The empty link address in the IFP slot asks the kernel to fill in
  // the interface in its reply, which the recovery lookup needs.
  auto host = darwinExactRouteRequest({"203.0.113.5/32", "", "utun4", 17});
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->flags, UP | HOST);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(host->addrs[darwinrt::kRTAX_NETMASK]));
  EXPECT_EQ(std::get<LinkAddr>(host->addrs[darwinrt::kRTAX_IFP]), LinkAddr{});

  // For a scoped route the index selects the interface scope, so it must go with IFSCOPE. The /0
  // mask is sent as an explicit zero address and not left out.
  auto scoped = darwinExactRouteRequest({"0.0.0.0/0", "192.168.1.1", "en0", 6, true});
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->flags, UP | IFSCOPE);
  EXPECT_EQ(scoped->index, 6);
  EXPECT_EQ(std::get<Inet4Addr>(scoped->addrs[darwinrt::kRTAX_NETMASK]), ip(0, 0, 0, 0));

  auto add = darwinOwnedRouteAddRequest(kTunnelNet);
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->type, darwinrt::kRTM_ADD);
  EXPECT_EQ(add->flags, UP | GW | STATIC | PROTO1);
  EXPECT_EQ(std::get<Inet4Addr>(add->addrs[darwinrt::kRTAX_GATEWAY]), ip(10, 8, 0, 1));
  EXPECT_EQ(std::get<LinkAddr>(add->addrs[darwinrt::kRTAX_IFP]), (LinkAddr{17, "utun4", {}}));
  // Without a gateway the interface itself takes the gateway slot, as a link address with index
  // and name.
  auto bound = darwinOwnedRouteAddRequest(kTunnelHost);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(std::get<LinkAddr>(bound->addrs[darwinrt::kRTAX_GATEWAY]), (LinkAddr{17, "utun4", {}}));

  // The marker lands in the hop count with RTV_HOPCOUNT set, nowhere else.
  auto bytes = marshalDarwinRouteRequest(*add, 0xDEADBEEF);
  auto plain = marshalDarwinRouteRequest(*add, 0);
  ASSERT_TRUE(bytes.has_value() && plain.has_value());
  // Offset 32 is the word saying which metrics are set, where 2 is RTV_HOPCOUNT, and offset 44 is
  // the hop count itself. The loop below compares the remaining bytes with a request marshalled
  // with marker 0, skipping 32 to 35 and 44 to 47.
  EXPECT_EQ(darwinrt::get32(bytes->data() + 32), 2u);
  EXPECT_EQ(darwinrt::get32(bytes->data() + 44), 0xDEADBEEFu);
  for (size_t i = 0; i < bytes->size(); ++i)
    if ((i < 32 || i >= 36) && (i < 44 || i >= 48)) {
      EXPECT_EQ((*bytes)[i], (*plain)[i]) << i;
    }
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

TEST(DarwinBackendFactory, UsesTheHostsMacAndNeverFallsBackToThisMachinesTools) {
  auto sim = std::make_shared<MacHostSimulator>(macWithTunnel());
  auto backend = newDarwinRouteBackend(fakes::hostOver(sim));
  ASSERT_TRUE(backend->Add(kTunnelHost).ok());
  auto listed = backend->List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(std::find(listed->begin(), listed->end(), kTunnelHost), listed->end());

  // This host has interfaces but neither a command runner nor a kernel. Delete passes the
  // interface check and then must report the missing runner instead of running a real tool on the
  // machine under test.
  darwinRouteHost bare;
  bare.interfaces = std::make_shared<MacHostInterfaceLister>(sim);
  darwinRouteBackend noRunner(bare);
  EXPECT_EQ(noRunner.Delete(kTunnelHost).message(), "route delete 203.0.113.5/32: no command runner");
  EXPECT_TRUE(noRunner.List().error().message().starts_with("read Darwin IPv4 kernel routes: "));
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

// The recovery backend over a scripted kernel: each exchange answers from
// a queue of replies (bytes, or a kernel errno).
struct ScriptedKernel {
  // A nonzero err wins over the bytes, so rows for kernel errors leave the bytes empty.
  struct Answer {
    darwinrt::Bytes bytes;
    int err = 0;
  };
  std::vector<Answer> answers;
  std::vector<RouteMessage> sent;
  // The returned span points into this buffer, so a reply stays readable until the next answer
  // with bytes replaces it.
  darwinrt::Bytes current;

  // The returned function holds a pointer to this object, so the script must outlive the recovery
  // backend that uses it. Requests are recorded before an answer is chosen, and an exhausted
  // script answers ETIMEDOUT as a silent kernel would.
  darwinRouteExchange exchange() {
    return [this](RouteMessage msg, uint32_t) -> Result<std::span<const uint8_t>> {
      sent.push_back(msg);
      if (answers.empty()) return Fail(Error::FromErrno(ETIMEDOUT));
      Answer a = answers.front();
      answers.erase(answers.begin());
      if (a.err) return Fail(Error::FromErrno(a.err));
      current = a.bytes;
      return std::span<const uint8_t>(current);
    };
  }
};

// The kernel's answer to RTM_GET: the route with its interface slot.
darwinrt::Bytes getReply(const std::string& dst, int index, const std::string& ifname, uint32_t hopcount,
                         int flags = UP | GW | STATIC | PROTO1, int ifpIndex = -1) {
  RouteMessage m;
  m.type = darwinrt::kRTM_GET;
  m.flags = flags;
  m.index = index;
  m.hopcount = hopcount;
  auto p = *IPv4Prefix::parse(dst);
  // Splits the 32-bit address into bytes with the highest first: 0x0A420000 becomes 10.66.0.0.
  auto quad = [](uint32_t v) { return Inet4Addr{{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}}; };
  // All slots start out absent so that slot 4, the interface, can be filled while slot 3 stays out
  // of the message.
  m.addrs.assign(darwinrt::kRTAX_MAX, std::monostate{});
  m.addrs[0] = quad(p.addr.value);
  m.addrs[1] = ip(10, 8, 0, 1);
  if (!(flags & HOST)) m.addrs[2] = quad(p.mask());
  // The index here normally repeats that of the message; ifpIndex makes the two disagree for the
  // inconsistency case.
  m.addrs[4] = LinkAddr{ifpIndex < 0 ? index : ifpIndex, ifname, {}};
  return *darwinrt::marshal(m);
}

darwinrt::Bytes twice(darwinrt::Bytes b) {
  darwinrt::Bytes out = b;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

darwinrt::Bytes ifinfo() {
  darwinrt::Bytes b(32, 0);
  b[0] = 32;
  b[2] = 5;
  b[3] = darwinrt::kRTM_IFINFO;
  return b;
}

// An empty found with an empty error means the kernel answered that the route is absent. requests
// counts the exchanges the lookup may use.
struct LookupCase {
  std::string name;
  ownedRoute want;
  std::vector<ScriptedKernel::Answer> answers;
  std::optional<ownedRoute> found;
  std::string error;
  size_t requests;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class DarwinRecoveryLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DarwinRecoveryLookup, AnswersFromTheKernelsReplyOrRefusesIt) {
  const auto& c = GetParam();
  ScriptedKernel k;
  k.answers = c.answers;
  // The backend has an empty host, so whatever Lookup reports has to come from the scripted
  // answers.
  darwinRouteRecovery rec(darwinRouteBackend(darwinRouteHost{}), k.exchange());
  auto got = rec.Lookup(c.want);
  // Checked before the branch on the error, so the number of queries is also fixed for lookups
  // that fail.
  EXPECT_EQ(k.sent.size(), c.requests);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DarwinRecoveryLookup,
    ::testing::Values(
        LookupCase{"Found", kTunnelNet, {{getReply("10.66.0.0/16", 17, "utun4", 0xC0FFEE), 0}}, kTunnelNet, "", 1},
        LookupCase{"NoSuchRoute", kTunnelNet, {{{}, ESRCH}}, std::nullopt, "", 1},
        LookupCase{"HostRouteTriedTwiceThenAbsent", kTunnelHost, {{{}, ESRCH}, {{}, ESRCH}}, std::nullopt, "", 2},
        LookupCase{"LessSpecificAnswerIsNotTheRoute", kTunnelNet,
                   {{getReply("0.0.0.0/0", 6, "en0", 0, UP | GW | STATIC), 0}}, std::nullopt, "", 1},
        LookupCase{"OtherKernelError", kTunnelNet, {{{}, EPERM}}, std::nullopt,
                   "query exact Darwin route 10.66.0.0/16: operation not permitted", 1},
        LookupCase{"TwoMessagesInOneReply", kTunnelNet, {{twice(getReply("10.66.0.0/16", 17, "utun4", 1)), 0}},
                   std::nullopt, "invalid exact Darwin route reply: <nil>", 1},
        LookupCase{"NotARouteMessage", kTunnelNet, {{ifinfo(), 0}}, std::nullopt, "missing Darwin route/interface reply",
                   1},
        LookupCase{"InterfaceWithoutName", kTunnelNet, {{getReply("10.66.0.0/16", 17, "", 1), 0}}, std::nullopt,
                   "inconsistent live Darwin route interface", 1},
        LookupCase{"InterfaceOfAnotherIndex", kTunnelNet, {{getReply("10.66.0.0/16", 17, "utun4", 1, UP | GW, 18), 0}},
                   std::nullopt, "inconsistent live Darwin route interface", 1}));

TEST(DarwinRecoveryDelete, DeletesExactlyTheReportedRouteAndTakesVanishedAsDone) {
  ScriptedKernel k;
  // The first answer serves the lookup that Delete makes, the second the delete itself. ESRCH
  // there means the route vanished between the two steps, which is the outcome wanted.
  k.answers = {{getReply("10.66.0.0/16", 17, "utun4", 0xC0FFEE), 0}, {{}, ESRCH}};
  darwinRouteRecovery rec(darwinRouteBackend(darwinRouteHost{}), k.exchange());
  ASSERT_TRUE(rec.Delete(kTunnelNet).ok());
  ASSERT_EQ(k.sent.size(), 2u);
  const RouteMessage& del = k.sent[1];
  EXPECT_EQ(del.type, darwinrt::kRTM_DELETE);
  // Flags, index, destination and mask equal those of the reply, so the request names the route
  // the kernel just described.
  EXPECT_EQ(del.flags, UP | GW | STATIC | PROTO1);
  EXPECT_EQ(del.index, 17);
  EXPECT_EQ(std::get<Inet4Addr>(del.addrs[0]), ip(10, 66, 0, 0));
  EXPECT_EQ(std::get<Inet4Addr>(del.addrs[2]), ip(255, 255, 0, 0));

  // Any other kernel error on the delete comes back unchanged.
  ScriptedKernel busy;
  busy.answers = {{getReply("10.66.0.0/16", 17, "utun4", 0xC0FFEE), 0}, {{}, EBUSY}};
  darwinRouteRecovery rec2(darwinRouteBackend(darwinRouteHost{}), busy.exchange());
  EXPECT_EQ(rec2.Delete(kTunnelNet).errnum(), EBUSY);
}

TEST(DarwinRouteSocketOpen, AFailedSocketNamesTheRoutingSocket) {
  auto sim = std::make_shared<MacHostSimulator>(macWithTunnel());
  SimulatedRouteKernel kernel(sim);
  // The 7 stands where the other tests pass 0 and is not supported by the simulated kernel. The
  // error gains a prefix in its text but must keep the original errno.
  auto s = darwinRouteSocket::open(kernel, 7);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("open Darwin route socket: ")) << s.error().message();
  EXPECT_EQ(s.error().errnum(), EAFNOSUPPORT);
}

}  // namespace
}  // namespace tessaro
