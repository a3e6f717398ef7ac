/*
 * Tests how Host joins a simulated Mac to the Linux machine it runs on: Mac interface names map to
 * real devices, tun devices appear as utun units, and en0 mirrors the machine's default route. The
 * first tests build a Host on an in-memory scenario, and the KernelFacts tests cover the parsers
 * for routes and name servers. The later ones use Host::open() with a state file, mostly inside
 * private network namespaces or with a forked child, and skip themselves where a namespace can't
 * be made. They change the real network with ip commands, then read the Mac's state again without
 * reopening the host.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/test_dir_helper.h"
#include "fakes/netns.h"
#include "fakes/special_file.h"
#include "platform/kernel_net.h"
#include "platform/linux_tun.h"
#include "platform/machine_network.h"

namespace tessaro {
namespace {

HostPtr wifiHost(const std::function<void(machost::State&)>& edit = {}) {
  machost::State st = *machost::seedScenario("wifi-dhcp");
  // The edit runs on the local copy before the simulator is built, so the Host sees the changed
  // scenario from its first question.
  if (edit) edit(st);
  return std::make_shared<Host>(std::make_shared<MacHostSimulator>(st));
}

// With steps joined by &&, the shell stops at the first one that fails, so true means that the
// whole chain worked.
bool sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

std::string boundDevice(int fd) {
  // The zeroed buffer keeps the result terminated, and a socket that isn't bound gives an empty
  // string, distinct from "<error>".
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  return name;
}

TEST(Host, NamesAndIndicesAreTheMacsAndOnlyMappedInterfacesHaveADevice) {
  // Only lo0 gets a real device here. The scenario's en0 has an index, 6, but no device, which is
  // the unmapped case tested below.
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
  // Binding to a device can need privileges, so the successful case is tried only as root.
  if (::geteuid() == 0) {
    // An Error converts to true when something failed, so ASSERT_FALSE means success here, and
    // likewise for update() and releaseTunnelDevice(). Results that carry a value, such as
    // adoptTunnelDevice(), work the other way round.
    ASSERT_FALSE(host->bindSocket(fd, "lo0"));
    EXPECT_EQ(boundDevice(fd), "lo");
  }
  ::close(fd);
}

TEST(Host, ATunDeviceBecomesTheNextUtunUntilReleased) {
  HostPtr host = wifiHost();
  // Only names are passed: the test creates no tun0 or tun1. Units are given out from zero, in
  // order of adoption.
  auto first = host->adoptTunnelDevice("tun0");
  auto second = host->adoptTunnelDevice("tun1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "utun0");
  EXPECT_EQ(*second, "utun1");
  EXPECT_EQ(host->realDevice("utun1").value_or(""), "tun1");
  // findInterface() returns a pointer into the state, so the snapshot is kept in a local that
  // outlives it.
  const machost::State st = *host->mac()->state();
  const machost::Interface* utun = st.findInterface("utun1");
  ASSERT_NE(utun, nullptr);
  EXPECT_TRUE(utun->pointToPoint);
  EXPECT_GT(utun->index, host->indexOf("en0").value_or(0));

  ASSERT_FALSE(host->mac()->update([](machost::State& st) {
    // This route goes through utun0 and must disappear with it; utun1 stays adopted throughout, so
    // the next free unit is 0 and not 2.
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
    // Has to be set before the first run(), which calls through it without a check.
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
  // The simulator and the tool runner are passed separately. A command from tools() goes through
  // the counter, while the interface list still finds en0 with the simulator's index 6.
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

TEST(KernelFacts, DefaultRoutesAndNameServersAreReadFromTheirFiles) {
  // Addresses are in the kernel's hex form, lowest byte first on a little-endian machine: 0100A8C0
  // reads as C0 A8 00 01, 192.168.0.1. Flag 1 means up and 2 means gateway, so eth2 with 0002
  // isn't up. The eth1 row is up but has a destination of its own, so it is no default route.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth2\t00000000\t0103000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth3\t00000000\tnot-hex\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  auto routes = kernelnet::parseDefaultRoutes(table);
  ASSERT_EQ(routes.size(), 2u) << "a route that is not up, and a garbled line, are left out";
  // The lower metric comes first: eth0 with 100 precedes wlan0 with 600, although the file lists
  // them the other way.
  EXPECT_EQ(routes[0].device, "eth0");
  EXPECT_EQ(routes[0].gateway.toString(), "10.0.2.1");
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[1].device, "wlan0");
  EXPECT_EQ(routes[1].gateway.toString(), "192.168.0.1");
  // Cut just before the wlan0 row, the table keeps its heading and eth1, so no default route is
  // left.
  EXPECT_TRUE(kernelnet::parseDefaultRoutes(table.substr(0, table.find("wlan0"))).empty());

  // The loopback stub and the IPv6 server are left out, and extra blanks around an address do no
  // harm.
  EXPECT_EQ(kernelnet::parseNameServers("# comment\nnameserver 127.0.0.53\nnameserver 10.0.2.3\nsearch lan\n"
                                        "nameserver 2001:db8::1\nnameserver  192.168.1.1 \noptions edns0\n"),
            (std::vector<std::string>{"10.0.2.3", "192.168.1.1"}));
}

// The resolver files are read again at every change of them: each within
// its limit (a longer one counts as unreadable, whatever it holds), and
// parsed in one pass with each server kept once, in order.
TEST(KernelFacts, ResolverFilesAreReadWithinTheirLimitAndEachServerKeptOnce) {
  TempDir dir;
  const std::string path = dir.path() + "/resolv.conf";
  // The lambda returns void because ASSERT macros need that. A failure inside leaves the lambda
  // only, not the test.
  auto write = [&](const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  std::string full = "nameserver 10.0.2.3\n";
  // Comment characters fill the file to exactly the limit, the largest size that is still returned
  // whole.
  full.resize(kernelnet::kMaxResolverFileBytes, '#');
  write(full);
  EXPECT_EQ(kernelnet::readResolverFile(path.c_str()), full);
  write(full + "\n");
  EXPECT_EQ(kernelnet::readResolverFile(path.c_str()), "") << "one byte past the limit";
  write("nameserver 10.0.2.3" + std::string(100 * 1024 * 1024, ' '));
  EXPECT_EQ(kernelnet::readResolverFile(path.c_str()), "") << "a giant line";
  EXPECT_EQ(kernelnet::readResolverFile((dir.path() + "/absent").c_str()), "");

  // Thousands of servers, each named twice, and the stub's own list.
  kernelnet::ResolverFiles files;
  std::vector<std::string> expected;
  // The line forms vary on purpose: a tab, a trailing comment, a carriage return and a leading
  // space must each be tolerated.
  files.resolvConf = "nameserver\t10.9.9.9 # the first\r\n nameserver 127.0.0.53\n";
  expected.push_back("10.9.9.9");
  for (int i = 0; i < 3000; ++i) {
    // Spreads the counter over two octets to keep the addresses distinct and valid: 300 becomes
    // 10.1.1.44.
    const std::string server = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    files.resolvConf += "nameserver " + server + "\nnameserver " + server + "\n";
    expected.push_back(server);
  }
  files.resolvedUpstreams = "nameserver 10.9.9.9\nnameserver 10.8.8.8\nnameserver 127.0.0.1\n";
  expected.insert(expected.begin() + 1, "10.8.8.8");
  EXPECT_EQ(kernelnet::machineNameServers(files), expected);

  // Each stub named thousands of times: its servers stand where it is first named.
  kernelnet::ResolverFiles stubs;
  for (int i = 0; i < 2000; ++i) stubs.resolvConf += "nameserver 127.0.0.53\n";
  stubs.resolvConf += "nameserver 10.7.7.7\n";
  for (int i = 0; i < 2000; ++i) stubs.resolvConf += "nameserver 127.0.0.1\nnameserver 127.0.0.54\n";
  stubs.resolvedUpstreams = "nameserver 10.1.0.1\nnameserver 10.1.0.2\n";
  stubs.networkManagerUpstreams = "nameserver 10.2.0.1\nnameserver 10.1.0.1\nnameserver 10.7.7.7\n";
  EXPECT_EQ(kernelnet::machineNameServers(stubs),
            (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.7.7.7", "10.2.0.1"}));

  // Someone's FIFO in place of a resolver file reads as none, at once.
  const std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_FALSE(testing::makeSpecialFile(fifo, testing::SpecialFile::kFifo));
  // A starting value other than "" shows that the reader really ran and returned empty. Opening a
  // FIFO for reading normally waits for a writer, which is why the call is checked for blocking.
  std::string read = "not read";
  ASSERT_TRUE(testing::returnsWithoutBlocking([&] { read = kernelnet::readResolverFile(fifo.c_str()); }, fifo));
  EXPECT_EQ(read, "");
}

// The program's host in a namespace of its own: en0 follows the default
// route of the namespace as it is at every question, without a restart.
TEST(Host, En0FollowsTheMachinesDefaultRouteAndItsDevicesAddressLive) {
  TempDir dir;
  const std::string statePath = dir.path() + "/simulated-mac.json";
  Error nsErr = testing::runInPrivateNetns([&] {
    HostPtr host = Host::open(statePath);
    // Asks for the state anew at each call, so the same Host has to notice what the ip commands
    // changed in between.
    auto lease = [&] {
      machost::State st = *host->mac()->state();
      const machost::NetworkService* wifi = st.findService("Wi-Fi");
      return st.findInterface("en0")->realDevice + " " + wifi->lease.address + "/" + wifi->lease.mask + " via " +
             wifi->lease.router;
    };
    // No default route yet: en0 stands for nothing and has no address.
    EXPECT_EQ(lease(), " / via ");
    EXPECT_EQ(host->realDevice("en0").error().errnum(), ENODEV);
    EXPECT_FALSE(host->mac()->state()->defaultRoute());

    ASSERT_TRUE(sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip addr add 10.55.0.2/24 dev d0 && "
                   "ip link set d0 up && ip route add default via 10.55.0.1 dev d0"));
    EXPECT_EQ(lease(), "d0 10.55.0.2/255.255.255.0 via 10.55.0.1");
    EXPECT_EQ(host->mac()->state()->defaultRoute()->interface, "en0");

    // A new lease on the same device, then the default route moves.
    ASSERT_TRUE(sh("ip addr flush dev d0 && ip addr add 10.66.0.9/16 dev d0 && "
                   "ip route add default via 10.66.0.1 dev d0"));
    EXPECT_EQ(lease(), "d0 10.66.0.9/255.255.0.0 via 10.66.0.1");
    // Here d0 keeps its address and its route, so the old default has to be deleted before an
    // equal one through e0 can be added.
    ASSERT_TRUE(sh("ip link add e0 type veth peer name e1 && ip link set e1 up && ip addr add 10.77.0.5/24 dev e0 && "
                   "ip link set e0 up && ip route del default && ip route add default via 10.77.0.1 dev e0"));
    EXPECT_EQ(lease(), "e0 10.77.0.5/255.255.255.0 via 10.77.0.1");
    EXPECT_EQ(host->realDevice("en0").value_or(""), "e0");
  });
  // An error from the helper itself turns into a skip.
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// A machine whose only way out is a point-to-point link (PPPoE's ppp0, a
// WireGuard link; here a tun device this test holds open) is en0's
// network, its router the far end of the link or, without one, the link's
// own address. The program's own tunnel never is, whatever its metric.
TEST(Host, APointToPointLinkThatIsTheOnlyWayOutIsEn0sNetwork) {
  TempDir dir;
  const std::string statePath = dir.path() + "/simulated-mac.json";
  Error nsErr = testing::runInPrivateNetns([&] {
    HostPtr host = Host::open(statePath);
    auto lease = [&] {
      machost::State st = *host->mac()->state();
      const machost::NetworkService* wifi = st.findService("Wi-Fi");
      const machost::NetworkService* primary = st.primaryService();
      return st.findInterface("en0")->realDevice + " " + wifi->lease.address + "/" + wifi->lease.mask + " via " +
             wifi->lease.router + (primary ? " primary " + primary->device : " no primary");
    };
    // A tun device that isn't persistent exists only while its descriptor is open, so link must
    // stay in scope until the last check.
    auto link = LinuxTunDevice::Open();
    ASSERT_TRUE(link) << link.error().message();
    const std::string ppp = (*link)->name();
    ASSERT_TRUE(sh("ip link set " + ppp + " up && ip addr add 10.64.0.2 peer 10.64.0.1 dev " + ppp +
                   " && ip route add default dev " + ppp + " metric 100"));
    EXPECT_EQ(lease(), ppp + " 10.64.0.2/255.255.255.255 via 10.64.0.1 primary en0");
    const auto route = host->mac()->state()->defaultRoute();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->gateway, "10.64.0.1");

    ASSERT_TRUE(sh("ip addr flush dev " + ppp + " && ip addr add 10.70.0.2/24 dev " + ppp +
                   " && ip route replace default dev " + ppp + " metric 100"));
    EXPECT_EQ(lease(), ppp + " 10.70.0.2/255.255.255.0 via 10.70.0.2 primary en0") << "a link without a far end";

    auto tunnel = LinuxTunDevice::Open();
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    // Adopted before it gets an address and a route, so by the time it could look like a way out
    // it is known as the program's own.
    ASSERT_TRUE(host->adoptTunnelDevice((*tunnel)->name()));
    ASSERT_TRUE(sh("ip link set " + (*tunnel)->name() + " up && ip addr add 10.8.0.2 peer 10.8.0.1 dev " +
                   (*tunnel)->name() + " && ip route add default dev " + (*tunnel)->name() + " metric 10"));
    // Metric 10 beats the link's 100 for the kernel, yet en0 stays on the link because adopted
    // devices are passed over.
    EXPECT_EQ(lease(), ppp + " 10.70.0.2/255.255.255.0 via 10.70.0.2 primary en0")
        << "the program's own tunnel is not the physical network";
    EXPECT_EQ(host->realDevice("en0").value_or(""), ppp);
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// A tun device that went away (its process died, or someone deleted it)
// takes its utun and the routes through it, as a Mac's kernel does, and
// so does one that is now another device of the same name.
TEST(Host, AUtunWhoseTunDeviceIsGoneOrReplacedIsReaped) {
  TempDir dir;
  const std::string statePath = dir.path() + "/simulated-mac.json";
  Error nsErr = testing::runInPrivateNetns([&] {
    HostPtr host = Host::open(statePath);
    // Devices made by ip tuntap are persistent and belong to no process, so the test itself can
    // delete and recreate them.
    ASSERT_TRUE(sh("ip tuntap add dev rt0 mode tun && ip tuntap add dev rt1 mode tun"));
    auto first = host->adoptTunnelDevice("rt0");
    auto second = host->adoptTunnelDevice("rt1");
    ASSERT_TRUE(first && second);
    ASSERT_FALSE(host->mac()->update([&](machost::State& st) {
      st.extraRoutes.push_back({"10.1.0.0/16", "10.8.0.1", "UGSc", *first, 0, false});
      st.extraRoutes.push_back({"10.2.0.0/16", "10.9.0.1", "UGSc", *second, 0, false});
      return true;
    }));
    // rt1 exists again under its old name at the next question, so looking for the name alone
    // would not tell the new device from the adopted one.
    ASSERT_TRUE(sh("ip tuntap del dev rt0 mode tun && ip tuntap del dev rt1 mode tun && "
                   "ip tuntap add dev rt1 mode tun"));
    // Reading the state is enough to drop both utuns and their routes; no update comes in between.
    auto st = host->mac()->state();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->findInterface(*first), nullptr) << "its device is gone";
    EXPECT_EQ(st->findInterface(*second), nullptr) << "rt1 is another device now";
    EXPECT_TRUE(st->extraRoutes.empty());
    ASSERT_TRUE(sh("ip tuntap del dev rt1 mode tun"));
  });
  if (nsErr) GTEST_SKIP() << "needs a private network namespace (root): " << nsErr.message();
}

// A later start finds the utun of a process that was killed and drops it
// when it opens the host, before anything asks about it. The killed process
// worked in a network namespace of its own, so only its death tells.
TEST(Host, OpeningTheHostReapsTheUtunOfAKilledProcess) {
  TempDir dir;
  const std::string statePath = dir.path() + "/simulated-mac.json";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 is reserved for a missing namespace, which the parent turns into a skip; 3 and 4
    // make the test fail. _exit and SIGKILL also keep the child from running destructors for its
    // copies of the parent's objects, such as dir.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    HostPtr host = Host::open(statePath);
    auto tun = LinuxTunDevice::Open();
    if (!tun) ::_exit(3);
    auto utun = host->adoptTunnelDevice((*tun)->name());
    bool ok = utun && !host->mac()->update([&](machost::State& st) {
      st.extraRoutes.push_back({"default", "10.8.0.1", "UGScI", *utun, 0, false});
      return true;
    });
    if (!ok) ::_exit(4);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "needs a private network namespace (root)";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
  // Reads the file directly, without a Host, because opening one would already remove the utun
  // that this check wants to find.
  auto left = loadMacHostState(statePath);
  ASSERT_TRUE(left);
  ASSERT_NE(left->findInterface("utun0"), nullptr) << "the killed process left its utun in the file";

  HostPtr host = Host::open(statePath);
  // The file is read again before the new Host is asked for anything, so the cleanup must have
  // been done, and saved, by open() itself.
  auto kept = loadMacHostState(statePath);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->findInterface("utun0"), nullptr);
  EXPECT_TRUE(kept->extraRoutes.empty());
}

// A utun's process dies in a network namespace of its own while this
// process has the Mac open: nothing changes in this namespace, and still
// the next read-only answer has neither the utun nor its routes.
TEST(Host, AUtunIsGoneFromTheNextAnswerOnceItsProcessDiedElsewhere) {
  TempDir dir;
  const std::string statePath = dir.path() + "/simulated-mac.json";
  HostPtr host = Host::open(statePath);
  // The child sends one byte once its utun and route are registered, so the parent never looks too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    // The child opens a Host of its own on the same state file; the two processes share the Mac
    // through that file.
    HostPtr mine = Host::open(statePath);
    auto tun = LinuxTunDevice::Open();
    if (!tun) ::_exit(3);
    auto utun = mine->adoptTunnelDevice((*tun)->name());
    bool ok = utun && !mine->mac()->update([&](machost::State& st) {
      st.extraRoutes.push_back({"10.1.0.0/16", "10.8.0.1", "UGSc", *utun, 0, false});
      return true;
    });
    if (!ok) ::_exit(4);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  // Since the parent has closed its own write end, a child that exits early gives end of file here
  // instead of a read that waits forever.
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  if (got != 1) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "needs a private network namespace (root)";
    FAIL() << "the child ended with " << WEXITSTATUS(status);
  }
  // Both commands only read: ifconfig -l lists the interface names and netstat the routes. Joined,
  // one text can be searched for the utun and for its gateway.
  auto answer = [&](std::vector<std::string> args) {
    return host->tools()->run(CommandSpec{"ifconfig", std::move(args), std::nullopt, std::nullopt, true}).output +
           host->tools()->run(CommandSpec{"netstat", {"-rn", "-f", "inet"}, std::nullopt, std::nullopt, true}).output;
  };
  const std::string before = answer({"-l"});
  // These two checks are EXPECT because a failing ASSERT would return before the kill and leave
  // the child pausing.
  EXPECT_NE(before.find("utun0"), std::string::npos) << "the live process's utun is shown: " << before;
  EXPECT_NE(before.find("10.8.0.1"), std::string::npos) << before;

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // kill() only sends the signal. Waiting here makes sure that the process has ended before the
  // next answer is asked for.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string after = answer({"-l"});
  EXPECT_EQ(after.find("utun0"), std::string::npos) << after;
  EXPECT_EQ(after.find("10.8.0.1"), std::string::npos) << "its route went with it: " << after;
  // Read from the file, this shows that the removal was saved although only read-only commands
  // ran.
  auto kept = loadMacHostState(statePath);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->findInterface("utun0"), nullptr) << "what the kernel did is kept for every later reader";
}

}  // namespace
}  // namespace tessaro
