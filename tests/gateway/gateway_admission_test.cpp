/*
 * Checks which packets a GatewayManager lets through in its nat, nat_services and paired_services
 * modes, before Start, while running and after Stop. The fixture builds managers over fake tools
 * and a simulated Mac whose routes a test can change while a manager runs. Inbound packets go
 * through writeServicePacket and replies through writeServiceReply, each given a Sink that keeps
 * what was written. An Error tests true when it holds a failure, so ASSERT_FALSE on Start or Stop
 * means success. A dropped packet is not an error, so inbound drops show in the Sink's count.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include "base/test_dir_helper.h"
#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "gateway/gateway_manager.h"
#include "gateway/packet_helper.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using Packet = std::vector<uint8_t>;

// Stands in for the tun device or the tunnel. The function from fn() points back at this object,
// so the Sink must outlive it; with fail set it returns that error and keeps no packet.
struct Sink {
  std::vector<Packet> written;
  Error fail;
  PacketWrite fn() {
    return [this](std::span<const uint8_t> p) {
      if (fail) return fail;
      written.emplace_back(p.begin(), p.end());
      return Error();
    };
  }
};

class AdmissionTest : public testing::Test {
 protected:
  GatewayConfig config(const std::string& mode, bool enabled = true) {
    GatewayConfig c;
    c.enabled = enabled;
    c.id = "home";
    c.mode = mode;
    c.lan_interface = "en0";
    c.published_cidrs = {"192.168.1.0/24"};
    c.allowed_sources = {"10.8.0.0/24"};
    c.state_file = dir.path() + "/home.json";
    if (mode == "nat_services") c.service_grants = {{"192.168.1.50", "tcp", 80}};
    if (mode == "paired_services") {
      c.pairing = GatewayPairingConfig{.port = 7000, .visitor_public_keys = {}};
      c.control_url = "https://control.example.com";
    }
    return c;
  }

  // The tools are the stand-in's; the interfaces and the routing socket
  // that answers the service route check are those of a simulated Mac on
  // Wi-Fi (en0, 192.168.1.0/24) with utun4.
  std::unique_ptr<GatewayManager> manager(const GatewayConfig& c, std::shared_ptr<PairedGatewayStarter> paired = nullptr) {
    return std::make_unique<GatewayManager>(c, GatewayManagerDeps{.host = fakes::hostWithTools(mac, lan),
                                                                  .privileged = true,
                                                                  .forwardingLockPath = dir.path() + "/forwarding.lock",
                                                                  .pairedStarter = std::move(paired)});
  }

  // A host route through the LAN's router takes the service off the LAN
  // (or gives it back).
  void routeServiceThroughTheRouter(bool through) {
    ASSERT_FALSE(lan->update([&](machost::State& st) {
      // A host route is more specific than the connected /24, so en0 stays the interface but the
      // router becomes the next hop.
      if (through) st.extraRoutes.push_back({"192.168.1.50", "192.168.1.1", "UGHS", "en0", 0});
      else st.extraRoutes.clear();
      return true;
    }));
  }

  TempDir dir;
  std::shared_ptr<testmac::FakeMac> mac = std::make_shared<testmac::FakeMac>();
  std::shared_ptr<MacHostSimulator> lan = std::make_shared<MacHostSimulator>(testmac::macWithTunnel());
  // SYN (0x02) and SYN-ACK (0x12) of one connection: addresses and ports are swapped, so the
  // second packet is the reply to the first.
  const Packet toService = testpkt::tcp("10.8.0.5", 40000, "192.168.1.50", 80, 0x02);
  const Packet fromService = testpkt::tcp("192.168.1.50", 80, "10.8.0.5", 40000, 0x12);
};

TEST_F(AdmissionTest, NatModeFollowsTheGatewayLifecycle) {
  const Packet toVpn = testpkt::tcp("10.8.0.5", 1, "10.8.0.2", 22);
  // A disabled gateway in nat mode does not filter, whereas the service modes refuse this same
  // packet when disabled.
  EXPECT_TRUE(manager(config("nat", false))->AllowsPacket(toService));

  auto m = manager(config("nat"));
  EXPECT_FALSE(m->AllowsPacket(toVpn));  // enabled but not started
  EXPECT_FALSE(m->AllowsPacket(toService));
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_TRUE(m->AllowsPacket(toVpn));
  EXPECT_TRUE(m->AllowsPacket(toService));
  EXPECT_FALSE(m->AllowsPacket(testpkt::tcp("10.9.0.5", 1, "192.168.1.50", 80)));
  ASSERT_FALSE(m->Stop());
  EXPECT_FALSE(m->AllowsPacket(toService));
}

TEST_F(AdmissionTest, ServiceModeAdmitsGrantsAndOnlyRepliesOfAdmittedFlows) {
  auto m = manager(config("nat_services"));
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  Sink tun, tunnel;

  // A reply before any inbound flow is not handled.
  EXPECT_EQ(m->writeServiceReply(fromService, tunnel.fn(), nullptr).first, false);
  ASSERT_FALSE(m->writeServicePacket(toService, tun.fn(), nullptr));
  ASSERT_EQ(tun.written.size(), 1u);
  auto [handled, err] = m->writeServiceReply(fromService, tunnel.fn(), nullptr);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err);
  EXPECT_EQ(tunnel.written.size(), 1u);

  // Not granted: another port, UDP, or the VPN address itself.
  EXPECT_FALSE(m->writeServicePacket(testpkt::tcp("10.8.0.5", 40000, "192.168.1.50", 81), tun.fn(), nullptr));
  // The false result means no error, not admission; the count in tun staying at 1 shows the drop.
  EXPECT_FALSE(m->writeServicePacket(testpkt::udp("10.8.0.5", 40000, "192.168.1.50", 80), tun.fn(), nullptr));
  EXPECT_FALSE(m->AllowsPacket(testpkt::tcp("10.8.0.5", 1, "10.8.0.2", 80)));
  EXPECT_EQ(tun.written.size(), 1u);

  // A connection that is no longer current carries nothing either way.
  auto stale = [] { return false; };
  // The same packets passed earlier with a null predicate, so the false answer alone stops them.
  EXPECT_FALSE(m->writeServicePacket(toService, tun.fn(), stale));
  EXPECT_FALSE(m->writeServiceReply(fromService, tunnel.fn(), stale).first);
  EXPECT_EQ(tun.written.size(), 1u);

  // 19 bytes is one short of the smallest IPv4 header, so the packet has to be refused for its
  // length.
  EXPECT_FALSE(m->writeServiceReply(Packet(fromService.begin(), fromService.begin() + 19), tunnel.fn(), nullptr).first);

  // The service's route moved off the LAN: dropped both ways.
  routeServiceThroughTheRouter(true);
  EXPECT_FALSE(m->writeServicePacket(toService, tun.fn(), nullptr));
  EXPECT_EQ(tun.written.size(), 1u);
  EXPECT_FALSE(m->writeServiceReply(fromService, tunnel.fn(), nullptr).first);
  // Restored before Stop, so that the refusals afterwards come from the stop and not from the
  // route.
  routeServiceThroughTheRouter(false);

  ASSERT_FALSE(m->Stop());
  EXPECT_FALSE(m->writeServicePacket(toService, tun.fn(), nullptr));
  EXPECT_FALSE(m->writeServiceReply(fromService, tunnel.fn(), nullptr).first);
  EXPECT_EQ(tun.written.size(), 1u);
  EXPECT_EQ(tunnel.written.size(), 1u);
}

TEST_F(AdmissionTest, FailedInboundWriteLeavesNoFlowBehind) {
  auto m = manager(config("nat_services"));
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  Sink broken, tunnel;
  broken.fail = Error::New("tun write failed");
  // The write's own error reaches the caller, and the flow must not outlast it: otherwise the
  // reply below would enter the tunnel although its request was never delivered.
  EXPECT_EQ(m->writeServicePacket(toService, broken.fn(), nullptr).message(), "tun write failed");
  EXPECT_FALSE(m->writeServiceReply(fromService, tunnel.fn(), nullptr).first);
  EXPECT_TRUE(tunnel.written.empty());
  ASSERT_FALSE(m->Stop());
}

TEST_F(AdmissionTest, ServiceGrantWithoutDirectRouteFailsTheStart) {
  routeServiceThroughTheRouter(true);
  auto m = manager(config("nat_services"));
  EXPECT_EQ(m->Start("utun4", "10.8.0.2").message(), "gateway service target 192.168.1.50 has no direct route through en0");
  // FakeMac adds an anchor when rules are loaded or listed, so an empty map shows the start gave
  // up before either.
  EXPECT_TRUE(mac->anchors.empty());
}

TEST_F(AdmissionTest, DisabledServiceModeCarriesNothing) {
  for (const char* mode : {"nat_services", "paired_services"}) {
    auto m = manager(config(mode, false));
    Sink sink;
    EXPECT_FALSE(m->AllowsPacket(toService)) << mode;
    EXPECT_FALSE(m->writeServicePacket(toService, sink.fn(), nullptr)) << mode;
    EXPECT_FALSE(m->writeServiceReply(fromService, sink.fn(), nullptr).first) << mode;
    EXPECT_TRUE(sink.written.empty()) << mode;
  }
}

// A paired gateway that admits TCP to and from 10.8.0.2:7000 and owes one
// reset to 10.8.0.5:40000 after an abort.
class FakeResets : public PairedLANGatewayResets {
 public:
  std::function<void()> onWait;
  bool owed = true;
  void wait() override {
    if (onWait) onWait();
  }
  std::pair<bool, Error> write(std::span<const uint8_t> p, const PacketWrite& w) override {
    // Offsets assume a 20-byte IP header: byte 33 holds the TCP flags, and masking out ACK (0x10)
    // lets RST (0x04) and RST-ACK (0x14) both match. Bytes 22 and 23 are the destination port,
    // 0x9C40 = 40000. Addresses are not compared.
    bool rst = p.size() >= 40 && (p[33] & ~0x10) == 0x04 && p[22] == 0x9C && p[23] == 0x40;
    if (!owed || !rst) return {false, {}};
    // Cleared before the write, so a failing write uses up the reset too.
    owed = false;
    return {true, w(p)};
  }
};

class FakePaired : public PairedLANGateway {
 public:
  std::shared_ptr<FakeResets> resets = std::make_shared<FakeResets>();
  bool closed = false;
  bool allowsPacket(std::span<const uint8_t> p, bool reply) override {
    if (p.size() < 40 || p[9] != 6) return false;
    // The gateway's own end is the source of a reply (address at 12, port at 20) and the
    // destination of a request (16 and 22). The port bytes 0x1B58 are 7000.
    size_t vpn = reply ? 12 : 16;
    size_t port = reply ? 20 : 22;
    return p[vpn] == 10 && p[vpn + 1] == 8 && p[vpn + 2] == 0 && p[vpn + 3] == 2 && p[port] == 0x1B &&
           p[port + 1] == 0x58;
  }
  void close() override { closed = true; }
  std::shared_ptr<PairedLANGatewayResets> abortTransports() override { return resets; }
};

// Starts a FakePaired as the paired gateway.
class FakePairedStarter : public PairedGatewayStarter {
 public:
  explicit FakePairedStarter(std::shared_ptr<FakePaired> paired) : paired_(std::move(paired)) {}
  Error startLocked(GatewayManager& g, const GatewaySpec&) override {
    // No real pairing takes place: the manager gets the shared fake and is marked ready at once,
    // while the test keeps its own pointer to look at closed and resets.
    g.setPairingLocked(paired_);
    g.setReadyLocked(true);
    return {};
  }

 private:
  std::shared_ptr<FakePaired> paired_;
};

TEST_F(AdmissionTest, PairedModePassesOnlyPairingTrafficAndDrainsResetsOnAbort) {
  auto paired = std::make_shared<FakePaired>();
  auto m = manager(config("paired_services"), std::make_shared<FakePairedStarter>(paired));
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  Sink tun, tunnel;
  const Packet in = testpkt::tcp("10.8.0.5", 40000, "10.8.0.2", 7000);
  const Packet out = testpkt::tcp("10.8.0.2", 7000, "10.8.0.5", 40000);
  const Packet rst = testpkt::tcp("10.8.0.2", 7000, "10.8.0.5", 40000, 0x14);
  ASSERT_FALSE(m->writeServicePacket(in, tun.fn(), nullptr));
  EXPECT_EQ(tun.written.size(), 1u);
  EXPECT_TRUE(m->writeServiceReply(out, tunnel.fn(), nullptr).first);
  EXPECT_FALSE(m->writeServicePacket(testpkt::udp("10.8.0.5", 40000, "10.8.0.2", 7000), tun.fn(), nullptr));
  EXPECT_FALSE(m->writeServiceReply(testpkt::udp("10.8.0.2", 7000, "10.8.0.5", 40000), tunnel.fn(), nullptr).first);
  EXPECT_FALSE(m->writeServicePacket(testpkt::tcp("10.8.0.5", 40000, "10.8.0.2", 22), tun.fn(), nullptr));
  EXPECT_EQ(tun.written.size(), 1u);
  EXPECT_EQ(tunnel.written.size(), 1u);

  // While the stop waits for the resets, the reply path may run: only the
  // owed reset goes out, once.
  std::vector<bool> duringStop;
  // The hook calls back into the manager while stop is still under way, so stop must not hold a
  // lock here that writeServiceReply needs, or the test would hang.
  paired->resets->onWait = [&] {
    duringStop.push_back(m->writeServiceReply(out, tunnel.fn(), nullptr).first);
    duringStop.push_back(m->writeServiceReply(rst, tunnel.fn(), nullptr).first);
    duringStop.push_back(m->writeServiceReply(rst, tunnel.fn(), nullptr).first);
  };
  ASSERT_FALSE(m->stop(true));
  // The plain packet is no reset, the first reset is owed and clears the debt, and the second
  // finds none left.
  EXPECT_EQ(duringStop, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(paired->closed);
  EXPECT_EQ(tunnel.written.size(), 2u);
  EXPECT_FALSE(m->writeServiceReply(rst, tunnel.fn(), nullptr).first);
  EXPECT_FALSE(m->writeServicePacket(in, tun.fn(), nullptr));
}

}  // namespace
}  // namespace tessaro
