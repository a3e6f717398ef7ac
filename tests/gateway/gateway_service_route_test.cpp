/*
 * Tests the check that a granted service is reached directly through the LAN interface and not
 * through a router. The first part marshals kernel routing replies, changes one detail per case
 * and asks the matcher for a verdict on one target address. The second part runs a GatewayManager
 * over a simulated Mac, where the same requirement decides whether Start succeeds and whether a
 * packet passes later on. That part needs root and is skipped without it.
 */
#include "gateway/gateway_service_route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_dir_helper.h"
#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_service_policy.h"
#include "gateway/packet_helper.h"
#include "platform/darwin_route_msg.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using darwinrt::Inet4Addr;
using darwinrt::LinkAddr;

// A kernel answer to RTM_GET: LAN 192.168.1.0/24 on en0 (index 6), directly
// connected, unless a case changes it.
struct Reply {
  int flags = 0x1 | 0x100;  // up, cloning
  int index = 6;
  Inet4Addr dst{{192, 168, 1, 0}};
  // A link-level gateway without a hardware address stands for a directly connected network.
  darwinrt::Addr gateway = LinkAddr{6, "", {}};
  darwinrt::Addr mask = Inet4Addr{{255, 255, 255, 0}};
  darwinrt::Addr ifp = LinkAddr{6, "en0", {0xa4, 0x83, 0xe7, 0x12, 0x34, 0x56}};
  int errnum = 0;

  // Addresses are placed by their routing-socket slot: 0 destination, 1 gateway, 2 netmask, 4
  // interface name. Slot 3, the cloning mask, stays empty.
  std::vector<uint8_t> bytes() const {
    darwinrt::RouteMessage m;
    m.type = darwinrt::kRTM_GET;
    m.flags = flags;
    m.index = index;
    m.addrs.assign(5, std::monostate{});
    m.addrs[0] = dst;
    m.addrs[1] = gateway;
    m.addrs[2] = mask;
    m.addrs[4] = ifp;
    auto b = *darwinrt::marshal(m);
    // The error number is written straight into the finished message, at its offset in the header.
    if (errnum) darwinrt::put32(b.data() + darwinrt::kOffErrno, static_cast<uint32_t>(errnum));
    return b;
  }
};

// A case without a change function tests the default reply, and then the target alone decides.
struct MatchCase {
  const char* name;
  std::function<void(Reply&)> change;
  std::array<uint8_t, 4> target;
  bool allowed;
};

class ServiceRouteMatches : public testing::TestWithParam<MatchCase> {};

TEST_P(ServiceRouteMatches, OnlyDirectUnicastRoutesThroughTheLan) {
  Reply r;
  // The check is needed because calling an empty std::function throws.
  if (GetParam().change) GetParam().change(r);
  // 6 is the index of the LAN interface, matching the default reply.
  EXPECT_EQ(darwinGatewayServiceRouteMatches(r.bytes(), 6, GetParam().target), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRouteMatches,
    testing::Values(
        MatchCase{"ConnectedLan", nullptr, {192, 168, 1, 50}, true},
        MatchCase{"ThroughARouter", [](Reply& r) {
                    r.flags |= 0x2;
                    r.gateway = Inet4Addr{{192, 168, 1, 1}};
                  }, {192, 168, 1, 50}, false},
        MatchCase{"OtherInterface", [](Reply& r) { r.index = 7; }, {192, 168, 1, 50}, false},
        MatchCase{"LoopbackInterface", [](Reply& r) { r.ifp = LinkAddr{6, "lo0", {}}; }, {192, 168, 1, 50}, false},
        MatchCase{"NetworkAddress", nullptr, {192, 168, 1, 0}, false},
        MatchCase{"BroadcastAddress", nullptr, {192, 168, 1, 255}, false},
        MatchCase{"OutsideThePrefix", nullptr, {192, 168, 2, 50}, false},
        MatchCase{"HostOnSlash31", [](Reply& r) {
                    r.dst = Inet4Addr{{192, 168, 1, 0}};
                    r.mask = Inet4Addr{{255, 255, 255, 254}};
                  }, {192, 168, 1, 0}, true},
        MatchCase{"NotUp", [](Reply& r) { r.flags = 0x100; }, {192, 168, 1, 50}, false},
        MatchCase{"Reject", [](Reply& r) { r.flags |= 0x8; }, {192, 168, 1, 50}, false},
        MatchCase{"KernelError", [](Reply& r) { r.errnum = 3; }, {192, 168, 1, 50}, false},
        MatchCase{"MulticastNextHop", [](Reply& r) { r.gateway = LinkAddr{6, "", {0x01, 0, 0x5e, 0, 0, 1}}; },
                  {192, 168, 1, 50}, false},
        MatchCase{"HostRouteToTheTarget", [](Reply& r) {
                    r.flags |= 0x4;
                    r.dst = Inet4Addr{{192, 168, 1, 50}};
                    // A host route carries no mask; the destination itself has to equal the
                    // target.
                    r.mask = std::monostate{};
                  }, {192, 168, 1, 50}, true},
        MatchCase{"NonContiguousMask", [](Reply& r) { r.mask = Inet4Addr{{255, 0, 255, 0}}; }, {192, 168, 1, 50},
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceRouteMatchesShape, RefusesShortAndMislabelledReplies) {
  auto bytes = Reply{}.bytes();
  // Cuts the reply one byte short of the 92-byte routing message header on Darwin.
  EXPECT_FALSE(darwinGatewayServiceRouteMatches(std::span(bytes).first(91), 6, {192, 168, 1, 50}));
  auto longer = bytes;
  // The buffer is now one byte longer than the length the message states.
  longer.push_back(0);
  EXPECT_FALSE(darwinGatewayServiceRouteMatches(longer, 6, {192, 168, 1, 50}));
  // Interface index 0 names no interface, so it cannot match even a good reply.
  EXPECT_FALSE(darwinGatewayServiceRouteMatches(bytes, 0, {192, 168, 1, 50}));
}

// ---------------------------------------------------------------- production wiring

GatewayConfig servicesConfig(const std::string& dir, const std::string& target) {
  GatewayConfig c;
  c.enabled = true;
  c.id = "home";
  c.mode = "nat_services";
  c.lan_interface = "en0";
  c.published_cidrs = {"192.168.1.0/24"};
  c.allowed_sources = {"10.8.0.0/24"};
  // One TCP grant on port 80; the target is the part that callers choose.
  c.service_grants = {{target, "tcp", 80}};
  c.state_file = dir + "/home.json";
  return c;
}

TEST(ServiceRouteProduction, NatServicesGatewayStartsOverTheSimulatedMacRoutingSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the gateway needs root";
  TempDir dir;
  auto mac = std::make_shared<MacHostSimulator>(testmac::macWithTunnel());
  // Each manager made here talks to the same simulated Mac, so a route added for one is seen by
  // the next.
  auto make = [&](const GatewayConfig& c) {
    // Only the forwarding lock's path is moved off /var/run; every other
    // dependency is the production one.
    return std::make_unique<GatewayManager>(
        c, GatewayManagerDeps{.host = fakes::hostOver(mac), .forwardingLockPath = dir.path() + "/forwarding.lock"});
  };
  auto m = make(servicesConfig(dir.path(), "192.168.1.50"));
  Error started = m->Start("utun4", "10.8.0.2");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(started) << started.message();
  EXPECT_TRUE(m->IsActive());
  auto syn = testpkt::tcp("10.8.0.5", 40000, "192.168.1.50", 80, 0x02);
  EXPECT_TRUE(m->AllowsPacket(syn));
  // Same target and route, but port 81 has no grant.
  EXPECT_FALSE(m->AllowsPacket(testpkt::tcp("10.8.0.5", 40001, "192.168.1.50", 81, 0x02)));

  // A host route through the LAN router now takes the target: packets stop at once.
  ASSERT_FALSE(mac->update([](machost::State& st) {
    // A route to the single host is more specific than the connected /24 and therefore wins the
    // lookup.
    st.extraRoutes.push_back({"192.168.1.50", "192.168.1.1", "UGHS", "en0", 0});
    return true;
  }));
  // This SYN differs from the admitted one in its source port alone, so the changed route is what
  // stops it.
  EXPECT_FALSE(m->AllowsPacket(testpkt::tcp("10.8.0.5", 40002, "192.168.1.50", 80, 0x02)));
  ASSERT_FALSE(m->Stop());

  // A grant whose target is reached through the default router fails the start.
  auto far = make(servicesConfig(dir.path(), "192.168.1.50"));
  EXPECT_EQ(far->Start("utun4", "10.8.0.2").message(),
            "gateway service target 192.168.1.50 has no direct route through en0");
}

}  // namespace
}  // namespace tessaro
