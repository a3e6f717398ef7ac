#include "platform/host.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/test_dir_helper.h"
#include "fakes/netns.h"
#include "platform/kernel_net.h"

namespace tessaro {
namespace {

HostPtr wifiHost(const std::function<void(machost::State&)>& edit = {}) {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  if (edit) edit(st);
  return std::make_shared<Host>(std::make_shared<MacHostSimulator>(st));
}

bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  return name;
}

TEST(Host, NamesAndIndicesAreTheMacsAndOnlyMappedInterfacesHaveADevice) {
  HostPtr host = wifiHost([](machost::State& st) { st.findInterface("lo0")->realDevice = "lo"; });
  EXPECT_EQ(host->indexOf("en0").value_or(0), 6u);
  EXPECT_EQ(host->realDevice("lo0").value_or(""), "lo");
  EXPECT_EQ(host->realDeviceOfIndex(1).value_or(""), "lo");

  auto unmapped = host->realDevice("en0");
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().errnum(), ENODEV);
  EXPECT_EQ(unmapped.error().message(), "interface en0 has no device on this machine: no such device");
  EXPECT_EQ(host->realDevice("en9").error().errnum(), ENODEV);
  EXPECT_EQ(host->indexOf("en9").error().errnum(), ENODEV);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(host->bindSocket(fd, "en0").errnum(), ENODEV) << "nothing is bound to a device that is not there";
  if (::geteuid() == 0) {
    ASSERT_FALSE(host->bindSocket(fd, "lo0"));
    EXPECT_EQ(boundDevice(fd), "lo");
  }
  ::close(fd);
}

TEST(Host, ATunDeviceBecomesTheNextUtunUntilReleased) {
  HostPtr host = wifiHost();
  auto first = host->adoptTunnelDevice("tun0");
  auto second = host->adoptTunnelDevice("tun1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "utun0");
  EXPECT_EQ(*second, "utun1");
  EXPECT_EQ(host->realDevice("utun1").value_or(""), "tun1");
  const machost::State st = *host->mac()->state();
  const machost::Interface* utun = st.findInterface("utun1");
  ASSERT_NE(utun, nullptr);
  EXPECT_TRUE(utun->pointToPoint);
  EXPECT_GT(utun->index, host->indexOf("en0").value_or(0));

  ASSERT_FALSE(host->mac()->update([](machost::State& st) {
    st.extraRoutes.push_back({"default", "10.8.0.1", "UGScI", "utun0", 0, false});
    return true;
  }));
  ASSERT_FALSE(host->releaseTunnelDevice("utun0"));
  auto after = host->mac()->state();
  EXPECT_EQ(after->findInterface("utun0"), nullptr);
  EXPECT_TRUE(after->extraRoutes.empty()) << "the routes through a closed utun go with it";
  // The freed unit is the next one handed out.
  EXPECT_EQ(host->adoptTunnelDevice("tun2").value_or(""), "utun0");
}

TEST(Host, ToolsInFrontOfTheMacDoNotChangeWhereInterfacesComeFrom) {
  struct Counting : CommandRunner {
    std::shared_ptr<CommandRunner> behind;
    int calls = 0;
    CommandResult run(const CommandSpec& spec) override {
      ++calls;
      return behind->run(spec);
    }
  };
  auto mac = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  auto front = std::make_shared<Counting>();
  front->behind = mac;
  Host host(mac, front);
  CommandResult r = host.tools()->run(CommandSpec{"/sbin/ifconfig", {"en0"}, std::nullopt, std::nullopt, true});
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(front->calls, 1);
  auto listed = host.interfaces()->list();
  ASSERT_TRUE(listed);
  bool en0 = false;
  for (const auto& i : *listed) en0 = en0 || (i.name == "en0" && i.index == 6);
  EXPECT_TRUE(en0);
}

TEST(KernelFacts, DefaultRouteAndNameServersAreReadFromTheirFiles) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  auto route = kernelnet::parseDefaultRoute(table);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->device, "eth0");
  EXPECT_EQ(route->gateway.toString(), "10.0.2.1");
  EXPECT_FALSE(kernelnet::parseDefaultRoute(table.substr(0, table.find("eth0"))));
  EXPECT_FALSE(kernelnet::parseDefaultRoute("Iface\tDestination\neth0\t00000000\tnot-hex\t3\t0\t0\t0\t00000000\n"));

  EXPECT_EQ(kernelnet::parseNameServers("# comment\nnameserver 127.0.0.53\nnameserver 10.0.2.3\nsearch lan\n"
                                        "nameserver 2001:db8::1\nnameserver  192.168.1.1 \noptions edns0\n"),
            (std::vector<std::string>{"10.0.2.3", "192.168.1.1"}));
}

// A fresh state takes en0 from the device of the default route; a later
// start takes the device's new address as a new lease would give.
TEST(Host, OpenMapsEn0ToTheDefaultRouteDeviceAndFollowsItsAddress) {
  TempDir dir;
  const std::string statePath = dir.path() + "/simulated-mac.json";
  Error nsErr = testing::runInPrivateNetns([&] {
    ASSERT_TRUE(sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add 10.55.0.2/24 dev d0 && "
                   "ip link set d0 up && "
                   "ip route add default via 10.55.0.1 dev d0"));
    HostPtr host = Host::open(statePath);
    auto st = host->mac()->state();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->findInterface("en0")->realDevice, "d0");
    const machost::NetworkService* wifi = st->findService("Wi-Fi");
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(wifi->lease.address, "10.55.0.2");
    EXPECT_EQ(wifi->lease.mask, "255.255.255.0");
    EXPECT_EQ(wifi->lease.router, "10.55.0.1");
    EXPECT_EQ(st->defaultRoute()->interface, "en0");

    ASSERT_TRUE(sh("ip addr flush dev d0 && ip addr add 10.66.0.9/16 dev d0 && "
                   "ip route add default via 10.66.0.1 dev d0"));
    auto again = Host::open(statePath)->mac()->state();
    ASSERT_TRUE(again);
    const machost::NetworkService* moved = again->findService("Wi-Fi");
    EXPECT_EQ(moved->lease.address, "10.66.0.9");
    EXPECT_EQ(moved->lease.mask, "255.255.0.0");
    EXPECT_EQ(moved->lease.router, "10.66.0.1");
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

TEST(Host, OpenWithoutADefaultRouteLeavesEn0StandingForNothing) {
  TempDir dir;
  Error nsErr = testing::runInPrivateNetns([&] {
    HostPtr host = Host::open(dir.path() + "/simulated-mac.json");
    auto st = host->mac()->state();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->findInterface("en0")->realDevice, "");
    EXPECT_EQ(st->findService("Wi-Fi")->lease.address, "192.168.1.20") << "the seeded lease stays";
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

}  // namespace
}  // namespace tessaro
