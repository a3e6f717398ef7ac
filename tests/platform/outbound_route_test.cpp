// Where the simulated Mac sends each destination, and the device a socket
// for it is bound to: the Mac's routes steer nothing in this machine's
// kernel, so this answer is the only thing that keeps a socket of the
// program in or out of the tunnel.
#include "platform/outbound_route.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fakes/netns.h"
#include "platform/host.h"
#include "platform/route_tool_helper.h"

namespace tessaro {
namespace {

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  return name;
}

sockaddr_in destination(const std::string& address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  sin.sin_addr.s_addr = htonl(IPv4Addr::parse(address)->value);
  return sin;
}

// The Mac of a connected full tunnel: en0 (standing for `physical`) with
// its LAN and the server's host route, utun0 (standing for `tunnel`) with
// the two halves of the default route and the VPN's DNS server, and a
// rejected prefix.
machost::State connectedMac(const std::string& physical, const std::string& tunnel) {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  st.findInterface("en0")->realDevice = physical;
  const std::string utun = machost::addUtunInterface(st, tunnel);
  st.extraRoutes.push_back({"0.0.0.0/1", "10.8.0.1", "UGSc", utun, 0, false});
  st.extraRoutes.push_back({"128.0.0.0/1", "10.8.0.1", "UGSc", utun, 0, false});
  st.extraRoutes.push_back({"203.0.113.7", "192.168.1.1", "UGHS", "en0", 0, false});
  st.extraRoutes.push_back({"10.20.0.0/16", "127.0.0.1", "UGSRc", "lo0", 0, false});
  return st;
}

struct RouteCase {
  const char* name;
  const char* destination;
  const char* interface;  // "" : no usable route
  const char* device;     // what the socket is bound to; "" : nothing
};

const RouteCase kCases[] = {
    {"ForeignAddressLeavesThroughTheTunnel", "8.8.8.8", "utun0", "tv0"},
    {"UpperHalfLeavesThroughTheTunnel", "198.51.100.9", "utun0", "tv0"},
    {"ServerRouteLeavesThroughThePhysicalDevice", "203.0.113.7", "en0", "ph0"},
    {"LanAddressLeavesThroughThePhysicalDevice", "192.168.1.20", "en0", "ph0"},
    {"LoopbackIsNeverBound", "127.0.0.1", "lo0", ""},
    {"RejectedPrefixHasNoRoute", "10.20.3.4", "", ""},
};

TEST(OutboundRoute, EachDestinationIsBoundToTheDeviceOfItsMacRoute) {
  Error nsErr = testing::runInPrivateNetns([] {
    // Veth pairs: this kernel may have no dummy devices.
    ASSERT_TRUE(sh("ip link add ph0 type veth peer name ph0p && ip link add tv0 type veth peer name tv0p && "
                   "ip link set ph0 up && ip link set tv0 up"));
    auto host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(connectedMac("ph0", "tv0")));
    for (const RouteCase& c : kCases) {
      SCOPED_TRACE(c.name);
      auto route = host->routeTo(*IPv4Addr::parse(c.destination));
      const sockaddr_in to = destination(c.destination);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      Error bound = host->bindToRoute(fd, reinterpret_cast<const sockaddr*>(&to));
      if (std::string(c.interface).empty()) {
        ASSERT_FALSE(route);
        EXPECT_EQ(route.error().errnum(), ENETUNREACH);
        EXPECT_EQ(bound.errnum(), ENETUNREACH) << "a socket the Mac cannot route fails instead of leaving anyway";
      } else {
        ASSERT_TRUE(route) << route.error().message();
        EXPECT_EQ(route->interface, c.interface);
        EXPECT_FALSE(bound) << bound.message();
        EXPECT_EQ(boundDevice(fd), c.device);
      }
      ::close(fd);
    }
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// A Mac of its own (no machine under it), or en0 while the machine has no
// default route: the interface stands for no device, and the socket is
// left to this machine's own table rather than failed.
TEST(OutboundRoute, AnInterfaceStandingForNoDeviceLeavesTheSocketUnbound) {
  auto host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(connectedMac("", "")));
  auto route = host->routeTo(*IPv4Addr::parse("203.0.113.7"));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->interface, "en0");
  EXPECT_EQ(route->device, "");
  const sockaddr_in to = destination("203.0.113.7");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(host->bindToRoute(fd, reinterpret_cast<const sockaddr*>(&to)));
  EXPECT_EQ(boundDevice(fd), "");
  ::close(fd);
}

// The interface `route -n get` names, "" when it finds no route.
std::string routeGetInterface(MacHostSimulator& mac, const std::vector<std::string>& args) {
  const std::string out = routeTool(mac, args);
  const size_t at = out.find("  interface: ");
  if (at == std::string::npos) return "";
  const size_t from = at + std::string("  interface: ").size();
  return out.substr(from, out.find('\n', from) - from);
}

// `route -n get` and the route a socket leaves by are one lookup: host
// routes, a network route of length 32 (which is not a host route, and
// still the most specific one), shorter prefixes, and routes scoped to an
// interface, which serve only a lookup scoped to it.
TEST(OutboundRoute, RouteGetAndTheSocketDecisionAreOneLookup) {
  machost::State st = *machost::seedScenario("two-services");  // en0 192.168.1.0/24, en5 172.16.5.128/25
  const std::string utun = machost::addUtunInterface(st, "");
  st.findInterface(utun)->up = true;
  auto mac = std::make_shared<MacHostSimulator>(st);
  Host host(mac);
  for (const auto& add : std::vector<std::vector<std::string>>{
           {"-n", "add", "-net", "10.1.2.3/32", "172.16.5.129"},
           {"-n", "add", "-host", "10.1.2.9", "172.16.5.129"},
           {"-n", "add", "-net", "10.1.0.0/16", "-interface", utun},
           {"-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"},
           {"-n", "add", "-net", "10.9.0.0/16", "-interface", utun, "-ifscope", utun},
           {"-n", "add", "-net", "10.1.2.0/24", "172.16.5.129", "-ifscope", "en5"},
           {"-n", "add", "-host", "10.1.2.50", "192.168.1.1", "-ifscope", "en0"},
       }) {
    ASSERT_NE(routeTool(*mac, add).find("add "), std::string::npos) << add[3];
  }
  const struct {
    const char* name;
    const char* destination;
    const char* interface;
  } cases[] = {
      {"NetworkRouteOfLength32", "10.1.2.3", "en5"},
      {"HostRoute", "10.1.2.9", "en5"},
      {"LongestShorterPrefix", "10.1.7.7", "utun0"},
      {"ShortestPrefix", "10.200.0.1", "en0"},
      {"ScopedRouteServesNoUnscopedLookup", "10.9.1.1", "en0"},
      {"ScopedLongerPrefixIsPassedBy", "10.1.2.77", "utun0"},
      {"ScopedHostRouteIsPassedBy", "10.1.2.50", "utun0"},
      {"DefaultRoute", "8.8.8.8", "en0"},
      {"ConnectedNetwork", "172.16.5.140", "en5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routeGetInterface(*mac, {"-n", "get", c.destination}), c.interface);
    auto route = host.routeTo(*IPv4Addr::parse(c.destination));
    ASSERT_TRUE(route) << route.error().message();
    EXPECT_EQ(route->interface, c.interface);
  }
  // Asked within a scope, the scoped routes answer.
  EXPECT_EQ(routeGetInterface(*mac, {"-n", "get", "10.9.1.1", "-ifscope", utun}), utun);
  EXPECT_EQ(routeGetInterface(*mac, {"-n", "get", "10.1.2.77", "-ifscope", "en5"}), "en5");
  EXPECT_EQ(routeGetInterface(*mac, {"-n", "get", "10.1.2.50", "-ifscope", "en0"}), "en0");
  // Deleting the /32 network route hands its address back to the shorter prefixes.
  ASSERT_NE(routeTool(*mac, {"-n", "delete", "-net", "10.1.2.3/32"}).find("delete net"), std::string::npos);
  EXPECT_EQ(routeGetInterface(*mac, {"-n", "get", "10.1.2.3"}), "utun0");
  EXPECT_EQ(host.routeTo(*IPv4Addr::parse("10.1.2.3"))->interface, "utun0");
}

// The compiled table follows the Mac: a route the program adds or removes
// is the next socket's route, and nothing older is kept.
TEST(OutboundRoute, TheNextSocketSeesARouteChangedOnTheMac) {
  auto mac = std::make_shared<MacHostSimulator>(connectedMac("ph0", "tv0"));
  Host host(mac);
  const IPv4Addr target = *IPv4Addr::parse("8.8.4.4");
  EXPECT_EQ(host.routeTo(target)->interface, "utun0");
  auto before = *mac->routeLookup();
  EXPECT_EQ(before, *mac->routeLookup()) << "an unchanged Mac hands out the same compiled table";
  CommandSpec add;
  add.program = "/sbin/route";
  add.args = {"-n", "add", "-host", "8.8.4.4", "192.168.1.1"};
  ASSERT_EQ(mac->run(add).exitCode, 0);
  EXPECT_EQ(host.routeTo(target)->interface, "en0");
  CommandSpec del;
  del.program = "/sbin/route";
  del.args = {"-n", "delete", "-host", "8.8.4.4"};
  ASSERT_EQ(mac->run(del).exitCode, 0);
  EXPECT_EQ(host.routeTo(target)->interface, "utun0");
}

}  // namespace
}  // namespace tessaro
