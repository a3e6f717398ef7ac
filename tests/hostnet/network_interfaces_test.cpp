/*
 * Checks how ifconfig text becomes the list of local networks. The netmask arithmetic is tested by
 * itself, then the parser that turns interface blocks into names, addresses and networks, and then
 * detection, which runs the command, filters the parsed list and stores the result in the manager.
 * Detection replaces localInterfaces and detectedNetworks on each run, so earlier contents must
 * not survive, even when the command fails.
 */
#include <gtest/gtest.h>

#include "hostnet/network.h"
#include "manager_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using testing_hostnet::ManagerOverFake;
using testing_hostnet::ManagerOverSim;
using Strings = std::vector<std::string>;

struct NetmaskCase {
  std::string ip;
  std::string mask;
  std::string network;
};
void PrintTo(const NetmaskCase& c, std::ostream* os) { *os << c.ip << " " << c.mask; }
class NetworkFromNetmask : public ::testing::TestWithParam<NetmaskCase> {};

TEST_P(NetworkFromNetmask, GivesTheTrueNetwork) {
  const auto& c = GetParam();
  EXPECT_EQ(NetworkManager::calculateNetworkFromNetmask(c.ip, c.mask), c.network);
}

// A dotted mask is not the hex form, yet the row still ends in the /24. An IPv6 address is not
// masked: its text is kept and /24 is appended.
INSTANTIATE_TEST_SUITE_P(Table, NetworkFromNetmask,
                         ::testing::ValuesIn(std::vector<NetmaskCase>{
                             {"192.168.1.20", "0xffffff00", "192.168.1.0/24"},
                             {"172.16.200.3", "0xffff0000", "172.16.0.0/16"},
                             {"10.2.3.4", "0xff000000", "10.0.0.0/8"},
                             {"192.168.1.20", "0xfffffc00", "192.168.0.0/22"},
                             {"10.20.30.40", "0xfffffc00", "10.20.28.0/22"},
                             {"172.16.5.130", "0xffffff80", "172.16.5.128/25"},
                             {"172.16.5.130", "0xffffffff", "172.16.5.130/32"},
                             // Not a mask ifconfig prints: the /24 around the address.
                             {"192.168.1.20", "0xff00ff00", "192.168.1.0/24"},
                             {"192.168.1.20", "255.255.255.0", "192.168.1.0/24"},
                             {"fe80::1", "0xffffff00", "fe80::1/24"},
                         }));

// Blocks start in the first column, so the last, indented line opens none. en0 has two IPv4
// addresses, and en7 shares a network with the second. On utun5 the peer address stands between
// the address and its netmask.
const std::string kIfconfig =
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet 127.0.0.2 netmask 0xff000000\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether a4:83:e7:12:34:56\n"
    "\tinet6 fe80::1%en0 prefixlen 64 secured scopeid 0x6 \n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tinet 192.168.7.9 netmask 0xfffffc00 broadcast 192.168.7.255\n"
    "\tstatus: active\n"
    "en5: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 10.127.0.10 netmask 0xffffff00 broadcast 10.127.0.255\n"
    "en6: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 169.254.10.20 netmask 0xffff0000 broadcast 169.254.255.255\n"
    "en7: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.4.5 netmask 0xfffffc00 broadcast 192.168.7.255\n"
    "bridge0: flags=8822<BROADCAST,SMART,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tstatus: inactive\n"
    "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
    "\tinet 10.66.0.2 netmask 0xffffff00\n"
    "UTUN4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
    "\tinet 10.8.0.2 netmask 0xffffff00\n"
    "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
    "\tinet 10.9.0.2 --> 10.9.0.1 netmask 0xffffffff\n"
    "tap0: flags=8863<UP> mtu 1500\n"
    "\tinet 10.10.0.2 netmask 0xffffff00\n"
    " indented: flags=1 line is no block\n";

TEST(LocalInterfaceParse, ReadsEveryBlockAndKeepsTheLastAddress) {
  NetworkManager nm;
  auto list = nm.parseInterfacesMacOS(kIfconfig);
  Strings names, ips, nets;
  // The three lists grow together, so one index means the same interface in all of them.
  for (const auto& i : list) names.push_back(i.Name), ips.push_back(i.IP), nets.push_back(i.Network);
  EXPECT_EQ(names, (Strings{"lo0", "en0", "en5", "en6", "en7", "bridge0", "utun3", "UTUN4", "utun5", "tap0"}));
  EXPECT_EQ(ips, (Strings{"127.0.0.2", "192.168.7.9", "10.127.0.10", "169.254.10.20", "192.168.4.5", "", "10.66.0.2",
                          "10.8.0.2", "", "10.10.0.2"}));
  EXPECT_EQ(nets[1], "192.168.4.0/22");
  EXPECT_EQ(nets[2], "10.127.0.0/24");  // contains "127.0.0.1" only as a substring
}

TEST(LocalInterfaceDetection, KeepsLocalLANsAndDropsTunnelsLoopbackAndLinkLocal) {
  ManagerOverFake m;
  m.nm.tunName = "utun4";
  m.fake->on("/sbin/ifconfig", Reply::ok(kIfconfig));
  // A leftover entry that detection must clear, not append to.
  m.nm.localInterfaces = {LocalInterface{}};
  ASSERT_TRUE(m.nm.detectLocalInterfaces().ok());
  Strings names;
  for (const auto& i : m.nm.localInterfaces) names.push_back(i.Name);
  // UTUN4 goes although its case differs from tunName, while utun3 stays: being a utun device is
  // not enough to be dropped. bridge0 and utun5 have no address to offer, and en6 is link-local.
  EXPECT_EQ(names, (Strings{"en0", "en5", "en7", "utun3"}));
  // Two interfaces in one network give it twice.
  EXPECT_EQ(m.nm.detectedNetworks, (Strings{"192.168.4.0/22", "10.127.0.0/24", "192.168.4.0/22", "10.66.0.0/24"}));
}

TEST(LocalInterfaceDetection, ReturnsTheIfconfigFailureWithEmptyLists) {
  ManagerOverFake m;
  m.fake->on("/sbin/ifconfig", Reply::startFailure(ENOENT));
  // The old network must be gone after the failure, so callers never act on networks from an
  // earlier run.
  m.nm.detectedNetworks = {"stale"};
  EXPECT_TRUE(errorIs(m.nm.detectLocalInterfaces(), ErrCommandStart));
  EXPECT_TRUE(m.nm.detectedNetworks.empty());
  EXPECT_TRUE(m.nm.localInterfaces.empty());
}

TEST(LocalInterfaceDetection, FindsTheSimulatedMacsNetworks) {
  ManagerOverSim m("two-services");
  ASSERT_TRUE(m.nm.detectLocalInterfaces().ok());
  EXPECT_EQ(m.nm.detectedNetworks, (Strings{"192.168.1.0/24", "172.16.5.128/25"}));
  ManagerOverSim wide("ethernet-static");
  ASSERT_TRUE(wide.nm.detectLocalInterfaces().ok());
  EXPECT_EQ(wide.nm.detectedNetworks, Strings{"10.20.28.0/22"});
  ManagerOverSim none("no-network");
  // Finding no network is a success with empty lists, unlike a failed command.
  ASSERT_TRUE(none.nm.detectLocalInterfaces().ok());
  EXPECT_TRUE(none.nm.detectedNetworks.empty());
  // Detection needs a single command, with no further lookup for an interface.
  EXPECT_EQ(none.sim->calls(), Strings{"/sbin/ifconfig"});
}

}  // namespace
}  // namespace tessaro
