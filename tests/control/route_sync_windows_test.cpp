/*
 * Tests the Windows side of route synchronization without a Windows machine. Commands are
 * PowerShell scripts carried as encoded text, so decodedScript makes them readable again and a
 * fake host acts on words it recognises in them. The fake keeps a route table that its inventory
 * answers come from and that add and remove scripts change, which lets the manager tests follow a
 * route from Start through Apply to Stop. Smaller tests cover the encoding and the parsing of
 * inventory rows.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "platform/powershell.h"
#include "control/route_sync_manager.h"
#include "control/tls_fixture.h"
#include "control/route_host_helper.h"
#include "fakes/hostile_json.h"
#include "fakes/test_host.h"
#include "runtime/json.h"

namespace tessaro {
namespace {

// The script text inside a gatewayPowerShell command (ASCII scripts only).
std::string decodedScript(const CommandSpec& spec) {
  const std::string& b64 = spec.args.back();
  std::string raw(b64.size(), '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes. For the script A, the text QQA= gives 3
  // although only the bytes 41 00 are real, so the number of = signs is taken off below.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  raw.resize(static_cast<size_t>(n));
  while (!b64.empty() && raw.size() % 2) raw.pop_back();  // padding bytes
  size_t pad = std::count(b64.end() - 2, b64.end(), '=');
  raw.resize(static_cast<size_t>(n) - pad);
  std::string text;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    EXPECT_EQ(raw[i + 1], '\0') << "ASCII expected";
    text += raw[i];
  }
  return text;
}

TEST(GatewayPowerShellTest, EncodesThePreludeAndScriptAsUTF16Base64) {
  CommandSpec spec = gatewayPowerShell("Get-Date");
  EXPECT_EQ(spec.program, "powershell.exe");
  ASSERT_EQ(spec.args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(spec.args.begin(), spec.args.begin() + 4),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  EXPECT_EQ(decodedScript(spec), std::string(kPowerShellPrelude) + "Get-Date");
  EXPECT_FALSE(spec.stdinData);
  // Inside a single-quoted PowerShell string a quote is written by doubling it.
  EXPECT_EQ(powerShellLiteral("it's"), "'it''s'");
}

// Code units as Go's conversion gives them: invalid, overlong and surrogate
// sequences become U+FFFD one byte at a time.
TEST(GatewayPowerShellTest, ConvertsUTF8ToUTF16LittleEndianCodeUnits) {
  struct Row {
    const char* name;
    std::string in;
    std::vector<uint16_t> units;
  };
  // The four-byte row is U+1D11E: less 0x10000 it is 0xD11E, whose upper ten bits 0x34 give 0xD834
  // and whose lower ten bits 0x11E give 0xDD1E. The literals split before "a" because a hex escape
  // would otherwise take that letter as another digit.
  const std::vector<Row> rows = {
      {"Ascii", "a'", {0x61, 0x27}},
      {"TwoAndThreeBytes", "\xC3\xA9\xE4\xB8\xAD", {0xE9, 0x4E2D}},
      {"FourBytesBecomeASurrogatePair", "\xF0\x9D\x84\x9E", {0xD834, 0xDD1E}},
      {"StrayContinuation", "\x80" "a", {0xFFFD, 0x61}},
      {"TruncatedAtTheEnd", "a\xE4\xB8", {0x61, 0xFFFD, 0xFFFD}},
      {"BadContinuation", "\xC3" "a", {0xFFFD, 0x61}},
      {"Overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"Surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"BeyondUnicode", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const Row& r : rows) {
    const std::string bytes = utf16LittleEndian(r.in);
    std::vector<uint16_t> units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // The low byte comes first: 34 D8 becomes 0xD834. Without the unsigned casts, a byte such as
      // D8 could be sign-extended and spoil the result.
      units.push_back(static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    EXPECT_EQ(units, r.units) << r.name;
    // The loop above ignores an odd last byte, so the length is checked separately.
    EXPECT_EQ(bytes.size() % 2, 0u) << r.name;
  }
}

TEST(ParseRouteSyncWindowsRoutesTest, ReadsRowsAndRefusesBadOnes) {
  const std::string row = R"({"Prefix":"10.8.0.0/24","Device":"SSTP VPN","IfIndex":12,"Gateway":"0.0.0.0","Metric":40000,"Protocol":"NetMgmt","Store":"ActiveStore"})";
  // A byte order mark before the array and text after it are both tolerated.
  auto list = parseRouteSyncWindowsRoutes("\xEF\xBB\xBF[" + row + "]\r\ntrailing");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Table, "ActiveStore");
  EXPECT_EQ((*list)[0].IfIndex, 12);
  EXPECT_EQ(parseRouteSyncWindowsRoutes("null").error().message(), "invalid Windows route inventory");
  // Replaces the first match in the sample row and wraps the result as a one-element array. The
  // searched text must occur in the row, since replacing at npos throws.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string r = row;
    r.replace(r.find(from), from.size(), to);
    return "[" + r + "]";
  };
  // An unknown field condemns the whole inventory, whereas a known field with a bad value is
  // reported with its row, as below.
  EXPECT_EQ(parseRouteSyncWindowsRoutes(changed("\"Store\"", "\"Extra\":1,\"Store\"")).error().message(),
            "invalid Windows route inventory");
  for (const std::string& bad : {changed("40000", "65536"), changed("\"NetMgmt\"", "\"\""),
                                 changed("ActiveStore", "OtherStore"), changed("SSTP VPN", "SSTP\\tVPN"),
                                 changed("10.8.0.0/24", "10.8.0.1/24")}) {
    auto r = parseRouteSyncWindowsRoutes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid Windows IPv4 route row: prefix=")) << r.error().message();
  }
  // changed returns a complete array, so dropping its first character leaves a row and the closing
  // bracket, and the parts join into one array of two rows.
  auto both = parseRouteSyncWindowsRoutes("[" + row + "," + changed("ActiveStore", "PersistentStore").substr(1));
  ASSERT_TRUE(both);
  EXPECT_EQ(routeSyncWindowsExactFromInventory(*both, "10.8.0.0/24").error().message(),
            "ambiguous Windows active/persistent route for 10.8.0.0/24");
  // A prefix found in no row is an ordinary answer with Exists false, not an error.
  EXPECT_FALSE(routeSyncWindowsExactFromInventory(*both, "10.9.0.0/24")->Exists);
}

// A Windows host behind the scripts: the inventory script lists the table,
// the mutation scripts add or remove one active route.
class FakeWindowsHost : public CommandRunner {
 public:
  // Tells scripts apart by words in them: first the operating system query, then the inventory,
  // and the rest must be a change that quotes its prefix after Get-SstpPrefixRoutes. A script that
  // fits none of these fails like a command with exit status 1.
  CommandResult run(const CommandSpec& spec) override {
    std::string script = decodedScript(spec);
    scripts.push_back(script);
    if (script.find("Win32_OperatingSystem") != std::string::npos) return ok("638000000000000000\r\n");
    if (script.find("ConvertTo-Json") != std::string::npos) {
      if (inventory) return ok(*inventory);
      Json rows = Json::array();
      for (const Json& r : table) rows.push_back(r);
      return ok(rows.dump());
    }
    size_t at = script.find("Get-SstpPrefixRoutes $store '");
    if (at == std::string::npos) return CommandResult{"", {}, 1, Error::New("exit status 1")};
    at += std::string("Get-SstpPrefixRoutes $store '").size();
    std::string prefix = script.substr(at, script.find('\'', at) - at);
    // New-NetRoute marks an add; a change without it is taken as a removal, which fails if the
    // prefix is not in the table.
    if (script.find("New-NetRoute") != std::string::npos) {
      Json r = {{"Prefix", prefix}, {"Device", "SSTP VPN"}, {"IfIndex", 12}, {"Gateway", "0.0.0.0"}, {"Metric", metricOf(script)},
                {"Protocol", "NetMgmt"}, {"Store", "ActiveStore"}};
      table.push_back(r);
      return ok("");
    }
    for (auto it = table.begin(); it != table.end(); ++it) {
      if ((*it)["Prefix"] == prefix) {
        table.erase(it);
        return ok("");
      }
    }
    return CommandResult{"Route ownership became ambiguous", {}, 1, Error::New("exit status 1")};
  }
  static uint32_t metricOf(const std::string& script) {
    // Skips the 13 characters of the option and its space; stoul then reads digits up to the first
    // other character.
    size_t at = script.find("-RouteMetric ") + 13;
    return static_cast<uint32_t>(std::stoul(script.substr(at)));
  }
  static CommandResult ok(std::string out) { return CommandResult{std::move(out), {}, 0, {}}; }
  std::vector<Json> table;
  std::vector<std::string> scripts;
  std::optional<std::string> inventory;  // answers the inventory script instead of `table`
};

TEST(RouteSyncWindowsManagerTest, InstallsAndWithdrawsThroughTheScripts) {
  testing::ScratchDir dir;
  auto host = std::make_shared<FakeWindowsHost>();
  RouteSyncManager m(RouteSyncConfig{true, "", dir.path() + "/r/dev.json"}, "dev",
                     {.host = testing::hostWithInterfaces(host, {{"SSTP VPN", 12, true, "10.8.0.6", "255.255.255.255"}}),
                      .platform = "windows",
                      .privileged = true});
  ASSERT_FALSE(m.Start("SSTP VPN", "10.8.0.6", {}));
  const routeSyncState journal = *m.journal();
  // The journal holds the fake's answer without its trailing line break.
  EXPECT_EQ(journal.boot_id, "638000000000000000");
  EXPECT_GE(journal.metric, 32768u);
  EXPECT_LE(journal.metric, 49151u);
  ASSERT_FALSE(m.Apply(Background(), {"10.8.0.0/24"}));
  ASSERT_EQ(host->table.size(), 1u);
  EXPECT_EQ(host->table[0]["Metric"], journal.metric);
  // Rebuilds the add script from the journal and looks for the very same text among the scripts
  // run. The last argument selects the add when false and the removal when true.
  EXPECT_NE(std::find(host->scripts.begin(), host->scripts.end(), decodedScript(routeSyncWindowsMutation(journal, "10.8.0.0/24", false))),
            host->scripts.end());
  std::string removal = decodedScript(routeSyncWindowsMutation(journal, "10.8.0.0/24", true));
  // PowerShell's -cne compares with regard to case, so the removal script tests for the exact
  // interface name.
  EXPECT_NE(removal.find("$r.InterfaceAlias -cne 'SSTP VPN'"), std::string::npos) << removal;

  // The tunnel's own local host and broadcast routes are tolerated once the
  // prefix is created.
  auto local = [](const std::string& prefix) {
    return Json{{"Prefix", prefix}, {"Device", "SSTP VPN"}, {"IfIndex", 12}, {"Gateway", "0.0.0.0"}, {"Metric", 256},
                {"Protocol", "Local"}, {"Store", "ActiveStore"}};
  };
  host->table.push_back(local("10.8.0.6/32"));
  host->table.push_back(local("10.8.0.255/32"));
  EXPECT_FALSE(m.Apply(Background(), {"10.8.0.0/24"}));

  // The same prefix in the persistent store makes ownership ambiguous.
  Json persistent = host->table[0];
  persistent["Store"] = "PersistentStore";
  host->table.push_back(persistent);
  Error ambiguous = m.Apply(Background(), {"10.8.0.0/24"});
  EXPECT_TRUE(ambiguous.message().starts_with("ambiguous Windows active/persistent route for 10.8.0.0/24"))
      << ambiguous.message();
  EXPECT_EQ(host->table.size(), 4u) << "nothing unproven is deleted";
  // Drops the persistent copy and then the two local rows, so that the installed route at index 0
  // is all that is left for Stop to remove.
  host->table.pop_back();
  host->table.erase(host->table.begin() + 1, host->table.end());
  EXPECT_FALSE(m.Stop());
  EXPECT_TRUE(host->table.empty());
}

// An inventory nested past every reader's depth, or longer than any
// route table, fails the change with the reason and changes nothing.
TEST(RouteSyncWindowsManagerTest, AnInventoryPastItsLimitsFailsTheChange) {
  // The second answer is the limit's worth of spaces plus two brackets, 16777218 bytes, so it is
  // refused for its length although it would parse as an empty array.
  const struct {
    std::string answer;
    std::string error;
  } rows[] = {
      {"[{\"Prefix\":" + fakes::nestedArrays() + "}]",
       "invalid Windows route inventory: Windows route inventory answer nested too deeply"},
      {"[" + std::string(kRouteSyncOSOutputLimits.maxBytes, ' ') + "]",
       "invalid Windows route inventory: Windows route inventory answer exceeds 16777216 bytes"},
  };
  for (const auto& row : rows) {
    testing::ScratchDir dir;
    auto host = std::make_shared<FakeWindowsHost>();
    RouteSyncManager m(RouteSyncConfig{true, "", dir.path() + "/r/dev.json"}, "dev",
                       {.host = testing::hostWithInterfaces(host, {{"SSTP VPN", 12, true, "10.8.0.6", "255.255.255.255"}}),
                        .platform = "windows",
                        .privileged = true});
    ASSERT_FALSE(m.Start("SSTP VPN", "10.8.0.6", {}));
    // Set after Start has finished, so that Apply is the call that meets the bad answer. The reset
    // below gives Stop the real, still empty table.
    host->inventory = row.answer;
    EXPECT_EQ(m.Apply(Background(), {"10.8.0.0/24"}).message(), row.error);
    EXPECT_TRUE(host->table.empty()) << "nothing is added on an answer that was refused";
    host->inventory.reset();
    EXPECT_FALSE(m.Stop());
  }
}

}  // namespace
}  // namespace tessaro
