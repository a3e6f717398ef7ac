#include <gtest/gtest.h>

#include "hostnet/network.h"
#include "manager_fixture.h"
#include "platform/mac_host_interfaces.h"
#include "route_test_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::ManagerOverSim;
using testing_routes::R;

// The manager's interface lookups over the simulated Mac agree with what
// its simulated tools report.
struct OverSimInterfaces {
  ManagerOverSim m;
  explicit OverSimInterfaces(const std::string& scenario) : m(scenario) {}
};

TEST(SimulatedInterfaces, ActiveInterfaceFollowsTheLink) {
  OverSimInterfaces up("wifi-dhcp");
  EXPECT_TRUE(up.m.nm.hasActiveNetworkInterface());
  OverSimInterfaces down("no-network");
  EXPECT_FALSE(down.m.nm.hasActiveNetworkInterface());
}

TEST(SimulatedInterfaces, RouteIndexesAndConnectedRoutesComeFromTheSimulatedHost) {
  OverSimInterfaces s("ethernet-static");
  auto m = s.m.nm.managedRoute("10.1.2.3/8", "10.20.28.1", "en5");
  ASSERT_FALSE(m.err) << m.err.message();
  EXPECT_EQ(m.route, R("10.0.0.0/8", "10.20.28.1", "en5", 7));
  EXPECT_EQ(s.m.nm.managedRoute("default", "", "en99").err.message(), "route ip+net: no such network interface");

  // en5 holds 10.20.30.40/22: its subnet route is connected, a wider one is not.
  auto j = s.m.nm.journal();
  EXPECT_TRUE(j.connectedRoute(R("10.20.28.0/22", "", "en5", 7)));
  EXPECT_TRUE(j.connectedRoute(R("10.20.30.0/24", "", "en5", 7)));
  EXPECT_FALSE(j.connectedRoute(R("10.20.0.0/16", "", "en5", 7)));
  EXPECT_FALSE(j.connectedRoute(R("127.0.0.0/8", "", "lo0", 1)));
}

}  // namespace
}  // namespace tessaro
