/*
 * Compares the gateway's firewall rules, route commands and PowerShell arguments with exact
 * expected text, then drives removal and route inspection through a scripted command runner in
 * place of real tools. stateFor supplies the shared state, and its owner id ties the tests
 * together: rule tags, chain names, rule comments and the Linux route metric all derive from it,
 * which is how Linux removal tells its own entries from foreign ones. Builders and parsers are
 * tested as plain functions first. The LinuxBackend fixture then adopts a ready-made state into a
 * manager, and the recorded command lines show what removal did and in what order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <openssl/evp.h>

#include "fakes/hostile_json.h"
#include "fakes/test_host.h"
#include "gateway/fake_mac_helper.h"
#include "platform/powershell.h"
#include "gateway/gateway_manager.h"
#include "fakes/fake_command_runner.h"

namespace tessaro {
namespace {

// Two sources and three prefixes are deliberate: their product of six makes rule counts and
// nesting order visible. Tests that compare whole rule texts cut the lists down first. The owner
// is 16 hex digits and reappears verbatim in expected tags and comments, so changing it here
// breaks those literals.
GatewayState stateFor(const std::string& platform, const std::string& mode) {
  GatewayState s;
  s.Owner = "00ff00ff00ff00ff";
  s.Spec.config.enabled = true;
  s.Spec.config.mode = mode;
  s.Spec.config.lan_interface = "en0";
  s.Spec.config.published_cidrs = {"192.168.1.0/24", "192.168.2.0/24", "192.168.3.0/24"};
  s.Spec.config.allowed_sources = {"10.8.0.0/24", "10.9.0.0/24"};
  s.Spec.platform = platform;
  s.Spec.tun = "utun4";
  s.Spec.vpn_ip = "10.8.0.2";
  s.ForwardingBefore = "1";
  return s;
}

TEST(GatewayPFRules, NatModeIsFiveTaggedLines) {
  GatewayState s = stateFor("darwin", "nat");
  s.Spec.config.published_cidrs = {"192.168.1.0/24"};
  // The order matters because PF stops at the first matching "quick" rule. Traffic from the
  // allowed sources is passed and tagged before the block rule drops everything else from the
  // tunnel to the published prefix; swapped, the block would catch both. The last rule matches the
  // tag instead of addresses, since NAT has already rewritten the source when the packet leaves
  // en0.
  EXPECT_EQ(darwinGatewayRules(s),
            "# sstp-gateway:00ff00ff00ff00ff\n"
            "nat on en0 inet from { 10.8.0.0/24, 10.9.0.0/24 } to { 192.168.1.0/24 } tagged SSTPG_00ff00ff00ff00ff "
            "-> (en0)\n"
            "pass in quick on utun4 inet from { 10.8.0.0/24, 10.9.0.0/24 } to { 192.168.1.0/24 } tag "
            "SSTPG_00ff00ff00ff00ff keep state (if-bound) label \"SSTPG_00ff00ff00ff00ff\"\n"
            "block in quick on utun4 inet from any to { 192.168.1.0/24 } label \"SSTPG_00ff00ff00ff00ff\"\n"
            "pass out quick on en0 inet tagged SSTPG_00ff00ff00ff00ff keep state (if-bound) label "
            "\"SSTPG_00ff00ff00ff00ff\"\n");
}

TEST(GatewayPFRules, ServiceModeGroupsRulesPerGrantInOrder) {
  GatewayState s = stateFor("darwin", "nat_services");
  s.Spec.config.allowed_sources = {"10.8.0.0/24"};
  s.Spec.config.service_grants = {{"192.168.1.20", "tcp", 443}, {"192.168.1.21", "udp", 53}};
  std::string rules = darwinGatewayRules(s);
  std::vector<std::string> starts;
  // Every line, the last included, must end in a newline: the step to end + 1 relies on find()
  // having succeeded, as npos + 1 wraps to 0 and would start the scan again.
  for (size_t at = 0; at < rules.size();) {
    size_t end = rules.find('\n', at);
    std::string line = rules.substr(at, end - at);
    // Keeps the part before " on ", so "nat on en0 ..." becomes "nat". The header and the final
    // block rule name no interface and are cut to nine characters instead, giving "# sstp-ga" and
    // "block out".
    starts.push_back(line.substr(0, line.find(" on ") == std::string::npos ? 9 : line.find(" on ")));
    at = end + 1;
  }
  // With two grants, each of nat, pass in and pass out appears twice, grouped by kind, while the
  // two blocks appear once. Each block follows the passes for its direction, so it catches just
  // what no grant let through.
  EXPECT_EQ(starts, (std::vector<std::string>{"# sstp-ga", "nat", "nat", "pass in quick", "pass in quick",
                                              "block in quick", "pass out quick", "pass out quick", "block out"}));
  EXPECT_NE(rules.find("nat on en0 inet proto udp from { 10.8.0.0/24 } to 192.168.1.21 port = 53 tagged "
                       "SSTPG_00ff00ff00ff00ff -> (en0)\n"),
            std::string::npos);
  EXPECT_NE(rules.find("block out quick inet tagged SSTPG_00ff00ff00ff00ff label \"SSTPG_00ff00ff00ff00ff\"\n"),
            std::string::npos);
  // One text answers for both the nat and the filter listing, but a different owner id finds
  // nothing, so one gateway does not take another's rules for its own.
  EXPECT_TRUE(gatewayPFHasRules(rules, "nat", s.Owner));
  EXPECT_TRUE(gatewayPFHasRules(rules, "rules", s.Owner));
  EXPECT_FALSE(gatewayPFHasRules(rules, "rules", "1111111111111111"));
  // Canonical form drops comment and blank lines, collapses runs of spaces and tabs, and leaves no
  // trailing newline, so rule texts can be compared despite layout differences.
  EXPECT_EQ(gatewayPFCanonical("# c\n\n  pass   in\tall \n"), "pass in all");
}

TEST(GatewayLinuxRules, TwoSourcesAndThreePrefixesGiveSixPairs) {
  GatewayState s = stateFor("linux", "nat");
  LinuxGatewayRules rules = linuxGatewayRules(s);
  // Two sources times three prefixes give 6 pairs. 13 is 6 forward rules, 6 reply rules and the
  // closing DROP; the nat table needs one rule per pair, hence 6.
  ASSERT_EQ(rules.filter.size(), 13u);
  ASSERT_EQ(rules.nat.size(), 6u);
  // DROP has to be last because iptables walks a chain in order and an unconditional DROP ends the
  // walk; any accept after it would be dead.
  EXPECT_EQ(rules.filter.back(),
            (std::vector<std::string>{"-m", "comment", "--comment", "sstp-gateway:00ff00ff00ff00ff", "-j", "DROP"}));
  // Index 1 is the reply direction of the first pair: interfaces and addresses are swapped, and
  // conntrack limits it to established or related traffic, so LAN hosts cannot open new
  // connections into the VPN through it.
  EXPECT_EQ(rules.filter[1], (std::vector<std::string>{"-i", "en0", "-o", "utun4", "-s", "192.168.1.0/24", "-d",
                                                       "10.8.0.0/24", "-m", "conntrack", "--ctstate",
                                                       "ESTABLISHED,RELATED", "-m", "comment", "--comment",
                                                       "sstp-gateway:00ff00ff00ff00ff", "-j", "ACCEPT"}));
  EXPECT_EQ(rules.nat[3][1], "10.9.0.0/24");  // source outer, prefix inner
  EXPECT_EQ(rules.nat[3][3], "192.168.1.0/24");
  auto jumps = linuxGatewayJumps(s);
  ASSERT_EQ(jumps.size(), 3u);
  EXPECT_EQ(jumps[2].table, "nat");
  EXPECT_EQ(jumps[2].chain, "POSTROUTING");
  EXPECT_EQ(jumps[2].rule.back(), "SSTPG_00ff00ff00ff00ff_N");
}

TEST(GatewayRoutes, CommandsAndMetricFollowTheOwner) {
  GatewayState s = stateFor("darwin", "nat");
  // The last argument selects deletion: false builds "add" here, true builds "delete" below. On
  // macOS the -proto1 flag marks the route as the gateway's; on Linux the owner's metric does that
  // job.
  GatewayCommand mac = gatewayRouteCommand(s, "10.8.0.0/24", false);
  EXPECT_EQ(mac.Program, "route");
  EXPECT_EQ(mac.Args, (std::vector<std::string>{"-n", "add", "-net", "10.8.0.0/24", "-interface", "utun4", "-proto1"}));
  s.Spec.platform = "linux";
  GatewayCommand linux = gatewayRouteCommand(s, "10.8.0.0/24", true);
  EXPECT_EQ(linux.Args[2], "delete");
  EXPECT_EQ(linux.Args.back(), std::to_string(gatewayRouteMetric(s.Owner)));
  // A set drops duplicates, so a size of 4 below proves the four metrics differ, even for 123abc
  // and 123abd, which are one apart. The range holds 30000 values, far fewer than there are owner
  // ids, so distinct metrics are not guaranteed for arbitrary owners.
  std::set<int> metrics;
  for (const char* owner : {"000000aaaaaaaaaa", "ffffff0000000000", "123abc0000000000", "123abd0000000000"}) {
    int m = gatewayRouteMetric(owner);
    EXPECT_GE(m, 50000);
    EXPECT_LE(m, 79999);
    metrics.insert(m);
  }
  EXPECT_EQ(metrics.size(), 4u);
}

struct RouteReplyCase {
  const char* name;
  const char* output;
  const char* prefix;
  // True when the reply's destination and mask equal the requested prefix, whichever interface it
  // names.
  bool found;
  // Needs more than found: the interface must be the gateway's tunnel and the flags must include
  // PROTO1.
  bool owned;
};

class DarwinRouteReply : public testing::TestWithParam<RouteReplyCase> {};

// A route lookup can answer with a broader route, even the default one, so a reply counts just
// when it names exactly the requested prefix.
TEST_P(DarwinRouteReply, MatchesOnlyTheRequestedPrefix) {
  auto got = parseDarwinGatewayRoute(GetParam().output, GetParam().prefix, "utun4");
  EXPECT_EQ(got.found, GetParam().found);
  EXPECT_EQ(got.owned, GetParam().owned);
}

const RouteReplyCase kRouteReplies[] = {
    {"ShortDestinationWithMask", "destination: 10.8\n mask: 255.255.0.0\ninterface: utun4\nflags: <UP,DONE,PROTO1>\n",
     "10.8.0.0/16", true, true},
    {"NoMaskIsHostRoute", "destination: 10.8.0.0\ninterface: utun4\nflags: <UP,DONE,PROTO1>\n", "10.8.0.0/16", false,
     false},
    {"NoMaskMatchesSlash32", "destination: 10.8.0.1\ninterface: utun4\nflags: <UP>\n", "10.8.0.1/32", true, false},
    {"DefaultMatchesNothing", "destination: default\nmask: default\ninterface: en0\n", "10.8.0.0/16", false, false},
    {"OtherInterfaceNotOwned", "destination: 10.8\nmask: 255.255.0.0\ninterface: en1\nflags: <PROTO1>\n",
     "10.8.0.0/16", true, false},
    {"LaterKeyWins", "destination: 10.9\ndestination: 10.8\nmask: 255.255.0.0\ninterface: utun4\nflags: <PROTO1>\n",
     "10.8.0.0/16", true, true},
    {"NonContiguousMask", "destination: 10.8\nmask: 255.0.255.0\ninterface: utun4\n", "10.8.0.0/16", false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DarwinRouteReply, testing::ValuesIn(kRouteReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// Both the status and the text must agree before a failure is read as "already gone". Known text
// with status 2, unknown text with status 1 and a success that prints "not found" are all refused,
// so a permission error is not mistaken for a finished removal.
TEST(GatewayMissing, OnlyExitStatusOneWithAKnownText) {
  auto out = [](int status, std::string text) {
    return GatewayOutput{text, status ? Error::New("exit status " + std::to_string(status)) : Error(), status};
  };
  EXPECT_TRUE(gatewayMissing(out(1, "iptables: No chain/target/match by that name.")));
  EXPECT_TRUE(gatewayMissing(out(1, "route: writing to routing socket: not in table")));
  EXPECT_TRUE(gatewayMissing(out(1, "Bad rule (does a matching rule exist in that chain?).")));
  EXPECT_FALSE(gatewayMissing(out(2, "iptables: No chain/target/match by that name.")));
  EXPECT_FALSE(gatewayMissing(out(1, "permission denied")));
  EXPECT_FALSE(gatewayMissing(out(0, "not found")));
}

TEST(GatewayPowerShell, EncodesPreludeAndScriptAsUtf16Base64) {
  CommandSpec c = gatewayPowerShell("Get-Date; 'é'");
  ASSERT_EQ(c.args.size(), 5u);
  EXPECT_EQ(c.program, "powershell.exe");
  EXPECT_EQ(c.args[3], "-EncodedCommand");
  const std::string& b64 = c.args[4];
  std::vector<unsigned char> raw(b64.size());
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3 although it holds one
  // byte. The length is therefore reduced by the number of "=" signs before comparing.
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<size_t>(n) - pad);
  std::string expected =
      "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';"
      "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false);Get-Date; '";
  std::vector<unsigned char> want;
  // PowerShell expects UTF-16LE, where an ASCII character is its own byte followed by zero.
  for (char ch : expected) want.insert(want.end(), {static_cast<unsigned char>(ch), 0});
  // The accented letter is two bytes in UTF-8 but the single unit E9 00 here, which proves the
  // script is decoded as UTF-8 and not merely widened byte by byte.
  want.insert(want.end(), {0xE9, 0x00, '\'', 0});
  EXPECT_EQ(raw, want);
}

// The Linux backend through a scripted iptables.
class LinuxBackend : public testing::Test {
 protected:
  // One source and one prefix keep the script small. The route is recorded as "created", so
  // removal has a route of its own to delete.
  static GatewayState linuxState() {
    GatewayState s = stateFor("linux", "nat");
    s.Spec.config.published_cidrs = {"192.168.1.0/24"};
    s.Spec.config.allowed_sources = {"10.8.0.0/24"};
    s.Routes = {{"10.8.0.0/24", "created"}};
    return s;
  }
  // A Linux gateway holding linuxState() whose commands `tools` answers.
  static std::unique_ptr<GatewayManager> linuxGateway(std::shared_ptr<CommandRunner> tools) {
    auto m = std::make_unique<GatewayManager>(GatewayConfig{},
                                              GatewayManagerDeps{.host = fakes::hostWithTools(std::move(tools)), .platform = "linux"});
    m->adoptStateLocked(linuxState());
    return m;
  }
  // Members initialise in declaration order: the runner must exist before the gateway that is
  // built on it, and the gateway before the reference to it.
  std::shared_ptr<FakeCommandRunner> fake = std::make_shared<FakeCommandRunner>();
  std::unique_ptr<GatewayManager> gateway = linuxGateway(fake);
  GatewayManager& manager = *gateway;
  const std::string comment = gatewayComment(linuxState().Owner);
  const std::string metric = std::to_string(gatewayRouteMetric(linuxState().Owner));
};

TEST_F(LinuxBackend, RemovalSkipsAJumpDeletedByHandAndRemovesOwnedRoutes) {
  fake->onAny([&](const CommandSpec& spec) -> std::optional<FakeCommandRunner::Reply> {
    const auto& a = spec.args;
    // In these iptables commands a[4] is the operation and a[5] the chain. This branch and the -S
    // branch must come before the general iptables reply, which would otherwise answer them with
    // an empty success.
    if (spec.program == "iptables" && a[4] == "-C" && a[5] == "POSTROUTING") {
      return FakeCommandRunner::Reply::exit(1, "iptables: Bad rule (does a matching rule exist in that chain?).\n");
    }
    if (spec.program == "iptables" && a[4] == "-S") {
      return FakeCommandRunner::Reply::ok("-N " + a[5] + "\n-A " + a[5] + " -m comment --comment " + comment +
                                          " -j DROP\n");
    }
    if (spec.program == "iptables") return FakeCommandRunner::Reply::ok();
    if (spec.program == "ip" && a[0] == "-j") {
      return FakeCommandRunner::Reply::ok("[{\"dst\":\"10.8.0.0/24\",\"dev\":\"utun4\",\"protocol\":\"static\","
                                          "\"metric\":" + metric + "}]");
    }
    if (spec.program == "ip") return FakeCommandRunner::Reply::ok();
    return std::nullopt;
  });
  ASSERT_FALSE(manager.removeBackend());
  auto lines = fake->commandLines();
  // Three jumps exist, but the check for the one in POSTROUTING reports it absent, so two
  // deletions remain.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" -D ") != std::string::npos; }),
            2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" -X ") != std::string::npos; }),
            2);
  // The route goes last, after the firewall work; the next test relies on that order to find
  // routes untouched when a chain cannot be removed.
  EXPECT_EQ(lines.back(), "ip -4 route delete 10.8.0.0/24 dev utun4 proto static metric " + metric);
}

TEST_F(LinuxBackend, ForeignRuleInAChainKeepsChainsAndRoutes) {
  fake->onAny([&](const CommandSpec& spec) -> std::optional<FakeCommandRunner::Reply> {
    const auto& a = spec.args;
    // An ACCEPT without the owner's comment makes the chain foreign. This case must stand before
    // the general listing, which reports the other chains as empty.
    if (spec.program == "iptables" && a[4] == "-S" && a[5].ends_with("_F")) {
      return FakeCommandRunner::Reply::ok("-N " + a[5] + "\n-A " + a[5] + " -j ACCEPT\n");
    }
    if (spec.program == "iptables" && a[4] == "-S") return FakeCommandRunner::Reply::ok("-N " + a[5] + "\n");
    if (spec.program == "iptables") return FakeCommandRunner::Reply::ok();
    return std::nullopt;
  });
  fake->allowUnexpected(FakeCommandRunner::Reply::exit(99));
  Error err = manager.removeBackend();
  EXPECT_EQ(err.message(), "foreign rules found in gateway chain SSTPG_00ff00ff00ff00ff_F; leaving it for inspection");
  for (const auto& l : fake->commandLines()) {
    // Flushing or deleting the _F chain would destroy the foreign rule. The trailing space in "ip
    // " below keeps iptables commands from counting as route commands.
    EXPECT_EQ(l.find("_F") != std::string::npos && (l.find(" -F ") != std::string::npos || l.find(" -X ") != std::string::npos), false) << l;
    EXPECT_NE(l.rfind("ip ", 0), 0u) << l;
  }
}

TEST_F(LinuxBackend, RouteInspectionReadsOwnershipFromTheJsonListing) {
  struct Case {
    std::string json;
    bool found, owned;
    std::string error;
  };
  // Protocol 4 is the number for "static", so both spellings count as owned when the metric
  // matches; another protocol or metric leaves the route found but not owned. Two entries are
  // ambiguous whatever they contain. The last row fills the brackets with as many spaces as the
  // byte limit allows, so the answer is two bytes too long.
  const std::vector<Case> cases = {
      {"[]", false, false, ""},
      {"[{\"dst\":\"10.8.0.0/24\",\"dev\":\"utun4\",\"protocol\":4,\"metric\":" + metric + "}]", true, true, ""},
      {"[{\"dst\":\"10.8.0.0/24\",\"dev\":\"utun4\",\"protocol\":\"kernel\",\"metric\":" + metric + "}]", true, false, ""},
      {"[{\"dst\":\"10.8.0.0/24\",\"dev\":\"utun4\",\"protocol\":\"static\",\"metric\":1}]", true, false, ""},
      {"[{},{}]", false, false, "ambiguous routes for 10.8.0.0/24"},
      {"[{\"dst\":\"10.8.0.0/24\",\"protocol\":" + fakes::nestedArrays() + "}]", false, false,
       "decode route: ip route answer nested too deeply"},
      {"[" + std::string(JsonLimits{}.maxBytes, ' ') + "]", false, false,
       "decode route: ip route answer exceeds 2097152 bytes"},
  };
  for (const auto& c : cases) {
    fake->clearCalls();
    // A fresh runner and gateway for each row keep one row's scripted answer from serving the
    // next.
    auto local = std::make_shared<FakeCommandRunner>();
    local->on("ip -j -4 route show exact 10.8.0.0/24", FakeCommandRunner::Reply::ok(c.json));
    auto got = linuxGateway(local)->inspectGatewayRoute("10.8.0.0/24");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.found) << c.json;
    EXPECT_EQ(got->owned, c.owned) << c.json;
  }
}

}  // namespace
}  // namespace tessaro
