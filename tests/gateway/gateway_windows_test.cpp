// The Windows backend and health check against scripted PowerShell output:
// each script is decoded from its -EncodedCommand and answered by the first
// rule whose marker it contains.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "base/test_dir_helper.h"
#include "fakes/hostile_json.h"
#include "fakes/test_host.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_windows.h"
#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

// PowerShell expects -EncodedCommand as base64 over UTF-16LE text. Keeping the low byte of each
// pair restores the script as long as it is ASCII. A command of another shape gives an empty
// string, which contains no marker and so ends as an unexpected script unless a hook answers it.
std::string decodeScript(const CommandSpec& c) {
  if (c.program != "powershell.exe" || c.args.size() != 5 || c.args[3] != "-EncodedCommand") return "";
  const std::string& b64 = c.args[4];
  // Base64 text is longer than what it decodes to, so a buffer of its size is large enough.
  std::string raw(b64.size(), '\0');
  // EVP_DecodeBlock returns -1 on malformed input and counts padding as zero bytes. A script of
  // two characters is 4 bytes, or 8 base64 characters, and comes back as 6 bytes; the last zero
  // pair must not become part of the script.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  raw.resize(n < 0 ? 0 : static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    if (raw[i] == 0 && raw[i + 1] == 0) break;  // base64 padding
    out += raw[i];
  }
  return out;
}

// The host's PowerShell: every script is answered by the first rule whose
// marker it contains.
class ScriptedWindows : public CommandRunner {
 public:
  // A rule with neither output nor thrown text stands for a script that succeeds silently.
  struct Rule {
    std::string marker;
    std::string output;
    std::string thrown;  // a script that throws: this text as the error
  };
  // Records the script, runs the observer, then looks for an answer. The observer therefore sees
  // the world as it is before the simulated change takes effect.
  CommandResult run(const CommandSpec& spec) override {
    std::string script = decodeScript(spec);
    scripts.push_back(script);
    if (onScript) onScript(script);
    std::optional<Rule> answered = answer ? answer(script) : std::nullopt;
    // First match wins, so a rule that must take precedence over one already present is inserted
    // at the front.
    for (const auto& r : rules) {
      if (answered) break;
      if (script.find(r.marker) != std::string::npos) answered = r;
    }
    if (!answered) {
      // An unforeseen script fails like a command with exit status 1, and the start of its text
      // appears as output to show which one it was.
      return {"unexpected script: " + script.substr(0, 80), {}, 1, Error::WithCauses("exit status 1", {ErrCommandExit})};
    }
    if (!answered->thrown.empty()) return {answered->thrown, {}, 1, Error::WithCauses("exit status 1", {ErrCommandExit})};
    return {answered->output, {}, 0, {}};
  }
  std::vector<Rule> rules;
  std::vector<std::string> scripts;
  // Observes each script without influencing the answer; tests use it to read the journal while a
  // change is under way.
  std::function<void(const std::string& script)> onScript;
  // Asked before the rules; answers the scripts it returns a rule for.
  std::function<std::optional<Rule>(const std::string& script)> answer;
};

// A Windows host whose PowerShell is `ps`, with the interfaces the journals
// below name: "SSTP VPN" holding 10.8.0.2 and "Ethernet" on 192.168.1.0/24.
HostPtr windowsHost(std::shared_ptr<ScriptedWindows> ps) {
  machost::State st;
  // The LAN is connected to Ethernet: the route check's answer for its hosts.
  st.extraRoutes = {{"192.168.1.0/24", "link#6", "UCS", "Ethernet", 0}};
  // Indexes 17 and 6 must agree with the ones in snapshot() and in the journals, since interfaces
  // are identified by name and index together.
  for (auto [name, index, address, mask] : {std::tuple{"SSTP VPN", 17u, "10.8.0.2", "255.255.255.255"},
                                           std::tuple{"Ethernet", 6u, "192.168.1.20", "255.255.255.0"}}) {
    machost::Interface i;
    i.name = name;
    i.index = index;
    i.addresses = {{address, mask, ""}};
    st.interfaces.push_back(i);
  }
  return fakes::hostWithTools(std::move(ps), std::make_shared<MacHostSimulator>(st));
}

// Markers are pieces of the script's own text, not of its output. This one is an error message
// that the snapshot script contains.
const char* const kSnapshotMarker = "Windows gateway interface identity is ambiguous";
const char* const kInventoryMarker = "$sstpGatewayHealthSnapshot";

// The defaults describe an unchanged host; a test passes a different value to simulate one change.
// The VPN interface starts with forwarding off and Ethernet with it on, so the gateway has just
// one interface to switch.
std::string snapshot(const std::string& tunForwarding = "Disabled", const std::string& lanAddress = "192.168.1.20",
                     const std::string& boot = "638700000000000000") {
  return R"({"boot_id":")" + boot + R"(","external_prefix":")" + lanAddress +
         R"(/32","interfaces":[{"name":"SSTP VPN","index":17,"before":")" + tunForwarding +
         R"("},{"name":"Ethernet","index":6,"before":"Enabled"}]})";
}

class WindowsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayConfig c;
    c.enabled = true;
    c.id = "home";
    c.mode = "nat";
    c.lan_interface = "Ethernet";
    c.published_cidrs = {"192.168.1.0/24"};
    c.allowed_sources = {"10.8.0.0/24"};
    c.manage_forwarding = true;
    c.state_file = dir.path() + "/home.json";
    // Platform and privilege are injected, so these tests need neither Windows nor administrator
    // rights.
    m = std::make_unique<GatewayManager>(c, GatewayManagerDeps{.host = windowsHost(ps), .platform = "windows", .privileged = true});
    // The journal is adopted directly rather than written by Start, which lets tests call single
    // backend steps. It has no Windows part yet; the first readForwarding fills that in.
    GatewayState s;
    s.Owner = "0123456789abcdef";
    s.Spec = GatewaySpec{c.normalized(), "windows", "SSTP VPN", "10.8.0.2"};
    s.Phase = "preparing";
    s.ForwardingBefore = "0";
    m->adoptStateLocked(s);
    // Until a test adds rules, the snapshot is the one script that gets an answer.
    ps->rules = {{kSnapshotMarker, snapshot(), ""}};
  }

  // The forwarding phases the journal on disk records.
  std::vector<std::string> journalPhases() {
    std::vector<std::string> out;
    auto s = readGatewayState(dir.path() + "/home.json");
    // On a read failure the message becomes the sole element, so a comparison fails and shows the
    // reason.
    if (!s) return {s.error().message()};
    // Needs a journal that already has its Windows part, which means after the first
    // readForwarding.
    for (const auto& i : s->Windows->Interfaces) out.push_back(i.Phase);
    return out;
  }

  TempDir dir;
  std::shared_ptr<ScriptedWindows> ps = std::make_shared<ScriptedWindows>();
  std::unique_ptr<GatewayManager> m;
};

TEST_F(WindowsGateway, FirstReadRecordsTheSnapshotAndForwardingPhasesAreCheckpointed) {
  GatewayOutput first = m->readForwarding();
  ASSERT_FALSE(first.err) << first.err.message();
  // Reports 0 because forwarding is off on the VPN interface, although Ethernet has it on.
  EXPECT_EQ(first.output, "0");
  const GatewayState& s = *m->stateLocked();
  // The journal moves to version 2 together with its Windows part.
  EXPECT_EQ(s.Version, 2);
  ASSERT_TRUE(s.Windows);
  const windowsGatewayState* w = &*s.Windows;
  EXPECT_EQ(w->NATMode, "internal-only");
  EXPECT_EQ(w->ExternalPrefix, "192.168.1.20/32");
  // Literals are quoted for PowerShell.
  EXPECT_NE(ps->scripts[0].find("@('SSTP VPN','Ethernet')"), std::string::npos);

  // The journal says "pending" while the change runs and "changed" after it.
  std::vector<std::string> duringChange;
  ps->onScript = [&](const std::string& script) {
    // Reads the file rather than the manager's memory: after a crash in the middle of the change,
    // the file is what recovery would have.
    if (script.find("-Forwarding Enabled") != std::string::npos) duringChange = journalPhases();
  };
  // Goes to the front so that it wins over the snapshot rule if the script contains both markers.
  ps->rules.insert(ps->rules.begin(), {"-Forwarding Enabled", "", ""});
  ASSERT_FALSE(m->setForwarding("1").err);
  // Ethernet was already enabled, so its phase stays empty: nothing was changed there and nothing
  // is to be restored.
  EXPECT_EQ(duringChange, (std::vector<std::string>{"pending", ""}));
  EXPECT_EQ(journalPhases(), (std::vector<std::string>{"changed", ""}));
  // The hook refers to a local of this test while the runner lives on in the fixture, so it is
  // detached here.
  ps->onScript = nullptr;
  // Switching off in general is refused, because it could disable an interface that was enabled
  // before the gateway came; windowsRestoreForwarding goes by the recorded phases instead.
  EXPECT_EQ(m->setForwarding("0").err.message(), "Windows forwarding restoration requires its per-interface snapshot");

  // Restoring disables only what the gateway enabled.
  ps->rules.insert(ps->rules.begin(), {"-Forwarding Disabled", "", ""});
  ASSERT_FALSE(m->windowsRestoreForwarding());
  EXPECT_EQ(journalPhases(), (std::vector<std::string>{"restored", ""}));
  EXPECT_NE(ps->scripts.back().find("-InterfaceIndex 17 -Forwarding Disabled"), std::string::npos);
}

// The first read fixes the boot id and LAN address in the journal. Each later answer departs from
// it in one respect, and the backend must stop rather than act on a host it no longer recognizes.
TEST_F(WindowsGateway, ChangedHostsAreRetainedForRecovery) {
  ASSERT_FALSE(m->readForwarding().err);
  ps->rules = {{kSnapshotMarker, snapshot("Disabled", "192.168.1.21"), ""}};
  EXPECT_EQ(m->readForwarding().err.message(), "Windows gateway boot or LAN address changed; retaining journal");
  // The LAN address is back to the recorded one; the boot id alone differs, in its last digit.
  ps->rules = {{kSnapshotMarker, snapshot("Disabled", "192.168.1.20", "638700000000000001"), ""}};
  EXPECT_EQ(m->removeBackend().message(), "Windows gateway boot or LAN address changed; retaining journal");
  // Looks through everything that was sent: the NAT must not have been removed before the mismatch
  // was noticed.
  for (const auto& script : ps->scripts) EXPECT_EQ(script.find("Remove-NetNat"), std::string::npos);
  ps->rules = {{kSnapshotMarker, "", "Windows gateway requires one preferred IPv4 address on the LAN interface"}};
  EXPECT_NE(m->readForwarding().err.message().find("one preferred IPv4 address"), std::string::npos);
  ps->rules = {{kSnapshotMarker, "not json", ""}};
  EXPECT_EQ(m->readForwarding().err.message(), "cannot decode Windows forwarding state");
  // Past its limits the reason is said.
  ps->rules = {{kSnapshotMarker, "{\"boot_id\":" + fakes::nestedArrays() + "}", ""}};
  EXPECT_EQ(m->readForwarding().err.message(),
            "cannot decode Windows forwarding state: Windows forwarding state answer nested too deeply");
  // 65536 spaces and two braces make 65538 bytes, over the limit whatever the content.
  ps->rules = {{kSnapshotMarker, "{" + std::string(65536, ' ') + "}", ""}};
  EXPECT_EQ(m->readForwarding().err.message(),
            "cannot decode Windows forwarding state: Windows forwarding state answer exceeds 65536 bytes");
}

TEST_F(WindowsGateway, PendingForwardingThatIsNowEnabledIsAmbiguous) {
  ASSERT_FALSE(m->readForwarding().err);
  GatewayState s = *m->stateLocked();
  // Recreates the state after an interruption between announcing a change and confirming it: the
  // journal cannot tell whether the gateway or someone else enabled forwarding.
  s.Windows->Interfaces[0].Phase = "pending";
  m->adoptStateLocked(s);
  const char* ambiguous = "An unacknowledged forwarding mutation is ambiguous; retaining it and its journal for operator recovery";
  // The marker is a line the restoration script has for a pending interface, and the answer is the
  // script's own refusal.
  ps->rules.insert(ps->rules.begin(), {"$pendingForwarding=$true", "", ambiguous});
  Error err = m->windowsRestoreForwarding();
  // Searches inside the message, since the caller may put its own text around the script's.
  EXPECT_NE(err.message().find(ambiguous), std::string::npos) << err.message();
}

TEST_F(WindowsGateway, PreflightNeedsOneSourceAndAnEmptyWinNat) {
  ASSERT_FALSE(m->readForwarding().err);
  ps->rules.insert(ps->rules.begin(), {"Get-Command $cmd", "", "WinNAT already has an object (for example Docker/WSL/Hyper-V); refusing to replace or share it"});
  // Only the start is compared; what follows is the script's own text.
  EXPECT_TRUE(m->preflightBackend().message().starts_with("Windows LAN gateway capability check failed: "));
  GatewayState two = *m->stateLocked();
  two.Spec.config.allowed_sources = {"10.8.0.0/24", "10.9.0.0/24"};
  m->adoptStateLocked(two);
  // The failing rule is still first in the list, yet the message is another: the number of sources
  // is checked before the capability script runs.
  EXPECT_EQ(m->preflightBackend().message(),
            "Windows WinNAT supports one internal source prefix; configure exactly one allowed_sources CIDR");
}

TEST_F(WindowsGateway, ReturnRouteInBothStoresIsAmbiguous) {
  // Two rows that agree in all but the store. Either could be the gateway's own route, so the
  // lookup must report an error instead of picking one.
  ps->rules = {{"ConvertTo-Json -InputObject @($rows)",
                R"([{"Prefix":"10.8.0.0/24","Device":"SSTP VPN","IfIndex":17,"Gateway":"0.0.0.0","Metric":32772,"Protocol":"NetMgmt","Store":"ActiveStore"},
                    {"Prefix":"10.8.0.0/24","Device":"SSTP VPN","IfIndex":17,"Gateway":"0.0.0.0","Metric":32772,"Protocol":"NetMgmt","Store":"PersistentStore"}])",
                ""}};
  EXPECT_EQ(m->inspectGatewayRoute("10.8.0.0/24").error().message(), "ambiguous active/persistent Windows return route");
}

// ---------------------------------------------------------------- return routes

// The owner 0123456789abcdef gives the metric 32768 + 64 * 0x01 + (0x23 & 63).
constexpr int kOwnedMetric = 32867;

Json returnRoute(int metric = kOwnedMetric, int ifIndex = 17) {
  return Json{{"Prefix", "10.8.0.0/24"}, {"Device", "SSTP VPN"}, {"IfIndex", ifIndex}, {"Gateway", "0.0.0.0"},
              {"Metric", metric},         {"Protocol", "NetMgmt"}, {"Store", "ActiveStore"}};
}

// Windows' IPv4 routes as the return-route scripts see them: the inventory
// lists `rows`; New-NetRoute adds the route its script names and
// Remove-NetRoute takes it away, unless the case says Windows did
// otherwise.
struct WindowsRouteTable {
  Json rows = Json::array();
  bool mutationLands = true;  // the route script changes the table as asked
  int landedMetric = 0;       // when set: the metric the added route really got
  bool rereadFails = false;   // the inventory after the route script throws
  // Counts route scripts that were run, including those whose change did not land.
  int mutations = 0;

  // Installed as the runner's answer hook. It handles the add, remove and list scripts and returns
  // nothing for others, which then fall through to the rules.
  std::optional<ScriptedWindows::Rule> operator()(const std::string& script) {
    // Matches the full form of the command, including the on-link next hop. An add script of any
    // other shape would go unanswered here instead of being accepted by mistake.
    static const std::regex add(R"(New-NetRoute -AddressFamily IPv4 -DestinationPrefix '([^']+)' -InterfaceIndex (\d+) -NextHop '0\.0\.0\.0' -RouteMetric (\d+))");
    std::smatch m;
    if (std::regex_search(script, m, add)) {
      ++mutations;
      if (mutationLands) {
        // A landedMetric of 0 means that the route gets the metric the script asked for.
        Json row = returnRoute(landedMetric ? landedMetric : std::stoi(m[3].str()), std::stoi(m[2].str()));
        row["Prefix"] = m[1].str();
        rows.push_back(row);
      }
      // Reports success even when the route did not land, so the manager can find out only by
      // reading the table again.
      return ScriptedWindows::Rule{};
    }
    if (script.find("Remove-NetRoute -AddressFamily IPv4") != std::string::npos) {
      ++mutations;
      // Empties the whole table, which is enough while a case holds at most one route.
      if (mutationLands) rows = Json::array();
      return ScriptedWindows::Rule{};
    }
    if (script.find("ConvertTo-Json -InputObject @($rows)") != std::string::npos) {
      // Fails only after a route script has run; the inventory before the change still succeeds,
      // so the case reaches the verification step.
      if (rereadFails && mutations > 0) return ScriptedWindows::Rule{"", "", "Get-NetRoute: provider failure"};
      return ScriptedWindows::Rule{"", rows.dump(), ""};
    }
    return std::nullopt;
  }
};

struct ReturnRouteCase {
  const char* name;
  bool remove;           // remove a journalled route, else install one
  bool foreign;          // removal: the route found has another metric
  bool mutationLands;
  int landedMetric;
  bool rereadFails;
  const char* error;     // the message's last line; "" for success
  int mutations;         // route scripts run
};

// Lets GoogleTest print the case's name instead of its raw bytes.
void PrintTo(const ReturnRouteCase& c, std::ostream* os) { *os << c.name; }

class WindowsReturnRoutes : public WindowsGateway, public ::testing::WithParamInterface<ReturnRouteCase> {};

TEST_P(WindowsReturnRoutes, AreReadBackAfterEveryChange) {
  const ReturnRouteCase& c = GetParam();
  // Puts the interface snapshot into the journal first, since the route scripts address the VPN
  // interface by its index.
  ASSERT_FALSE(m->readForwarding().err);
  // Shared because std::function keeps a copy of the lambda: the hook and the checks below must
  // see the same rows and counter.
  auto table = std::make_shared<WindowsRouteTable>();
  table->mutationLands = c.mutationLands;
  table->landedMetric = c.landedMetric;
  table->rereadFails = c.rereadFails;
  ps->answer = [table](const std::string& script) { return (*table)(script); };

  Error err;
  if (c.remove) {
    // A foreign route differs from ours by one in the metric, 32868 instead of 32867, which is
    // enough to make it someone else's.
    table->rows.push_back(returnRoute(c.foreign ? kOwnedMetric + 1 : kOwnedMetric));
    GatewayState s = *m->stateLocked();
    // Recorded as created, so removal is the gateway's job, provided the route found still proves
    // to be its own.
    s.Routes = {{"10.8.0.0/24", "created"}};
    m->adoptStateLocked(s);
    err = m->removeGatewayRoutes();
  } else {
    err = m->installGatewayRoutes();
    // A route that could not be verified stays pending in the journal, so a later cleanup still
    // knows that it may exist.
    EXPECT_EQ(m->stateLocked()->Routes.at("10.8.0.0/24"), *c.error ? "pending" : "created")
        << "only a route read back as the journal's own is recorded as created";
  }
  if (*c.error) {
    // Compares the end because other text, such as the cause of a failed read, may come before it.
    EXPECT_TRUE(err.message().ends_with(c.error)) << err.message();
    // The cause must appear exactly in the cases where the second read fails, and not in the
    // others.
    EXPECT_EQ(err.message().find("Get-NetRoute: provider failure") != std::string::npos, c.rereadFails) << err.message();
  } else {
    EXPECT_FALSE(err) << err.message();
  }
  // A foreign route must not be touched, so its case expects no route script at all.
  EXPECT_EQ(table->mutations, c.mutations);
}

// Columns after the name: remove, foreign, mutationLands, landedMetric, rereadFails, the expected
// error and the number of route scripts. A change that fails verification is not retried, so those
// cases still count one script.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsReturnRoutes,
    ::testing::Values(
        ReturnRouteCase{"AddedRouteIsOurs", false, false, true, 0, false, "", 1},
        ReturnRouteCase{"AddedRouteMissing", false, false, false, 0, false,
                        "Windows gateway return route 10.8.0.0/24 installation could not be verified", 1},
        ReturnRouteCase{"AddedRouteWithAnotherMetric", false, false, true, 5, false,
                        "Windows gateway return route 10.8.0.0/24 installation could not be verified", 1},
        ReturnRouteCase{"AddedRouteUnreadable", false, false, true, 0, true,
                        "Windows gateway return route 10.8.0.0/24 installation could not be verified", 1},
        ReturnRouteCase{"OwnedRouteRemoved", true, false, true, 0, false, "", 1},
        ReturnRouteCase{"ForeignRouteRetained", true, true, true, 0, false,
                        "Windows gateway return route 10.8.0.0/24 ownership changed; retaining route and journal", 0},
        ReturnRouteCase{"RemovedRouteStillThere", true, false, false, 0, false,
                        "Windows gateway return route 10.8.0.0/24 removal could not be verified; retaining journal", 1},
        ReturnRouteCase{"RemovedRouteUnreadable", true, false, true, 0, true,
                        "Windows gateway return route 10.8.0.0/24 removal could not be verified; retaining journal", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A paired gateway on Windows: its journal records the interface snapshot
// before the first save, so that the return routes are made on the VPN
// interface's index and proved by it.
class WindowsPairedGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The visitor's key comes from a directory of its own, so it is a different identity from the
    // gateway's, whose pairing data lives in dir.
    auto visitorKey = LANPairPublicKeyText(visitorDir.path());
    ASSERT_TRUE(visitorKey) << visitorKey.error().message();
    GatewayConfig c;
    c.enabled = true;
    c.id = "home";
    c.mode = "paired_services";
    c.lan_interface = "Ethernet";
    c.published_cidrs = {"192.168.1.0/24"};
    c.allowed_sources = {"10.8.0.0/24"};
    c.service_grants = {{"192.168.1.10", "tcp", 22}};
    c.pairing = GatewayPairingConfig{.port = 7443, .visitor_public_keys = {*visitorKey}};
    c.control_url = "https://control.example.com";
    c.state_file = dir.path() + "/home.json";
    m = std::make_unique<GatewayManager>(c, GatewayManagerDeps{.host = windowsHost(ps),
                                                               .platform = "windows",
                                                               .privileged = true,
                                                               .pairingDataDirectory = dir.path()});
    // The route table answers first; the snapshot script is none of its patterns and is left to
    // the rules each test sets. No journal is adopted here, since these tests go through Start.
    ps->answer = [this](const std::string& script) { return (*routes)(script); };
  }

  TempDir dir, visitorDir;
  std::shared_ptr<ScriptedWindows> ps = std::make_shared<ScriptedWindows>();
  std::shared_ptr<WindowsRouteTable> routes = std::make_shared<WindowsRouteTable>();
  std::unique_ptr<GatewayManager> m;
};

TEST_F(WindowsPairedGateway, RecordsTheInterfaceSnapshotBeforeItsReturnRoutes) {
  ps->rules = {{kSnapshotMarker, snapshot(), ""}};
  // Stays empty if no add script is ever sent, which the assertion after Start would then report.
  std::optional<GatewayState> journalAtAdd;
  ps->onScript = [&](const std::string& script) {
    // The hook runs before the table answers, so the journal read here is the one on disk before
    // the route exists.
    if (script.find("New-NetRoute -AddressFamily") == std::string::npos) return;
    auto read = readGatewayState(dir.path() + "/home.json");
    if (read) journalAtAdd = *read;
  };
  Error err = m->Start("SSTP VPN", "10.8.0.2");
  // The listener cannot bind to a device that stands for no real one here;
  // everything before it ran, and the cleanup took the route back.
  EXPECT_TRUE(err.message().starts_with("listen on paired gateway VPN address: ")) << err.message();
  ASSERT_TRUE(journalAtAdd);
  EXPECT_EQ(journalAtAdd->Version, 2);
  ASSERT_TRUE(journalAtAdd->Windows);
  // The index was known before the route was added, so cleanup can identify the route by it even
  // after an interruption.
  EXPECT_EQ(journalAtAdd->Windows->Interfaces[0].Index, 17);
  EXPECT_EQ(journalAtAdd->ForwardingBefore, "0");
  // Written as pending ahead of the script; created would claim a route that had not been read
  // back yet.
  EXPECT_EQ(journalAtAdd->Routes.at("10.8.0.0/24"), "pending");
  EXPECT_EQ(routes->mutations, 2) << "added, then removed by the cleanup";
  EXPECT_TRUE(routes->rows.empty());
  // With the route gone there is nothing left to recover, so the failed start also removes its
  // journal.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/home.json"));
  // Paired mode relays through a listener, so forwarding must stay as it was found on the host.
  for (const auto& script : ps->scripts) EXPECT_EQ(script.find("-Forwarding Enabled"), std::string::npos);
}

TEST_F(WindowsPairedGateway, AFailedSnapshotLeavesNoJournal) {
  // The marker and the thrown text are the same words: the first is found in the script, the
  // second is what it reports.
  ps->rules = {{kSnapshotMarker, "", "Windows gateway interface identity is ambiguous"}};
  Error err = m->Start("SSTP VPN", "10.8.0.2");
  EXPECT_NE(err.message().find("Windows gateway interface identity is ambiguous"), std::string::npos) << err.message();
  EXPECT_FALSE(m->stateLocked());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/home.json"));
  // Without a snapshot there is no interface index to prove a route by, so the start must end
  // before any route script.
  EXPECT_EQ(routes->mutations, 0);
}

// A journal as the Windows backend stores it (forwarding of the VPN
// interface switched on by the gateway).
const char* const kStoredWindowsJournal = R"({
  "version": 2,
  "owner": "0123456789abcdef",
  "spec": {
    "config": {
      "enabled": true,
      "id": "home",
      "mode": "nat",
      "lan_interface": "Ethernet",
      "published_cidrs": [
        "192.168.1.0/24"
      ],
      "allowed_sources": [
        "10.8.0.0/24"
      ],
      "state_file": "/var/run/harborline-gateway/home.json",
      "manage_forwarding": true
    },
    "platform": "windows",
    "tun": "SSTP VPN",
    "vpn_ip": "10.8.0.2"
  },
  "recorded_phase": "active",
  "forwarding_before": "0",
  "forwarding_changed": true,
  "windows": {
    "boot_id": "638700000000000000",
    "external_prefix": "192.168.1.20/32",
    "nat_mode": "internal-only",
    "interfaces": [
      {
        "name": "SSTP VPN",
        "index": 17,
        "before": "Disabled",
        "phase": "changed"
      },
      {
        "name": "Ethernet",
        "index": 6,
        "before": "Enabled"
      }
    ]
  },
  "routes": {
    "10.8.0.0/24": "created"
  }
}
)";

TEST(WindowsJournal, AStoredJournalReadsBackTypedAndIsWrittenAgainByteForByte) {
  TempDir dir;
  const std::string path = dir.path() + "/home.json";
  { std::ofstream(path) << kStoredWindowsJournal; }
  // A new file's mode depends on the umask, so it is fixed to owner access before the journal is
  // read.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto read = readGatewayState(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->Windows);
  EXPECT_EQ(read->Windows->NATMode, "internal-only");
  ASSERT_EQ(read->Windows->Interfaces.size(), 2u);
  EXPECT_EQ(read->Windows->Interfaces[0].Phase, "changed");
  EXPECT_EQ(read->Windows->Interfaces[1].Index, 6);
  // Compares the exact text, which covers key order, indentation, the final newline and the
  // missing phase of the Ethernet entry, left out because it is empty.
  EXPECT_EQ(encodeGatewayState(*read), kStoredWindowsJournal);

  // A Windows part that is not the backend's is refused with the journal.
  Json doc = Json::parse(kStoredWindowsJournal);
  // The right number as a string: the reader must refuse the type and not convert it.
  doc["windows"]["interfaces"][0]["index"] = "17";
  { std::ofstream(path) << doc.dump(); }
  EXPECT_EQ(readGatewayState(path).error().message(), "invalid Windows gateway journal identity");
}

// ---------------------------------------------------------------- health inventory

GatewayState healthJournal() {
  GatewayState s;
  s.Version = 2;
  s.Owner = "0123456789abcdef";
  GatewayConfig c;
  c.enabled = true;
  c.id = "home";
  c.mode = "nat";
  c.lan_interface = "Ethernet";
  c.published_cidrs = {"192.168.1.0/24"};
  c.allowed_sources = {"10.8.0.0/24"};
  c.state_file = "/var/run/harborline-gateway/home.json";
  s.Spec = GatewaySpec{c, "windows", "SSTP VPN", "10.8.0.2"};
  s.Phase = "active";
  // Forwarding was on before the gateway started, which fits the two interfaces below: both
  // Enabled, with empty phases because nothing was changed.
  s.ForwardingBefore = "1";
  s.Windows = windowsGatewayState{"638700000000000000", "192.168.1.20/32", "internal-only",
                                  {{"SSTP VPN", 17, "Enabled", ""}, {"Ethernet", 6, "Enabled", ""}}};
  // Marks the route as made by the gateway, so the health check also tests its metric and protocol
  // for ownership.
  s.Routes = {{"10.8.0.0/24", "created"}};
  return s;
}

// The owner's first two bytes 0x01, 0x23: 32768 + 64 + 35.
Json inventory() {
  // A healthy answer that agrees with healthJournal() in boot id, interfaces, LAN address and
  // route. The NAT's name contains the journal's owner, which is how the check tells its own NAT
  // from a foreign one. Each case below starts from a fresh copy.
  return Json::parse(R"({"boot_id":"638700000000000000",
    "interfaces":[{"name":"SSTP VPN","index":17,"before":"Enabled"},{"name":"Ethernet","index":6,"before":"Enabled"}],
    "lan_addresses":["192.168.1.20"],
    "routes":[{"Prefix":"10.8.0.0/24","Device":"SSTP VPN","IfIndex":17,"Gateway":"0.0.0.0","Metric":32867,"Protocol":"NetMgmt","Store":"ActiveStore"}],
    "nats":[{"name":"SSTPG_0123456789abcdef","internal_prefix":"10.8.0.0/24","external_prefix":"","active":true}],
    "static_mappings":[]})");
}

// The change may edit the document or replace it with a JSON string; in the second form the string
// is the raw answer.
struct InventoryCase {
  const char* name;
  std::function<void(Json&)> change;
  const char* error;  // prefix of the message; "" when healthy
};

class WindowsHealthInventory : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(WindowsHealthInventory, IsCheckedStrictlyAgainstTheJournal) {
  Json doc = inventory();
  if (GetParam().change) GetParam().change(doc);
  // Raw text is needed for answers that a JSON document cannot express, such as a leading byte
  // order mark, a second value after the first or an oversized body.
  std::string text = doc.is_string() ? doc.get<std::string>() : doc.dump();
  Error err = validateWindowsGatewayHealthSnapshot(healthJournal(), text);
  if (*GetParam().error) {
    // Compares the start because some messages go on with details from the decoder.
    EXPECT_TRUE(err.message().starts_with(GetParam().error)) << err.message();
  } else {
    EXPECT_FALSE(err) << err.message();
  }
}

// Cases fall into three groups: answers that cannot be decoded strictly, answers that are
// incomplete or ambiguous, and well-formed answers that contradict the journal. Unknown keys are
// refused at the top level as well as inside interfaces and NATs. The oversized case has 1048576
// spaces and two braces, 1048578 bytes against a limit of 1048576.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsHealthInventory,
    ::testing::Values(
        InventoryCase{"Healthy", nullptr, ""},
        InventoryCase{"ByteOrderMark", [](Json& d) { d = "\xEF\xBB\xBF" + d.dump(); }, ""},
        InventoryCase{"ExtraTopLevelKey", [](Json& d) { d["extra"] = 1; }, "invalid Windows gateway health inventory: "},
        InventoryCase{"ExtraInterfaceKey", [](Json& d) { d["interfaces"][0]["mtu"] = 1500; },
                      "invalid Windows gateway health inventory: "},
        InventoryCase{"ExtraNatKey", [](Json& d) { d["nats"][0]["x"] = 1; }, "invalid Windows gateway health inventory: "},
        InventoryCase{"NestedTooDeeply", [](Json& d) { d = "{\"boot_id\":" + fakes::nestedArrays() + "}"; },
                      "invalid Windows gateway health inventory: Windows gateway health answer nested too deeply"},
        InventoryCase{"PastTheSizeLimit", [](Json& d) { d = "{" + std::string(1 << 20, ' ') + "}"; },
                      "invalid Windows gateway health inventory: Windows gateway health answer exceeds 1048576 bytes"},
        InventoryCase{"TrailingValue", [](Json& d) { d = d.dump() + "{}"; }, "invalid trailing Windows gateway health inventory"},
        InventoryCase{"SecondLanAddress", [](Json& d) { d["lan_addresses"].push_back("192.168.1.21"); },
                      "incomplete or ambiguous Windows gateway health inventory"},
        InventoryCase{"NoMappings", [](Json& d) { d.erase("static_mappings"); },
                      "incomplete or ambiguous Windows gateway health inventory"},
        InventoryCase{"ForwardingOff", [](Json& d) { d["interfaces"][1]["before"] = "Disabled"; }, "IPv4 forwarding is not ready"},
        InventoryCase{"Rebooted", [](Json& d) { d["boot_id"] = "638700000000000001"; }, "Windows gateway boot or LAN address changed"},
        InventoryCase{"InterfaceRenumbered", [](Json& d) { d["interfaces"][1]["index"] = 7; },
                      "Windows gateway interface identity changed"},
        InventoryCase{"SecondNat", [](Json& d) { d["nats"].push_back(d["nats"][0]); }, "Windows NAT inventory changed"},
        InventoryCase{"ForeignNat", [](Json& d) { d["nats"][0]["name"] = "DockerNAT"; }, "Windows NAT ownership changed"},
        InventoryCase{"InactiveNat", [](Json& d) { d["nats"][0]["active"] = false; }, "Windows NAT is inactive"},
        InventoryCase{"MappingOnOurNat", [](Json& d) { d["static_mappings"].push_back({{"nat_name", "SSTPG_0123456789abcdef"}}); },
                      "foreign static mappings were added to the owned NAT"},
        InventoryCase{"RouteRecreatedWithOtherMetric", [](Json& d) { d["routes"][0]["Metric"] = 5; },
                      "Windows gateway return route is unavailable or its ownership changed"},
        InventoryCase{"RouteGone", [](Json& d) { d["routes"] = Json::array(); },
                      "Windows gateway return route is unavailable or its ownership changed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsHealth, BorrowedRouteSkipsTheOwnershipTestAndHealthRunsTheInventory) {
  GatewayState s = healthJournal();
  // A borrowed route was there before the gateway, so its metric and protocol are not expected to
  // be the gateway's. The same metric of 5 fails in the table above, where the route is recorded
  // as created.
  s.Routes["10.8.0.0/24"] = "borrowed";
  Json doc = inventory();
  doc["routes"][0]["Metric"] = 5;
  doc["routes"][0]["Protocol"] = "Local";
  EXPECT_FALSE(validateWindowsGatewayHealthSnapshot(s, doc.dump()));

  // Through the manager's self-check.
  auto ps = std::make_shared<ScriptedWindows>();
  ps->rules = {{kInventoryMarker, inventory().dump(), ""}};
  GatewayManager m(s.Spec.config, {.host = windowsHost(ps), .platform = "windows", .privileged = true});
  // Journal and ready flag are set by hand, so Health can run without Start.
  m.adoptStateLocked(healthJournal());
  m.setReadyLocked(true);
  EXPECT_FALSE(m.Health(Background()));
  ps->rules = {{kInventoryMarker, "", "Get-NetNat failed"}};
  // A failing script must surface as a read failure, not as a healthy or changed host.
  EXPECT_TRUE(m.Health(Background()).message().starts_with("cannot read Windows gateway health: "));
  // A version-2 journal without the NAT mode is refused before any script.
  GatewayState bad = healthJournal();
  // The rest of the journal stays valid, so the empty mode is the one reason for the refusal.
  bad.Windows->NATMode.clear();
  EXPECT_EQ(validateWindowsGatewayState(bad).message(), "invalid Windows gateway NAT mode");
}

}  // namespace
}  // namespace tessaro
