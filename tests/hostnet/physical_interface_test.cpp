/*
 * Checks how a chosen network interface is validated, how sockets and DNS lookups are tied to it,
 * and how interfaces are listed. A profile goes in, and out comes a dialer whose hook looks at the
 * live interface again for each socket before binding it. The first tests run on a simulated Mac
 * with an interface table they can replace; later ones send real traffic through network
 * namespaces, and the last ones ask small DNS servers on loopback. The namespace tests skip
 * themselves without root or the ip tool.
 */
#include "hostnet/physical_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fakes/loopback_socket.h"
#include "fakes/test_host.h"
#include "platform/mac_host_interfaces.h"
#include "platform/mac_host_machine.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// en0 as a live interface: index 6, up and running, 192.168.1.20/24.
NetworkInterface liveEn0(unsigned flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST, unsigned index = 6,
                         std::vector<std::string> addrs = {"192.168.1.20"}) {
  NetworkInterface c;
  c.name = "en0";
  c.index = index;
  c.flags = flags;
  // An empty list leaves an interface without any IPv4 address, which the OnlyIPv6 case relies on.
  for (const auto& a : addrs) c.ipv4.push_back({*IPv4Addr::parse(a), 24});
  return c;
}

// Gives the same result whatever name is asked for, so a case alone decides whether the lookup
// succeeds and what it shows.
physicalInterfaceLookup fixed(Result<NetworkInterface> r) {
  return [r](const std::string&) { return r; };
}

// A host for checks that refuse before any socket is bound.
HostPtr wifiMac() { return fakes::hostOver(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"))); }

// An interface table that holds only `live` (or cannot be read).
class OneInterface : public InterfaceLister {
 public:
  explicit OneInterface(Result<NetworkInterface> live) : live_(std::move(live)) {}
  Result<std::vector<NetworkInterface>> list() override {
    // A stored error becomes the failure of the whole listing, not an empty table.
    if (!live_) return Fail(live_.error());
    return std::vector<NetworkInterface>{*live_};
  }

 private:
  Result<NetworkInterface> live_;
};

// The Wi-Fi Mac as a host whose interface table shows `live` alone.
HostPtr wifiMacShowing(Result<NetworkInterface> live) {
  return std::make_shared<Host>(std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")), nullptr,
                                std::make_shared<OneInterface>(std::move(live)));
}

PhysicalNetworkProfile en0Profile() {
  PhysicalNetworkProfile p;
  p.ServiceName = "Wi-Fi";
  p.InterfaceName = "en0";
  p.InterfaceIndex = 6;
  p.IPAddress = "192.168.1.20";
  p.Router = "192.168.1.1";
  p.DNSMode = kNetworkConfigDHCP;
  return p;
}

// One row: `live` is what the lookup returns, `edit` (may be null) changes the profile before the
// check, and an empty `error` means the validation must succeed.
struct ValidateCase {
  std::string name;
  Result<NetworkInterface> live;
  std::function<void(PhysicalNetworkProfile&)> edit;
  std::string error;
};

// GoogleTest finds this through the argument's namespace and prints the case by name instead of
// dumping its bytes.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class SelectedProfileValidation : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(SelectedProfileValidation, ChecksInOrder) {
  const auto& c = GetParam();
  PhysicalNetworkProfile p = en0Profile();
  // Cleared so that the 6 expected at the end can come from the live interface alone.
  p.InterfaceIndex = 0;
  if (c.edit) c.edit(p);
  auto got = validateSelectedPhysicalProfile(p, fixed(c.live));
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->InterfaceIndex, 6) << "the live index is taken";
}

// In OnlyIPv6 and UnspecifiedAddress the profile's address is also missing from the live
// interface, yet the message is about IPv4: that check comes before the comparison with the live
// addresses. UpButNotRunning shows that IFF_UP alone does not count as connected.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectedProfileValidation,
    ::testing::Values(
        ValidateCase{"Connected", liveEn0(), nullptr, ""},
        ValidateCase{"LookupFails", Fail(Error::New("gone")), nullptr, "selected network interface en0 is not connected"},
        ValidateCase{"UpButNotRunning", liveEn0(IFF_UP), nullptr, "selected network interface en0 is not connected"},
        ValidateCase{"Loopback", liveEn0(IFF_UP | IFF_RUNNING | IFF_LOOPBACK), nullptr,
                     "selected network interface en0 is not connected"},
        ValidateCase{"PointToPoint", liveEn0(IFF_UP | IFF_RUNNING | IFF_POINTOPOINT), nullptr,
                     "selected network interface en0 is not connected"},
        ValidateCase{"OnlyIPv6", liveEn0(IFF_UP | IFF_RUNNING, 6, {}), [](auto& p) { p.IPAddress = "fe80::1"; },
                     "selected network interface en0 has no IPv4 address"},
        ValidateCase{"UnspecifiedAddress", liveEn0(), [](auto& p) { p.IPAddress = "0.0.0.0"; },
                     "selected network interface en0 has no IPv4 address"},
        ValidateCase{"AddressMoved", liveEn0(IFF_UP | IFF_RUNNING, 6, {"192.168.1.77"}), nullptr,
                     "selected network interface en0 address changed; refresh the interface list"},
        ValidateCase{"NoRouter", liveEn0(), [](auto& p) { p.Router = ""; },
                     "selected network interface en0 has no usable IPv4 gateway"}));

// One row: `live` is what the interface table shows when the hook runs, and `network` is the
// socket kind the hook is told, whose last digit gives the IP version.
struct HookCase {
  std::string name;
  Result<NetworkInterface> live;
  std::string network;
  std::string error;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class PhysicalSocketHook : public ::testing::TestWithParam<HookCase> {};

TEST_P(PhysicalSocketHook, RefusesBeforeTouchingTheSocket) {
  const auto& c = GetParam();
  auto hook = selectedPhysicalSocketControl(en0Profile(), wifiMacShowing(c.live));
  // Building the hook succeeds even when the interface has vanished; the live state is judged when
  // the hook is called.
  ASSERT_TRUE(hook.has_value());
  // Descriptor -1 proves the order: a socket call made before the checks would fail with a bad
  // descriptor and give another message.
  EXPECT_EQ((*hook)(c.network, "192.0.2.1:443", -1).message(), c.error);
}

// Renumbered keeps the name and address but has index 7 where the profile says 6, so it counts as
// a different interface. IPv6Socket has a healthy interface, so the network name is the sole
// reason for its refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, PhysicalSocketHook,
    ::testing::Values(
        HookCase{"Vanished", Fail(Error::New("gone")), "tcp4", "selected physical interface en0 is unavailable or changed"},
        HookCase{"Renumbered", liveEn0(IFF_UP | IFF_RUNNING, 7), "tcp4",
                 "selected physical interface en0 is unavailable or changed"},
        HookCase{"Down", liveEn0(0), "udp4", "selected physical interface en0 is unavailable or changed"},
        HookCase{"Readdressed", liveEn0(IFF_UP | IFF_RUNNING, 6, {"192.168.1.21"}), "tcp4",
                 "selected physical interface address changed; reconnect using its current address"},
        HookCase{"IPv6Socket", liveEn0(), "udp6", "selected physical interface currently requires IPv4"}));

// Unlike the table above, these fail while the hook is being built: the live interface is fine,
// but the profile lacks something the later comparisons need.
TEST(PhysicalSocketHook, NeedsANameAnIndexAndAnIPv4Address) {
  for (auto edit : std::vector<std::function<void(PhysicalNetworkProfile&)>>{
           [](auto& p) { p.InterfaceName.clear(); }, [](auto& p) { p.InterfaceIndex = 0; },
           [](auto& p) { p.IPAddress = "fe80::1"; }}) {
    PhysicalNetworkProfile p = en0Profile();
    edit(p);
    auto hook = selectedPhysicalSocketControl(p, wifiMacShowing(liveEn0()));
    ASSERT_FALSE(hook.has_value());
    EXPECT_EQ(hook.error().message(), "selected physical interface identity is incomplete");
  }
}

TEST(PhysicalDialerBuild, ResolverServersAndSourceComeFromTheProfile) {
  PhysicalNetworkProfile p = en0Profile();
  // Spaces are trimmed, the loopback server is dropped and the repeated one is kept once at its
  // first place, so four entries become two. The fallback server passed below stays unused because
  // usable ones remain.
  p.DNSServers = {" 192.168.1.1 ", "127.0.0.1", "192.168.1.1", "10.0.0.53"};
  auto d = physicalDialerForProfile("tcp", 5s, p, {wifiMacShowing(liveEn0()), {"127.0.0.9:53"}});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->localAddress, "192.168.1.20");
  EXPECT_EQ(d->timeout, 5s);
  EXPECT_TRUE(d->bound());
  EXPECT_EQ(d->resolverServers, (std::vector<std::string>{"192.168.1.1", "10.0.0.53"}));

  // No usable server of its own: the fallback list, in order.
  p.DNSServers = {"127.0.0.1"};
  // The loopback rule applies to the profile's own servers: the fallback entries are loopback
  // addresses too and are taken as given, ports included.
  auto fb = physicalDialerForProfile("udp", 5s, p, {wifiMacShowing(liveEn0()), {"127.0.0.9:53", "127.0.0.10:53"}});
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->resolverServers, (std::vector<std::string>{"127.0.0.9:53", "127.0.0.10:53"}));
  // With an empty fallback list as well, the built-in bootstrap servers are the last resort.
  auto builtIn = physicalDialerForProfile("udp", 5s, p, {wifiMacShowing(liveEn0()), {}});
  ASSERT_TRUE(builtIn.has_value());
  EXPECT_EQ(builtIn->resolverServers, bootstrapDNSServers());

  // The address is still valid, but without an index there is nothing to hold the live interface
  // against, so no dialer is built.
  p.InterfaceIndex = 0;
  auto noIndex = physicalDialerForProfile("tcp", 5s, p, {wifiMacShowing(liveEn0()), {}});
  ASSERT_FALSE(noIndex.has_value());
  EXPECT_EQ(noIndex.error().message(), "selected physical interface has no usable IPv4 source");
}

TEST(PhysicalDialerBuild, TCPSourceOfTheBindAddress) {
  EXPECT_EQ(physicalTCPSource(""), std::nullopt);
  // Port 0 leaves the choice of the local port to the system.
  EXPECT_EQ(physicalTCPSource("192.168.1.20"), (TCPSourceAddress{"192.168.1.20", 0}));
  // Text that does not parse still gives a source, one with no address in it, which keeps it apart
  // from empty text, which gives no source at all.
  EXPECT_EQ(physicalTCPSource("not an address"), (TCPSourceAddress{std::nullopt, 0}));
}

TEST(PhysicalDialerBuild, WithNoInterfaceChosenTheDialerCarriesOnlyItsTimeout) {
  Config c = DefaultConfig();
  auto d = physicalDialer(&c, "tcp", 10s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->timeout, 10s);
  EXPECT_TRUE(d->localAddress.empty());
  EXPECT_FALSE(d->bound());
  EXPECT_TRUE(d->resolverServers.empty());
}

TEST(PhysicalDialerBuild, ADialerForTheSimulatedMacsInterfaceUsesItsDHCPResolvers) {
  auto sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
  Config c = DefaultConfig();
  c.PhysicalInterface = "en0";
  // The fallback server is passed so that its absence below shows the interface's own resolver
  // took precedence.
  auto d = physicalDialer(&c, "tcp", 10s, {fakes::hostOver(sim), {"127.0.0.9:53"}});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->localAddress, "192.168.1.20");
  EXPECT_EQ(d->resolverServers, std::vector<std::string>{"192.168.1.1"});

  // A chosen interface that the Mac does not have is an error; the dialer does not quietly go back
  // to the automatic choice.
  c.PhysicalInterface = "en9";
  auto missing = physicalDialer(&c, "tcp", 10s, {fakes::hostOver(sim), {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "selected network interface en9 is unavailable; select another interface or Automatic");
}

TEST(PhysicalDNSBinding, WritesTheSourceAndHookOnlyWithoutAConflict) {
  Config c = DefaultConfig();
  // The manager works on this very Config: the edits made to `c` below count for its later calls,
  // and its results are read back from `c`.
  NetworkManager nm({.host = wifiMac(), .config = &c});
  c.PhysicalInterface = "en0";
  // With the proxy off the call succeeds and writes nothing.
  c.DnsProxyConfig.Enabled = false;
  ASSERT_TRUE(nm.bindSelectedPhysicalDNS(en0Profile()).ok());
  EXPECT_TRUE(c.DnsProxyConfig.physicalBindAddr.empty());
  EXPECT_FALSE(static_cast<bool>(c.DnsProxyConfig.physicalDialControl));

  c.DnsProxyConfig.Enabled = true;
  c.DnsProxyConfig.LocalUpstreams = {dnspolicy::upstream("192.168.1.1:53", "udp", 1)};
  c.DnsProxyConfig.LocalUpstreams[0].BindAddr = "10.0.0.9";
  EXPECT_EQ(nm.bindSelectedPhysicalDNS(en0Profile()).message(),
            "local DNS binding conflicts with the selected physical interface");
  EXPECT_TRUE(c.DnsProxyConfig.physicalBindAddr.empty());

  // The same address on both sides is no conflict.
  c.DnsProxyConfig.LocalUpstreams[0].BindAddr = "192.168.1.20";
  ASSERT_TRUE(nm.bindSelectedPhysicalDNS(en0Profile()).ok());
  EXPECT_EQ(c.DnsProxyConfig.physicalBindAddr, "192.168.1.20");
  EXPECT_TRUE(static_cast<bool>(c.DnsProxyConfig.physicalDialControl));
}

// No interface chosen: the interface the session detected goes to the DNS
// proxy section (what an earlier set-up left there is cleared first), with
// a hook that binds each socket to the device standing for it. An interface
// no device stands for (only the simulated Mac has it), a chosen interface
// (its own binding covers the group) or a proxy switched off leaves none.
TEST(PhysicalDNSBinding, TheDetectedInterfaceIsHandedOnOnlyWhereADeviceStandsForIt) {
  // `device` is the real device standing for en0, `chosen` the interface set in the config. An
  // empty `bindAddr` means that both the address and the hook must be gone afterwards.
  struct Row {
    const char* what;
    std::string device;
    std::string chosen;
    bool enabled;
    std::string bindAddr;
  };
  const std::vector<Row> rows = {
      {"a device stands for it", "lo", "", true, "192.168.1.20"},
      {"no device stands for it", "", "", true, ""},
      {"an interface chosen", "lo", "en0", true, ""},
      {"the proxy off", "lo", "", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto sim = std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp"));
    // update returns an error, so a false value means the change was stored.
    ASSERT_FALSE(sim->update([&](machost::State& st) {
      st.findInterface("en0")->realDevice = row.device;
      return true;
    }));
    Config c = DefaultConfig();
    c.PhysicalInterface = row.chosen;
    c.DnsProxyConfig.Enabled = row.enabled;
    // Left-overs of an earlier set-up, put in on purpose: without them the rows that expect
    // nothing would pass even if the call never cleared the section.
    c.DnsProxyConfig.detectedPhysicalBindAddr = "10.0.0.9";
    c.DnsProxyConfig.detectedPhysicalDialControl = [](const std::string&, const std::string&, int) { return Error(); };
    NetworkManager nm({.host = fakes::hostOver(sim), .config = &c});
    PhysicalNetworkProfile detected = en0Profile();
    detected.InterfaceIndex = 0;  // as automatic detection finds it
    // Index 0 is accepted here, while selectedPhysicalSocketControl refuses it as incomplete.
    ASSERT_FALSE(nm.bindDetectedPhysicalDNS(detected));
    EXPECT_EQ(c.DnsProxyConfig.detectedPhysicalBindAddr, row.bindAddr);
    // The address and the hook must come and go together.
    ASSERT_EQ(static_cast<bool>(c.DnsProxyConfig.detectedPhysicalDialControl), !row.bindAddr.empty());
    if (row.bindAddr.empty()) continue;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The hook gets a real UDP socket, and reading the option back shows which device the kernel
    // tied it to. The name is the real device's, not en0, because the kernel knows no en0 here.
    ASSERT_FALSE(c.DnsProxyConfig.detectedPhysicalDialControl("udp4", "192.168.1.1:53", fd.get()));
    char device[IFNAMSIZ] = {};
    socklen_t length = sizeof device;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device, &length), 0);
    EXPECT_STREQ(device, "lo");
  }
}

TEST(PhysicalInterfaceList, ListsEachInterfaceOnceMarksOnlyTheAutomaticOne) {
  auto st = *machost::seedScenario("two-services");
  // A second service on en0 is listed once, under the first.
  machost::NetworkService dup = st.services[0];
  // Same interface, new service name, added at the end: the first service in the order must keep
  // the entry.
  dup.name = "Wi-Fi Copy";
  st.services.push_back(dup);
  auto sim = std::make_shared<MacHostSimulator>(st);
  auto list = listPhysicalInterfaces(fakes::hostOver(sim));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> names;
  // Name and service are joined so that a failure also shows which service an interface was listed
  // under.
  for (const auto& e : *list) names.push_back(e.name + "/" + e.serviceName);
  EXPECT_EQ(names, (std::vector<std::string>{"en0/Wi-Fi", "en5/Ethernet", "en7/Bluetooth PAN",
                                             "bridge0/Thunderbolt Bridge"}));
  EXPECT_TRUE((*list)[0].available);
  EXPECT_TRUE((*list)[0].automatic);
  EXPECT_EQ((*list)[0].ipAddress, "192.168.1.20");
  EXPECT_EQ((*list)[0].gateway, "192.168.1.1");
  EXPECT_TRUE((*list)[1].available);
  EXPECT_FALSE((*list)[1].automatic);
  // An interface that cannot be used is still listed, marked as unavailable.
  EXPECT_FALSE((*list)[3].available);
  // Compared as text, so the key names and their order are both fixed by this check.
  EXPECT_EQ(guiPhysicalInterfaceToJson((*list)[1]).dump(),
            R"({"name":"en5","serviceName":"Ethernet","ipAddress":"172.16.5.130","gateway":"172.16.5.129",)"
            R"("available":true,"automatic":false})");
}

// ---------------------------------------------------------------- real sockets in namespaces

// Two namespaces joined by two veth pairs: client a0 10.77.1.2 <-> b0
// 10.77.1.1 and a1 10.77.2.2 <-> b1 10.77.2.1; the server address
// 10.77.9.9 lives on the server's loopback. The client's preferred route
// to it leaves through a1, a worse one through a0, and its default route
// through a1, so the process's Mac, whose en0 follows this machine's
// default route, sends there too. The server answers a stray connection
// through b1, the way it came, so a refusal reaches a socket bound to a1.
class BoundDialerInNamespaces : public ::testing::Test {
 protected:
  // The process id keeps the namespaces of test runs going on at the same time apart.
  std::string client = "tdrc" + std::to_string(::getpid());
  std::string server = "tdrs" + std::to_string(::getpid());

  // Runs the command through the shell with its output thrown away; true means exit status 0.
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!sh("command -v ip")) GTEST_SKIP() << "needs iproute2";
    const std::string c = client, s = server;
    std::vector<std::string> cmds{
        "ip netns add " + c, "ip netns add " + s,
        "ip -n " + c + " link add a0 type veth peer name b0 netns " + s,
        "ip -n " + c + " link add a1 type veth peer name b1 netns " + s,
        "ip -n " + c + " addr add 10.77.1.2/24 dev a0", "ip -n " + c + " addr add 10.77.2.2/24 dev a1",
        "ip -n " + s + " addr add 10.77.1.1/24 dev b0", "ip -n " + s + " addr add 10.77.2.1/24 dev b1",
        "ip -n " + s + " addr add 10.77.9.9/32 dev lo",
        "ip -n " + c + " link set lo up", "ip -n " + c + " link set a0 up", "ip -n " + c + " link set a1 up",
        "ip -n " + s + " link set lo up", "ip -n " + s + " link set b0 up", "ip -n " + s + " link set b1 up",
        "ip -n " + c + " route add 10.77.9.9/32 via 10.77.2.1 dev a1 metric 10",
        "ip -n " + c + " route add 10.77.9.9/32 via 10.77.1.1 dev a0 metric 100",
        "ip -n " + c + " route add default via 10.77.2.1 dev a1",
        "ip -n " + s + " route add 10.77.1.2/32 dev b1",
        "ip netns exec " + c + " sysctl -qw net.ipv4.conf.all.rp_filter=0",
        "ip netns exec " + c + " sysctl -qw net.ipv4.conf.a0.rp_filter=0",
        "ip netns exec " + c + " sysctl -qw net.ipv4.conf.a1.rp_filter=0",
        "ip netns exec " + s + " sysctl -qw net.ipv4.conf.all.rp_filter=0",
        "ip netns exec " + s + " sysctl -qw net.ipv4.conf.b0.rp_filter=0",
        "ip netns exec " + s + " sysctl -qw net.ipv4.conf.b1.rp_filter=0",
    };
    // Stops at the first command that fails and names it.
    for (const auto& cmd : cmds) ASSERT_TRUE(sh(cmd)) << cmd;
    ready = true;
    serverThread = std::thread([this] { serve(); });
    // Waits at most 500 x 5 ms, 2.5 s. The server thread returns without setting the flag when it
    // cannot enter its namespace or listen, and this limit turns that into a failure instead of a
    // hang.
    for (int i = 0; i < 500 && !listening; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(listening.load());
  }

  // GoogleTest calls this after a skipped or failed SetUp too, so the thread may never have
  // started and the namespaces may not exist; the results of the deletes are ignored. The thread
  // is joined first, as it is still using the server namespace.
  void TearDown() override {
    stop = true;
    if (serverThread.joinable()) serverThread.join();
    sh("ip netns del " + client);
    sh("ip netns del " + server);
  }

  // setns moves the calling thread alone, so this is called on threads started for the purpose and
  // the test's own thread stays where it was. The descriptor can be closed afterwards: the thread
  // remains in the namespace without it.
  static bool enter(const std::string& ns) {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  // Accepts on 10.77.9.9:7077 only what arrives through b0.
  void serve() {
    if (!enter(server)) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "b0", 2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7077);
    ::inet_pton(AF_INET, "10.77.9.9", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    // Set after listen has succeeded, so a client that waited for it can connect at once.
    listening = true;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // Wakes every 50 ms to look at `stop`; a plain accept would block for good once no more
      // clients come, and TearDown would wait for it.
      if (::poll(&p, 1, 50) == 1) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
          ++accepted;
          ::close(c);
        }
      }
    }
    ::close(fd);
  }

  // Runs fn on a thread inside the client namespace.
  void inClient(const std::function<void()>& fn) {
    // Joined before returning, so fn may capture the test's locals by reference. If entering the
    // namespace fails, the assertion returns from this lambda and fn does not run.
    std::thread t([&] {
      ASSERT_TRUE(enter(client));
      fn();
    });
    t.join();
  }

  // The Mac's en0 stands for a0 and has its address.
  HostPtr host = [] {
    // Built anew with the fixture for each test, so a lease changed in one test does not reach the
    // next.
    machost::State st = *machost::seedScenario("wifi-dhcp");
    machost::pinDevice(st, "en0", "a0");
    st.findService("Wi-Fi")->lease = {"10.77.1.2", "255.255.255.0", "10.77.1.1", {}, ""};
    return fakes::hostOver(std::make_shared<MacHostSimulator>(st));
  }();

  // Must agree with the lease given to the simulated Mac above, because the hook compares the
  // address for each connection.
  PhysicalNetworkProfile a0Profile() {
    PhysicalNetworkProfile p;
    p.InterfaceName = "en0";
    p.InterfaceIndex = 6;
    p.IPAddress = "10.77.1.2";
    p.Router = "10.77.1.1";
    return p;
  }
  // The profile names no DNS servers and the fallback list is empty, so a dialer starts with the
  // built-in ones; the lookup tests put their own list in place.
  PhysicalDialerOptions onHost() { return PhysicalDialerOptions{host, {}}; }

  bool ready = false;
  // Atomic, like the two below, because the server thread and the test's threads both use them.
  std::atomic<bool> listening{false};
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread serverThread;
};

TEST_F(BoundDialerInNamespaces, TheHookSendsTheConnectionOutThroughTheChosenInterface) {
  inClient([&] {
    auto d = physicalDialerForProfile("tcp", 3s, a0Profile(), onHost());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto conn = d->dial("tcp", "10.77.9.9:7077");
    ASSERT_TRUE(conn.has_value()) << conn.error().message();

    // The same source address without the hook follows the Mac's routes,
    // never a0: out of a1, where the server does not accept.
    PhysicalDialer unbound{3s, "10.77.1.2", nullptr, {}, nullptr};
    auto refused = unbound.dial("tcp", "10.77.9.9:7077");
    ASSERT_FALSE(refused.has_value());
    // A refusal, not a time-out, shows the attempt did reach the server's address: the listener is
    // tied to b0 and does not match a connection arriving on b1, so the kernel answers with a
    // reset.
    EXPECT_EQ(refused.error().errnum(), ECONNREFUSED) << refused.error().message();
  });
  // The kernel completes a connection before accept returns, so the count may lag behind the
  // client; wait up to 500 ms for it. Exactly 1 also shows that the unbound attempt was not
  // accepted.
  for (int i = 0; i < 100 && accepted == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(accepted.load(), 1);
}

TEST_F(BoundDialerInNamespaces, TheResolverPassesOverAnIPv6ServerToTheNextOne) {
  inClient([&] {
    auto d = physicalDialerForProfile("udp", 1s, a0Profile(), onHost());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    std::vector<std::string> seen;
    // Keep the real hook before replacing it. The wrapper calls it first and then reads the device
    // back, so the record shows what the hook did to each socket.
    physicalSocketControl hook = d->control;
    d->control = [&](const std::string& network, const std::string& address, int fd) {
      Error err = hook(network, address, fd);
      // Zero-filled, so a socket bound to no device is recorded with an empty name.
      char dev[IFNAMSIZ] = {};
      socklen_t len = sizeof dev;
      ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
      seen.push_back(network + " " + address + (err ? " refused" : std::string(" on ") + dev));
      return err;
    };
    // Written without ports: the hook sees port 53 added, and the IPv6 address in brackets.
    d->resolverServers = {"2001:db8::1", "10.77.9.9"};
    (void)d->lookupIPv4(Background(), "vpn.example.test");  // nobody answers at 10.77.9.9:53
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "udp6 [2001:db8::1]:53 refused");
    EXPECT_EQ(seen[1], "udp4 10.77.9.9:53 on a0");
  });
}

TEST_F(BoundDialerInNamespaces, AReaddressedInterfaceFailsTheNextConnection) {
  inClient([&] {
    auto d = physicalDialerForProfile("tcp", 3s, a0Profile(), onHost());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // The network hands out another address: the device and the Mac's
    // lease both move.
    ASSERT_TRUE(sh("ip -n " + client + " addr del 10.77.1.2/24 dev a0"));
    ASSERT_TRUE(sh("ip -n " + client + " addr add 10.77.1.3/24 dev a0"));
    ASSERT_FALSE(host->mac()->update([](machost::State& st) {
      st.findService("Wi-Fi")->lease.address = "10.77.1.3";
      return true;
    }));
    auto conn = d->dial("tcp", "10.77.9.9:7077");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(),
              "dial tcp 10.77.9.9:7077: selected physical interface address changed; reconnect using its current address");
    // The private resolver passes over an IPv6 server the hook refuses,
    // and says why the next one could not be asked either.
    PhysicalDialer resolver = *d;
    resolver.resolverServers = {"2001:db8::1", "10.77.9.9"};
    auto r = resolver.lookupIPv4(Background(), "vpn.example.test");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "lookup vpn.example.test: selected physical interface address changed; reconnect using its current address");
  });
  // The hook refuses before the connection is attempted, so nothing may have reached the listener.
  EXPECT_EQ(accepted.load(), 0);
}

}  // namespace
}  // namespace tessaro

namespace tessaro {
namespace {

// A resolver on loopback that answers every A question with 192.0.2.7 and
// 192.0.2.8, after first sending a stray reply with another id.
struct LoopbackResolver {
  fakes::LoopbackSocket socket = fakes::openLoopbackSocket(SOCK_DGRAM);
  int port = socket.port;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::vector<uint8_t> question;

  LoopbackResolver() {
    // Started in the constructor's body, when `stop` and `question` are already initialised
    // although they are declared after the thread.
    thread = std::thread([this] {
      const int fd = socket.fd.get();
      uint8_t buf[512];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit lets the loop see `stop` even when no question comes.
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // Shorter than a DNS header, so the header bytes changed below would not all be there.
        if (n < 12) continue;
        question.assign(buf, buf + n);
        std::vector<uint8_t> stray(buf, buf + n);
        // Flipping every bit of the first id byte guarantees another id, whatever the question's
        // was. The response bit is set as well, so the id is what marks this reply as stray: the
        // lookup has to pass over it and go on waiting.
        stray[0] ^= 0xFF;
        stray[2] |= 0x80;
        ::sendto(fd, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        // The reply starts as a copy of the question, so it has the matching id and the same name.
        std::vector<uint8_t> r(buf, buf + n);
        r[2] |= 0x80;  // response
        r[7] = 2;      // two answers
        for (uint8_t last : {7, 8}) {
          r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, last});
        }
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~LoopbackResolver() {
    // The thread uses the socket and must be joined before the members go; destroying a thread
    // that is still joinable would end the process.
    stop = true;
    thread.join();
  }
};

TEST(PhysicalDialerResolver, AsksItsOwnServersForARecords) {
  LoopbackResolver server;
  PhysicalDialer d;
  d.timeout = 2s;
  d.resolverServers = {"127.0.0.1:" + std::to_string(server.port)};
  auto ips = d.lookupIPv4(Background(), "vpn.example.test");
  ASSERT_TRUE(ips.has_value()) << ips.error().message();
  // Both addresses in the order sent, which also shows that the stray reply was not taken for the
  // answer.
  EXPECT_EQ(*ips, (std::vector<IPv4Addr>{*IPv4Addr::parse("192.0.2.7"), *IPv4Addr::parse("192.0.2.8")}));
  // The question: recursion desired, one A/IN question in label form.
  ASSERT_GE(server.question.size(), 12u);
  EXPECT_EQ(server.question[2], 0x01);
  const std::vector<uint8_t> qname{3, 'v', 'p', 'n', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  // Compared up to the end of the packet, so an additional record behind the question would fail
  // here too.
  EXPECT_EQ(std::vector<uint8_t>(server.question.begin() + 12, server.question.end()), qname);
  // A literal needs no question.
  auto literal = d.lookupIPv4(Background(), "10.1.2.3");
  ASSERT_TRUE(literal.has_value());
  // The server would have given two addresses, so a single one shows that it was not asked.
  EXPECT_EQ(literal->size(), 1u);
}

// A UDP connect succeeds whether anyone listens or not: a silent first
// server must not decide the lookup, nor one that fails; a server that says
// the name does not exist does.
TEST(PhysicalDialerResolver, AsksTheNextServerWhenOneIsSilentOrFails) {
  LoopbackResolver good;
  fakes::LoopbackSocket silent = fakes::openLoopbackSocket(SOCK_DGRAM);  // takes questions, never answers
  // A port nobody listens on: a connected UDP socket learns of this as a refused connection, so
  // this server fails quickly where the other stays silent.
  const std::string refused = "127.0.0.1:" + std::to_string(fakes::freeLoopbackPort(SOCK_DGRAM));
  PhysicalDialer d;
  d.timeout = 3s;
  const std::vector<IPv4Addr> want{*IPv4Addr::parse("192.0.2.7"), *IPv4Addr::parse("192.0.2.8")};
  // Both kinds of bad first server must lead to the same answer from the good one behind it.
  for (const auto& first : {silent.hostPort(), refused}) {
    SCOPED_TRACE(first);
    d.resolverServers = {first, "127.0.0.1:" + std::to_string(good.port)};
    auto ips = d.lookupIPv4(Background(), "vpn.example.test");
    ASSERT_TRUE(ips.has_value()) << ips.error().message();
    EXPECT_EQ(*ips, want);
  }
  // Nobody reads this socket, so the question is still queued, and a poll that does not wait can
  // find it.
  pollfd asked{silent.fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&asked, 1, 0), 1) << "the silent server was asked first";

  // With no further server to turn to, the silence becomes the result, now after a short time-out
  // to keep the test quick.
  d.resolverServers = {silent.hostPort()};
  d.timeout = 300ms;
  auto none = d.lookupIPv4(Background(), "vpn.example.test");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().errnum(), ETIMEDOUT) << none.error().message();
  EXPECT_TRUE(none.error().message().starts_with("lookup vpn.example.test: i/o timeout")) << none.error().message();
}

// A lookup under way ends with the cancellation, not with its time-out.
TEST(PhysicalDialerResolver, ACancelledContextEndsTheLookupWithTheCancellation) {
  fakes::LoopbackSocket silent = fakes::openLoopbackSocket(SOCK_DGRAM);
  PhysicalDialer d;
  // Far longer than the test should take, so a lookup that ignored the cancellation would end late
  // and with a different error.
  d.timeout = 60s;
  d.resolverServers = {silent.hostPort()};
  auto ctx = WithCancel(Background());
  std::thread canceller([&] {
    // Cancels once the question has arrived, so the lookup is certainly waiting for its answer by
    // then; after 10 s it cancels anyway, so the test cannot hang on a question that never comes.
    pollfd asked{silent.fd.get(), POLLIN, 0};
    ::poll(&asked, 1, 10000);
    ctx.cancel();
  });
  auto ips = d.lookupIPv4(ctx.ctx, "vpn.example.test");
  // Joined before the first assertion, since an early return with the thread still joinable would
  // end the process.
  canceller.join();
  ASSERT_FALSE(ips.has_value());
  // The cause must still be found beneath the "lookup" text put in front of it, so callers can
  // tell a cancellation from a failed server.
  EXPECT_TRUE(errorIs(ips.error(), ErrContextCanceled)) << ips.error().message();
  EXPECT_EQ(ips.error().message(), "lookup vpn.example.test: context canceled");
}

}  // namespace
}  // namespace tessaro
