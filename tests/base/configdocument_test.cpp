/*
 * Checks how Parse() turns YAML configuration text into a tree of fields, and which texts it
 * refuses. Small builders produce documents that sit on a limit or one step past it, and a table
 * of cases gives the exact error code for each refusal. The tests after them cover scalar types,
 * streams and aliases. Documents laid out in sections are flattened onto the keys of the flat
 * record, with presets filled in, while flat documents come back as they are. The last test covers
 * at(), which looks up a dotted path in such a tree.
 */
#include "base/configdocument/configdocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessaro::configdocument {
namespace {

// Order-insensitive view of a tree for comparisons.
nlohmann::json plain(const Json& v) { return nlohmann::json::parse(v.dump()); }

// Gives success a visible text of its own, so an unexpected pass shows up when compared with an
// error code.
std::string errorText(const Result<Document>& r) { return r ? std::string("<ok>") : r.error().message(); }

// A one-key document padded with a quoted scalar to exactly `size` bytes.
std::string documentOfSize(size_t size) {
  const std::string head = "server_host: \"";
  const std::string tail = "\"\n";
  // The fixed text takes 14 + 2 bytes, so a size of 20 gets four letters. A size under 16 would
  // wrap around, as size_t is unsigned.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// `k:` holding `levels` nested flow lists; the innermost list has depth
// `levels` (the top mapping is depth 0).
std::string nestedLists(int levels) { return "k: " + std::string(levels, '[') + std::string(levels, ']') + "\n"; }

// Root mapping + one list + `scalars` items = scalars + 2 nodes.
std::string flatNodes(size_t scalars) {
  // Three scalars give k: [1,1,1], which is 5 nodes; the key is not counted.
  std::string s = "k: [";
  for (size_t i = 0; i < scalars; ++i) s += i ? ",1" : "1";
  return s + "]\n";
}

struct LimitCase {
  std::string name;
  std::function<std::string()> document;  // built only by the case that runs
  std::string expected;                   // "" for success
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

// Flow mappings nested so that the innermost scalar lies at `scalarDepth`.
std::string nestedMappings(int scalarDepth) {
  // For a scalarDepth of 3 the loop runs twice and gives a: {a: {a: 1}}. The top mapping is depth
  // 0, so the value of its key is already at depth 1, and each inner mapping adds one.
  std::string s = "a: ";
  for (int i = 1; i < scalarDepth; ++i) s += "{a: ";
  return s + "1" + std::string(scalarDepth - 1, '}') + "\n";
}

class DocumentLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(DocumentLimits, AcceptsTheLimitAndRefusesOnePast) {
  const LimitCase& c = GetParam();
  auto result = Parse(c.document());
  if (c.expected.empty()) {
    EXPECT_TRUE(result.has_value()) << errorText(result);
  } else {
    EXPECT_EQ(errorText(result), c.expected);
  }
}

std::string aliasedNodes(size_t total) {
  // root(1) + a's list(1) + 9 items + b's list(1) + K aliases of 10 nodes + m items
  std::string s = "a: &a [1,1,1,1,1,1,1,1,1]\nb: [";
  // The 12 are the root, the two lists and the nine items. For a total of 35, 23 remain, which
  // gives two aliases of 10 nodes and three single items: 12 + 20 + 3 = 35. A total under 12 would
  // wrap around.
  size_t remaining = total - 12;
  size_t aliases = remaining / 10, items = remaining % 10;
  for (size_t i = 0; i < aliases; ++i) s += "*a,";
  for (size_t i = 0; i < items; ++i) s += "1,";
  // Turns the comma after the last entry into the closing bracket, which needs at least one entry
  // and so a total of 13 or more.
  s.back() = ']';
  return s + "\n";
}

// An anchored list of height 4 (list, list, list, list, scalar) used as a
// value at `depth`: its deepest node lies at depth + 4.
std::string aliasAtDepth(int depth) {
  std::string s = "a: &x [[[[1]]]]\nb: ";
  // One list fewer than the depth, because the value of b is itself at depth 1. With a depth of 28
  // the scalar inside the alias lies at 32, the deepest accepted; 29 puts it at 33.
  s += std::string(depth - 1, '[') + "*x" + std::string(depth - 1, ']') + "\n";
  return s;
}

std::string repeatedLargeScalar(int aliases) {
  // The source stays a little over 1 MiB, while each alias adds another 1 MiB to the expanded
  // result. Fifteen aliases make 16 copies in all, which is accepted; sixteen make 17, which is
  // refused.
  std::string s = "a: &big \"" + std::string(1024 * 1024, 'x') + "\"\nb: [";
  for (int i = 0; i < aliases; ++i) s += i ? ",*big" : "*big";
  return s + "]\n";
}

// `levels` anchored lists, each nested in the one before, around one 1 MiB
// scalar: the scalar is expanded once, but every level keeps its own copy
// of it for aliases.
std::string nestedAnchoredLists(int levels) {
  std::string s = "a: ";
  // Each level has its own anchor name: two levels begin with &l0 [&l1 [. Seventeen levels stay
  // far under the depth limit, so the refusal comes from the copies.
  for (int i = 0; i < levels; ++i) s += "&l" + std::to_string(i) + " [";
  s += "\"" + std::string(1024 * 1024, 'x') + "\"";
  return s + std::string(levels, ']') + "\n";
}

// Errors are compared as whole texts, so a message must be one of these codes and nothing more.
const std::string kSize = "configuration_size_limit";
const std::string kComplex = "configuration_complexity_limit";
const std::string kKey = "invalid_configuration_key";
const std::string kInvalid = "invalid_configuration_document";

// An empty text counts as a size error, while one with just a comment is an invalid document. The
// 500000 nested brackets form a top-level list too, yet must be refused for their depth, without
// exhausting the stack. In BillionLaughs the anchors grow as 11, 111, 1111 nodes and so on, to
// over a billion at the ninth, from a few hundred bytes. Keys must resolve to strings, so unquoted
// 1, true and ~ are refused, but an empty quoted key is accepted. Quoted and plain spellings of
// the same key are duplicates.
INSTANTIATE_TEST_SUITE_P(
    Yaml, DocumentLimits,
    testing::ValuesIn(std::vector<LimitCase>{
        {"ExactlyTheSizeLimit", [] { return std::string(documentOfSize(kMaxDocumentBytes)); }, ""},
        {"OneByteMoreThanTheSizeLimit", [] { return std::string(documentOfSize(kMaxDocumentBytes + 1)); }, kSize},
        {"EmptyDocument", [] { return std::string(""); }, kSize},
        {"NodeAtDepth32", [] { return std::string(nestedLists(32)); }, ""},
        {"NodeAtDepth33", [] { return std::string(nestedLists(33)); }, kComplex},
        {"ScalarInMappingsAtDepth32", [] { return std::string(nestedMappings(32)); }, ""},
        {"ScalarInMappingsAtDepth33", [] { return std::string(nestedMappings(33)); }, kComplex},
        {"DeeplyNestedHostileList", [] { return std::string(std::string(500000, '[') + std::string(500000, ']')); }, kComplex},
        {"AsManyNodesAsTheLimit", [] { return std::string(flatNodes(kMaxNodes - 2)); }, ""},
        {"OneNodeMoreThanTheLimit", [] { return std::string(flatNodes(kMaxNodes - 1)); }, kComplex},
        {"AsManyNodesAsTheLimitThroughAliases", [] { return std::string(aliasedNodes(kMaxNodes)); }, ""},
        {"OneNodeMoreThanTheLimitThroughAliases", [] { return std::string(aliasedNodes(kMaxNodes + 1)); }, kComplex},
        {"BillionLaughs", [] { return std::string("a: &a [1,1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
         "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
         "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\ng: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
         "h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\ni: &i [*h,*h,*h,*h,*h,*h,*h,*h,*h,*h]\n"); }, kComplex},
        {"AliasReachingDepth32", [] { return std::string(aliasAtDepth(28)); }, ""},
        {"AliasReachingDepth33", [] { return std::string(aliasAtDepth(29)); }, kComplex},
        {"LargeScalarRepeatedToTheExpansionBudget", [] { return std::string(repeatedLargeScalar(15)); }, ""},
        {"LargeScalarRepeatedPastTheExpansionBudget", [] { return std::string(repeatedLargeScalar(16)); }, kComplex},
        {"AnchoredListCopiesToTheirBudget", [] { return nestedAnchoredLists(16); }, ""},
        {"AnchoredListCopiesPastTheirBudget", [] { return nestedAnchoredLists(17); }, kComplex},
        {"KeyOf256Bytes", [] { return std::string(std::string(256, 'k') + ": 1\n"); }, ""},
        {"KeyOf257Bytes", [] { return std::string(std::string(257, 'k') + ": 1\n"); }, kKey},
        {"EmptyKey", [] { return std::string("\"\": 1\n"); }, ""},
        {"IntegerKey", [] { return std::string("1: a\n"); }, kKey},
        {"BooleanKey", [] { return std::string("true: a\n"); }, kKey},
        {"NullKey", [] { return std::string("~: a\n"); }, kKey},
        {"ListAsKey", [] { return std::string("? [a]\n: 1\n"); }, kKey},
        {"NestedIntegerKey", [] { return std::string("a: {2: b}\n"); }, kKey},
        {"DuplicateKey", [] { return std::string("a: 1\na: 2\n"); }, kInvalid},
        {"DuplicateKeyQuotedAndPlain", [] { return std::string("a: 1\n\"a\": 2\n"); }, kInvalid},
        {"DuplicateNestedKey", [] { return std::string("a: {b: 1, b: 2}\n"); }, kInvalid},
        {"TopLevelList", [] { return std::string("- a\n- b\n"); }, kInvalid},
        {"TopLevelScalar", [] { return std::string("hello\n"); }, kInvalid},
        {"EmptyMapping", [] { return std::string("{}\n"); }, kInvalid},
        {"OnlyAComment", [] { return std::string("# nothing\n"); }, kInvalid},
        {"SyntaxError", [] { return std::string("a: [1, 2\n"); }, kInvalid},
        {"UndefinedAlias", [] { return std::string("a: *nowhere\n"); }, kInvalid},
        {"SelfReferencingAnchor", [] { return std::string("a: &x [*x]\n"); }, kInvalid},
        {"NotANumberCannotBecomeJson", [] { return std::string("mtu: .nan\n"); }, kInvalid},
        {"WrongExplicitTag", [] { return std::string("mtu: !!int abc\n"); }, kInvalid},
    }),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(ConfigDocument, ResolvesScalarsByTheCoreSchemaAndKeepsQuotedTextAsText) {
  auto doc = Parse(
      "t: true\nf: False\nq: 'true'\nn: ~\ne:\ni: -7\nh: 0x1F\no: 0o17\nb: 0b101\nz: 0777\nbig: 9223372036854775808\n"
      "fl: 1.5\nex: 1e3\nword: yes\nver: 1.2.3\nstr: !!str 12\nliteral: |\n  two\n  lines\n");
  ASSERT_TRUE(doc) << errorText(doc);
  const Json& f = doc->Fields;
  EXPECT_EQ(f["t"], true);
  EXPECT_EQ(f["f"], false);
  EXPECT_EQ(f["q"], "true");
  EXPECT_TRUE(f["n"].is_null());
  EXPECT_TRUE(f["e"].is_null());
  EXPECT_EQ(f["i"], -7);
  EXPECT_EQ(f["h"], 31);
  EXPECT_EQ(f["o"], 15);
  EXPECT_EQ(f["b"], 5);
  // A leading zero does not mean octal: 0777 is decimal 777, whereas 0o17 above is 8 + 7 = 15.
  EXPECT_EQ(f["z"], 777);
  // One more than the largest signed 64-bit value, so it has to be held as unsigned to stay exact.
  EXPECT_TRUE(f["big"].is_number_unsigned());
  EXPECT_EQ(f["big"].get<uint64_t>(), 9223372036854775808ull);
  EXPECT_EQ(f["fl"], 1.5);
  EXPECT_EQ(f["ex"], 1000.0);
  // Unlike in YAML 1.1, yes is plain text and not a boolean.
  EXPECT_EQ(f["word"], "yes");
  EXPECT_EQ(f["ver"], "1.2.3");
  EXPECT_EQ(f["str"], "12");
  EXPECT_EQ(f["literal"], "two\nlines\n");
}

TEST(ConfigDocument, FlatDocumentIsReturnedUnchangedAndNotNested) {
  auto doc = Parse("server_host: vpn.example.test\nmtu: 1400\ndns: [1.1.1.1]\ngateway: {enabled: false}\n");
  ASSERT_TRUE(doc) << errorText(doc);
  // A gateway mapping at the top level belongs to the flat layout too, so it does not make the
  // document sectioned.
  EXPECT_FALSE(doc->Nested);
  EXPECT_EQ(doc->Fields, doc->Original);
  EXPECT_EQ(plain(doc->Fields), nlohmann::json::parse(R"({"server_host":"vpn.example.test","mtu":1400,
      "dns":["1.1.1.1"],"gateway":{"enabled":false}})"));
}

TEST(ConfigDocument, ReadsOnlyTheFirstDocumentOfAStream) {
  // The second document has an unclosed list; had it been read, the parse would have failed as in
  // the SyntaxError case.
  auto doc = Parse("a: 1\n---\nb: [unclosed\n");
  ASSERT_TRUE(doc) << errorText(doc);
  EXPECT_EQ(plain(doc->Fields), nlohmann::json::parse(R"({"a":1})"));
}

TEST(ConfigDocument, AliasesExpandToCopiesOfTheAnchoredValue) {
  auto doc = Parse("servers: &s [10.0.0.1, 10.0.0.2]\ndns: *s\nname: &n vpn\nserver_host: *n\n");
  ASSERT_TRUE(doc) << errorText(doc);
  EXPECT_EQ(doc->Fields["dns"], doc->Fields["servers"]);
  EXPECT_EQ(doc->Fields["server_host"], "vpn");
}

// The fields that every sectioned document gets before its pairs apply.
nlohmann::json presets(nlohmann::json extra) {
  nlohmann::json base = {{"override_server_dns", false}, {"manage_ipv6", false}, {"protect_management_ssh", false},
                         {"daemon", false},             {"language", "en"}};
  // Values in extra replace presets of the same key, as language zh does. An empty brace list
  // arrives as null rather than as an object, and update() would throw on it.
  if (extra.is_object()) base.update(extra);
  return base;
}

struct FlattenCase {
  std::string name;
  std::string document;
  // The complete set of expected keys, so one that should have been dropped fails the comparison
  // too.
  nlohmann::json fields;
  friend void PrintTo(const FlattenCase& c, std::ostream* os) { *os << c.name; }
};

class SectionedLayout : public testing::TestWithParam<FlattenCase> {};

TEST_P(SectionedLayout, FlattensOntoTheRecordKeys) {
  const FlattenCase& c = GetParam();
  auto doc = Parse(c.document);
  ASSERT_TRUE(doc) << errorText(doc);
  EXPECT_TRUE(doc->Nested);
  EXPECT_EQ(plain(doc->Fields), c.fields);
}

// A zero or negative MTU, an empty interface name or server list, a null host and negative
// intervals are left out, but a route_metric of 0 and a max_reconnect_tries of -1 are kept. A
// section's value beats the same key at the top level, and unknown keys are dropped. An enabled
// gateway or visitor sets set_default_route to false; an explicit add_default_route of true is
// kept, and the text 'true' does not count as enabled. In dns_proxy an empty default_group stays,
// and cn_upstreams also fills local_upstreams.
INSTANTIATE_TEST_SUITE_P(
    PerSection, SectionedLayout,
    testing::ValuesIn(std::vector<FlattenCase>{
        {"Server", "server:\n  host: vpn.example.test\n  port: 8443\n",
         presets({{"server_host", "vpn.example.test"}, {"server_port", 8443}})},
        {"Auth", "auth:\n  username: alice\n  password: s3cret\n",
         presets({{"username", "alice"}, {"password", "s3cret"}})},
        {"Network",
         "network:\n  mtu: 1400\n  manage_ipv6: true\n  physical_interface: en0\n"
         "  dns:\n    servers: [10.0.0.53]\n    override_server_dns: true\n"
         "  routing:\n    protect_local_network: false\n    protect_management_ssh: true\n"
         "    add_default_route: false\n    route_metric: 0\n    exclude_routes: [192.168.0.0/16]\n"
         "    exclude_routes_url: https://routes.example.test/list\n",
         presets({{"mtu", 1400},
                  {"manage_ipv6", true},
                  {"physical_interface", "en0"},
                  {"dns", {"10.0.0.53"}},
                  {"override_server_dns", true},
                  {"protect_local_network", false},
                  {"protect_management_ssh", true},
                  {"set_default_route", false},
                  {"route_metric", 0},
                  {"exclude_routes", {"192.168.0.0/16"}},
                  {"exclude_routes_url", "https://routes.example.test/list"}})},
        {"Logging", "logging:\n  level: debug\n  file: /tmp/harborline.log\n",
         presets({{"log_level", "debug"}, {"log_file", "/tmp/harborline.log"}})},
        {"LanguageMappingAlone", "language:\n  locale: zh\n", presets({{"language", "zh"}})},
        {"Connection", "connection:\n  daemon: true\n  max_reconnect_tries: -1\n  reconnect_delay: 9\n",
         presets({{"daemon", true}, {"max_reconnect_tries", -1}, {"reconnect_delay", 9}})},
        {"RouteMonitor",
         "route_monitor:\n  enabled: false\n  check_interval: 20\n  recovery_cooldown: 7\n  max_recovery_fail: 4\n"
         "  verify_after_recovery: false\n",
         presets({{"enable_route_monitor", false},
                  {"route_monitor_interval", 20},
                  {"route_recovery_cooldown", 7},
                  {"max_route_recovery_fail", 4},
                  {"verify_after_recovery", false}})},
        {"Performance", "performance:\n  stats_interval: 60\n", presets({{"stats_interval", 60}})},
        {"Security", "security:\n  verify_certificate: false\n", presets({{"verify_cert", false}})},
        {"DroppedValues",
         "network:\n  mtu: 0\n  physical_interface: ''\n  dns: {servers: []}\n"
         "route_monitor: {check_interval: -3, recovery_cooldown: -1, max_recovery_fail: -2}\n"
         "performance: {stats_interval: -5}\nserver: {host: null, port: 0}\n",
         presets({})},
        {"NegativeMtuDropped", "network: {mtu: -5}\n", presets({})},
        {"TopLevelKeysCopiedAndSectionWins",
         "device_id: d1\naccount_id: a1\nphysical_interface: en1\nroute_sync: {enabled: false}\n"
         "network: {physical_interface: en0}\nunknown_top: 1\nserver: {unknown: 2}\n",
         presets({{"device_id", "d1"},
                  {"account_id", "a1"},
                  {"physical_interface", "en0"},
                  {"route_sync", {{"enabled", false}}}})},
        {"EnabledGatewayTurnsDefaultRouteOff", "gateway: {enabled: true}\nserver: {host: h}\n",
         presets({{"gateway", {{"enabled", true}}}, {"server_host", "h"}, {"set_default_route", false}})},
        {"EnabledVisitorTurnsDefaultRouteOff", "lan_pair_visitor: {enabled: true}\nauth: {username: u}\n",
         presets({{"lan_pair_visitor", {{"enabled", true}}}, {"username", "u"}, {"set_default_route", false}})},
        {"ExplicitDefaultRouteStays", "route_sync: {enabled: true}\nnetwork: {routing: {add_default_route: true}}\n",
         presets({{"route_sync", {{"enabled", true}}}, {"set_default_route", true}})},
        {"EnabledWordIsNotABoolean", "gateway: {enabled: 'true'}\nserver: {host: h}\n",
         presets({{"gateway", {{"enabled", "true"}}}, {"server_host", "h"}})},
        {"DnsProxyRebuiltWithAliases",
         "server: {host: h}\ndns_proxy:\n  cache_size: 0\n  timeout_ms: -1\n  listen: ''\n  default_group: ''\n"
         "  poison_ips: []\n  enabled: true\n  cn_upstreams: [{addr: '10.0.0.1:53'}]\n"
         "  remote_upstreams: [{addr: '10.0.0.2:53'}]\n  global_upstreams: [{addr: '10.0.0.3:53'}]\n",
         presets({{"server_host", "h"},
                  {"dns_proxy",
                   {{"default_group", ""},
                    {"enabled", true},
                    {"cn_upstreams", {{{"addr", "10.0.0.1:53"}}}},
                    {"local_upstreams", {{{"addr", "10.0.0.1:53"}}}},
                    {"remote_upstreams", {{{"addr", "10.0.0.2:53"}}}},
                    {"global_upstreams", {{{"addr", "10.0.0.3:53"}}}}}}})},
    }),
    [](const testing::TestParamInfo<FlattenCase>& info) { return info.param.name; });

TEST(ConfigDocument, AtWalksMappingsOnly) {
  Json root = Json::parse(R"({"a":{"b":{"c":null}},"l":[1]})");
  ASSERT_NE(at(root, "a.b.c"), nullptr);
  // A key whose value is null gives a pointer to that null, so it can be told from a path that
  // does not exist, which gives nullptr.
  EXPECT_TRUE(at(root, "a.b.c")->is_null());
  EXPECT_EQ(at(root, "a.x"), nullptr);
  // Lists are not indexed by number, though this one has an element 0.
  EXPECT_EQ(at(root, "l.0"), nullptr);
  EXPECT_EQ(at(root, "a.b.c.d"), nullptr);
}

}  // namespace
}  // namespace tessaro::configdocument
