/*
 * Covers the Linux side of route synchronization at three levels: the parsers for the ip tool's
 * JSON, the manager over scripted answers, and the manager over a real kernel table. In the
 * scripted tests the rule answer is checked before the route answer, so a route failure is reached
 * only with acceptable rules. The namespace tests send the manager's commands through a runner
 * that enters a private network namespace, while the fixture prepares and inspects that namespace
 * from outside; they need root and are skipped otherwise.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "control/route_sync_manager.h"
#include "control/tls_fixture.h"
#include "control/route_host_helper.h"
#include "fakes/fake_command_runner.h"
#include "fakes/hostile_json.h"
#include "fakes/test_host.h"
#include "runtime/json.h"

namespace tessaro {
namespace {

// Numbers and strings are both accepted for protocol and come out as text. A route is marked
// Complex when it has a feature the plain fields cannot express, here a next-hop id, a non-empty
// flags list or a null type. An empty flags list does not count.
TEST(ParseRouteSyncLinuxRoutesTest, ReadsPlainRoutesAndMarksComplexOnes) {
  auto list = parseRouteSyncLinuxRoutes(R"([
    {"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":4,"metric":100,"table":254,"type":1},
    {"dst":"10.1.2.3","dev":"tun0","protocol":"242","metric":1073741900,"scope":"link"},
    {"dst":"10.2.0.0/16","dev":"tun0","protocol":242,"metric":5,"nhid":7},
    {"dst":"10.3.0.0/16","dev":"tun0","flags":["onlink"]},
    {"dst":"10.4.0.0/16","dev":"tun0","type":null},
    {"dst":"10.5.0.0/16","dev":"tun0","type":2,"flags":[]}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ((*list)[0].Prefix.toString(), "0.0.0.0/0");
  EXPECT_EQ((*list)[0].Protocol, "4");
  EXPECT_EQ((*list)[0].Table, "254");
  EXPECT_EQ((*list)[0].Type, "unicast");
  EXPECT_EQ((*list)[1].Prefix.toString(), "10.1.2.3/32");
  EXPECT_EQ((*list)[1].Protocol, "242");
  EXPECT_EQ((*list)[1].Metric, 1073741900u);
  EXPECT_FALSE((*list)[1].Complex);
  EXPECT_TRUE((*list)[2].Complex);
  EXPECT_TRUE((*list)[3].Complex);
  EXPECT_TRUE((*list)[4].Complex);
  EXPECT_FALSE((*list)[5].Complex);
  // Numeric types are translated to names: 1 becomes unicast, as in the first row, and 2 becomes
  // local.
  EXPECT_EQ((*list)[5].Type, "local");
  EXPECT_TRUE(parseRouteSyncLinuxRoutes("[]")->empty());
  // null is valid JSON but not a list, so it is refused instead of being taken for an empty table.
  EXPECT_EQ(parseRouteSyncLinuxRoutes("null").error().message(), "invalid IPv4 OS route table");
  EXPECT_EQ(parseRouteSyncLinuxRoutes(R"([{"dst":"fe80::/64"}])").error().message(), "cannot parse OS route \"fe80::/64\"");
}

TEST(ValidateRouteSyncLinuxRulesTest, AcceptsOnlyTheThreeDefaultRules) {
  const std::string defaults =
      R"({"priority":0,"src":"all","table":"local","protocol":"kernel"},{"priority":32766,"src":"all","table":254},{"priority":32767,"src":"0.0.0.0/0","table":253,"protocol":2})";
  struct Row {
    std::string json;
    const char* error;
  };
  // The refused rows are, in order, a fourth rule, the main priority pointing at table 100, a
  // packet mark, a protocol other than kernel, and a rule with no source. An empty error text
  // means the rules are accepted.
  for (const Row& r : std::vector<Row>{
           {"[" + defaults + "]", ""},
           {"[" + defaults + R"(,{"priority":100,"src":"all","table":100}])",
            "custom or unknown policy routing is not supported by route synchronization"},
           {R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":100},{"priority":32767,"src":"all","table":"default"}])",
            "custom policy routing is not supported by route synchronization"},
           {R"([{"priority":0,"src":"all","table":"local","fwmark":"0x1"},{"priority":32766,"src":"all","table":"main"},{"priority":32767,"src":"all","table":"default"}])",
            "unsupported policy routing attribute fwmark"},
           {R"([{"priority":0,"src":"all","table":"local","protocol":"static"},{"priority":32766,"src":"all","table":"main"},{"priority":32767,"src":"all","table":"default"}])",
            "non-kernel policy routing is not supported"},
           {R"([{"priority":0,"table":"local"},{"priority":32766,"src":"all","table":"main"},{"priority":32767,"src":"all","table":"default"}])",
            "invalid policy routing rule"},
       }) {
    EXPECT_EQ(validateRouteSyncLinuxRules(r.json).message(), r.error) << r.json;
  }
}

// The ip tool's answers are read within limits before anything is built
// from them: a route table or rule list nested past every reader's depth,
// or longer than any desktop's table, fails the route manager's change
// with the parser's error saying why, instead of taking the process down.
struct ToolAnswerRow {
  const char* name;
  std::string rules;   // the answer of "ip -N -j -4 rule show"
  std::string routes;  // the answer of "ip -N -j -4 route show table all"
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name, not by
// its raw contents.
void PrintTo(const ToolAnswerRow& r, std::ostream* os) { *os << r.name; }

class LinuxToolAnswers : public ::testing::TestWithParam<ToolAnswerRow> {};

TEST_P(LinuxToolAnswers, PastTheirLimitsFailTheChangeWithTheReason) {
  const ToolAnswerRow& row = GetParam();
  auto tools = std::make_shared<FakeCommandRunner>();
  tools->on("ip -N -j -4 rule show", FakeCommandRunner::Reply::ok(row.rules));
  tools->on("ip -N -j -4 route show table all", FakeCommandRunner::Reply::ok(row.routes));
  testing::ScratchDir dir;
  // The interface entry has to match the name and address given to Start, because Start verifies
  // that the TUN owns the VPN address.
  RouteSyncManager m(RouteSyncConfig{true, "", dir.path() + "/routes/dev.json"}, "dev",
                     {.host = testing::hostWithInterfaces(tools, {{"tsync0", 7, true, "10.0.0.5", "255.255.255.255"}}),
                      .platform = "linux",
                      .privileged = true});
  // Starting succeeds despite the bad answers; they come to light in Apply.
  ASSERT_FALSE(m.Start("tsync0", "10.0.0.5", {}));
  EXPECT_EQ(m.Apply(Background(), {"10.1.0.0/16"}).message(), row.error);
  EXPECT_TRUE(tools->unexpected().empty()) << ::testing::PrintToString(tools->unexpected());
  // The metric is taken from the live journal because the count matches a whole command line. A
  // wrong number would give zero whatever the manager did.
  EXPECT_EQ(tools->callCount("ip -4 route add 10.1.0.0/16 dev tsync0 proto 242 metric " +
                             std::to_string(m.journal()->metric)),
            0u)
      << "nothing is changed on an answer that was refused";
  // A refused change must leave the session able to shut down cleanly.
  EXPECT_FALSE(m.Stop());
}

const std::string kDefaultRules =
    R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"},)"
    R"({"priority":32767,"src":"all","table":"default"}])";
// Spaces inside an empty array keep the JSON valid, so length alone is wrong: the text is two
// bytes over the limit of 16777216.
const std::string kPastTheLimit = "[" + std::string(kRouteSyncOSOutputLimits.maxBytes, ' ') + "]";

// The rule rows pair a bad rule answer with an empty route table, and the route rows use the
// default rules so that the check gets past the first step. The expected text has two parts, the
// manager's context and then the parser's reason.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxToolAnswers,
    ::testing::Values(
        ToolAnswerRow{"DeepRules", "[" + fakes::nestedArrays() + "]", "[]",
                      "custom or unknown policy routing is not supported by route synchronization: "
                      "ip rule answer nested too deeply"},
        ToolAnswerRow{"LongRules", kPastTheLimit, "[]",
                      "custom or unknown policy routing is not supported by route synchronization: "
                      "ip rule answer exceeds 16777216 bytes"},
        // Deep where the parser turns any member into text.
        ToolAnswerRow{"DeepRoutes", kDefaultRules,
                      R"([{"dst":"10.9.0.0/16","dev":"eth0","table":)" + fakes::nestedArrays() + "}]",
                      "invalid IPv4 OS route table: ip route answer nested too deeply"},
        ToolAnswerRow{"LongRoutes", kDefaultRules, kPastTheLimit,
                      "invalid IPv4 OS route table: ip route answer exceeds 16777216 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs every command inside one network namespace.
class NamespaceRunner : public CommandRunner {
 public:
  explicit NamespaceRunner(std::string ns) : ns_(std::move(ns)) {}
  // Turns a command such as "ip -4 route show" into "ip netns exec <ns> ip -4 route show".
  // Starting from a copy keeps the spec's other settings.
  CommandResult run(const CommandSpec& spec) override {
    CommandSpec wrapped = spec;
    wrapped.program = "ip";
    // Reads the program from spec, since the copy's own program has just been overwritten.
    wrapped.args = {"netns", "exec", ns_, spec.program};
    wrapped.args.insert(wrapped.args.end(), spec.args.begin(), spec.args.end());
    return real_.run(wrapped);
  }

 private:
  std::string ns_;
  ProcessCommandRunner real_;
};

class LinuxNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before ns is set. GoogleTest still calls TearDown after a skip, and the empty name
    // tells it that there is nothing to delete.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id keeps test processes running side by side from colliding on one namespace
    // name.
    ns = "tessaro-ctl-" + std::to_string(::getpid());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"netns", "add", ns},
             // A veth pair has carrier once both ends are up (no kernel module needed).
             {"-n", ns, "link", "add", "tsync0", "type", "veth", "peer", "name", "tsync1"},
             {"-n", ns, "link", "set", "tsync1", "up"},
             {"-n", ns, "addr", "add", "10.0.0.5/32", "dev", "tsync0"},
             {"-n", ns, "link", "set", "tsync0", "up"}}) {
      CommandResult r = host.run(CommandSpec{"ip", args, std::nullopt, std::chrono::seconds(10), true});
      ASSERT_FALSE(r.err) << r.err.message() << r.output;
    }
    // The kernel chooses the interface index, so it is read back and passed to the manager's
    // interface list, which must agree with the real device.
    CommandResult link = host.run(CommandSpec{"ip", {"-n", ns, "-j", "link", "show", "tsync0"}, std::nullopt, std::chrono::seconds(10), true});
    ASSERT_FALSE(link.err);
    index = Json::parse(link.output)[0]["ifindex"].get<int64_t>();
  }
  // Also runs when SetUp fails halfway, so a partly built namespace is removed too. Deleting it
  // takes the veth pair along.
  void TearDown() override {
    if (!ns.empty()) host.run(CommandSpec{"ip", {"netns", "del", ns}, std::nullopt, std::chrono::seconds(10), true});
  }
  // Runs ip on the namespace and hands back its output alone, without the exit status, so callers
  // judge by the text; an empty show means no matching route.
  std::string ipIn(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-n", ns};
    full.insert(full.end(), args.begin(), args.end());
    return host.run(CommandSpec{"ip", full, std::nullopt, std::chrono::seconds(10), true}).output;
  }

  ProcessCommandRunner host;
  std::string ns;
  int64_t index = 0;
  testing::ScratchDir dir;
};

TEST_F(LinuxNamespaceTest, InstallsProvesAndWithdrawsRoutesInsideANamespace) {
  auto runner = std::make_shared<NamespaceRunner>(ns);
  RouteSyncManager m(RouteSyncConfig{true, "", dir.path() + "/routes/dev.json"}, "dev",
                     {.host = testing::hostWithInterfaces(runner, {{"tsync0", static_cast<unsigned>(index), true, "10.0.0.5",
                                                                    "255.255.255.255"}}),
                      .platform = "linux",
                      .privileged = true});
  ASSERT_FALSE(m.Start("tsync0", "10.0.0.5", {"203.0.113.9"}));
  // Kept aside for the checks and for the hand-made delete below, which must name the exact metric
  // the manager used.
  const uint32_t metric = m.journal()->metric;
  ASSERT_FALSE(m.Apply(Background(), {"10.1.0.0/16", "10.2.3.4/32"})) ;
  std::string shown = ipIn({"-4", "route", "show", "10.1.0.0/16"});
  EXPECT_NE(shown.find("proto 242"), std::string::npos) << shown;
  EXPECT_NE(shown.find("metric " + std::to_string(metric)), std::string::npos) << shown;
  EXPECT_FALSE(ipIn({"-4", "route", "show", "10.2.3.4"}).empty());

  // A route re-installed by someone else under another metric is not ours.
  ipIn({"-4", "route", "delete", "10.2.3.4/32", "dev", "tsync0", "proto", "242", "metric", std::to_string(metric)});
  // Metric 7 lies far below the Linux range that starts at 2^30, so it cannot be the session's.
  // The next Apply wants this prefix withdrawn, finds the foreign metric and leaves the route
  // alone.
  ipIn({"-4", "route", "add", "10.2.3.4/32", "dev", "tsync0", "proto", "242", "metric", "7"});
  EXPECT_EQ(m.Apply(Background(), {"10.1.0.0/16"}).message(),
            "route 10.2.3.4/32 was changed by another owner; retaining it and its journal");
  // With the foreign route gone the prefix is absent, so Stop can settle its journal entry instead
  // of failing on it again.
  ipIn({"-4", "route", "delete", "10.2.3.4/32", "dev", "tsync0", "metric", "7"});

  // Stop withdraws the route still held and then removes the journal, as a leftover file would
  // block the next Start.
  ASSERT_FALSE(m.Stop());
  EXPECT_TRUE(ipIn({"-4", "route", "show", "10.1.0.0/16"}).empty());
  EXPECT_NE(::access((dir.path() + "/routes/dev.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tessaro
