#include "gateway/gateway_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "base/test_dir_helper.h"
#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

using testmac::FakeMac;

// lstat looks at the name itself, so a dangling symbolic link also counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool anyCallStartsWith(const std::vector<std::string>& calls, const std::string& prefix) {
  for (const auto& c : calls) {
    if (c.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Managers made by one test share mac, the journal path and the forwarding lock, so a later
// manager meets whatever an earlier one left behind.
class GatewayManagerTest : public testing::Test {
 protected:
  GatewayConfig natConfig() {
    GatewayConfig c;
    c.enabled = true;
    c.id = "home";
    c.lan_interface = "en0";
    c.published_cidrs = {"192.168.1.0/24"};
    c.allowed_sources = {"10.8.0.0/24", "10.9.0.0/24"};
    c.state_file = dir.path() + "/state/home.json";
    return c;
  }

  // The tools are the stand-in's; interfaces and routes are those of a Mac
  // on Wi-Fi with utun4 (and en1 and utun5 for a second gateway).
  std::unique_ptr<GatewayManager> manager(const GatewayConfig& config) {
    machost::State st = testmac::macWithTunnel();
    testmac::addInterface(st, "en1", 5, "192.168.7.20", "255.255.255.0");
    testmac::addInterface(st, "utun5", 18, "10.20.0.2", "255.255.255.255", true);
    return std::make_unique<GatewayManager>(
        config, GatewayManagerDeps{.host = fakes::hostWithTools(mac, std::make_shared<MacHostSimulator>(st)),
                                   .privileged = true,
                                   .forwardingLockPath = dir.path() + "/forwarding.lock"});
  }

  // A read failure is recorded without ending the test, and an empty state is returned, so callers
  // can use the result either way.
  GatewayState journal() {
    auto s = readGatewayState(natConfig().state_file);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s.value_or(GatewayState{});
  }

  TempDir dir;
  std::shared_ptr<FakeMac> mac = std::make_shared<FakeMac>();
};

TEST_F(GatewayManagerTest, StartInstallsUnderTheJournalAndStopUndoesEverything) {
  auto m = manager(natConfig());
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_TRUE(m->IsActive());

  GatewayState s = journal();
  EXPECT_EQ(s.Phase, "active");
  EXPECT_EQ(s.ForwardingBefore, "1");
  EXPECT_FALSE(s.ForwardingChanged);
  EXPECT_EQ(s.Routes, (std::map<std::string, std::string>{{"10.8.0.0/24", "created"}, {"10.9.0.0/24", "created"}}));
  const std::string anchor = "com.apple/harborline-" + s.Owner;
  // The expected rules are generated from the state read back from disk, so this also shows that
  // the journal holds enough to recognise the installed rules later.
  EXPECT_EQ(mac->anchors[anchor], darwinGatewayRules(s));
  EXPECT_EQ(mac->routes["10.8.0.0/24"].interface, "utun4");
  struct stat st {};
  ASSERT_EQ(::stat(natConfig().state_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto status = m->Status();
  EXPECT_EQ(status["phase"], "active");
  EXPECT_EQ(status["tun"], "utun4");

  // Same interface again: nothing changes; another address is refused.
  size_t before = mac->calls().size();
  // A repeated Start with the same interface and address must run no command at all, not even a
  // query, hence the comparison of call counts.
  EXPECT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_EQ(mac->calls().size(), before);
  EXPECT_EQ(m->Start("utun4", "10.8.0.3").message(), "stop the active gateway before changing the VPN interface");

  ASSERT_FALSE(m->Stop());
  EXPECT_FALSE(m->IsActive());
  EXPECT_EQ(mac->anchors[anchor], "");
  EXPECT_TRUE(mac->routes.empty());
  EXPECT_FALSE(exists(natConfig().state_file));
  EXPECT_EQ(m->Status().count("phase"), 0u);
}

TEST_F(GatewayManagerTest, StartChecksPrivilegeAndTheHostsInterfacesBeforeAnyChange) {
  struct Case {
    const char* name;
    bool privileged;
    std::string tun, vpnIP;
    std::string error;
  };
  const Case cases[] = {
      {"NotRoot", false, "utun4", "10.8.0.2", "gateway networking requires an elevated administrator or root identity"},
      {"AddressNotOnTheTunnel", true, "utun4", "10.8.0.3",
       "gateway requires an active LAN interface and VPN interface with negotiated IP 10.8.0.3"},
      {"SourcesOnAnotherInterface", true, "utun9", "10.8.0.2",
       "VPN source 10.8.0.0/24 conflicts with local interface utun4 (10.8.0.2/32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayManagerDeps deps{.host = fakes::hostWithTools(mac, std::make_shared<MacHostSimulator>(testmac::macWithTunnel())),
                            .privileged = c.privileged,
                            .forwardingLockPath = dir.path() + "/forwarding.lock"};
    GatewayManager m(natConfig(), std::move(deps));
    EXPECT_EQ(m.Start(c.tun, c.vpnIP).message(), c.error);
    EXPECT_TRUE(mac->calls().empty());
    EXPECT_FALSE(exists(natConfig().state_file));
  }
}

TEST_F(GatewayManagerTest, DisabledGatewayTouchesNothing) {
  GatewayConfig c = natConfig();
  c.enabled = false;
  auto m = manager(c);
  EXPECT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_TRUE(mac->calls().empty());
  EXPECT_FALSE(exists(dir.path() + "/state"));

  // An empty section does not look for a journal; one naming a state file does.
  std::ofstream(dir.path() + "/junk.json") << "{";
  GatewayConfig empty;
  empty.state_file = "";
  EXPECT_FALSE(manager(empty)->Recover());
  GatewayConfig named;
  // The mode set below satisfies the reader's permission check, so the error comes from the broken
  // JSON.
  named.state_file = dir.path() + "/junk.json";
  ::chmod(named.state_file.c_str(), 0600);
  EXPECT_TRUE(manager(named)->Recover());
  EXPECT_TRUE(exists(named.state_file));  // an unreadable journal is reported, never deleted
}

TEST_F(GatewayManagerTest, ServiceModeWithoutGrantsStartsWithoutInstalling) {
  GatewayConfig c = natConfig();
  c.mode = "nat_services";
  c.allowed_sources = {"10.8.0.0/24"};
  auto m = manager(c);
  // Start reports no error and yet installs nothing: callers have to ask IsActive, since success
  // alone does not mean that a gateway is running.
  EXPECT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_TRUE(mac->calls().empty());
  EXPECT_FALSE(m->IsActive());
}

TEST_F(GatewayManagerTest, DisabledForwardingWithoutOwnershipFailsBeforeAnyChange) {
  mac->sysctl["net.inet.ip.forwarding"] = "0";
  auto m = manager(natConfig());
  EXPECT_EQ(m->Start("utun4", "10.8.0.2").message(),
            "IPv4 forwarding is disabled; pre-enable it or explicitly set gateway.manage_forwarding on a dedicated gateway");
  EXPECT_FALSE(exists(natConfig().state_file));
  // Unlike the refusals above, this one may come after some commands, because forwarding has to be
  // read from the host; what must not appear is a command on an anchor.
  EXPECT_FALSE(anyCallStartsWith(mac->calls(), "pfctl -a"));
  EXPECT_TRUE(mac->routes.empty());
  // Both locks were released: another manager may start.
  mac->sysctl["net.inet.ip.forwarding"] = "1";
  // m is still alive here, so it must be the failed Start that released the locks, not a
  // destructor.
  EXPECT_FALSE(manager(natConfig())->Start("utun4", "10.8.0.2"));
}

TEST_F(GatewayManagerTest, OwnedForwardingIsJournalledBeforeTheSwitchAndRestoredOnlyWhileStillOn) {
  mac->sysctl["net.inet.ip.forwarding"] = "0";
  GatewayConfig c = natConfig();
  c.manage_forwarding = true;
  auto m = manager(c);
  // What the journal on disk says when forwarding is switched on.
  std::vector<bool> ownedAtSwitch;
  // The callback sees each command line, and reads the journal from disk at the moment of the
  // switch. If the process died right after switching, that file would be all the next run has to
  // know that forwarding must be turned off again. An unreadable journal counts as false.
  mac->watch([&](const std::string& line) {
    if (line != "sysctl -w net.inet.ip.forwarding=1") return;
    auto onDisk = readGatewayState(c.state_file);
    ownedAtSwitch.push_back(onDisk && onDisk->ForwardingChanged);
  });
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_EQ(mac->sysctl["net.inet.ip.forwarding"], "1");
  // One element, and true: the switch ran exactly once and the journal was already written.
  EXPECT_EQ(ownedAtSwitch, std::vector<bool>{true});
  mac->watch(nullptr);
  EXPECT_TRUE(journal().ForwardingChanged);
  ASSERT_FALSE(m->Stop());
  EXPECT_EQ(mac->sysctl["net.inet.ip.forwarding"], "0");

  // Someone else switched it off meanwhile: cleanup leaves it alone.
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  mac->sysctl["net.inet.ip.forwarding"] = "0";
  auto writes = [&] {
    size_t n = 0;
    for (const auto& call : mac->calls()) n += call.rfind("sysctl -w", 0) == 0;
    return n;
  };
  // Counted after the second Start, which itself writes the sysctl. The value alone would not do:
  // it is "0" whether Stop left it alone or wrote "0" again, so the number of writes is compared.
  size_t before = writes();
  ASSERT_FALSE(m->Stop());
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(mac->sysctl["net.inet.ip.forwarding"], "0");
}

TEST_F(GatewayManagerTest, CrashedStartIsUndoneByTheNextRun) {
  {
    auto m = manager(natConfig());
    ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
    // Imitates a crash between install and completion: the journal goes back to "preparing", the
    // locks are released and the manager forgets its state, so nothing in m can undo the install
    // when the block ends. The two routes counted below are the leftovers.
    GatewayState s = journal();
    s.Phase = "preparing";
    ASSERT_FALSE(writeGatewayState(natConfig().state_file, s));
    m->unlock();  // the process "dies" holding nothing
    m->adoptStateLocked(std::nullopt);
  }
  ASSERT_EQ(mac->routes.size(), 2u);

  // A journal of another id is reported and kept.
  GatewayConfig other = natConfig();
  other.id = "office";
  EXPECT_EQ(manager(other)->Start("utun4", "10.8.0.2").message(),
            "gateway journal belongs to a different platform, ID, or state path");
  EXPECT_TRUE(exists(natConfig().state_file));

  auto next = manager(natConfig());
  // This manager never started anything; what it removes, it knows from the journal.
  ASSERT_FALSE(next->Recover());
  EXPECT_TRUE(mac->routes.empty());
  for (const auto& [anchor, rules] : mac->anchors) EXPECT_EQ(rules, "") << anchor;
  EXPECT_FALSE(exists(natConfig().state_file));
}

TEST_F(GatewayManagerTest, ForeignAnchorRuleKeepsEverythingForInspectionUntilFixed) {
  auto m = manager(natConfig());
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  const std::string owner = journal().Owner;
  const std::string anchor = "com.apple/harborline-" + owner;
  // One unknown rule stops the whole cleanup: the routes and the gateway's own rules stay too, and
  // the phase records that cleanup is still due.
  mac->anchors[anchor] += "pass in quick on en0 all\n";
  EXPECT_EQ(m->Stop().message(), "foreign rules found in gateway PF anchor; leaving it for inspection");
  EXPECT_EQ(journal().Phase, "cleanup_failed");
  EXPECT_EQ(mac->routes.size(), 2u);
  EXPECT_NE(mac->anchors[anchor], "");

  // Fixed by hand: the next stop (locks released, journal re-read) finishes.
  mac->anchors[anchor] = darwinGatewayRules(journal());
  ASSERT_FALSE(m->Stop());
  EXPECT_TRUE(mac->routes.empty());
  EXPECT_FALSE(exists(natConfig().state_file));
}

TEST_F(GatewayManagerTest, ExistingTunnelRouteIsBorrowedAndOtherInterfaceRouteFailsTheStart) {
  mac->routes["10.9.0.0/24"] = {"utun4", false};
  auto m = manager(natConfig());
  ASSERT_FALSE(m->Start("utun4", "10.8.0.2"));
  EXPECT_EQ(journal().Routes["10.9.0.0/24"], "borrowed");
  ASSERT_FALSE(m->Stop());
  EXPECT_EQ(mac->routes.count("10.9.0.0/24"), 1u);
  EXPECT_EQ(mac->routes.count("10.8.0.0/24"), 0u);

  mac->routes["10.9.0.0/24"] = {"en1", false};
  Error err = m->Start("utun4", "10.8.0.2");
  EXPECT_EQ(err.message(), "return route 10.9.0.0/24 belongs to en1, not the VPN interface");
  EXPECT_EQ(mac->routes.count("10.8.0.0/24"), 0u);  // added for the first source, removed by the cleanup
  EXPECT_EQ(mac->routes["10.9.0.0/24"].interface, "en1");
  EXPECT_FALSE(exists(natConfig().state_file));
}

TEST_F(GatewayManagerTest, PreflightRefusalsChangeNothing) {
  struct Case {
    std::function<void(FakeMac&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {[](FakeMac& m) { m.pfEnabled = false; },
       "PF is disabled; enable the existing system PF configuration before starting this gateway"},
      {[](FakeMac& m) { m.hooks = false; },
       "PF main ruleset is missing nat-anchor \"com.apple/*\"; gateway will not replace the main ruleset"},
  };
  for (const auto& c : cases) {
    mac = std::make_shared<FakeMac>();
    c.setup(*mac);
    EXPECT_EQ(manager(natConfig())->Start("utun4", "10.8.0.2").message(), c.error);
    EXPECT_TRUE(mac->anchors.empty() || mac->anchors.begin()->second.empty());
    EXPECT_TRUE(mac->routes.empty());
    EXPECT_FALSE(exists(natConfig().state_file));
  }
}

// Settings the journal could not hold (a control address of a megabyte)
// are refused at its first write, before the gateway changes anything.
TEST_F(GatewayManagerTest, SettingsThatWouldOutgrowTheJournalAreRefusedBeforeAnyChange) {
  GatewayConfig c = natConfig();
  // The path alone has 1 << 20 = 1048576 characters, which is already the journal's limit, so no
  // encoding of this config can fit.
  c.control_url = "https://control.example/" + std::string(1 << 20, 'a');
  auto m = manager(c);
  Error err = m->Start("utun4", "10.8.0.2");
  EXPECT_TRUE(err.message().starts_with("gateway journal would grow to ")) << err.message().substr(0, 200);
  EXPECT_FALSE(m->IsActive());
  EXPECT_TRUE(mac->anchors.empty() || mac->anchors.begin()->second.empty());
  EXPECT_TRUE(mac->routes.empty());
  EXPECT_FALSE(exists(c.state_file));
}

// Matches the command that really loads an anchor from standard input. pfctl with -n just parses,
// so "pfctl -a X -n -f - <<< rules" is left out and "pfctl -a X -f - <<< rules" matches; a failure
// placed with this filter therefore strikes at the load and not at the earlier trial parse.
bool loadsAnchor(const std::string& line) {
  return line.rfind("pfctl -a ", 0) == 0 && line.find(" -f - <<< ") != std::string::npos &&
         line.find(" -n -f ") == std::string::npos;
}

TEST_F(GatewayManagerTest, FailedInstallIsUndone) {
  mac->failWhen(loadsAnchor, "pfctl: syntax error");
  auto m = manager(natConfig());
  Error err = m->Start("utun4", "10.8.0.2");
  EXPECT_NE(err.message().find("syntax error"), std::string::npos) << err.message();
  EXPECT_FALSE(m->IsActive());
  EXPECT_TRUE(mac->routes.empty());
  EXPECT_FALSE(exists(natConfig().state_file));
}

TEST_F(GatewayManagerTest, FailedInstallWhoseUndoFailsReportsBothAndKeepsTheJournal) {
  mac->failWhen(loadsAnchor, "pfctl: syntax error");
  // The second failure hits the undo. Routes are added before the anchor is loaded, so both exist
  // when the load fails, and both remain because their deletion fails too. The error has to carry
  // both causes, or the reason for the failed start would be lost behind the cleanup.
  mac->failWhen([](const std::string& line) { return line.rfind("route -n delete", 0) == 0; }, "route: busy");
  auto m = manager(natConfig());
  Error err = m->Start("utun4", "10.8.0.2");
  EXPECT_NE(err.message().find("syntax error"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("route: busy"), std::string::npos) << err.message();
  EXPECT_EQ(journal().Phase, "cleanup_failed");
  EXPECT_EQ(mac->routes.size(), 2u);
  EXPECT_EQ(m->Status()["phase"], "cleanup_failed");
}

TEST_F(GatewayManagerTest, StateAndForwardingLocksExcludeOtherGateways) {
  auto first = manager(natConfig());
  ASSERT_FALSE(first->Start("utun4", "10.8.0.2"));
  Error err = manager(natConfig())->Start("utun5", "10.8.0.6");
  // Compared as a prefix, since more text may follow the lock's path.
  EXPECT_EQ(err.message().rfind("gateway state is in use (" + natConfig().state_file + ".lock)", 0), 0u)
      << err.message();

  // A second gateway with its own state file may run beside it when neither
  // owns forwarding; one that owns forwarding may not.
  GatewayConfig second = natConfig();
  second.id = "lab";
  second.state_file = dir.path() + "/state/lab.json";
  second.lan_interface = "en1";
  second.published_cidrs = {"192.168.7.0/24"};
  second.allowed_sources = {"10.20.0.0/24"};
  // Both gateways use the same forwarding lock path, and this one starts while the first is
  // active: gateways that do not own forwarding share the lock. With manage_forwarding set, the
  // same config needs it alone and is refused, because switching forwarding would affect the other
  // gateway.
  auto shared = manager(second);
  EXPECT_FALSE(shared->Start("utun5", "10.20.0.2"));
  ASSERT_FALSE(shared->Stop());
  second.manage_forwarding = true;
  err = manager(second)->Start("utun5", "10.20.0.2");
  EXPECT_EQ(err.message().rfind("gateway state is in use (" + dir.path() + "/forwarding.lock)", 0), 0u)
      << err.message();
  ASSERT_FALSE(first->Stop());
}

// Journal reader checks on hand-made files.
struct JournalCase {
  const char* name;
  std::function<void(Json&)> change;
  // An empty string means that the changed document must still be accepted.
  const char* error;
};

class GatewayJournalRead : public testing::TestWithParam<JournalCase> {};

// The base document for the reader cases; it has to be valid as it stands, so that a case fails
// for its own change. Its state_file differs from the temporary path it is read from, which the
// reader accepts; comparing the two is left to the manager.
GatewayState validState() {
  GatewayState s;
  s.Owner = "0123456789abcdef";
  s.Spec.config.enabled = true;
  s.Spec.config.id = "home";
  s.Spec.config.mode = "nat";
  s.Spec.config.lan_interface = "en0";
  s.Spec.config.published_cidrs = {"192.168.1.0/24"};
  s.Spec.config.allowed_sources = {"10.8.0.0/24"};
  s.Spec.config.state_file = "/var/run/harborline-gateway/home.json";
  s.Spec.platform = "darwin";
  s.Spec.tun = "utun4";
  s.Spec.vpn_ip = "10.8.0.2";
  s.Phase = "active";
  s.ForwardingBefore = "1";
  s.Routes = {{"10.8.0.0/24", "created"}};
  return s;
}

TEST_P(GatewayJournalRead, RefusesWhatItCannotProve) {
  TempDir dir;
  const std::string path = dir.path() + "/g.json";
  auto doc = parseJson(encodeGatewayState(validState()));
  ASSERT_TRUE(doc);
  GetParam().change(*doc);
  {
    std::ofstream(path) << encodeJsonIndent(*doc);
  }
  ::chmod(path.c_str(), 0600);
  auto got = readGatewayState(path);
  if (std::string(GetParam().error).empty()) {
    ASSERT_TRUE(got) << got.error().message();
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().error);
}

const JournalCase kJournalCases[] = {
    {"Valid", [](Json&) {}, ""},
    {"UpperCaseOwner", [](Json& j) { j["owner"] = "0123456789ABCDEF"; }, "unknown gateway journal version or ownership"},
    {"FifteenDigitOwner", [](Json& j) { j["owner"] = "0123456789abcde"; }, "unknown gateway journal version or ownership"},
    {"Version2OnMac", [](Json& j) { j["version"] = 2; }, "unknown gateway journal version or ownership"},
    {"RouteKeyWithOtherSpacing", [](Json& j) { j["routes"] = Json{{"10.8.0.0/24 ", "created"}}; },
     "invalid gateway route journal"},
    {"UnknownRouteState", [](Json& j) { j["routes"] = Json{{"10.8.0.0/24", "mine"}}; }, "invalid gateway route journal"},
    {"ForwardingValue", [](Json& j) { j["forwarding_before"] = "2"; }, "invalid saved forwarding value"},
    {"ForwardingOwnedWithoutPermission", [](Json& j) { j["forwarding_before"] = "0"; j["forwarding_changed"] = true; },
     "invalid forwarding ownership in gateway journal"},
    {"InvalidSpec", [](Json& j) { j["spec"]["vpn_ip"] = "192.168.1.9"; }, "VPN IP overlaps published LAN 192.168.1.0/24"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GatewayJournalRead, testing::ValuesIn(kJournalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayJournalFile, WritesTheKeysInTheirOrderAndOmitsAnAbsentWindowsPart) {
  auto doc = parseJson(encodeGatewayState(validState()));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the test relies on Json keeping the order of the
  // document.
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "owner", "spec", "recorded_phase", "forwarding_before",
                                            "forwarding_changed", "routes"}));
  std::vector<std::string> specKeys;
  for (const auto& [key, value] : (*doc)["spec"].items()) specKeys.push_back(key);
  EXPECT_EQ(specKeys, (std::vector<std::string>{"config", "platform", "tun", "vpn_ip"}));
  EXPECT_EQ(encodeGatewayState(validState()).substr(0, 17), "{\n  \"version\": 1,");
}

TEST(GatewayJournalFile, SizeLimitPermissionsAndLinks) {
  TempDir dir;
  const std::string path = dir.path() + "/g.json";
  std::string doc = encodeGatewayState(validState());
  // Pad with white space to exactly 1 MiB, then one byte more.
  std::string padded = doc + std::string((1 << 20) - doc.size(), ' ');
  { std::ofstream(path) << padded; }
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(readGatewayState(path));
  { std::ofstream(path) << padded << ' '; }
  EXPECT_EQ(readGatewayState(path).error().message(),
            "invalid gateway state file: " + path + " holds 1048577 bytes, more than 1048576");

  ASSERT_FALSE(writeGatewayState(path, validState()));
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(readGatewayState(path).error().message(),
            "route journal/lock must be an owned, private regular file: " + path + " has mode 0644, not 0600");

  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  // The link's target still has mode 0644. The message names the link and not that mode, so the
  // link is refused for itself.
  EXPECT_EQ(readGatewayState(link).error().message(),
            "invalid gateway state file: " + link + " is not a regular file (a symbolic link)");
  EXPECT_EQ(writeGatewayState(link, validState()).message(), "gateway state must be a regular file");
}

// The writer and the reader agree on the limit: a journal of exactly
// 1 MiB is written and read back, one byte more is never written; a
// journal written before the gateway changes anything must leave room for
// the routes it records later.
TEST(GatewayJournalFile, AJournalItsReaderWouldRefuseIsNeverWritten) {
  TempDir dir;
  const std::string path = dir.path() + "/g.json";
  GatewayState s = validState();
  s.Spec.config.control_url = "https://control.example/";
  // The letter a needs no escaping, so each one adds one byte. If the encoding took 700 bytes so
  // far, 1048576 - 700 = 1047876 letters would fill it to the limit.
  s.Spec.config.control_url += std::string((1 << 20) - encodeGatewayState(s).size(), 'a');
  ASSERT_EQ(encodeGatewayState(s).size(), 1u << 20);
  ASSERT_FALSE(writeGatewayState(path, s));
  ASSERT_TRUE(readGatewayState(path)) << "the largest journal written is read back";
  const std::string written = encodeGatewayState(s);

  GatewayState longer = s;
  longer.Spec.config.control_url += "a";
  EXPECT_TRUE(writeGatewayState(path, longer).message().starts_with("gateway journal would grow to 1048577 bytes"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), written) << "the journal on disk stays as it was";

  // A first journal that fits by itself but leaves no room. "preparing" is 3 characters longer
  // than "active" and 2 are cut from the address, so with its route recorded again it would take
  // 1048576 + 3 - 2 = 1048577 bytes, one too many. Refusing it now avoids a journal that can no
  // longer be updated once routes exist.
  GatewayState preparing = s;
  preparing.Phase = "preparing";
  preparing.Routes.clear();
  preparing.Spec.config.control_url.resize(preparing.Spec.config.control_url.size() - 2);
  ASSERT_LE(encodeGatewayState(preparing).size(), 1u << 20);
  const std::string other = dir.path() + "/first.json";
  EXPECT_TRUE(writeGatewayState(other, preparing).message().starts_with("gateway journal would grow to "));
  EXPECT_FALSE(exists(other));
}

TEST(GatewayExecRunner, ReportsProgramArgumentsStatusAndOutput) {
  GatewayExecRunner runner(std::make_shared<ProcessCommandRunner>());
  // cat echoes the standard input "in" without a newline and the shell then writes to standard
  // error, so "inerr" shows both streams in one output.
  GatewayOutput ok = runner.Run(Background(), {"/bin/sh", {"-c", "cat; echo err >&2"}, "in"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "inerr\n");
  GatewayOutput bad = runner.Run(Background(), {"/bin/sh", {"-c", "echo '  half  '; exit 3"}, ""});
  // The message joins the arguments with spaces inside the brackets and trims the output in
  // parentheses: "  half  " and its newline become "half".
  EXPECT_EQ(bad.err.message(), "/bin/sh [-c echo '  half  '; exit 3]: exit status 3 (half)");
  EXPECT_TRUE(errorIs(bad.err, ErrCommandExit));
  EXPECT_EQ(bad.exitStatus, 3);
}

TEST(GatewayExecRunner, KillsACommandAtTheCallersDeadlineAndKeepsItsPartialOutput) {
  GatewayExecRunner runner(std::make_shared<ProcessCommandRunner>());
  auto ctx = WithTimeout(Background(), std::chrono::seconds(3));  // room for a loaded machine to start sh
  // exec replaces the shell with sleep, so the process killed at the deadline is the one sleeping
  // and no child is left holding the output pipe. The output keeps its newline; the message shows
  // it trimmed.
  GatewayOutput slow = runner.Run(ctx.ctx, {"/bin/sh", {"-c", "echo partial; exec sleep 30"}, ""});
  ctx.cancel();
  EXPECT_TRUE(errorIs(slow.err, ErrCommandTimeout)) << slow.err.message();
  EXPECT_EQ(slow.output, "partial\n");
  EXPECT_NE(slow.err.message().find("(partial)"), std::string::npos) << slow.err.message();
}

}  // namespace
}  // namespace tessaro
