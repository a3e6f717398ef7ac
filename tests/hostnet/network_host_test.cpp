// One seam chooses the host: with nothing but the simulated Mac as the
// command runner (or a runner standing in front of it), interfaces, routes,
// DNS and services all come from the Mac, never from this machine.
#include <gtest/gtest.h>

#include "hostnet/network_host.h"
#include "hostnet/network_recovery.h"
#include "hostnet/physical_interface.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::defaultRouteInterface;
using testing_hostnet::TunnelRig;

// Counts what passes through it on the way to the Mac.
class CountingFront : public HostFrontRunner {
 public:
  explicit CountingFront(std::shared_ptr<CommandRunner> behind) : behind_(std::move(behind)) {}
  std::shared_ptr<CommandRunner> hostBehind() const override { return behind_; }
  CommandResult run(const CommandSpec& spec) override {
    ++calls;
    return behind_->run(spec);
  }
  int calls = 0;

 private:
  std::shared_ptr<CommandRunner> behind_;
};

TEST(NetworkHost, WithOnlyTheRunnerSetRoutesAndInterfacesAreTheSimulatedMacs) {
  TunnelRig rig;
  // Undo the rig's seam: the runner alone, as a caller that sets nothing else.
  rig.nm.interfaceLister = nullptr;
  rig.nm.commandRunner = rig.sim;
  ASSERT_FALSE(rig.nm.SetupRoutes());
  EXPECT_EQ(defaultRouteInterface(*rig.sim), "utun4");
  auto route = rig.nm.managedRoute("10.0.0.0/8", "192.168.1.1", "en0");
  ASSERT_FALSE(route.err) << route.err.message();
  EXPECT_EQ(route.route.Index, 6) << "en0's index on the Mac, not on this machine";
  EXPECT_EQ(rig.nm.managedRoute("default", "", "utun4").route.Index, 17);
}

TEST(NetworkHost, AnActiveInterfaceIsLookedForOnTheMac) {
  TunnelRig connected("wifi-dhcp");
  EXPECT_TRUE(connected.nm.hasActiveNetworkInterface());
  TunnelRig unplugged("no-network");
  // This machine has interfaces of its own; the Mac has none with a link.
  EXPECT_FALSE(unplugged.nm.hasActiveNetworkInterface());
}

TEST(NetworkHost, ARunnerInFrontOfTheMacReachesTheSameHost) {
  TunnelRig rig;
  auto front = std::make_shared<CountingFront>(rig.sim);
  rig.nm.interfaceLister = nullptr;
  rig.nm.commandRunner = front;
  ASSERT_FALSE(rig.nm.SetupRoutes());
  EXPECT_EQ(defaultRouteInterface(*rig.sim), "utun4");
  EXPECT_GT(front->calls, 0);
  EXPECT_EQ(simulatedMacHost(front), rig.sim);
  EXPECT_EQ(simulatedMacHost(std::make_shared<ProcessCommandRunner>()), nullptr);
}

// The selected interface, detected with only the runner set, carries the
// Mac's index, so the DNS proxy can be bound to it.
TEST(NetworkHost, TheSelectedInterfaceBindsTheDNSProxyOnTheMac) {
  TunnelRig rig("two-services");
  rig.nm.interfaceLister = nullptr;
  rig.nm.commandRunner = rig.sim;
  rig.config.PhysicalInterface = "en5";
  rig.config.DnsProxyConfig.Enabled = true;
  auto profile = rig.nm.managedPhysicalProfile();
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->InterfaceIndex, 7);
  EXPECT_EQ(profile->IPAddress, "172.16.5.130");
  ASSERT_FALSE(rig.nm.bindSelectedPhysicalDNS(*profile));
  EXPECT_EQ(rig.config.DnsProxyConfig.physicalBindAddr, "172.16.5.130");
  EXPECT_TRUE(static_cast<bool>(rig.config.DnsProxyConfig.physicalDialControl));

  // The dialer is built over the same host without any lookup handed in.
  auto dialer = physicalDialer(&rig.config, "tcp", std::chrono::seconds(3), rig.sim);
  ASSERT_TRUE(dialer) << dialer.error().message();
  EXPECT_EQ(dialer->localAddress, "172.16.5.130");
  EXPECT_EQ(dialer->resolverServers, std::vector<std::string>{"172.16.5.129"});
}

}  // namespace
}  // namespace tessaro
