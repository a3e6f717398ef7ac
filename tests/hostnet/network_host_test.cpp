// The manager works on the host it was given: interfaces, routes, DNS and
// services all come from that host's simulated Mac, never from this
// machine, whatever stands in front of the Mac's tools.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/test_host.h"
#include "hostnet/network_recovery.h"
#include "hostnet/physical_interface.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::defaultRouteInterface;
using testing_hostnet::TunnelRig;

TEST(NetworkHost, RoutesAndInterfaceIndicesAreTheMacs) {
  TunnelRig rig;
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

TEST(NetworkHost, ToolsInFrontOfTheMacReachTheSameHost) {
  struct Counting : CommandRunner {
    std::shared_ptr<CommandRunner> behind;
    int calls = 0;
    CommandResult run(const CommandSpec& spec) override {
      ++calls;
      return behind->run(spec);
    }
  };
  TunnelRig rig;
  auto front = std::make_shared<Counting>();
  front->behind = rig.sim;
  NetworkManager nm({.host = fakes::hostWithTools(front, rig.sim), .config = &rig.config, .clock = rig.clock});
  nm.tunFd = -1;
  nm.tunName = "utun4";
  ASSERT_FALSE(nm.SetupRoutes());
  EXPECT_EQ(defaultRouteInterface(*rig.sim), "utun4");
  EXPECT_GT(front->calls, 0);
}

// The selected interface, detected on the host, carries the Mac's index,
// so the DNS proxy can be bound to it.
TEST(NetworkHost, TheSelectedInterfaceBindsTheDNSProxyOnTheMac) {
  TunnelRig rig("two-services");
  rig.config.PhysicalInterface = "en5";
  rig.config.DnsProxyConfig.Enabled = true;
  auto profile = rig.nm.managedPhysicalProfile();
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->InterfaceIndex, 7);
  EXPECT_EQ(profile->IPAddress, "172.16.5.130");
  ASSERT_FALSE(rig.nm.bindSelectedPhysicalDNS(*profile));
  EXPECT_EQ(rig.config.DnsProxyConfig.physicalBindAddr, "172.16.5.130");
  ASSERT_TRUE(static_cast<bool>(rig.config.DnsProxyConfig.physicalDialControl));
  // en5 stands for no device of this machine: a socket is refused, not
  // sent out through whatever route this machine would pick.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(rig.config.DnsProxyConfig.physicalDialControl("udp4", "172.16.5.129:53", fd).message(),
            "selected physical interface en5 is unavailable or changed");
  ::close(fd);

  // The dialer is built over the same host without any lookup handed in.
  auto dialer = physicalDialer(&rig.config, "tcp", std::chrono::seconds(3), {rig.nm.host(), {}});
  ASSERT_TRUE(dialer) << dialer.error().message();
  EXPECT_EQ(dialer->localAddress, "172.16.5.130");
  EXPECT_EQ(dialer->resolverServers, std::vector<std::string>{"172.16.5.129"});
}

}  // namespace
}  // namespace tessaro
