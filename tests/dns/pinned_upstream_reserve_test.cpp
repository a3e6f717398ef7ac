// The DNS proxy's upstream sockets for a session pinned to the physical
// interface, made ahead by the socket reserve: bound to the interface's
// device before they are handed out, and refused with the interface's own
// error (not a bind error) once its address moved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/config.h"
#include "base/unique_fd.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "dns/dnspolicy/udp_socket_reserve.h"
#include "dns/message_builder.h"
#include "fakes/test_host.h"
#include "hostnet/physical_interface.h"
#include "platform/mac_host_machine.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace where the device a0 holds 10.77.1.2/24 (its peer b0 takes
// what is sent: nothing answers), and a Mac whose en0 stands for a0.
class PinnedReserveInNamespace : public ::testing::Test {
 protected:
  std::string ns = "tdpr" + std::to_string(::getpid());

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!sh("command -v ip")) GTEST_SKIP() << "needs iproute2";
    for (const std::string& cmd : {"ip netns add " + ns, "ip -n " + ns + " link add a0 type veth peer name b0",
                                   "ip -n " + ns + " addr add 10.77.1.2/24 dev a0", "ip -n " + ns + " link set lo up",
                                   "ip -n " + ns + " link set a0 up", "ip -n " + ns + " link set b0 up"})
      ASSERT_TRUE(sh(cmd)) << cmd;
    made = true;
  }
  void TearDown() override {
    if (made) sh("ip netns del " + ns);
  }

  // Runs fn on a thread inside the namespace.
  void inside(const std::function<void()>& fn) {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

  HostPtr host = [] {
    machost::State st = *machost::seedScenario("wifi-dhcp");
    machost::pinDevice(st, "en0", "a0");
    st.findService("Wi-Fi")->lease = {"10.77.1.2", "255.255.255.0", "10.77.1.1", {}, ""};
    return fakes::hostOver(std::make_shared<MacHostSimulator>(st));
  }();

  static PhysicalNetworkProfile a0Profile() {
    PhysicalNetworkProfile p;
    p.InterfaceName = "en0";
    p.InterfaceIndex = 6;
    p.IPAddress = "10.77.1.2";
    p.Router = "10.77.1.1";
    return p;
  }

  bool made = false;
};

std::string deviceOf(int fd) {
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0) return "?";
  return dev;
}

TEST_F(PinnedReserveInNamespace, StockIsBoundToTheDeviceAndAMovedAddressSaysSoFirst) {
  inside([&] {
    // The session's own binding of the proxy to the chosen interface.
    Config c = DefaultConfig();
    c.PhysicalInterface = "en0";
    c.DnsProxyConfig.Enabled = true;
    NetworkManager nm({.host = host, .config = &c});
    ASSERT_TRUE(nm.bindSelectedPhysicalDNS(a0Profile()).ok());
    const DnsProxyConfig& proxy = c.DnsProxyConfig;

    auto reserve = std::make_shared<dnspolicy::UdpSocketReserve>(dnspolicy::UdpSocketReserve::Limits{4, 2, 64});
    reserve->Start();
    dnspolicy::UpstreamPool pool;
    pool.SetSocketReserve(reserve);
    auto s = std::make_shared<dnspolicy::UpstreamServer>();
    s->Addr = "10.77.1.9:53";
    s->Proto = dnspolicy::UpstreamProto::udp;
    s->Group = "cn";
    s->BindAddr = proxy.physicalBindAddr;
    s->Control = proxy.physicalDialControl;
    s->Host = host;
    pool.AddServer(s);
    const auto query = dnstest::query(0x4242, "pinned.example");
    auto ask = [&] {
      auto [ctx, cancel] = WithTimeout(Background(), 200ms);
      dnspolicy::UpstreamQueryResult r = pool.Query(ctx, s, query);
      cancel();
      return r;
    };
    ask();  // nobody answers; the miss orders a stock for the address on a0

    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.1.2", &local.sin_addr);
    auto version = host->mac()->routeLookup();
    ASSERT_TRUE(version.has_value());
    UniqueFd stocked;
    for (int i = 0; i < 400 && !stocked; ++i) {
      stocked = UniqueFd(reserve->take(AF_INET, reinterpret_cast<const sockaddr*>(&local), sizeof local, "a0", *version));
      if (!stocked) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(stocked) << "the pool's miss ordered a stock for a0";
    EXPECT_EQ(deviceOf(stocked.get()), "a0");
    for (int i = 0; i < 400 && reserve->idle() < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(reserve->idle(), 3u);

    // The network hands out another address: the device and the Mac's lease both move.
    ASSERT_TRUE(sh("ip -n " + ns + " addr del 10.77.1.2/24 dev a0"));
    ASSERT_TRUE(sh("ip -n " + ns + " addr add 10.77.1.3/24 dev a0"));
    ASSERT_FALSE(host->mac()->update([](machost::State& st) {
      st.findService("Wi-Fi")->lease.address = "10.77.1.3";
      return true;
    }));
    dnspolicy::UpstreamQueryResult r = ask();
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("selected physical interface address changed; reconnect using its current address"),
              std::string::npos)
        << r.err.message();
    EXPECT_EQ(reserve->idle(), 0u) << "the stock made for the interface is dropped";
    reserve->Stop();
  });
}

}  // namespace
}  // namespace tessaro
