/*
 * Exercises a paired gateway's decisions without a real network: which tunnel packets it admits,
 * which published prefixes it reports as directly reachable, when a dial is refused, and which TCP
 * resets a reset filter lets through. gatewayWith builds the gateway over a simulated Mac host,
 * with the route check supplied by the test as a function. The gateway's leases run on a
 * ManualClock that tests fetch back through leases().clock(), so approvals start and run out when
 * the test says so. The reset test needs no gateway: it drives the filter directly against real
 * steady-clock deadlines.
 */
#include "gateway/gateway_paired.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <thread>

#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "gateway/packet_helper.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// Bits of the TCP flags byte, so a segment carrying several is written as an OR: SYN | ACK is
// 0x12.
constexpr uint8_t SYN = 0x02, RST = 0x04, ACK = 0x10;

// The route check as the test says.
class ScriptedPath : public GatewayServiceRoute {
 public:
  explicit ScriptedPath(std::function<bool(int, std::array<uint8_t, 4>)> path) : path_(std::move(path)) {}
  bool allowed(int index, std::array<uint8_t, 4> target) override { return path_(index, target); }

 private:
  std::function<bool(int, std::array<uint8_t, 4>)> path_;
};

// A paired gateway on a host whose LAN interface en0 (index 4) is up or down.
std::shared_ptr<pairedLANGateway> gatewayWith(bool lanUp, std::function<bool(int, std::array<uint8_t, 4>)> path) {
  machost::State host;
  testmac::addInterface(host, "en0", 4, "192.168.1.2", "255.255.255.0");
  // back() is the en0 added just above, so this must directly follow that call.
  host.interfaces.back().up = lanUp;
  pairedLANGateway::Setup s;
  s.spec.config.lan_interface = "en0";
  s.endpoint = LANPairPeer{IPv4Addr::parse("10.8.0.2")->value, 7443};
  s.sources = {*IPv4Prefix::parse("10.8.0.0/24")};
  // Chosen together with the grants below: the first prefix holds one, the second two, the third
  // none. A changed grant changes what the direct route test expects.
  s.prefixes = {*IPv4Prefix::parse("192.168.1.0/24"), *IPv4Prefix::parse("192.168.2.0/24"),
                *IPv4Prefix::parse("192.168.3.0/24")};
  s.policy = *newGatewayServicePolicyOn({{"192.168.1.10", "tcp", 22}, {"192.168.2.10", "udp", 53}, {"192.168.2.11", "tcp", 80}},
                                        nullptr);
  s.servicePath = std::make_shared<ScriptedPath>(std::move(path));
  s.host = fakes::hostOver(std::make_shared<MacHostSimulator>(host));
  // Must equal the index given to addInterface above; the direct route test's path function also
  // compares against 4.
  s.lanIndex = 4;
  s.clock = std::make_shared<ManualClock>();
  return std::make_shared<pairedLANGateway>(std::move(s));
}

TEST(PairedGateway, TunnelCarriesOnlyVisitorTcpToThePairingListener) {
  auto gw = gatewayWith(true, [](int, std::array<uint8_t, 4>) { return true; });
  // The flag is the direction: false goes with packets towards the endpoint, true with the
  // endpoint's replies.
  EXPECT_TRUE(gw->allowsPacket(testpkt::tcp("10.8.0.5", 40000, "10.8.0.2", 7443, SYN), false));
  EXPECT_TRUE(gw->allowsPacket(testpkt::tcp("10.8.0.2", 7443, "10.8.0.5", 40000, SYN | ACK), true));
  EXPECT_FALSE(gw->allowsPacket(testpkt::tcp("10.9.0.5", 40000, "10.8.0.2", 7443, SYN), false));  // foreign source
  EXPECT_FALSE(gw->allowsPacket(testpkt::tcp("10.8.0.5", 40000, "10.8.0.2", 22, SYN), false));    // another port
  EXPECT_FALSE(gw->allowsPacket(testpkt::udp("10.8.0.5", 40000, "10.8.0.2", 7443), false));       // not TCP
  EXPECT_FALSE(gw->allowsPacket(testpkt::tcp("10.8.0.5", 40000, "192.168.1.10", 22, SYN), false)); // no forwarding
}

TEST(PairedGateway, DirectRoutesNeedEveryGrantOfAPrefixDirect) {
  auto gw = gatewayWith(true, [](int index, std::array<uint8_t, 4> a) { return index == 4 && !(a[2] == 2 && a[3] == 11); });
  auto routes = gw->directRoutes(Background());
  ASSERT_TRUE(routes);
  // 192.168.1.0/24: its one grant is direct; 192.168.2.0/24: one of two is
  // not; 192.168.3.0/24: holds no grant.
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ(routes->front().toString(), "192.168.1.0/24");
  // An interface that is down gives a successful, empty result rather than an error, even with a
  // route check that approves everything.
  EXPECT_TRUE(gatewayWith(false, [](int, std::array<uint8_t, 4>) { return true; })->directRoutes(Background())->empty());
}

TEST(PairedGateway, DialRefusesUngrantedUnapprovedAndExpiredTargets) {
  auto gw = gatewayWith(true, [](int, std::array<uint8_t, 4>) { return true; });
  auto clock = std::static_pointer_cast<ManualClock>(gw->leases().clock());
  lanpair::Target ssh{"tcp", *IPv4Addr::parse("192.168.1.10"), 22};
  // The grant is for TCP, so UDP to the same address and port is ungranted. No approval exists yet
  // either, which shows that the grant is checked first.
  EXPECT_EQ(gw->dial(Background(), {"udp", ssh.Address, 22}).error().message(), "LAN target is not authorized on this gateway");
  EXPECT_EQ(gw->dial(Background(), ssh).error().message(), "LAN route has no current server approval");
  gatewayRouteReportView r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.revision = 1;
  gw->leases().update({{"192.168.1.0/24", r}}, clock->monotonicNow() + 15s);
  auto lease = gw->leases().lease(ssh.Address);
  ASSERT_TRUE(lease);
  clock->advance(16s);
  // Polls in real time for up to 200 x 5 ms = 1 s, because the lease may close on another thread
  // after advance returns. The dial below is the actual check.
  for (int i = 0; i < 200 && !lease->closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gw->dial(Background(), ssh).error().message(), "LAN route approval expired");
  // A lease whose path changed.
  auto moved = gatewayWith(true, [](int, std::array<uint8_t, 4>) { return false; });
  auto mclock = std::static_pointer_cast<ManualClock>(moved->leases().clock());
  moved->leases().update({{"192.168.1.0/24", r}}, mclock->monotonicNow() + 15s);
  // The grant and the lease are both good here, so the refusal can come from the route check
  // alone.
  EXPECT_EQ(moved->dial(Background(), ssh).error().message(), "authorized LAN interface or direct route changed");
}

TEST(PairedGatewayResets, OnlyTheOwedResetsPassAndTheLastOneEndsTheWait) {
  const LANPairPeer endpoint{IPv4Addr::parse("10.8.0.2")->value, 7443};
  const LANPairPeer a{IPv4Addr::parse("10.8.0.5")->value, 40000}, b{IPv4Addr::parse("10.8.0.6")->value, 40001};
  auto resets = std::make_shared<pairedLANGatewayResetsImpl>(endpoint, std::set<LANPairPeer>{a, b},
                                                            std::chrono::steady_clock::now() + 10s);
  std::vector<Packet> sent;
  PacketWrite write = [&](std::span<const uint8_t> p) {
    sent.emplace_back(p.begin(), p.end());
    return Error();
  };
  EXPECT_FALSE(resets->write(testpkt::tcp("10.8.0.2", 7443, "10.8.0.5", 40000, ACK), write).first);   // not a reset
  EXPECT_FALSE(resets->write(testpkt::tcp("10.8.0.2", 7443, "10.8.0.7", 40000, RST), write).first);   // not owed
  EXPECT_FALSE(resets->write(testpkt::tcp("10.8.0.3", 7443, "10.8.0.5", 40000, RST), write).first);   // other source
  // RST | ACK counts as a reset: the RST bit is tested, not the whole flags byte.
  EXPECT_TRUE(resets->write(testpkt::tcp("10.8.0.2", 7443, "10.8.0.5", 40000, RST | ACK), write).first);
  EXPECT_FALSE(resets->write(testpkt::tcp("10.8.0.2", 7443, "10.8.0.5", 40000, RST), write).first);  // once each
  // b's reset is still owed at this point, so the wait can finish only through the write below or
  // the deadline.
  std::thread waiter([&] { resets->wait(); });
  EXPECT_TRUE(resets->write(testpkt::tcp("10.8.0.2", 7443, "10.8.0.6", 40001, RST), write).first);
  waiter.join();  // ends with the last owed reset, long before its 10 s limit
  // The refused packets never reached the writer.
  EXPECT_EQ(sent.size(), 2u);

  // Past its deadline nothing is handled and the wait returns at once.
  auto late = std::make_shared<pairedLANGatewayResetsImpl>(endpoint, std::set<LANPairPeer>{a},
                                                          std::chrono::steady_clock::now() - 1ms);
  // This reset is owed and well formed; the deadline, 1 ms in the past, is what refuses it.
  EXPECT_FALSE(late->write(testpkt::tcp("10.8.0.2", 7443, "10.8.0.5", 40000, RST), write).first);
  late->wait();
}

}  // namespace
}  // namespace tessaro
