/*
 * Checks how the recovery manager works out which physical network the Mac is on: service, device,
 * address, router, DNS and Wi-Fi name. The first tests script single tool replies to pin down the
 * parsing; the later ones run whole detections on a simulated Mac, either automatic, starting from
 * the default route, or for an interface chosen in the config. The manager reaches config, network
 * manager and log through a client object, so each test builds that client first. The last tests
 * cover the DNS servers taken from a profile or a DHCP packet, and the profile's JSON form.
 */
#include "hostnet/network_recovery.h"

#include <gtest/gtest.h>

#include "manager_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using testing_hostnet::ManagerOverFake;
using testing_hostnet::ManagerOverSim;
using Strings = std::vector<std::string>;

// The session as the recovery manager sees it.
struct Client : RecoveryClient {
  // Both pointers are borrowed from the test's manager fixture, which is declared first and so
  // outlives the client.
  Config* config;
  NetworkManager* nm;
  Strings lines;
  Client(Config* c, NetworkManager* n) : config(c), nm(n) {}
  Config* recoveryConfig() override { return config; }
  NetworkManager* recoveryNetworkManager() override { return nm; }
  // Keeps category and plain text as one string, so a test can compare whole log lines. The number
  // and the bilingual text are ignored.
  void recoveryLog(int, std::string_view category, const std::string& text, const BilingualText&) override {
    lines.push_back(std::string(category) + " " + text);
  }
};

// Printed ahead of the services; the parser must not take it for one.
const std::string kHeader = "An asterisk (*) denotes that a network service is disabled.\n";

// A service marked (*) instead of numbered is still listed with its device. The Old VPN row has an
// empty device and does not appear. Blanks around a name are trimmed, but the one inside "Wi-Fi 2"
// stays.
TEST(ServiceOrderParse, ReadsServicesAndDevicesFromTheOrder) {
  ManagerOverFake m;
  m.fake->on("/usr/sbin/networksetup -listnetworkserviceorder",
             Reply::ok(kHeader +
                       "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
                       "(*) Bluetooth PAN\n(Hardware Port: Bluetooth PAN, Device: en7)\n\n"
                       "(2) *Old VPN\n(Hardware Port: L2TP, Device: )\n\n"
                       "(3)   Wi-Fi 2  \n(Hardware Port: Wi-Fi, Device: en10)\n"));
  Client client(&m.config, &m.nm);
  NetworkRecoveryManager rm(&client);
  auto services = rm.listDarwinNetworkServices();
  ASSERT_TRUE(services.has_value());
  EXPECT_EQ(*services, (std::vector<darwinNetworkService>{{"Wi-Fi", "en0"}, {"Bluetooth PAN", "en7"}, {"Wi-Fi 2", "en10"}}));
}

// The text of one getinfo reply and the three profile fields expected from it.
struct GetInfoCase {
  std::string name;
  std::string info;
  std::string ipMode;
  std::string ip;
  std::string router;
};
void PrintTo(const GetInfoCase& c, std::ostream* os) { *os << c.name; }
class ProfileBuild : public ::testing::TestWithParam<GetInfoCase> {};

TEST_P(ProfileBuild, ReadsModeAddressAndRouterFromGetinfo) {
  const auto& c = GetParam();
  ManagerOverFake m;
  m.fake->on("/usr/sbin/networksetup -getinfo Ethernet", Reply::ok(c.info));
  // This sentence, in place of addresses, is what makes the DNS mode "dhcp".
  m.fake->on("/usr/sbin/networksetup -getdnsservers Ethernet", Reply::ok("There aren't any DNS Servers set on Ethernet.\n"));
  m.fake->on("/usr/sbin/ipconfig getifaddr en5", Reply::exit(1));
  m.fake->on("/usr/sbin/ipconfig getoption en5 router", Reply::ok("10.1.0.1\n"));
  // The Wi-Fi query fails on a wired device. That leaves the SSID empty and must not fail the
  // profile.
  m.fake->on("/usr/sbin/networksetup -getairportnetwork en5",
             Reply::exit(4, "en5 is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n"));
  Client client(&m.config, &m.nm);
  NetworkRecoveryManager rm(&client);
  auto b = rm.buildDarwinPhysicalProfile({"Ethernet", "en5"});
  // The result carries an error and a profile side by side, so the error has to be checked
  // separately.
  ASSERT_TRUE(b.err.ok()) << b.err.message();
  EXPECT_EQ(b.profile.IPMode, c.ipMode);
  EXPECT_EQ(b.profile.IPAddress, c.ip);
  EXPECT_EQ(b.profile.Router, c.router);
  EXPECT_EQ(b.profile.DNSMode, "dhcp");
  EXPECT_EQ(b.profile.SSID, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileBuild,
    ::testing::ValuesIn(std::vector<GetInfoCase>{
        {"Manual", "Manual Configuration\nIP address: 10.1.0.5\nSubnet mask: 255.255.0.0\nRouter: 10.1.0.254\n", "static",
         "10.1.0.5", "10.1.0.254"},
        {"DhcpWinsOverManually", "Manually Using DHCP Router Address\nIP address: 10.1.0.5\n", "dhcp", "10.1.0.5",
         "10.1.0.1"},
        {"AddressWithoutKeyword", "IP address: 10.1.0.5\n", "static", "10.1.0.5", "10.1.0.1"},
        {"NeitherKeywordNorAddress", "IPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n", "unknown", "",
         "10.1.0.1"},
        {"LaterLineWins", "DHCP Configuration\nRouter: 10.1.0.2\nRouter: 10.1.0.3\n", "dhcp", "", "10.1.0.3"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ProfileBuild, ReturnsWhatItBuiltWithTheDNSError) {
  ManagerOverFake m;
  m.fake->on("/usr/sbin/networksetup -getinfo Ethernet", Reply::ok("Manual Configuration\nIP address: 10.1.0.5\n"));
  // One valid server does not save the reply: the unreadable second line makes the whole DNS
  // configuration an error. The address read before that step is still handed back.
  m.fake->on("/usr/sbin/networksetup -getdnsservers Ethernet", Reply::ok("10.1.0.53\ngarbage\n"));
  Client client(&m.config, &m.nm);
  NetworkRecoveryManager rm(&client);
  auto b = rm.buildDarwinPhysicalProfile({"Ethernet", "en5"});
  EXPECT_EQ(b.err.message(), "detect DNS configuration for Ethernet: unrecognized DNS configuration for Ethernet");
  EXPECT_EQ(b.profile.IPAddress, "10.1.0.5");
}

struct SsidCase {
  std::string name;
  Reply reply;
  std::string ssid;
};
void PrintTo(const SsidCase& c, std::ostream* os) { *os << c.name; }
class WifiName : public ::testing::TestWithParam<SsidCase> {};

// Cutting at the first colon keeps later ones in the name: "Current Wi-Fi Network: Cafe: Guest"
// gives "Cafe: Guest". The "not associated" sentence has no colon and gives an empty name.
TEST_P(WifiName, IsTheTextAfterTheFirstColon) {
  ManagerOverFake m;
  m.fake->on("/usr/sbin/networksetup -getairportnetwork en0", GetParam().reply);
  Client client(&m.config, &m.nm);
  EXPECT_EQ(NetworkRecoveryManager(&client).getDarwinSSID("en0"), GetParam().ssid);
}

// The Failure row prints text with a colon, so the exit status must count before the text does;
// otherwise the network would be called "x".
INSTANTIATE_TEST_SUITE_P(Table, WifiName,
                         ::testing::ValuesIn(std::vector<SsidCase>{
                             {"Associated", Reply::ok("Current Wi-Fi Network: HomeNet\n"), "HomeNet"},
                             {"ColonInName", Reply::ok("Current Wi-Fi Network: Cafe: Guest\n"), "Cafe: Guest"},
                             {"NotAssociated", Reply::ok("You are not associated with an AirPort network.\n"), ""},
                             {"Failure", Reply::exit(4, "Error: x\n"), ""},
                         }),
                         [](const auto& info) { return info.param.name; });

struct AddrCase {
  std::string name;
  Reply reply;
  std::string addr;  // empty: error
};
void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.name; }
class InterfaceAddress : public ::testing::TestWithParam<AddrCase> {};

// An IPv4-mapped address passes and keeps its spelling; it is not shortened to 192.168.1.20. Plain
// IPv6 and text that is no address are errors, as is a failed command.
TEST_P(InterfaceAddress, MustBeIPv4) {
  ManagerOverFake m;
  m.fake->on("/usr/sbin/ipconfig getifaddr en0", GetParam().reply);
  Client client(&m.config, &m.nm);
  auto r = NetworkRecoveryManager(&client).getDarwinInterfaceIPv4("en0");
  if (GetParam().addr.empty()) {
    EXPECT_FALSE(r.has_value());
  } else {
    EXPECT_EQ(r.value_or("?"), GetParam().addr);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InterfaceAddress,
                         ::testing::ValuesIn(std::vector<AddrCase>{
                             {"Plain", Reply::ok("192.168.1.20\n"), "192.168.1.20"},
                             {"Mapped", Reply::ok("::ffff:192.168.1.20\n"), "::ffff:192.168.1.20"},
                             {"IPv6", Reply::ok("fe80::1\n"), ""},
                             {"Garbage", Reply::ok("none\n"), ""},
                             {"Failure", Reply::exit(1), ""},
                         }),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- on the simulated Mac

struct SimProfileCase {
  // Names the simulated Mac to load; the other fields are the profile expected from it.
  std::string scenario;
  std::string service;
  std::string device;
  std::string ipMode;
  std::string ip;
  std::string mask;
  std::string router;
  std::string dnsMode;
  Strings dns;
  std::string ssid;
};
void PrintTo(const SimProfileCase& c, std::ostream* os) { *os << c.scenario; }
class ProfileOnSimulatedMac : public ::testing::TestWithParam<SimProfileCase> {};

// Runs the automatic detection from start to end. The gateway query afterwards must agree with the
// profile on router and device.
TEST_P(ProfileOnSimulatedMac, DetectsThePhysicalNetwork) {
  const auto& c = GetParam();
  ManagerOverSim m(c.scenario);
  Client client(&m.config, &m.nm);
  NetworkRecoveryManager rm(&client);
  auto p = rm.DetectCurrentPhysicalProfile();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->ServiceName, c.service);
  EXPECT_EQ(p->InterfaceName, c.device);
  EXPECT_EQ(p->IPMode, c.ipMode);
  EXPECT_EQ(p->IPAddress, c.ip);
  EXPECT_EQ(p->SubnetMask, c.mask);
  EXPECT_EQ(p->Router, c.router);
  EXPECT_EQ(p->DNSMode, c.dnsMode);
  EXPECT_EQ(p->DNSServers, c.dns);
  EXPECT_EQ(p->SSID, c.ssid);
  auto gw = rm.DetectPhysicalGateway();
  EXPECT_EQ(gw.router, c.router);
  EXPECT_EQ(gw.interfaceName, c.device);
}

// For the DHCP rows the server list is empty: the profile holds servers set on the service, not
// those handed out by the lease. The static row has its own two, in order.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileOnSimulatedMac,
    ::testing::ValuesIn(std::vector<SimProfileCase>{
        {"wifi-dhcp", "Wi-Fi", "en0", "dhcp", "192.168.1.20", "255.255.255.0", "192.168.1.1", "dhcp", {}, "HomeNet"},
        {"ethernet-static", "Ethernet", "en5", "static", "10.20.30.40", "255.255.252.0", "10.20.28.1", "static",
         {"10.20.28.53", "10.20.28.54"}, ""},
        {"two-services", "Wi-Fi", "en0", "dhcp", "192.168.1.20", "255.255.255.0", "192.168.1.1", "dhcp", {}, "HomeNet"},
        {"lookalikes", "Wi-Fi", "en1", "dhcp", "192.168.1.20", "255.255.255.0", "192.168.1.1", "dhcp", {},
         "Cafe: Guest"},
    }),
    [](const auto& info) {
      std::string n = info.param.scenario;
      // Test names may not contain a dash, so "wifi-dhcp" becomes "wifidhcp".
      std::erase(n, '-');
      return n;
    });

TEST(ProfileOnSimulatedMac, BuildsOnlyTheDefaultRoutesServiceWhenItIsActive) {
  ManagerOverSim m("two-services");
  Client client(&m.config, &m.nm);
  ASSERT_TRUE(NetworkRecoveryManager(&client).detectAutomaticPhysicalProfileDarwin().has_value());
  // The search covers whole command lines, so a query of any kind that names the Ethernet service
  // would fail the test.
  for (const auto& call : m.sim->calls()) EXPECT_EQ(call.find("Ethernet"), std::string::npos) << call;
}

TEST(ProfileOnSimulatedMac, WalksThePhysicalServicesWhenTheDefaultRouteIsATunnel) {
  ManagerOverSim m("two-services");
  auto st = m.state();
  // Adds a default route through a tunnel device. Since utun4 belongs to no physical service,
  // detection has to try the services themselves, and Wi-Fi is the one it returns.
  st.extraRoutes.push_back({"default", "10.8.0.1", "UGSc", "utun4"});
  ASSERT_TRUE(m.sim->setState(st).ok());
  Client client(&m.config, &m.nm);
  auto p = NetworkRecoveryManager(&client).detectAutomaticPhysicalProfileDarwin();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ServiceName, "Wi-Fi");
}

TEST(ProfileOnSimulatedMac, FailsWithoutAnyActiveNetwork) {
  ManagerOverSim m("no-network");
  Client client(&m.config, &m.nm);
  NetworkRecoveryManager rm(&client);
  auto p = rm.DetectCurrentPhysicalProfile();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "no active macOS physical network profile detected");
  auto gw = rm.DetectPhysicalGateway();
  EXPECT_EQ(gw.router, "");
  // One line after two calls: the profile detection just returns its error, while the gateway
  // query logs it and answers with an empty router.
  ASSERT_EQ(client.lines.size(), 1u);
  EXPECT_EQ(client.lines[0], "NET Failed to detect current physical gateway profile: no active macOS physical network "
                             "profile detected");
  // A null client is reported as an error and not dereferenced.
  EXPECT_EQ(NetworkRecoveryManager(nullptr).DetectCurrentPhysicalProfile().error().message(),
            "network recovery manager is not initialized");
}

// A choice of interface on one simulated Mac, with either the error text or the index expected.
struct SelectedCase {
  std::string name;
  std::string scenario;
  std::string choice;
  std::string error;  // empty: success
  int index = 0;      // the profile's interface index on success
  // Adjusts the simulated Mac before detection; null leaves the scenario as it is. The defaults
  // here and on index let rows leave out the trailing fields.
  std::function<void(machost::State&)> change = nullptr;
};
void PrintTo(const SelectedCase& c, std::ostream* os) { *os << c.name; }
class SelectedInterface : public ::testing::TestWithParam<SelectedCase> {};

// The chosen interface is the only candidate: when it cannot be used the result is an error, with
// no move to another interface that works.
TEST_P(SelectedInterface, DetectsOnlyTheChosenInterface) {
  const auto& c = GetParam();
  ManagerOverSim m(c.scenario);
  if (c.change) {
    auto st = m.state();
    c.change(st);
    // An Error tests true on failure, so this asserts that the change was accepted.
    ASSERT_FALSE(m.sim->setState(st));
  }
  m.config.PhysicalInterface = c.choice;
  Client client(&m.config, &m.nm);
  auto p = NetworkRecoveryManager(&client).DetectCurrentPhysicalProfile();
  if (c.error.empty()) {
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->InterfaceName, c.choice);
    EXPECT_EQ(p->InterfaceIndex, c.index) << "the live index, for binding sockets";
    // With a choice made, the default route has no say, so the route tool must not be run.
    for (const auto& call : m.sim->calls()) EXPECT_EQ(call.find("/sbin/route"), std::string::npos) << call;
  } else {
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.error);
  }
}

// The first row picks en5 although Wi-Fi en0 carries the default route. Unplugged, down and
// point-to-point devices share one message, while a device without a service and a tunnel get
// their own. A connected interface without a router is refused as well, since the profile would
// have no gateway.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectedInterface,
    ::testing::ValuesIn(std::vector<SelectedCase>{
        {"NotTheDefaultRoute", "two-services", "en5", "", 7},
        {"Unplugged", "wifi-dhcp", "en5", "selected network interface en5 is not connected"},
        {"AdministrativelyDown", "two-services", "en5", "selected network interface en5 is not connected", 0,
         [](machost::State& st) { st.findInterface("en5")->up = false; }},
        {"PointToPointDevice", "two-services", "en5", "selected network interface en5 is not connected", 0,
         [](machost::State& st) { st.findInterface("en5")->pointToPoint = true; }},
        {"NoRouter", "two-services", "en5", "selected network interface en5 has no usable IPv4 gateway", 0,
         [](machost::State& st) { st.findService("Ethernet")->router = ""; }},
        {"NoSuchService", "wifi-dhcp", "en9",
         "selected network interface en9 is unavailable; select another interface or Automatic"},
        {"Tunnel", "wifi-dhcp", "utun3", "select a physical network interface, not utun3"},
        {"LookalikeDevice", "lookalikes", "en1", "", 5},
    }),
    [](const auto& info) { return info.param.name; });

// The profile's own list is filtered first. With just a loopback server nothing is left, and in
// dhcp mode the servers then come from the DHCP packet. In static mode there is no such fallback
// and the answer stays empty.
TEST(SelectedPhysicalDNS, FallsBackToTheDHCPPacket) {
  ManagerOverSim m("wifi-dhcp");
  PhysicalNetworkProfile p;
  p.InterfaceName = "en0";
  p.DNSMode = "dhcp";
  p.DNSServers = {"127.0.0.1"};
  EXPECT_EQ(m.nm.selectedPhysicalDNSServers(p), Strings{"192.168.1.1"});
  p.DNSMode = "static";
  EXPECT_EQ(m.nm.selectedPhysicalDNSServers(p), Strings{});
  p.DNSServers = {" 10.0.0.53", "10.0.0.53", "::1"};
  EXPECT_EQ(m.nm.selectedPhysicalDNSServers(p), Strings{"10.0.0.53"});
}

// The list runs to the closing brace, even across lines, and ",," yields no empty entry. The
// router option has the same shape but is not read as DNS.
TEST(SelectedPhysicalDNS, SplitsThePacketsServersOnCommasBlanksTabsAndLineFeeds) {
  struct Row {
    std::string packet;
    Strings servers;
  };
  for (const Row& r : std::vector<Row>{
           {"domain_name_server (ip_mult): {10.1.1.1, 10.1.1.2}\n", {"10.1.1.1", "10.1.1.2"}},
           {"domain_name_server (ip_mult): {10.1.1.1 10.1.1.2}\n", {"10.1.1.1", "10.1.1.2"}},
           {"domain_name_server (ip_mult): {10.1.1.1\t10.1.1.2,,10.1.1.3}\n", {"10.1.1.1", "10.1.1.2", "10.1.1.3"}},
           {"op = BOOTREPLY\ndomain_name_server (ip_mult):\n  {10.1.1.1,\n   10.1.1.2}\nend\n", {"10.1.1.1", "10.1.1.2"}},
           {"router (ip_mult): {10.1.1.1}\n", {}},
           {"domain_name_server (ip_mult): {}\n", {}},
       })
    EXPECT_EQ(parseDHCPPacketDNSServers(r.packet), r.servers) << r.packet;

  // Through the manager, the pieces are filtered like any other server list.
  ManagerOverFake m;
  m.fake->on("/usr/sbin/ipconfig getpacket en0",
             Reply::ok("domain_name_server (ip_mult): {192.168.1.1 192.168.1.1\t127.0.0.1\n 9.9.9.9}\n"));
  // No servers are set on the profile, so the packet is the one source.
  PhysicalNetworkProfile p;
  p.InterfaceName = "en0";
  p.DNSMode = "dhcp";
  EXPECT_EQ(m.nm.selectedPhysicalDNSServers(p), (Strings{"192.168.1.1", "9.9.9.9"}));
}

TEST(PhysicalProfileJson, RoundTripsWithTheStoredKeysAndRefusesUnknownMembers) {
  PhysicalNetworkProfile p;
  p.ServiceName = "Wi-Fi";
  p.InterfaceName = "en0";
  p.IPMode = "dhcp";
  p.DNSMode = "static";
  p.DNSServers = {"10.0.0.53"};
  p.Router = "192.168.1.1";
  // The odd five nanoseconds show that the stored time keeps full precision, as nine fraction
  // digits.
  p.CapturedAt = WallTime{} + std::chrono::seconds(1797000000) + std::chrono::nanoseconds(5);
  Json j = physicalProfileToJson(p);
  // Empty fields such as address, mask and SSID are left out, not written as empty strings. The
  // exact text is compared, so renaming or reordering a key fails here.
  EXPECT_EQ(j.dump(), "{\"service_name\":\"Wi-Fi\",\"interface_name\":\"en0\",\"ip_mode\":\"dhcp\",\"dns_mode\":"
                      "\"static\",\"router\":\"192.168.1.1\",\"dns_servers\":[\"10.0.0.53\"],\"captured_at\":"
                      "\"2026-12-11T14:40:00.000000005Z\"}");
  auto back = physicalProfileFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compared as JSON, so what was read back must also write out the same.
  EXPECT_EQ(physicalProfileToJson(*back), j);
  // One unknown member is enough to refuse the whole profile.
  j["extra"] = 1;
  EXPECT_FALSE(physicalProfileFromJson(j).has_value());
  EXPECT_TRUE(p.HasIdentity());
  EXPECT_TRUE(p.HasUsableDNSRestoreTarget());
  p.DNSServers.clear();
  // Static mode without servers leaves nothing to restore, although the profile still names its
  // service and interface.
  EXPECT_FALSE(p.HasUsableDNSRestoreTarget());
  EXPECT_FALSE(PhysicalNetworkProfile{}.HasIdentity());
}

}  // namespace
}  // namespace tessaro
