/*
 * Runs Mac network command lines through MacHostSimulator and compares the results, and the state
 * the simulated Mac holds afterwards, with expected values. scenario() supplies a seeded state and
 * runOn() turns an argument list into a CommandSpec. The table checks one command per row on a
 * fresh simulator, and the single tests cover the rest, such as sessions and settings that change.
 * Within a test, commands sent to the same simulator build on each other, so their order matters.
 * A test changes the Mac from outside by editing a State of its own and handing it over with
 * setState().
 */
#include "platform/mac_host_sim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tessaro {
namespace {

// An unknown name is reported with EXPECT and answered with a blank State, so the caller goes on
// without dereferencing an empty optional. ASSERT would not compile here, because it returns
// without a value.
machost::State scenario(const std::string& name) {
  auto st = machost::seedScenario(name);
  EXPECT_TRUE(st.has_value()) << name;
  return st ? *st : machost::State{};
}

// argv must hold at least the program, since argv[0] is read and the arguments start one past it.
// Without input the spec's stdinData stays nullopt, which is not the same as an empty string. With
// merge set, a tool's error text is expected in output rather than in errorOutput.
CommandResult runOn(MacHostSimulator& sim, std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                    bool merge = false) {
  CommandSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdinData = std::move(input);
  spec.mergeOutput = merge;
  return sim.run(spec);
}

// One row: a command line on a seeded Mac and what the Mac prints.
struct OutputCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits.
  std::string name;
  std::string scenario;
  std::vector<std::string> argv;
  // Also decides which error the test expects: 0 wants an ok err, and another value wants
  // ErrCommandExit.
  int exitCode;
  std::string output;       // exact standard output
  std::string errorOutput;  // exact standard error
};

// Without this, googletest would print a failing row's parameter as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class MacHostSimOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(MacHostSimOutput, PrintsWhatAMacPrints) {
  const auto& c = GetParam();
  // Each row gets its own simulator, so rows can stand in whatever order and cannot see each
  // other's effects.
  MacHostSimulator sim(scenario(c.scenario));
  auto r = runOn(sim, c.argv);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.errorOutput, c.errorOutput);
  // A command that ran and exited non-zero has to be told apart from one that could not start. The
  // latter gives ErrCommandStart, which the sudo test further down checks.
  if (c.exitCode == 0) EXPECT_TRUE(r.err.ok()) << r.err.message();
  else EXPECT_TRUE(errorIs(r.err, ErrCommandExit));
}

// The disabled service shows an asterisk in place of its number and uses none up: Bluetooth PAN
// stands between (2) and (3), so Thunderbolt Bridge is 3 and not 4.
const std::string kOrderWifi =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
    "(2) Ethernet\n(Hardware Port: Ethernet, Device: en5)\n\n"
    "(*) Bluetooth PAN\n(Hardware Port: Bluetooth PAN, Device: en7)\n\n"
    "(3) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n\n";

// The tools differ in where errors go: networksetup prints them on standard output and exits with
// 4, while ifconfig, route, sysctl and killall use standard error and exit with 1. Some values are
// derived. In IfconfigSlash22 the mask's third octet is 252, so the address octet 30 belongs to
// the block 28 to 31 and the broadcast address has 31 there. The DHCP lease 0x15180 is 86400
// seconds, one day, and the options count of 8 includes the closing "end" line.
INSTANTIATE_TEST_SUITE_P(
    Table, MacHostSimOutput,
    ::testing::ValuesIn(std::vector<OutputCase>{
        {"ServiceOrder", "wifi-dhcp", {"/usr/sbin/networksetup", "-listnetworkserviceorder"}, 0, kOrderWifi, ""},
        {"AllServicesMarkDisabledOnes", "wifi-dhcp", {"networksetup", "-listallnetworkservices"}, 0,
         "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n*Bluetooth PAN\n"
         "Thunderbolt Bridge\n",
         ""},
        {"GetInfoDhcp", "wifi-dhcp", {"/usr/sbin/networksetup", "-getinfo", "Wi-Fi"}, 0,
         "DHCP Configuration\nIP address: 192.168.1.20\nSubnet mask: 255.255.255.0\nRouter: 192.168.1.1\n"
         "Client ID: \nIPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\nWi-Fi ID: a4:83:e7:12:34:56\n",
         ""},
        {"GetInfoManual", "ethernet-static", {"/usr/sbin/networksetup", "-getinfo", "Ethernet"}, 0,
         "Manual Configuration\nIP address: 10.20.30.40\nSubnet mask: 255.255.252.0\nRouter: 10.20.28.1\n"
         "IPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\nEthernet Address: 00:e0:4c:68:01:02\n",
         ""},
        {"GetInfoUnplugged", "no-network", {"/usr/sbin/networksetup", "-getinfo", "Wi-Fi"}, 0,
         "DHCP Configuration\nClient ID: \nIPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n"
         "Wi-Fi ID: a4:83:e7:12:34:56\n",
         ""},
        {"GetInfoUnknownService", "wifi-dhcp", {"/usr/sbin/networksetup", "-getinfo", "Wi-Fi 2"}, 4,
         "Wi-Fi 2 is not a recognized network service.\n** Error: The parameters were not valid.\n", ""},
        {"DnsServersFromDhcp", "wifi-dhcp", {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}, 0,
         "There aren't any DNS Servers set on Wi-Fi.\n", ""},
        {"DnsServersSetByHand", "ethernet-static", {"/usr/sbin/networksetup", "-getdnsservers", "Ethernet"}, 0,
         "10.20.28.53\n10.20.28.54\n", ""},
        {"AirportNetwork", "wifi-dhcp", {"/usr/sbin/networksetup", "-getairportnetwork", "en0"}, 0,
         "Current Wi-Fi Network: HomeNet\n", ""},
        {"AirportNotAssociated", "no-network", {"/usr/sbin/networksetup", "-getairportnetwork", "en0"}, 0,
         "You are not associated with an AirPort network.\n", ""},
        {"AirportOnWiredDevice", "wifi-dhcp", {"/usr/sbin/networksetup", "-getairportnetwork", "en5"}, 4,
         "en5 is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n", ""},
        {"IfconfigList", "wifi-dhcp", {"/sbin/ifconfig", "-l"}, 0, "lo0 gif0 en0 en5 en7 bridge0 awdl0\n", ""},
        {"IfconfigOneInterface", "wifi-dhcp", {"/sbin/ifconfig", "en0"}, 0,
         "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
         "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
         "\tether a4:83:e7:12:34:56\n"
         "\tinet6 fe80::1c2b:3d4e:5f60:7182%en0 prefixlen 64 secured scopeid 0x6 \n"
         "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
         "\tnd6 options=201<PERFORMNUD,DAD>\n\tmedia: autoselect\n\tstatus: active\n",
         ""},
        {"IfconfigSlash22", "ethernet-static", {"/sbin/ifconfig", "en5"}, 0,
         "en5: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
         "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n"
         "\tether 00:e0:4c:68:01:02\n"
         "\tinet6 fe80::1c2b:3d4e:5f60:7182%en5 prefixlen 64 secured scopeid 0x7 \n"
         "\tinet 10.20.30.40 netmask 0xfffffc00 broadcast 10.20.31.255\n"
         "\tnd6 options=201<PERFORMNUD,DAD>\n\tmedia: autoselect\n\tstatus: active\n",
         ""},
        {"IfconfigUnknown", "wifi-dhcp", {"/sbin/ifconfig", "en1"}, 1, "", "ifconfig: interface en1 does not exist\n"},
        {"GetIfAddr", "wifi-dhcp", {"/usr/sbin/ipconfig", "getifaddr", "en0"}, 0, "192.168.1.20\n", ""},
        {"GetIfAddrWithoutAddress", "wifi-dhcp", {"/usr/sbin/ipconfig", "getifaddr", "en5"}, 1, "", ""},
        {"DhcpRouterOption", "wifi-dhcp", {"/usr/sbin/ipconfig", "getoption", "en0", "router"}, 0, "192.168.1.1\n", ""},
        {"NoDhcpOptionOnStaticService", "ethernet-static", {"/usr/sbin/ipconfig", "getoption", "en5", "router"}, 1, "",
         ""},
        {"DhcpPacket", "wifi-dhcp", {"/usr/sbin/ipconfig", "getpacket", "en0"}, 0,
         "op = BOOTREPLY\nhtype = 1\nflags = 0\nhlen = 6\nhops = 0\nxid = 0x1d7c2b4e\nsecs = 0\n"
         "ciaddr = 192.168.1.20\nyiaddr = 192.168.1.20\nsiaddr = 192.168.1.1\ngiaddr = 0.0.0.0\n"
         "chaddr = a4:83:e7:12:34:56\nsname = \nfile = \noptions:\nOptions count is 8\n"
         "dhcp_message_type (uint8): ACK 0x5\nserver_identifier (ip): 192.168.1.1\nlease_time (uint32): 0x15180\n"
         "subnet_mask (ip): 255.255.255.0\nrouter (ip_mult): {192.168.1.1}\n"
         "domain_name_server (ip_mult): {192.168.1.1}\ndomain_name (string): lan\nend (none): \n",
         ""},
        {"DefaultRoute", "ethernet-static", {"/sbin/route", "-n", "get", "default"}, 0,
         "   route to: default\ndestination: default\n       mask: default\n    gateway: 10.20.28.1\n"
         "  interface: en5\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
         " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
         "       0         0         0         0         0         0      1500         0 \n",
         ""},
        {"NoDefaultRoute", "no-network", {"/sbin/route", "-n", "get", "default"}, 1, "",
         "route: writing to routing socket: not in table\n"},
        {"SysctlRead", "wifi-dhcp", {"/usr/sbin/sysctl", "net.inet6.ip6.forwarding"}, 0, "net.inet6.ip6.forwarding: 0\n",
         ""},
        {"SysctlUnknown", "wifi-dhcp", {"/usr/sbin/sysctl", "net.inet.nothing"}, 1, "",
         "sysctl: unknown oid 'net.inet.nothing'\n"},
        {"PingRouter", "wifi-dhcp", {"/sbin/ping", "-c", "1", "-t", "2", "192.168.1.1"}, 0,
         "PING 192.168.1.1 (192.168.1.1): 56 data bytes\n64 bytes from 192.168.1.1: icmp_seq=0 ttl=64 time=1.204 ms\n\n"
         "--- 192.168.1.1 ping statistics ---\n1 packets transmitted, 1 packets received, 0.0% packet loss\n"
         "round-trip min/avg/max/stddev = 1.204/1.204/1.204/0.000 ms\n",
         ""},
        {"PingWithoutNetwork", "no-network", {"/sbin/ping", "-c", "1", "192.168.1.1"}, 2,
         "PING 192.168.1.1 (192.168.1.1): 56 data bytes\nRequest timeout for icmp_seq 0\n\n"
         "--- 192.168.1.1 ping statistics ---\n1 packets transmitted, 0 packets received, 100.0% packet loss\n",
         ""},
        {"KillallUnknownProcess", "wifi-dhcp", {"/usr/bin/killall", "-HUP", "configd"}, 1, "",
         "No matching processes were found\n"},
    }),
    [](const auto& info) { return info.param.name; });

// The table has to show the network, not the interface's own address. For the /22, the third octet
// 30 masked with 252 gives 28, so the row starts at 28 although the address has 30.
TEST(MacHostSim, DerivesTheTrueNetworkOfSlash22AndSlash25InTheRoutingTable) {
  MacHostSimulator wide(scenario("ethernet-static"));
  auto r = runOn(wide, {"/usr/sbin/netstat", "-rn", "-f", "inet"});
  ASSERT_TRUE(r.err.ok());
  // The leading newline ties the match to the start of a row, and the spaces are part of the
  // check: the destination is padded to 19 characters, here 13 of text and 6 of blank. link#7
  // carries the index of en5, the same 7 that ifconfig prints as its scope id.
  EXPECT_NE(r.output.find("\n10.20.28.0/22      link#7"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\ndefault            10.20.28.1         UGScg                  en5"), std::string::npos)
      << r.output;

  MacHostSimulator narrow(scenario("two-services"));
  r = runOn(narrow, {"/usr/sbin/netstat", "-rn"});
  // A /25 splits the last octet at 128, so the network has to keep 128 there instead of being cut
  // to 0.
  EXPECT_NE(r.output.find("\n172.16.5.128/25    link#7"), std::string::npos) << r.output;
  // A /24 is written in netstat's short form, with the zero octet and the prefix length left out,
  // so a search for the full network text would not find it.
  EXPECT_NE(r.output.find("\n192.168.1          link#6"), std::string::npos) << r.output;
  // Without "-f inet" the IPv6 section is printed as well.
  EXPECT_NE(r.output.find("Internet6:"), std::string::npos);
}

// The dump is compared from its first character, because the first resolver is the one ordinary
// lookups use. It comes from the primary service, en0, until a global DNS list takes its place.
TEST(MacHostSim, ResolverDumpFollowsThePrimaryServiceAndTheGlobalOverride) {
  auto st = scenario("wifi-dhcp");
  MacHostSimulator sim(st);
  auto r = runOn(sim, {"/usr/sbin/scutil", "--dns"});
  EXPECT_TRUE(r.output.starts_with("DNS configuration\n\nresolver #1\n  search domain[0] : lan\n"
                                   "  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)\n"))
      << r.output;
  // The scoped section describes the same server per interface. Its resolver has no search domain
  // line, and its flags say Scoped.
  EXPECT_NE(r.output.find("DNS configuration (for scoped queries)\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n"
                          "  if_index : 6 (en0)\n  flags    : Scoped, Request A records\n"),
            std::string::npos)
      << r.output;
  // The resolver for the local domain is answered by multicast DNS and is listed beside the
  // service's own.
  EXPECT_NE(r.output.find("  domain   : local\n  options  : mdns\n"), std::string::npos);

  // Editing st alone does not reach the simulator; setState() has to hand it over before the next
  // command runs.
  st.globalDNS = {"10.8.0.1"};
  ASSERT_TRUE(sim.setState(st).ok());
  r = runOn(sim, {"/usr/sbin/scutil", "--dns"});
  // With the override in place the server line is followed directly by the flags. The search
  // domain and the interface line belonged to the service's resolver and must be gone from this
  // one.
  EXPECT_TRUE(r.output.starts_with("DNS configuration\n\nresolver #1\n  nameserver[0] : 10.8.0.1\n  flags")) << r.output;
}

// Both services are connected here, so the order is what is being tested: en0 opens the list and
// the closing summary names en0 before en5.
TEST(MacHostSim, NetworkInformationListsConnectedInterfacesPrimaryFirst) {
  MacHostSimulator sim(scenario("two-services"));
  auto r = runOn(sim, {"/usr/sbin/scutil", "--nwi"});
  EXPECT_TRUE(r.output.starts_with("Network information\n\nIPv4 network interface information\n"
                                   "     en0 : flags      : 0x5 (IPv4,DNS)\n           address    : 192.168.1.20\n"))
      << r.output;
  EXPECT_TRUE(r.output.ends_with("Network interfaces: en0 en5\n")) << r.output;
}

// scutil takes its commands from standard input, one per line and closed with quit. The sessions
// run on one simulator, so the second remove finds the key already gone.
TEST(MacHostSim, ScutilSessionRemovesTheGlobalOverrideOnceThenSaysNoSuchKey) {
  auto st = scenario("wifi-dhcp");
  st.globalDNS = {"10.8.0.1", "10.8.0.2"};
  MacHostSimulator sim(st);
  auto show = runOn(sim, {"/usr/sbin/scutil"}, std::string("show State:/Network/Global/DNS\nquit\n"));
  // The key is a view of globalDNS: the array index follows the order of the list, and that order
  // is the one in which servers are asked.
  EXPECT_EQ(show.output, "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 10.8.0.1\n    1 : 10.8.0.2\n  }\n}\n");
  auto first = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/scutil"}, std::string("remove State:/Network/Global/DNS\nquit\n"));
  EXPECT_TRUE(first.err.ok());
  // A remove that worked prints nothing, so empty output is how a caller tells it from the "No
  // such key" answer below.
  EXPECT_EQ(first.output, "");
  EXPECT_TRUE(sim.state()->globalDNS.empty());
  auto second = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/scutil"}, std::string("remove State:/Network/Global/DNS\nquit\n"));
  // The text has two leading spaces and comes on standard output, where a caller has to look for
  // it.
  EXPECT_EQ(second.output, "  No such key\n");

  // A value is built up before it is stored: d.init starts an empty dictionary, d.add puts the
  // servers in it, with * marking them as an array, and set writes it to the key. Left out, the *
  // would be read as no array.
  auto set = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/scutil"},
                   std::string("d.init\nd.add ServerAddresses * 10.9.0.1 10.9.0.2\nset State:/Network/Global/DNS\nquit\n"));
  EXPECT_TRUE(set.err.ok());
  EXPECT_EQ(sim.state()->globalDNS, (std::vector<std::string>{"10.9.0.1", "10.9.0.2"}));
}

// The steps share one simulator whose user is not root. Each refusal is followed, at once or a
// little later, by a look at the service, because a refused command must leave its settings as
// they were.
TEST(MacHostSim, ChangesServiceSettingsOnlyAsRootAndRefusesBadInput) {
  auto st = scenario("wifi-dhcp");
  st.runningAsRoot = false;
  MacHostSimulator sim(st);
  auto denied = runOn(sim, {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "10.0.0.53"});
  // Missing rights have their own exit code, 14, apart from the 4 used for bad parameters, so a
  // caller can tell which of the two to act on.
  EXPECT_EQ(denied.exitCode, 14);
  EXPECT_EQ(denied.output, "** Error: Command requires admin privileges.\n");
  EXPECT_TRUE(sim.state()->findService("Wi-Fi")->dns.empty());

  // sudo gives the rights for this one command. The list mixes an IPv4 and an IPv6 server and has
  // to be kept in the order given.
  auto viaSudo = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "10.0.0.53",
                             "fd00::53"});
  EXPECT_TRUE(viaSudo.err.ok()) << viaSudo.output;
  EXPECT_EQ(sim.state()->findService("Wi-Fi")->dns, (std::vector<std::string>{"10.0.0.53", "fd00::53"}));

  // Three octets are not an address. The blank before the line break in the expected message
  // belongs to the tool's text.
  auto bad = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "10.0.0"});
  EXPECT_EQ(bad.exitCode, 4);
  EXPECT_EQ(bad.output, "10.0.0 is not a valid IP address. \n** Error: The parameters were not valid.\n");
  auto unknown = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setv6off", "Wi-Fi 2"});
  EXPECT_EQ(unknown.exitCode, 4);
  // The two servers set through sudo are still there, so neither the bad address nor the unknown
  // service touched Wi-Fi.
  EXPECT_EQ(sim.state()->findService("Wi-Fi")->dns.size(), 2u);

  // The word "empty" is a keyword that clears the list, not a server name. The tool is also found
  // by its bare name here, as it is by its full path above.
  auto cleared = runOn(sim, {"/usr/bin/sudo", "-n", "networksetup", "-setdnsservers", "Wi-Fi", "empty"});
  EXPECT_TRUE(cleared.err.ok());
  EXPECT_TRUE(sim.state()->findService("Wi-Fi")->dns.empty());
}

// Two kinds of failure are kept apart. When sudo refuses, a process ran and exited with 1; when
// the program does not exist, nothing started and err carries ErrCommandStart.
TEST(MacHostSim, SudoRefusesWithoutAPasswordAndUnknownProgramsDoNotStart) {
  auto st = scenario("wifi-dhcp");
  st.sudoNeedsPassword = true;
  MacHostSimulator sim(st);
  // Output is merged for this call, which is why sudo's complaint is read from output below.
  // Unmerged, as in the last step of this test, it is in errorOutput.
  auto r = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/bin/dscacheutil", "-flushcache"}, std::nullopt, true);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "sudo: a password is required\n");
  // The counter shows that the command behind sudo did not run, which the exit code alone would
  // not prove.
  EXPECT_EQ(sim.state()->counters.dnsCacheFlushes, 0);

  // The directory counts: the same tool is found under /usr/sbin and by its bare name, but not
  // under /bin.
  auto wrongPath = runOn(sim, {"/bin/networksetup", "-listallnetworkservices"});
  EXPECT_TRUE(errorIs(wrongPath.err, ErrCommandStart));
  // ENOENT is what starting a missing file gives, so callers can treat the simulator's answer like
  // a real one.
  EXPECT_EQ(wrongPath.err.errnum(), ENOENT);
  auto linuxTool = runOn(sim, {"ip", "route"});
  EXPECT_TRUE(errorIs(linuxTool.err, ErrCommandStart));

  st.sudoNeedsPassword = false;
  ASSERT_TRUE(sim.setState(st).ok());
  // Here sudo itself starts and only then fails to find the tool, so the result is exit code 1
  // with a message and not a start error.
  auto sudoUnknown = runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/pfctl", "-s", "rules"});
  EXPECT_EQ(sudoUnknown.exitCode, 1);
  EXPECT_EQ(sudoUnknown.errorOutput, "sudo: /usr/sbin/pfctl: command not found\n");
}

TEST(MacHostSim, IfconfigConfiguresATunnelInterfaceItHasNotSeenYet) {
  MacHostSimulator sim(scenario("wifi-dhcp"));
  EXPECT_EQ(runOn(sim, {"ifconfig", "utun4"}).exitCode, 1) << "showing does not create";
  // A change, unlike a query, brings the tunnel interface into being; the mtu and address commands
  // after it work on the same entry.
  EXPECT_TRUE(runOn(sim, {"ifconfig", "utun4", "up"}).err.ok());
  EXPECT_TRUE(runOn(sim, {"ifconfig", "utun4", "mtu", "1400"}).err.ok());
  EXPECT_TRUE(runOn(sim, {"ifconfig", "utun4", "inet", "10.0.0.2", "10.0.0.2", "netmask", "255.255.255.255"}).err.ok());
  auto shown = runOn(sim, {"ifconfig", "utun4"});
  // rfind with position 0 matches only at the start of the text. The flags are a sum of bits in
  // hexadecimal: 8000 for MULTICAST, 40 for RUNNING, 10 for POINTOPOINT and 1 for UP make 8051.
  EXPECT_EQ(shown.output.rfind("utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n", 0), 0u)
      << shown.output;
  // A point-to-point interface prints its peer after the arrow and no broadcast address. The mask
  // given in dotted form comes back as hexadecimal.
  EXPECT_NE(shown.output.find("\tinet 10.0.0.2 --> 10.0.0.2 netmask 0xffffffff\n"), std::string::npos) << shown.output;

  struct Refused {
    std::vector<std::string> argv;
    std::string err;
  };
  // The refusals cover an mtu that is not a number, a number that is refused as an mtu, an
  // incomplete address, an interface whose address comes from its service, and a name that "up"
  // does not create, unlike utun4. Each message names the offending value or interface.
  for (const Refused& r : {Refused{{"ifconfig", "utun4", "mtu", "14x"}, "ifconfig: 14x: bad value\n"},
                           Refused{{"ifconfig", "utun4", "mtu", "40"}, "ifconfig: 40: bad value\n"},
                           Refused{{"ifconfig", "utun4", "inet", "10.0.0", "10.0.0.2", "netmask", "255.255.255.255"},
                                   "ifconfig: 10.0.0: bad value\n"},
                           Refused{{"ifconfig", "en0", "inet", "10.0.0.2", "10.0.0.2", "netmask", "255.255.255.255"},
                                   "ifconfig: en0: address owned by its service\n"},
                           Refused{{"ifconfig", "eth7", "up"}, "ifconfig: interface eth7 does not exist\n"}}) {
    auto out = runOn(sim, r.argv);
    EXPECT_EQ(out.exitCode, 1) << r.err;
    EXPECT_EQ(out.errorOutput, r.err);
  }
  // The two refused mtu values came after 1400 was set, so 1400 must still stand.
  EXPECT_EQ(sim.state()->findInterface("utun4")->mtu, 1400);

  // A fresh simulator is needed, because the first one already has utun4 and could not show
  // whether a refused command creates it.
  auto st = scenario("wifi-dhcp");
  st.runningAsRoot = false;
  MacHostSimulator user(st);
  auto denied = runOn(user, {"ifconfig", "utun4", "mtu", "1400"});
  EXPECT_EQ(denied.errorOutput, "ifconfig: ioctl (SIOCSIFMTU): Operation not permitted\n");
  EXPECT_EQ(user.state()->findInterface("utun4"), nullptr) << "a refused change adds nothing";
}

// The lease needs both a link and a renewal. The same command is run before and after the link
// comes up, and the address is asked for each time.
TEST(MacHostSim, RenewingDhcpBindsTheLeaseOnlyWhereALinkIsUp) {
  auto st = scenario("no-network");
  MacHostSimulator sim(st);
  EXPECT_EQ(runOn(sim, {"/usr/sbin/ipconfig", "getifaddr", "en0"}).exitCode, 1);
  auto r = runOn(sim, {"/usr/bin/sudo", "/usr/sbin/ipconfig", "set", "en0", "DHCP"});
  // Renewing without a link is no error: the command succeeds and just leaves the interface
  // without an address.
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(runOn(sim, {"/usr/sbin/ipconfig", "getifaddr", "en0"}).exitCode, 1);  // still unplugged

  // The state is read back before the edit so that it carries the renewal already counted. Handing
  // in the older copy would set the counter back, and the check for 2 below would see 1.
  st = *sim.state();
  st.findInterface("en0")->active = true;
  ASSERT_TRUE(sim.setState(st).ok());
  r = runOn(sim, {"/usr/bin/sudo", "/usr/sbin/ipconfig", "set", "en0", "DHCP"});
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(runOn(sim, {"/usr/sbin/ipconfig", "getifaddr", "en0"}).output, "192.168.1.20\n");
  // Both renewals count, also the one that bound nothing for lack of a link.
  EXPECT_EQ(sim.state()->counters.dhcpRenewals, 2);
  EXPECT_EQ(runOn(sim, {"/usr/bin/sudo", "/usr/sbin/ipconfig", "set", "en9", "DHCP"}).errorOutput,
            "ipconfig: set: interface en9 does not exist\n");
}

// The seed has forwarding at 0, so the test first puts it to 1; otherwise writing 0 would not show
// a change from one value to another.
TEST(MacHostSim, SysctlWritesNeedRootAndReportTheChange) {
  MacHostSimulator sim(scenario("wifi-dhcp"));
  auto st = *sim.state();
  st.findInterface("en0");  // unchanged
  st.sysctl["net.inet6.ip6.forwarding"] = "1";
  ASSERT_TRUE(sim.setState(st).ok());
  auto r = runOn(sim, {"/usr/bin/sudo", "/usr/sbin/sysctl", "-w", "net.inet6.ip6.forwarding=0"});
  // The tool reports the old value before the new one, so the old value has to be read before the
  // write replaces it.
  EXPECT_EQ(r.output, "net.inet6.ip6.forwarding: 1 -> 0\n");
  EXPECT_EQ(sim.state()->sysctl.at("net.inet6.ip6.forwarding"), "0");
}

TEST(MacHostSim, KeepsItsStateInAPrivateFileThatALaterProcessSees) {
  // The process id keeps test processes running at the same time out of each other's directory,
  // and the removal that follows clears what an earlier process with the same id left.
  auto dir = std::filesystem::temp_directory_path() / ("machost-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The "state" directory does not exist yet, so the simulator has to create it, and its mode is
  // checked below.
  std::string path = (dir / "state" / "mac.json").string();
  {
    // The block ends the first simulator before the file is examined, as when a process has
    // exited. What the later one knows can then come only from the file.
    MacHostSimulator first(path, scenario("wifi-dhcp"));
    auto r = runOn(first, {"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "127.0.0.1"});
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    runOn(first, {"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setv6off", "Wi-Fi"});
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 0777 drops the file type bits of st_mode and leaves the permissions: read and write
  // for the owner on the file, and on the directory also search.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second simulator seeded differently finds the file and keeps it.
  MacHostSimulator later(path, scenario("no-network"));
  auto r = runOn(later, {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"});
  // The "no-network" seed has no part in this answer. The seed is used when there is no file yet,
  // and an existing file wins over it.
  EXPECT_EQ(r.output, "127.0.0.1\n");
  auto info = runOn(later, {"/usr/sbin/networksetup", "-getinfo", "Wi-Fi"});
  EXPECT_NE(info.output.find("IPv6: Off\n"), std::string::npos);
  auto loaded = loadMacHostState(path);
  ASSERT_TRUE(loaded.has_value());
  // The two queries made by the later simulator are missing from this list, because the state
  // records commands that change it and not those that read.
  EXPECT_EQ(loaded->calls,
            (std::vector<std::string>{"/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi 127.0.0.1",
                                      "/usr/bin/sudo -n /usr/sbin/networksetup -setv6off Wi-Fi"}))
      << "the file records the commands that changed the Mac";
  // The simulator's own record starts empty with each object and holds queries too: these two are
  // the later simulator's questions, not the two changes made by the first.
  EXPECT_EQ(later.calls().size(), 2u);
  std::filesystem::remove_all(dir);
}

// Each seeded scenario gets an override, an extra route and a counter first, so that these fields
// are not tested at their defaults. States are compared through their JSON text, so the check
// reaches as far as what toJson() writes.
TEST(MacHostSim, StateSurvivesAJsonRoundTrip) {
  for (const auto& name : machost::scenarioNames()) {
    auto st = scenario(name);
    st.globalDNS = {"10.1.1.1"};
    st.extraRoutes.push_back({"10.66.0.0/16", "10.8.0.1", "UGSc", "utun4"});
    st.counters.dhcpRenewals = 3;
    auto back = machost::fromJson(machost::toJson(st));
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(machost::toJson(*back), machost::toJson(st)) << name;
  }
  // An unknown scenario name yields no state at all, not a default one.
  EXPECT_FALSE(machost::seedScenario("mars").has_value());
}

// The input follows the command after <<<, with each line break written as a backslash and an n.
// One call therefore stays one entry on one line, even for a session of several commands.
TEST(MacHostSim, RecordsStandardInputOfACallOnOneLine) {
  MacHostSimulator sim(scenario("wifi-dhcp"));
  runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/scutil"}, std::string("remove State:/Network/Global/DNS\nquit\n"));
  EXPECT_EQ(sim.calls(), std::vector<std::string>{"/usr/bin/sudo -n /usr/sbin/scutil <<< remove "
                                                  "State:/Network/Global/DNS\\nquit\\n"});
}

// The program runs some fifty commands per connection for as long as it
// runs: the simulator's record of every line and the state's record of the
// changing ones both keep the newest lines only.
TEST(MacHostSim, KeepsOnlyTheNewestCallsHoweverManyARunMakes) {
  MacHostSimulator sim(scenario("wifi-dhcp"));
  // With 500 calls more than the limit, the first 500 have to drop out, so the oldest one kept is
  // number 501.
  const size_t runs = machost::kMaxRecordedCalls + 500;
  // Gives each call a server of its own, so that each one changes the state and is recorded there
  // as well. The last octet runs from 1 to 250: call 250 ends in 1.1 and call 501 in 2.2. The
  // third octet stays valid up to call 63999.
  auto server = [](size_t i) { return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  // Must spell the command just as the loop below runs it, since the record is compared as text.
  auto line = [&](size_t i) { return "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi " + server(i); };
  for (size_t i = 1; i <= runs; ++i) {
    ASSERT_TRUE(runOn(sim, {"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", server(i)}).err.ok());
  }
  const auto calls = sim.calls();
  ASSERT_EQ(calls.size(), machost::kMaxRecordedCalls);
  EXPECT_EQ(calls.front(), line(501));
  EXPECT_EQ(calls.back(), line(runs));
  auto st = sim.state();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->calls, calls) << "every call changed the state";
}

}  // namespace
}  // namespace tessaro
