// Packets from VPN peers and LAN hosts at the LAN gateway: admission of a
// started gateway, the service grants with their flow table, and the pairing
// transport's target request. The input is a list of chunks; each chunk's
// first byte says which way it travels.
#include "fakes/test_host.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "gateway/fake_mac_helper.h"
#include "gateway/gateway_manager.h"
#include "gateway/lanpair/transport.h"
#include "platform/mac_host_sim.h"

using namespace tessaro;

namespace {

// A gateway in "nat" mode, started once on the Mac tool stand-in.
GatewayManager& startedGateway() {
  static auto mac = std::make_shared<testmac::FakeMac>();
  static GatewayManager* manager = [] {
    GatewayConfig c;
    c.enabled = true;
    c.id = "home";
    c.mode = "nat";
    c.lan_interface = "en0";
    c.published_cidrs = {"192.168.1.0/24"};
    c.allowed_sources = {"10.8.0.0/24"};
    c.state_file = fuzz::scratch().path() + "/home.json";
    // The interfaces are a simulated Mac's with en0 and utun4.
    auto* m = new GatewayManager(
        c, GatewayManagerDeps{.host = fakes::hostWithTools(mac, std::make_shared<MacHostSimulator>(testmac::macWithTunnel())),
                              .privileged = true,
                              .forwardingLockPath = fuzz::scratch().path() + "/forwarding.lock"});
    if (Error e = m->Start("utun4", "10.8.0.2")) std::abort();
    return m;
  }();
  return *manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  GatewayManager& gateway = startedGateway();
  auto policy = newGatewayServicePolicy({{"192.168.1.20", "tcp", 80}, {"192.168.1.21", "udp", 53}});
  if (!policy) std::abort();
  while (!in.empty()) {
    const uint8_t way = in.byte();
    auto packet = in.chunk();
    switch (way % 5) {
      case 0: (void)gateway.AllowsPacket(packet); break;
      case 1: (void)(*policy)->allowInbound(packet); break;
      case 2: (void)(*policy)->allowReturn(packet); break;
      case 3: (*policy)->discardInbound(packet); break;
      case 4:
        if (packet.size() >= 8) {
          if (auto t = lanpair::decodeTarget(std::span<const uint8_t, 8>(packet.data(), 8))) (void)t->encode();
        }
        break;
    }
  }
  return 0;
}
