/*
 * Checks how the network manager takes over the DNS servers of one macOS network service and gives
 * them back. Set-up cases put a baseline file on disk, call setupOwnedServiceDNS, then look at the
 * service, the commands that ran and the ownership record left in the baseline. Restore cases hand
 * such a record to restoreOwnedServiceDNS, which may write only while the service still shows the
 * servers the record says were applied. The list comparison and the JSON form of the baseline are
 * tested by themselves first. Most cases run over a simulated Mac; scripted replies step in where
 * a readback has to differ from what was written.
 */
#include "hostnet/dns_ownership.h"

#include <gtest/gtest.h>

#include "fakes/test_host.h"
#include "recovery_fixture.h"

namespace tessaro {
namespace {

using Reply = FakeCommandRunner::Reply;
using testing_hostnet::RecoveryRig;
using Strings = std::vector<std::string>;

// Ends at the service name, so as a prefix it matches a write to Wi-Fi whatever servers follow.
// The write goes through sudo with -n, which fails instead of asking for a password; the read
// below needs no sudo.
const char kSetWifi[] = "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers Wi-Fi";
const char kGetWifi[] = "/usr/sbin/networksetup -getdnsservers Wi-Fi";

// Each comparison yields a bool that adds 0 or 1. The match is anchored at the start of the line,
// so the same text further along does not count.
size_t countPrefix(const Strings& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

// ---------------------------------------------------------------- comparing lists

struct SameCase {
  std::string name;
  Strings a, b;
  bool same;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct. The same holds for the other PrintTo
// overloads here.
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }
class SameDNSServers : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameDNSServers, ComparesAddressesInOrder) {
  const auto& c = GetParam();
  // Both directions are checked because the answer must not depend on which list comes first: in
  // OtherLength one call has the shorter list on the left and the other call has it on the right.
  EXPECT_EQ(sameDNSServers(c.a, c.b), c.same);
  EXPECT_EQ(sameDNSServers(c.b, c.a), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameDNSServers,
    ::testing::ValuesIn(std::vector<SameCase>{
        {"BothEmpty", {}, {}, true},
        {"SameOrder", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, true},
        {"OtherOrder", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"}, false},
        {"OtherLength", {"10.0.0.1"}, {"10.0.0.1", "10.0.0.1"}, false},
        {"IPv6TextualForms", {"2001:db8::53"}, {"2001:0DB8:0:0:0:0:0:53"}, true},
        {"MappedIsNotIPv4", {"10.0.0.1"}, {"::ffff:10.0.0.1"}, false},
        {"WordIsNoAddressEvenIfEqual", {"resolver"}, {"resolver"}, false},
        {"BlankAroundIsNoAddress", {" 10.0.0.1"}, {"10.0.0.1"}, false},
    }),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the snapshot file

TEST(BaselineSnapshotFile, KeepsEveryMemberAndLeavesOutEmptyOnes) {
  NetworkBaselineSnapshot s;
  s.Profile.ServiceName = "Wi-Fi";
  s.Profile.InterfaceName = "en0";
  s.Profile.IPMode = "dhcp";
  s.Profile.DNSMode = "dhcp";
  // The half second checks that fractions survive: the value must come out as 22:00:00.5Z again,
  // neither rounded nor padded with zeros.
  s.SavedAt = *parseRFC3339("2026-12-13T22:00:00.5Z");
  // With the flag false and no override set, both keys must be absent from the JSON, not written
  // as false or null.
  Json plain = baselineSnapshotToJson(s);
  EXPECT_FALSE(plain.contains("dns_ownership_tracked"));
  EXPECT_FALSE(plain.contains("dns_override"));
  EXPECT_EQ(plain["saved_at"], "2026-12-13T22:00:00.5Z");

  s.DNSOwnershipTracked = true;
  // A DHCP service has no servers of its own to remember, so the original list is empty. That
  // empty list is left out of the JSON as well, and the comparison after reading back shows that
  // the absent key is read as an empty list.
  s.DNSOverride = OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}};
  Json tracked = baselineSnapshotToJson(s);
  EXPECT_EQ(tracked["dns_ownership_tracked"], true);
  EXPECT_FALSE(tracked["dns_override"].contains("original_dns"));
  auto back = baselineSnapshotFromJson(tracked);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->DNSOverride, s.DNSOverride);
  EXPECT_TRUE(back->DNSOwnershipTracked);
  EXPECT_EQ(back->SavedAt, s.SavedAt);
  EXPECT_EQ(back->Profile.ServiceName, "Wi-Fi");
}

// An unknown key is an error at the top level and inside the override. In the nested case the
// message has to name dns_override, so that a reader can tell which part of the file was refused.
TEST(BaselineSnapshotFile, RefusesMembersItDoesNotDefine) {
  NetworkBaselineSnapshot s;
  s.DNSOverride = OwnedDNSOverride{"Wi-Fi", "en0", "static", {"10.0.0.53"}, {"127.0.0.1"}};
  Json top = baselineSnapshotToJson(s);
  top["extra"] = 1;
  EXPECT_FALSE(baselineSnapshotFromJson(top).has_value());
  Json inner = baselineSnapshotToJson(s);
  inner["dns_override"]["applied"] = Json::array();
  auto r = baselineSnapshotFromJson(inner);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("dns_override"), std::string::npos) << r.error().message();
}

// ---------------------------------------------------------------- set-up

enum class Baseline { None, Plain, WithRecord, OtherDevice };

// One set-up run: `scenario` picks the simulated Mac, `service` and `device` go into the baseline
// file, and `configured` becomes the DNS list of the configuration. `serviceAfter` is checked for
// refused cases too, where it is the untouched list.
struct SetupCase {
  std::string name;
  std::string scenario;
  std::string service;
  std::string device;
  Strings configured;
  Baseline baseline;
  std::string error;  // prefix of the error; empty: success
  Strings serviceAfter;
  std::optional<OwnedDNSOverride> record;  // the record on disk afterwards
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
class OwnedDNSSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(OwnedDNSSetup, RecordsBeforeWritingAndRefusesWithoutEvidence) {
  const auto& c = GetParam();
  RecoveryRig rig(c.scenario);
  const Strings before = rig.serviceDNS(c.service);
  // This record already names the address most cases want to apply, 127.0.0.1. Set-up must refuse
  // all the same: an unresolved record blocks it even when the new one would look identical.
  OwnedDNSOverride earlier{c.service, c.device, "dhcp", {}, {"127.0.0.1"}};
  switch (c.baseline) {
    case Baseline::None: break;
    case Baseline::Plain: rig.writeBaseline(c.service, c.device); break;
    case Baseline::WithRecord: rig.writeBaseline(c.service, c.device, earlier); break;
    // The baseline says en1 while the scenario has the service on en0, so the recorded mapping no
    // longer holds when set-up checks it.
    case Baseline::OtherDevice: rig.writeBaseline(c.service, "en1"); break;
  }
  rig.config.DNS = c.configured;

  Error err = rig.nm.setupOwnedServiceDNS();

  if (c.error.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    EXPECT_EQ(rig.serviceDNS(c.service), before) << "a refused set-up changed the service";
    // An unchanged list alone would not show a write that was made and then undone, so the
    // commands are counted as well.
    EXPECT_EQ(countPrefix(rig.runner->lines(), kSetWifi), 0u);
  }
  EXPECT_EQ(rig.serviceDNS(c.service), c.serviceAfter);
  auto onDisk = rig.readBaseline();
  // This case comes first because its `record` is empty and would otherwise fall through to the
  // last branch, which expects no record. With Baseline::None nothing is on disk and neither of
  // the later branches applies.
  if (c.baseline == Baseline::WithRecord) {
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->DNSOverride, earlier) << "the earlier run's record was replaced";
  } else if (c.record) {
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_TRUE(onDisk->DNSOwnershipTracked);
    EXPECT_EQ(onDisk->DNSOverride, c.record);
  } else if (onDisk) {
    EXPECT_FALSE(onDisk->DNSOverride.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnedDNSSetup,
    ::testing::ValuesIn(std::vector<SetupCase>{
        {"DhcpServiceGetsRecordWithoutOriginals", "wifi-dhcp", "Wi-Fi", "en0", {"127.0.0.1"}, Baseline::Plain, "",
         {"127.0.0.1"}, OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}}},
        {"StaticServiceKeepsItsServersInTheRecord", "ethernet-static", "Ethernet", "en5", {"10.8.0.1"}, Baseline::Plain,
         "", {"10.8.0.1"},
         OwnedDNSOverride{"Ethernet", "en5", "static", {"10.20.28.53", "10.20.28.54"}, {"10.8.0.1"}}},
        {"RepeatedAddressWrittenOnce", "wifi-dhcp", "Wi-Fi", "en0", {"10.8.0.1", "10.8.0.2", "10.8.0.1"},
         Baseline::Plain, "", {"10.8.0.1", "10.8.0.2"},
         OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"10.8.0.1", "10.8.0.2"}}},
        {"LongIPv6WrittenInShortForm", "wifi-dhcp", "Wi-Fi", "en0", {"2001:0db8:0000:0000::0053"}, Baseline::Plain,
         "", {"2001:db8::53"}, OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"2001:db8::53"}}},
        {"LeadingBlankRefusedBeforeTheBaselineIsRead", "wifi-dhcp", "Wi-Fi", "en0", {" 10.8.0.1"}, Baseline::None,
         "invalid DNS server \" 10.8.0.1\"", {}, std::nullopt},
        {"NoBaselineNoChange", "wifi-dhcp", "Wi-Fi", "en0", {"127.0.0.1"}, Baseline::None,
         "read baseline before DNS mutation: ", {}, std::nullopt},
        {"EarlierRecordMustBeRecoveredFirst", "wifi-dhcp", "Wi-Fi", "en0", {"127.0.0.1"}, Baseline::WithRecord,
         "unresolved DNS override; recovery is required before setup", {}, std::nullopt},
        {"ServiceNowOnAnotherDevice", "wifi-dhcp", "Wi-Fi", "en0", {"127.0.0.1"}, Baseline::OtherDevice,
         "DNS service Wi-Fi no longer maps to interface en1; retaining recovery evidence", {}, std::nullopt},
        {"EmptyListDoesNothing", "wifi-dhcp", "Wi-Fi", "en0", {}, Baseline::None, "", {}, std::nullopt},
    }),
    [](const auto& info) { return info.param.name; });

TEST(OwnedDNSSetupFailures, FailedWriteLeavesTheRecordForRecovery) {
  RecoveryRig rig("wifi-dhcp");
  rig.writeBaseline("Wi-Fi", "en0");
  machost::State st = rig.state();
  // Makes the privileged write fail while the unprivileged reads still work, so set-up gets past
  // its checks and stops at the write itself.
  st.sudoNeedsPassword = true;
  ASSERT_FALSE(rig.sim->setState(st));

  Error err = rig.nm.setupOwnedServiceDNS();
  EXPECT_TRUE(err.message().starts_with("set DNS for Wi-Fi: ")) << err.message();
  EXPECT_TRUE(rig.serviceDNS("Wi-Fi").empty());
  // The record must be there although the write failed: it is saved before the command runs, so a
  // change that fails or is cut short still leaves recovery something to go by.
  auto onDisk = rig.readBaseline();
  ASSERT_TRUE(onDisk && onDisk->DNSOverride);
  EXPECT_EQ(onDisk->DNSOverride->AppliedDNS, Strings{"127.0.0.1"});
}

TEST(OwnedDNSSetupFailures, ReadbackInAnotherOrderIsRefused) {
  RecoveryRig rig("wifi-dhcp");
  rig.writeBaseline("Wi-Fi", "en0");
  rig.config.DNS = {"10.8.0.1", "10.8.0.2"};
  // The two replies are used up in order. The first answers the read of the original servers, with
  // the sentence networksetup prints when none are set; the second answers the readback after the
  // write and has the two servers swapped.
  rig.runner->once(kGetWifi, Reply::ok("There aren't any DNS Servers set on Wi-Fi.\n"));
  rig.runner->once(kGetWifi, Reply::ok("10.8.0.2\n10.8.0.1\n"));

  Error err = rig.nm.setupOwnedServiceDNS();
  EXPECT_EQ(err.message(), "DNS setup readback differs from recorded override; retaining recovery evidence");
  auto onDisk = rig.readBaseline();
  // The service may hold something other than what was asked for, so the record has to stay for a
  // later recovery.
  ASSERT_TRUE(onDisk && onDisk->DNSOverride);
}

// ---------------------------------------------------------------- restore

struct EvidenceCase {
  std::string name;
  std::optional<OwnedDNSOverride> record;
  std::string error;
};
void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }
class OwnedDNSEvidence : public ::testing::TestWithParam<EvidenceCase> {};

TEST_P(OwnedDNSEvidence, InvalidRecordsRunNoCommand) {
  const auto& c = GetParam();
  auto fake = std::make_shared<FakeCommandRunner>();
  // A bare scripted runner is enough, because a bad record has to be turned down before any host
  // command.
  NetworkManager nm({.host = fakes::hostWithTools(fake)});
  // An empty optional becomes a null pointer, which is how the Absent case says that there is no
  // record.
  Error err = nm.restoreOwnedServiceDNS(c.record ? &*c.record : nullptr);
  EXPECT_EQ(err.message(), c.error);
  EXPECT_TRUE(fake->commandLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnedDNSEvidence,
    ::testing::ValuesIn(std::vector<EvidenceCase>{
        {"Absent", std::nullopt, "invalid DNS ownership evidence"},
        {"NothingApplied", OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {}}, "invalid DNS ownership evidence"},
        {"UnknownMode", OwnedDNSOverride{"Wi-Fi", "en0", "unknown", {}, {"127.0.0.1"}},
         "invalid DNS ownership evidence"},
        {"StaticWithoutOriginals", OwnedDNSOverride{"Wi-Fi", "en0", "static", {}, {"127.0.0.1"}},
         "invalid DNS ownership evidence"},
        {"AppliedWordIsNoAddress", OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {}, {"localhost"}},
         "invalid DNS addresses in ownership evidence"},
        {"OriginalWordIsNoAddress", OwnedDNSOverride{"Wi-Fi", "en0", "static", {"10.0.0.1; rm"}, {"127.0.0.1"}},
         "invalid DNS addresses in ownership evidence"},
        {"DhcpWithOriginals", OwnedDNSOverride{"Wi-Fi", "en0", "dhcp", {"10.0.0.1"}, {"127.0.0.1"}},
         "invalid DNS addresses in ownership evidence"},
    }),
    [](const auto& info) { return info.param.name; });

// `serviceNow` is what the service shows when the restore begins; compared with the record's
// applied and original lists it decides between writing, doing nothing and leaving the service to
// its user.
struct RestoreCase {
  std::string name;
  std::string scenario;
  OwnedDNSOverride record;
  Strings serviceNow;
  std::string error;
  Strings serviceAfter;
  bool writes;       // a -setdnsservers command ran
  bool preserving;   // the "preserving" debug line was logged
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
class OwnedDNSRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(OwnedDNSRestore, PutsBackOnlyWhatTheServiceStillShowsAsOurs) {
  const auto& c = GetParam();
  RecoveryRig rig(c.scenario);
  rig.setServiceDNS(c.record.ServiceName, c.serviceNow);
  Error err = rig.nm.restoreOwnedServiceDNS(&c.record);
  EXPECT_EQ(err.message(), c.error);
  EXPECT_EQ(rig.serviceDNS(c.record.ServiceName), c.serviceAfter);
  // The prefix stops before the service name, so a write to any service would count, not only one
  // to the recorded service.
  EXPECT_EQ(countPrefix(rig.runner->lines(), "/usr/bin/sudo -n /usr/sbin/networksetup -setdnsservers") > 0, c.writes);
  EXPECT_EQ(rig.managerLogged("Service DNS has changed since this client's write; preserving " + c.record.ServiceName),
            c.preserving);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnedDNSRestore,
    ::testing::ValuesIn(std::vector<RestoreCase>{
        {"AppliedServersGoBackToDhcp", "wifi-dhcp", {"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}}, {"127.0.0.1"}, "",
         {}, true, false},
        {"AppliedServersGoBackToTheStaticList", "ethernet-static",
         {"Ethernet", "en5", "static", {"10.20.28.53", "10.20.28.54"}, {"127.0.0.1"}}, {"127.0.0.1"}, "",
         {"10.20.28.53", "10.20.28.54"}, true, false},
        {"AppliedIPv6InAnotherFormStillOurs", "wifi-dhcp", {"Wi-Fi", "en0", "dhcp", {}, {"2001:db8::53"}},
         {"2001:DB8:0::53"}, "", {}, true, false},
        {"AlreadyRestoredRunsNoWrite", "ethernet-static",
         {"Ethernet", "en5", "static", {"10.20.28.53", "10.20.28.54"}, {"127.0.0.1"}}, {"10.20.28.53", "10.20.28.54"},
         "", {"10.20.28.53", "10.20.28.54"}, false, false},
        {"UserChoiceIsLeftAlone", "wifi-dhcp", {"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}}, {"9.9.9.9"}, "",
         {"9.9.9.9"}, false, true},
        {"PartlyChangedListIsLeftAlone", "wifi-dhcp", {"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1", "10.8.0.1"}},
         {"127.0.0.1"}, "", {"127.0.0.1"}, false, true},
        {"ServiceOnAnotherDeviceIsRefused", "wifi-dhcp", {"Wi-Fi", "en1", "dhcp", {}, {"127.0.0.1"}}, {"127.0.0.1"},
         "DNS service Wi-Fi no longer maps to interface en1; retaining recovery evidence", {"127.0.0.1"}, false, false},
        {"LookalikeServiceIsNotOurs", "lookalikes", {"Wi-Fi", "en10", "dhcp", {}, {"127.0.0.1"}}, {"127.0.0.1"},
         "DNS service Wi-Fi no longer maps to interface en10; retaining recovery evidence", {"127.0.0.1"}, false,
         false},
    }),
    [](const auto& info) { return info.param.name; });

TEST(OwnedDNSRestoreFailures, ReadbackThatDiffersKeepsTheEvidence) {
  RecoveryRig rig("wifi-dhcp");
  rig.setServiceDNS("Wi-Fi", {"127.0.0.1"});
  rig.runner->once(kGetWifi, Reply::ok("127.0.0.1\n"));
  rig.runner->once(kGetWifi, Reply::ok("127.0.0.1\n"));
  OwnedDNSOverride record{"Wi-Fi", "en0", "dhcp", {}, {"127.0.0.1"}};
  EXPECT_EQ(rig.nm.restoreOwnedServiceDNS(&record).message(),
            "DNS recovery readback differs from original configuration; retaining recovery evidence");
}

}  // namespace
}  // namespace tessaro
