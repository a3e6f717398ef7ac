/*
 * Checks how NetworkManager reads and changes macOS network services: DNS, DHCP renewal, service
 * and device names, and ownership of IPv6 settings. Tests with ManagerOverFake script the reply to
 * each command line and compare parsed results, error text and the calls made. Those with
 * ManagerOverSim run the same methods against a simulated Mac and inspect its state afterwards.
 * The IPv6 tests follow one cycle: set-up records the earlier value in a file and switches it off,
 * and restore gives back what the record proves and then removes it.
 */
#include <gtest/gtest.h>

#include "base/process_state.h"
#include "hostnet/ipv6_ownership.h"
#include "hostnet/network.h"
#include "manager_fixture.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using testing_hostnet::ManagerOverFake;
using testing_hostnet::ManagerOverSim;
using Strings = std::vector<std::string>;

// The fake runner is scripted by command line, so the tool path, the argument order and the
// service name here must match what the manager runs.
const char kGetDNS[] = "/usr/sbin/networksetup -getdnsservers Wi-Fi";
const char kOrder[] = "/usr/sbin/networksetup -listnetworkserviceorder";
const char kListAll[] = "/usr/sbin/networksetup -listallnetworkservices";

// ---------------------------------------------------------------- DNS read

struct DNSReadCase {
  std::string name;
  Reply reply;
  Strings servers;
  std::string mode;
  std::string error;
};
void PrintTo(const DNSReadCase& c, std::ostream* os) { *os << c.name; }
class ServiceDNSRead : public ::testing::TestWithParam<DNSReadCase> {};

TEST_P(ServiceDNSRead, ParsesTheToolsAnswer) {
  const auto& c = GetParam();
  ManagerOverFake m;
  m.fake->on(kGetDNS, c.reply);
  auto r = m.nm.getDNSConfigurationForService("Wi-Fi");
  EXPECT_EQ(r.servers, c.servers);
  EXPECT_EQ(r.mode, c.mode);
  EXPECT_EQ(r.err.message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceDNSRead,
    ::testing::ValuesIn(std::vector<DNSReadCase>{
        {"StaticAddressesAsPrinted", Reply::ok("10.0.0.53\n2001:db8::53\n"), {"10.0.0.53", "2001:db8::53"}, "static", ""},
        {"BlanksAroundLinesTrimmed", Reply::ok("  10.0.0.53  \n\n10.0.0.54\n"), {"10.0.0.53", "10.0.0.54"}, "static", ""},
        {"DhcpSentence", Reply::ok("There aren't any DNS Servers set on Wi-Fi.\n"), {}, "dhcp", ""},
        {"AddressAndAnotherLine", Reply::ok("10.0.0.53\nsomething else\n"), {}, "unknown",
         "unrecognized DNS configuration for Wi-Fi"},
        {"ZoneQualifiedIsNoAddress", Reply::ok("fe80::1%en0\n"), {}, "unknown",
         "unrecognized DNS configuration for Wi-Fi"},
        {"OnlyBlankLines", Reply::ok("\n \n"), {}, "unknown", "empty DNS configuration response for Wi-Fi"},
        {"ToolFails",
         Reply::exit(4, "Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n"),
         {}, "unknown", "read DNS for Wi-Fi: exit status 4"},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- service listing

struct ListCase {
  std::string name;
  Reply listing;
  std::optional<Reply> interfaces;  // ifconfig -l, when asked
  Strings names;
  // True for a listing command that fails. An empty listing is not a failure, because the
  // fallbacks supply names.
  bool fails;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
class ServiceListing : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServiceListing, SkipsHeaderAndDisabledAndFallsBack) {
  const auto& c = GetParam();
  ManagerOverFake m;
  m.fake->on(kListAll, c.listing);
  if (c.interfaces) m.fake->on("/sbin/ifconfig -l", *c.interfaces);
  auto r = m.nm.getNetworkServicesScutil();
  // The fallback cases also need a value here, so an unreadable interface list must not turn into
  // an error.
  ASSERT_EQ(r.has_value(), !c.fails);
  if (r) {
    EXPECT_EQ(*r, c.names);
  }
}

// The tool prints this line before the service names. It contains an asterisk of its own, but not
// at the start, where the asterisk marks a disabled service.
const std::string kHeader = "An asterisk (*) denotes that a network service is disabled.\n";
// Names come from three sources in turn: the listing, then the "en" words of ifconfig, then a
// fixed list. With Wi-Fi disabled, "lo0 gif0 en0 en10 bridge0 awdl0" gives en0 and en10. With just
// "lo0 gif0", the fixed four are returned.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceListing,
    ::testing::ValuesIn(std::vector<ListCase>{
        {"NamesInOrder", Reply::ok(kHeader + "Wi-Fi\n*Bluetooth PAN\nWi-Fi 2\n  Thunderbolt Bridge  \n"), std::nullopt,
         {"Wi-Fi", "Wi-Fi 2", "Thunderbolt Bridge"}, false},
        {"InterfaceWordsWhenNoName", Reply::ok(kHeader + "*Wi-Fi\n"), Reply::ok("lo0 gif0 en0 en10 bridge0 awdl0\n"),
         {"en0", "en10"}, false},
        {"FixedNamesWhenNoInterfaceWord", Reply::ok(kHeader), Reply::ok("lo0 gif0\n"),
         {"Wi-Fi", "Ethernet", "en0", "en1"}, false},
        {"FixedNamesWhenInterfacesUnreadable", Reply::ok(""), Reply::exit(1), {"Wi-Fi", "Ethernet", "en0", "en1"},
         false},
        {"ListingFails", Reply::exit(1), std::nullopt, {}, true},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- default route

struct RouteCase {
  // A case expects either a device or an error; an empty error text selects the success branch.
  std::string name;
  Reply reply;
  std::string device;
  std::string error;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
class DefaultRouteInterface : public ::testing::TestWithParam<RouteCase> {};

TEST_P(DefaultRouteInterface, TakesTheLastWordOfTheInterfaceLine) {
  const auto& c = GetParam();
  ManagerOverFake m;
  m.fake->on("/sbin/route -n get default", c.reply);
  auto r = m.nm.getDefaultRouteInterface();
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.device);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A line with "interface:" and no value is passed over, and the next one gives en5. A tunnel
// default is returned as utun4, so callers cannot take the result for a physical device.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultRouteInterface,
    ::testing::ValuesIn(std::vector<RouteCase>{
        {"Usual", Reply::ok("   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en0\n"),
         "en0", ""},
        {"TunnelDefault", Reply::ok("destination: default\n  interface: utun4\n      flags: <UP,DONE>\n"), "utun4", ""},
        {"InterfaceWordWithoutValue", Reply::ok("  interface:\n  interface: en5\n"), "en5", ""},
        {"NoInterfaceLine", Reply::ok("destination: default\n"), "", "default route interface not found"},
        {"NotInTable", Reply::exit(1, "", "route: writing to routing socket: not in table\n"), "", "exit status 1"},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- service <-> device

const std::string kLookalikeOrder =
    kHeader +
    "(1) Wi-Fi 2\n(Hardware Port: Wi-Fi, Device: en10)\n\n(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en1)\n\n"
    "(*) Bluetooth PAN\n(Hardware Port: Bluetooth PAN, Device: en7)\n\n";

// In the listing en10 stands before en1, so a substring search for "en1" would stop at Wi-Fi 2.
// Bluetooth PAN shows that a service marked (*) as disabled is still mapped.
TEST(ServiceMapping, ComparesDevicesWholeSoEn1IsNotEn10) {
  ManagerOverFake m;
  m.fake->on(kOrder, Reply::ok(kLookalikeOrder));
  EXPECT_EQ(m.nm.mapInterfaceToService("en1"), "Wi-Fi");
  EXPECT_EQ(m.nm.mapInterfaceToService("en10"), "Wi-Fi 2");
  EXPECT_EQ(m.nm.mapInterfaceToService("en7"), "Bluetooth PAN");
}

// Wi-Fi 2 is listed first and its port line also says "Wi-Fi", so a loose match would return en10
// for Wi-Fi. A name that is not listed gives an empty string.
TEST(ServiceMapping, ComparesServiceNamesWholeSoWiFiIsNotWiFi2) {
  ManagerOverFake m;
  m.fake->on(kOrder, Reply::ok(kLookalikeOrder));
  EXPECT_EQ(m.nm.getInterfaceNameForService("Wi-Fi"), "en1");
  EXPECT_EQ(m.nm.getInterfaceNameForService("Wi-Fi 2"), "en10");
  EXPECT_EQ(m.nm.getInterfaceNameForService("Bluetooth PAN"), "en7");
  EXPECT_EQ(m.nm.getInterfaceNameForService("Ethernet"), "");
}

TEST(ServiceMapping, FindsTheDeviceWhenThePortLineRepeatsTheServiceName) {
  ManagerOverFake m;
  m.fake->on(kOrder, Reply::ok(kHeader + "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"));
  EXPECT_EQ(m.nm.getInterfaceNameForService("Wi-Fi"), "en0");
  // The port line lacks its closing bracket. The device must come back empty and not as a guess
  // from the cut-off text.
  ManagerOverFake broken;
  broken.fake->on(kOrder, Reply::ok("(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0\n"));
  EXPECT_EQ(broken.nm.getInterfaceNameForService("Wi-Fi"), "");
}

TEST(ServiceMapping, FallsBackToTheFixedTableOnlyForListedServices) {
  ManagerOverFake m;
  // With the service order unreadable, the device is looked up in a fixed table, and its service
  // counts if the plain listing also names it.
  m.fake->on(kOrder, Reply::exit(1));
  m.fake->on(kListAll, Reply::ok(kHeader + "Wi-Fi\nThunderbolt Bridge\n"));
  EXPECT_EQ(m.nm.mapInterfaceToService("en0"), "Wi-Fi");
  EXPECT_EQ(m.nm.mapInterfaceToService("en1"), "");  // "Ethernet" is not listed
  EXPECT_EQ(m.nm.mapInterfaceToService("en4"), "");   // not in the table
}

// The primary service is the physical network's, also while the default
// route points into a tunnel; a listing without it has none.
TEST(PrimaryService, IsThePhysicalNetworksServiceEvenBehindATunnelDefaultRoute) {
  ManagerOverSim m("lookalikes");
  EXPECT_EQ(m.nm.filterMainNetworkServices({"Wi-Fi 2", "Wi-Fi"}), Strings{"Wi-Fi"});
  // Without the primary service in the input the result is empty; the first entry is not taken in
  // its place.
  EXPECT_EQ(m.nm.filterMainNetworkServices({"Wi-Fi 2"}), Strings{});

  ASSERT_FALSE(m.sim->update([](machost::State& st) {
    testing_hostnet::addTunnel(st);
    st.extraRoutes.push_back(machost::Route{"default", "10.8.0.1", "UGSc", "utun4"});
    return true;
  }));
  // Confirms that the simulated default now points into the tunnel. Without this the next check
  // could pass for the wrong reason.
  ASSERT_EQ(testing_hostnet::defaultRouteInterface(*m.sim), "utun4");
  EXPECT_EQ(m.nm.filterMainNetworkServices({"Wi-Fi 2", "Wi-Fi"}), Strings{"Wi-Fi"});
}

// ---------------------------------------------------------------- changes

TEST(ServiceDNSWrite, WrapsTheCauseAndTheToolsOutput) {
  ManagerOverFake m;
  // Scripted as separate arguments because "Wi-Fi 2" contains a space and must arrive as one
  // argument. With -n, sudo fails instead of waiting for a password.
  m.fake->onArgv({"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi 2", "10.0.0.53", "10.0.0.54"},
                 Reply::exit(4, "10.0.0.54 is not a valid IP address. \n** Error: The parameters were not valid.\n"));
  Error err = m.nm.setDNSForService("Wi-Fi 2", {"10.0.0.53", "10.0.0.54"});
  // The tool's output is put in brackets with its final newline trimmed, while the line break
  // inside it is kept.
  EXPECT_EQ(err.message(),
            "set DNS for Wi-Fi 2: exit status 4 (10.0.0.54 is not a valid IP address. \n** Error: The parameters were "
            "not valid.)");
  // Added text must not hide the cause: callers can still recognise a command that ran and exited
  // with a failure.
  EXPECT_TRUE(errorIs(err, ErrCommandExit));

  // An empty server list is sent as the word "empty", which networksetup takes as the request to
  // clear the setting, and the error then says "clear" and not "set".
  m.fake->onArgv({"/usr/bin/sudo", "-n", "/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi 2", "empty"},
                 Reply::exit(1, "no\n"));
  EXPECT_EQ(m.nm.setDNSForService("Wi-Fi 2", {}).message(), "clear DNS for Wi-Fi 2: exit status 1 (no)");
}

struct OverrideCase {
  std::string name;
  Reply reply;
  std::string error;
};
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }
class GlobalOverrideRemoval : public ::testing::TestWithParam<OverrideCase> {};

// The exit status alone does not decide, because scutil can end with 0 after printing a complaint.
// The output is judged as well.
TEST_P(GlobalOverrideRemoval, JudgesTheSessionOutput) {
  const auto& c = GetParam();
  ManagerOverFake m;
  m.fake->on("/usr/bin/sudo -n /usr/sbin/scutil", c.reply);
  EXPECT_EQ(m.nm.removeGlobalDNSOverride().message(), c.error);
  // The commands go to scutil on standard input, and "quit" ends the session. The key is absent
  // from the command line, so this is where it gets checked.
  EXPECT_EQ(m.fake->calls().at(0).stdinData.value_or(""), "remove State:/Network/Global/DNS\nquit\n");
}

// "No such key" counts as success, since the override is already gone. Other output is reported
// even with exit status 0, trimmed of its blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, GlobalOverrideRemoval,
    ::testing::ValuesIn(std::vector<OverrideCase>{
        {"Removed", Reply::ok(""), ""},
        {"NothingToRemove", Reply::ok("  No such key\n"), ""},
        {"Complaint", Reply::ok("  remove: Permission denied\n"),
         "remove global DNS override reported an error: remove: Permission denied"},
        {"Failed", Reply::exit(1, "sudo: a password is required\n"),
         "remove global DNS override: exit status 1 (sudo: a password is required)"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(FlushDNSCache, ReloadsTheResponderEvenWhenTheFlushFailsAndReportsBoth) {
  ManagerOverFake m;
  m.fake->on("/usr/bin/sudo -n /usr/bin/dscacheutil -flushcache", Reply::exit(1, "flush broke\n"));
  m.fake->on("/usr/bin/sudo -n /usr/bin/killall -HUP mDNSResponder", Reply::exit(1, "reload broke\n"));
  // The two messages are joined by a newline in the order the commands ran, so neither failure
  // hides the other.
  Error err = m.nm.flushDNSCache();
  EXPECT_EQ(err.message(), "flush DNS cache: exit status 1 (flush broke)\nreload DNS responder: exit status 1 (reload broke)");
  EXPECT_EQ(m.fake->calls().size(), 2u);
}

TEST(RestoreIPv6, KeepsOnlyTheFailedServiceOnRecordForTheNextCall) {
  ManagerOverFake m;
  m.config.ManageIPv6 = true;
  // Stands for a record left by an earlier set-up: two services, both automatic before they were
  // switched off.
  ASSERT_FALSE(writeOwnedIPv6Record(m.nm.ipv6RecordPath(),
                                    {{{"Wi-Fi", "en0", "automatic"}, {"Ethernet", "en1", "automatic"}}}));
  // Replies given with once are used up before the standing one. Wi-Fi therefore reads Off before
  // the change and Automatic when the change is checked afterwards.
  m.fake->once("/usr/sbin/networksetup -getinfo Wi-Fi", Reply::ok("IPv6: Off\n"));
  m.fake->on("/usr/sbin/networksetup -getinfo Wi-Fi", Reply::ok("IPv6: Automatic\n"));
  // Ethernet needs two Off replies: the first restore reads one and then fails to switch, and the
  // second restore reads the other. The standing Automatic reply answers the final check.
  m.fake->once("/usr/sbin/networksetup -getinfo Ethernet", Reply::ok("IPv6: Off\n"));
  m.fake->once("/usr/sbin/networksetup -getinfo Ethernet", Reply::ok("IPv6: Off\n"));
  m.fake->on("/usr/sbin/networksetup -getinfo Ethernet", Reply::ok("IPv6: Automatic\n"));
  m.fake->on("/usr/bin/sudo -n /usr/sbin/networksetup -setv6automatic Wi-Fi", Reply::ok());
  m.fake->once("/usr/bin/sudo -n /usr/sbin/networksetup -setv6automatic Ethernet", Reply::exit(1, "busy\n"));
  m.fake->on("/usr/bin/sudo -n /usr/sbin/networksetup -setv6automatic Ethernet", Reply::ok());
  EXPECT_EQ(m.nm.restoreIPv6().message(), "restore IPv6 on Ethernet: exit status 1 (busy)");
  // The list in memory and the file must both shrink to Ethernet. Keeping Wi-Fi would make the
  // next call work on a service that has already been given back.
  EXPECT_EQ(m.nm.ipv6DisabledServices, Strings{"Ethernet"});
  auto left = readOwnedIPv6Record(m.nm.ipv6RecordPath());
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->Services, (std::vector<OwnedIPv6Service>{{"Ethernet", "en1", "automatic"}}));
  m.fake->clearCalls();
  EXPECT_TRUE(m.nm.restoreIPv6().ok());
  // Read, switch, read again, and no command for Wi-Fi. The second read confirms the change before
  // the record is removed.
  EXPECT_EQ(m.fake->commandLines(), (Strings{"/usr/sbin/networksetup -getinfo Ethernet",
                                             "/usr/bin/sudo -n /usr/sbin/networksetup -setv6automatic Ethernet",
                                             "/usr/sbin/networksetup -getinfo Ethernet"}));
  EXPECT_TRUE(m.nm.ipv6DisabledServices.empty());
  EXPECT_FALSE(stateFilePresent(m.nm.ipv6RecordPath())) << "nothing left to give back";
}

// The file is the proof of ownership. Without it restore runs no command, not even a read, and
// clears the list in memory.
TEST(RestoreIPv6, NeverTouchesAServiceWithoutARecord) {
  ManagerOverFake m;
  m.config.ManageIPv6 = true;
  m.nm.ipv6DisabledServices = {"Wi-Fi"};  // memory alone proves nothing
  EXPECT_TRUE(m.nm.restoreIPv6().ok());
  EXPECT_TRUE(m.fake->calls().empty());
  EXPECT_TRUE(m.nm.ipv6DisabledServices.empty());
}

TEST(DisableIPv6, DoesNothingWhenIPv6IsNotManaged) {
  ManagerOverFake m;
  m.config.ManageIPv6 = false;
  // The leftover entry must be cleared even though management is off, so that a later restore does
  // not see an old name.
  m.nm.ipv6DisabledServices = {"stale"};
  EXPECT_TRUE(m.nm.disableIPv6ForDNS().ok());
  EXPECT_TRUE(m.nm.ipv6DisabledServices.empty());
  EXPECT_TRUE(m.fake->calls().empty());
  EXPECT_TRUE(m.nm.restoreIPv6().ok());
}

TEST(DisableIPv6, TouchesNoServiceWithoutAPrimaryOneAndFailsOnlyOnTheListing) {
  ManagerOverFake m;
  m.config.ManageIPv6 = true;
  m.fake->on(kListAll, Reply::ok(kHeader + "Wi-Fi\n"));
  // Both ways of finding the primary service fail here, the service order and the default route,
  // so there is no service whose IPv6 may be switched off.
  m.fake->on(kOrder, Reply::exit(1));
  m.fake->on("/sbin/route -n get default", Reply::exit(1));
  m.fake->on("/usr/sbin/sysctl -n net.inet6.ip6.forwarding", Reply::ok("1\n"));
  m.fake->on("/usr/bin/sudo /usr/sbin/sysctl -w net.inet6.ip6.forwarding=0", Reply::exit(1));
  EXPECT_TRUE(m.nm.disableIPv6ForDNS().ok()) << "a forwarding switch that fails is not the caller's failure";
  EXPECT_TRUE(m.nm.ipv6DisabledServices.empty());
  // The order of the other commands is left open; what matters is that none of them turns IPv6
  // off.
  for (const auto& line : m.fake->commandLines()) EXPECT_EQ(line.find("-setv6off"), std::string::npos) << line;

  // Without a service listing there is nothing to work from, so this error reaches the caller,
  // with no text added in front.
  ManagerOverFake failing;
  failing.config.ManageIPv6 = true;
  failing.fake->on(kListAll, Reply::exit(1));
  EXPECT_EQ(failing.nm.disableIPv6ForDNS().message(), "exit status 1");
}

TEST(RenewDHCP, ClearsTheServiceDNSAfterTheDeviceRenewalAndWaits) {
  ManagerOverFake m;
  m.fake->on(kOrder, Reply::ok(kLookalikeOrder));
  // The device en1 comes from the order listing, where Wi-Fi is the second entry; en10 would
  // belong to Wi-Fi 2.
  m.fake->on("/usr/bin/sudo /usr/sbin/ipconfig set en1 DHCP", Reply::ok());
  m.fake->on("/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi empty", Reply::ok());
  EXPECT_TRUE(m.nm.renewDHCPForService("Wi-Fi").ok());
  // The wait is recorded by the fixture, so the test can check its length: one pause of two
  // seconds after both commands worked.
  EXPECT_EQ(m.pauses(), std::vector<Duration>{std::chrono::seconds(2)});
}

TEST(RenewDHCP, ReturnsTheClearErrorWithoutWaiting) {
  ManagerOverFake m;
  m.fake->on(kOrder, Reply::ok(kLookalikeOrder));
  m.fake->on("/usr/bin/sudo /usr/sbin/ipconfig set en1 DHCP", Reply::ok());
  m.fake->on("/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi empty", Reply::exit(1, "nope\n"));
  // The device was renewed, but a failed DNS clear still ends the call with its error and without
  // the pause.
  EXPECT_EQ(m.nm.renewDHCPForService("Wi-Fi").message(), "clear DNS for Wi-Fi: exit status 1 (nope)");
  EXPECT_TRUE(m.pauses().empty());
}

TEST(RenewDHCP, FallsBackToServiceDHCPDNSWhenTheDeviceCommandFailsOrIsUnknown) {
  ManagerOverFake m;
  m.fake->on(kOrder, Reply::ok(kLookalikeOrder));
  m.fake->on("/usr/bin/sudo /usr/sbin/ipconfig set en1 DHCP", Reply::exit(1));
  // The fallback runs sudo without -n, unlike the normal clear. The two command lines differ, so
  // this reply proves which path was taken.
  m.fake->on("/usr/bin/sudo /usr/sbin/networksetup -setdnsservers Wi-Fi empty", Reply::ok());
  EXPECT_TRUE(m.nm.renewDHCPForService("Wi-Fi").ok());
  EXPECT_EQ(m.pauses().size(), 1u);

  ManagerOverFake unknown;
  unknown.fake->on(kOrder, Reply::ok(kLookalikeOrder));
  // Ethernet is not in the order listing, so there is no device to renew and the fallback is tried
  // at once.
  unknown.fake->on("/usr/bin/sudo /usr/sbin/networksetup -setdnsservers Ethernet empty", Reply::exit(4));
  Error err = unknown.nm.renewDHCPForService("Ethernet");
  EXPECT_EQ(err.message(), "network.dhcp_dns_reset_failed");  // no translator: the bare key
  // The message is replaced by a key, but the exit error stays underneath it and can still be
  // recognised.
  EXPECT_TRUE(errorIs(err, ErrCommandExit));
  EXPECT_TRUE(unknown.pauses().empty());
}

// With no saved DNS settings to return to, the call must stop before it runs a command, since
// clearing would wipe settings that are not the client's.
TEST(RestoreDNSScutil, RefusesWithoutABaseline) {
  ManagerOverFake m;
  EXPECT_EQ(m.nm.restoreDNSScutil().message(), "DNS baseline unavailable; refusing to clear unrelated service DNS");
  EXPECT_TRUE(m.fake->calls().empty());
}

// ---------------------------------------------------------------- against the simulated Mac

TEST(ServicesOnSimulatedMac, ReadsSetsAndClearsAServicesDNS) {
  ManagerOverSim m("wifi-dhcp");
  auto before = m.nm.getDNSConfigurationForService("Wi-Fi");
  EXPECT_EQ(before.mode, "dhcp");
  EXPECT_TRUE(before.err.ok());

  ASSERT_TRUE(m.nm.setDNSForService("Wi-Fi", {"127.0.0.1", "fd00::53"}).ok());
  // Checked in the simulator's own state, so an error shared by the manager's writing and reading
  // cannot hide.
  EXPECT_EQ(m.state().findService("Wi-Fi")->dns, (Strings{"127.0.0.1", "fd00::53"}));
  auto after = m.nm.getDNSConfigurationForService("Wi-Fi");
  EXPECT_EQ(after.mode, "static");
  EXPECT_EQ(after.servers, (Strings{"127.0.0.1", "fd00::53"}));

  ASSERT_TRUE(m.nm.setDNSForService("Wi-Fi", {}).ok());
  EXPECT_TRUE(m.state().findService("Wi-Fi")->dns.empty());
  // The whole call list is compared: reads run without sudo, and each change is a single command.
  EXPECT_EQ(m.sim->calls(),
            (Strings{"/usr/sbin/networksetup -getdnsservers Wi-Fi",
                     "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi 127.0.0.1 fd00::53",
                     "/usr/sbin/networksetup -getdnsservers Wi-Fi",
                     "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi empty"}));

  // This scenario has no service called Wi-Fi 2, so the simulated tool refuses it just as it would
  // refuse a mistyped name.
  Error refused = m.nm.setDNSForService("Wi-Fi 2", {"10.0.0.53"});
  EXPECT_EQ(refused.message(),
            "set DNS for Wi-Fi 2: exit status 4 (Wi-Fi 2 is not a recognized network service.\n** Error: The "
            "parameters were not valid.)");
}

TEST(ServicesOnSimulatedMac, TurnsIPv6OffOnThePrimaryServiceOnlyAndBack) {
  ManagerOverSim m("lookalikes");
  m.config.ManageIPv6 = true;
  // The state is a copy; changes to it have no effect until setState puts it back.
  auto st = m.state();
  st.sysctl["net.inet6.ip6.forwarding"] = "1";
  ASSERT_TRUE(m.sim->setState(st).ok());

  ASSERT_TRUE(m.nm.disableIPv6ForDNS().ok());
  EXPECT_EQ(m.nm.ipv6DisabledServices, Strings{"Wi-Fi"});
  EXPECT_EQ(m.state().findService("Wi-Fi")->ipv6Mode, "off");
  EXPECT_EQ(m.state().findService("Wi-Fi 2")->ipv6Mode, "automatic");
  EXPECT_EQ(m.state().sysctl.at("net.inet6.ip6.forwarding"), "0");
  auto record = readOwnedIPv6Record(m.nm.ipv6RecordPath());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->Services, (std::vector<OwnedIPv6Service>{{"Wi-Fi", "en1", "automatic"}}));
  EXPECT_EQ((*record)->ForwardingBefore, "1");

  // A second set-up (a reconnect) finds its own change and keeps the record.
  ASSERT_TRUE(m.nm.disableIPv6ForDNS().ok());
  // If the second set-up recorded what it found, the earlier mode would become "off" and
  // forwarding "0", and restore could no longer bring back "automatic" and "1".
  EXPECT_EQ(*readOwnedIPv6Record(m.nm.ipv6RecordPath()), record->value());

  ASSERT_TRUE(m.nm.restoreIPv6().ok());
  EXPECT_FALSE(stateFilePresent(m.nm.ipv6RecordPath()));
  EXPECT_EQ(m.state().findService("Wi-Fi")->ipv6Mode, "automatic");
  EXPECT_EQ(m.state().sysctl.at("net.inet6.ip6.forwarding"), "1");
  EXPECT_TRUE(m.nm.ipv6DisabledServices.empty());
  auto calls = m.sim->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "/usr/bin/sudo /usr/sbin/networksetup -setv6off Wi-Fi"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "/usr/bin/sudo -n /usr/sbin/networksetup -setv6automatic Wi-Fi"),
            calls.end());
  // Wi-Fi 2 must not appear in a command at all, not even in a read, through both set-ups and the
  // restore.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.find("Wi-Fi 2") != std::string::npos; }),
            0);
}

// Only the mode the client can give back exactly is taken over; whatever
// else the service had, or changed to since, is left as it is.
struct IPv6Case {
  std::string name;
  std::string before;        // the service's mode before set-up
  std::string userChange;    // set by hand between set-up and restore ("" none)
  bool recorded;             // set-up records the service
  std::string afterRestore;  // the mode after the restore
};
void PrintTo(const IPv6Case& c, std::ostream* os) { *os << c.name; }
class IPv6Ownership : public ::testing::TestWithParam<IPv6Case> {};

TEST_P(IPv6Ownership, GivesBackExactlyWhatWasRecorded) {
  const auto& c = GetParam();
  ManagerOverSim m("wifi-dhcp");
  m.config.ManageIPv6 = true;
  auto st = m.state();
  // The starting mode is written straight into the simulator, before the manager has seen the
  // service.
  st.findService("Wi-Fi")->ipv6Mode = c.before;
  ASSERT_FALSE(m.sim->setState(st));
  ASSERT_FALSE(m.nm.disableIPv6ForDNS());
  EXPECT_EQ(stateFilePresent(m.nm.ipv6RecordPath()), c.recorded);
  // Recording and switching go together: a recorded service is now off, and an unrecorded one
  // keeps its mode.
  EXPECT_EQ(m.state().findService("Wi-Fi")->ipv6Mode, c.recorded ? "off" : c.before);
  if (!c.userChange.empty()) {
    // The state is read afresh. The copy taken before set-up still holds the old mode and
    // forwarding value, and writing it back would undo the manager's work.
    st = m.state();
    st.findService("Wi-Fi")->ipv6Mode = c.userChange;
    ASSERT_FALSE(m.sim->setState(st));
  }
  m.sim->clearCalls();
  ASSERT_FALSE(m.nm.restoreIPv6());
  EXPECT_EQ(m.state().findService("Wi-Fi")->ipv6Mode, c.afterRestore);
  // The record goes away even when the user has changed the mode since, because the client then no
  // longer owns the setting.
  EXPECT_FALSE(stateFilePresent(m.nm.ipv6RecordPath()));
  if (!c.recorded) {
    EXPECT_TRUE(m.sim->calls().empty()) << "no record: not even a read";
  }
}

// A service that was already off is not recorded, or restore would turn on something the user had
// off. When automatic was switched off and the user then chose manual, restore finds a mode other
// than "off" and leaves manual in place.
INSTANTIATE_TEST_SUITE_P(
    Modes, IPv6Ownership,
    ::testing::Values(IPv6Case{"AutomaticIsTurnedOffAndBack", "automatic", "", true, "automatic"},
                      IPv6Case{"AlreadyOffStaysOffAndIsNotOwned", "off", "", false, "off"},
                      IPv6Case{"ManualIsLeftAlone", "manual", "", false, "manual"},
                      IPv6Case{"UserSetManualAfterTheChangeIsPreserved", "automatic", "manual", true, "manual"},
                      IPv6Case{"UserTurnedItBackOnIsAlreadyRestored", "automatic", "automatic", true, "automatic"}));

// IPv6 forwarding is taken over only from "on", recorded before the switch,
// and given back only while it still shows the client's "off".
struct ForwardingCase {
  std::string name;
  std::string before;      // net.inet6.ip6.forwarding before set-up
  std::string userChange;  // set by hand between set-up and restore ("" none)
  bool recorded;           // set-up records forwarding and switches it off
  std::string afterRestore;
};
void PrintTo(const ForwardingCase& c, std::ostream* os) { *os << c.name; }
class IPv6ForwardingOwnership : public ::testing::TestWithParam<ForwardingCase> {};

TEST_P(IPv6ForwardingOwnership, GivesBackExactlyWhatWasRecorded) {
  const auto& c = GetParam();
  ManagerOverSim m("wifi-dhcp");
  m.config.ManageIPv6 = true;
  auto st = m.state();
  st.findService("Wi-Fi")->ipv6Mode = "off";  // only forwarding is in play
  st.sysctl["net.inet6.ip6.forwarding"] = c.before;
  ASSERT_FALSE(m.sim->setState(st));

  ASSERT_FALSE(m.nm.disableIPv6ForDNS());
  // The Result tells whether the file could be read, and the optional inside it whether a record
  // exists. No file is therefore a successful read with no value.
  auto record = readOwnedIPv6Record(m.nm.ipv6RecordPath());
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->has_value(), c.recorded);
  if (c.recorded) {
    EXPECT_EQ((*record)->ForwardingBefore, c.before);
  }
  EXPECT_EQ(m.state().sysctl.at("net.inet6.ip6.forwarding"), c.recorded ? "0" : c.before);
  // Counts the write itself. Comparing the value alone would miss a needless write of 0 over 0.
  const auto calls = m.sim->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "/usr/bin/sudo /usr/sbin/sysctl -w net.inet6.ip6.forwarding=0"),
            c.recorded ? 1 : 0);

  if (!c.userChange.empty()) {
    st = m.state();
    st.sysctl["net.inet6.ip6.forwarding"] = c.userChange;
    ASSERT_FALSE(m.sim->setState(st));
  }
  ASSERT_FALSE(m.nm.restoreIPv6());
  EXPECT_EQ(m.state().sysctl.at("net.inet6.ip6.forwarding"), c.afterRestore);
  EXPECT_FALSE(stateFilePresent(m.nm.ipv6RecordPath()));
}

// With "0" before and "1" set by hand later, nothing was recorded, so the user's "1" stays. With
// "1" before and "1" again by hand, the value is already back and just the record is dropped.
INSTANTIATE_TEST_SUITE_P(
    Values, IPv6ForwardingOwnership,
    ::testing::Values(ForwardingCase{"OnIsSwitchedOffAndBack", "1", "", true, "1"},
                      ForwardingCase{"OffIsNeitherOwnedNorWritten", "0", "", false, "0"},
                      ForwardingCase{"OnLaterByHandIsNotTouched", "0", "1", false, "1"},
                      ForwardingCase{"UserSwitchedItBackOnIsAlreadyRestored", "1", "1", true, "1"}));

TEST(ServicesOnSimulatedMac, AForwardingRestoreThatFailsKeepsItsRecordForTheNextTry) {
  ManagerOverSim m("wifi-dhcp");
  m.config.ManageIPv6 = true;
  auto st = m.state();
  // With the service already off it is not recorded, so the record holds forwarding alone and the
  // rest of the test depends on that one value.
  st.findService("Wi-Fi")->ipv6Mode = "off";
  st.sysctl["net.inet6.ip6.forwarding"] = "1";
  ASSERT_FALSE(m.sim->setState(st));
  ASSERT_FALSE(m.nm.disableIPv6ForDNS());

  ASSERT_FALSE(m.sim->update([](machost::State& s) {
    s.sudoNeedsPassword = true;  // "sudo -n" refuses for now
    return true;
  }));
  Error err = m.nm.restoreIPv6();
  // Searching backwards from position 0 tests for a prefix, so the text that follows from sudo may
  // vary.
  EXPECT_EQ(err.message().rfind("restore IPv6 forwarding: ", 0), 0u) << err.message();
  // The failed restore must leave "1" on file. Without it the next attempt would not know that
  // forwarding, now "0", had been on.
  auto kept = readOwnedIPv6Record(m.nm.ipv6RecordPath());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->ForwardingBefore, "1");
  EXPECT_EQ(m.state().sysctl.at("net.inet6.ip6.forwarding"), "0");

  // Once sudo works again, the same call finishes from the file with no new set-up in between.
  ASSERT_FALSE(m.sim->update([](machost::State& s) {
    s.sudoNeedsPassword = false;
    return true;
  }));
  ASSERT_FALSE(m.nm.restoreIPv6());
  EXPECT_EQ(m.state().sysctl.at("net.inet6.ip6.forwarding"), "1");
  EXPECT_FALSE(stateFilePresent(m.nm.ipv6RecordPath()));
}

TEST(IPv6OwnershipRecord, ReadsForwardingOnlyAsTheOnValueItWasTakenFrom) {
  Json services =
      Json::array({Json{{"service_name", "Wi-Fi"}, {"interface_name", "en0"}, {"previous_mode", "automatic"}}});
  auto plain = ownedIPv6RecordFromJson(Json{{"services", services}});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->ForwardingBefore, "") << "a record written before forwarding was recorded";
  auto on = ownedIPv6RecordFromJson(Json{{"services", Json::array()}, {"forwarding_before", "1"}});
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->ForwardingBefore, "1");
  // A record without services still counts as filled when it holds the forwarding value; treated
  // as empty, it would lose what restore needs.
  EXPECT_FALSE(on->empty());
  EXPECT_EQ(ownedIPv6RecordToJson(*on), (Json{{"services", Json::array()}, {"forwarding_before", "1"}}));
  // Forwarding is taken over from "1" alone, so even "0" is invalid in a record. The comparison
  // covers the whole string, and "1; reboot" fails although it begins with 1.
  for (const char* bad : {"0", "2", "1; reboot"}) {
    auto refused = ownedIPv6RecordFromJson(Json{{"services", Json::array()}, {"forwarding_before", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "invalid IPv6 ownership record: forwarding_before must be \"1\"");
  }
}

TEST(ServicesOnSimulatedMac, RenewsDHCPAndPutsTheServiceBackOnDHCPDNS) {
  ManagerOverSim m("wifi-dhcp");
  auto st = m.state();
  // The service starts with a fixed DNS server and no lease, so the checks below can tell the
  // renewal from the DNS clear.
  st.findService("Wi-Fi")->dns = {"127.0.0.1"};
  st.findService("Wi-Fi")->leaseBound = false;
  ASSERT_TRUE(m.sim->setState(st).ok());

  ASSERT_TRUE(m.nm.renewDHCPForService("Wi-Fi").ok());
  auto after = m.state();
  EXPECT_TRUE(after.findService("Wi-Fi")->dns.empty());
  EXPECT_TRUE(after.findService("Wi-Fi")->leaseBound);
  EXPECT_EQ(after.counters.dhcpRenewals, 1);
  EXPECT_EQ(m.pauses().size(), 1u);
  // One listing finds en0 for Wi-Fi, then the renewal runs before the clear. The fallback command,
  // which has no -n, does not appear.
  EXPECT_EQ(m.sim->calls(), (Strings{"/usr/sbin/networksetup -listnetworkserviceorder",
                                     "/usr/bin/sudo /usr/sbin/ipconfig set en0 DHCP",
                                     "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi empty"}));
}

TEST(ServicesOnSimulatedMac, FlushesTheCacheAndRemovesTheGlobalOverride) {
  ManagerOverSim m("wifi-dhcp");
  auto st = m.state();
  // Set directly in the simulator, since an override has to exist for the first removal to have an
  // effect.
  st.globalDNS = {"10.8.0.1"};
  ASSERT_TRUE(m.sim->setState(st).ok());
  EXPECT_TRUE(m.nm.removeGlobalDNSOverride().ok());
  EXPECT_TRUE(m.state().globalDNS.empty());
  EXPECT_TRUE(m.nm.removeGlobalDNSOverride().ok());  // "No such key" the second time
  EXPECT_TRUE(m.nm.flushDNSCache().ok());
  EXPECT_EQ(m.state().counters.dnsCacheFlushes, 1);
  EXPECT_EQ(m.state().counters.responderReloads, 1);

  st = m.state();
  st.sudoNeedsPassword = true;
  ASSERT_TRUE(m.sim->setState(st).ok());
  // Both commands run with sudo -n, so both fail at once for lack of a password, and the joined
  // message names each of them.
  EXPECT_EQ(m.nm.flushDNSCache().message(),
            "flush DNS cache: exit status 1 (sudo: a password is required)\nreload DNS responder: exit status 1 (sudo: "
            "a password is required)");
}

}  // namespace
}  // namespace tessaro
