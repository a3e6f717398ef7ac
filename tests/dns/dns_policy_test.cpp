/*
 * Follows DNS policy rules from text to decision: a line or file is parsed into PolicyConfig
 * entries, their groups are normalised, and a list of DnsPolicy is compiled into a matcher that
 * names the group for a domain. The rule kept throughout is that the earliest matching rule in the
 * list wins, whatever its kind, and a slow rule-by-rule matcher serves as the reference for that.
 * The last tests cover the limits on regular expressions. There buildDNSPolicyMatcher returns an
 * error, while compileDNSPolicyMatcher logs it and goes on without the expressions concerned.
 */
#include "dns/dnspolicy/dns_policy.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <random>
#include <sstream>

namespace tessaro::dnspolicy {
namespace {

// One row of the parser table. An empty wantError means the line must parse to want; otherwise the
// error text must match exactly.
struct LineCase {
  std::string label;
  std::string line;
  PolicyConfig want;  // compared when wantError is empty
  std::string wantError;
};

// GoogleTest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

PolicyConfig rule(std::string suffix, std::string full, std::string re, std::string kw, std::string group) {
  return PolicyConfig{std::move(suffix), std::move(full), std::move(re), std::move(kw), std::move(group)};
}

// A parsed domain is lower-cased and ends in a dot, and a suffix also starts with one, so "Ab.CD."
// becomes ".ab.cd.". A line without a group gets "local". Expressions keep their capitals, and
// group names and rule types must be written in lower case.
std::vector<LineCase> lineCases() {
  const std::string badGroup = "group must be cn-local, local, remote or block";
  const std::string noValue = "expected non-empty suffix:, full:, regexp: or keyword: rule";
  return {
      {"SuffixNormalisedDefaultLocal", "suffix:Ab.CD.", rule(".ab.cd.", "", "", "", "local"), ""},
      {"SuffixWithLeadingDotAccepted", "suffix:.a.b", rule(".a.b.", "", "", "", "local"), ""},
      {"FullWithSpaceGroup", "full:a.b group=remote", rule("", "a.b.", "", "", "remote"), ""},
      {"FullWithTabGroup", "full:a.b\tgroup=remote", rule("", "a.b.", "", "", "remote"), ""},
      {"BlockGroup", "keyword:ADS group=block", rule("", "", "", "ads", "block"), ""},
      {"RegexpKeptAsWritten", "regexp:  ^Ab+\\.c$ group=cn-local", rule("", "", "^Ab+\\.c$", "", "cn-local"), ""},
      {"GroupCaseSensitive", "full:a.b group=Remote", {}, badGroup},
      {"GlobalNotAcceptedInLines", "full:a.b group=global", {}, badGroup},
      {"EmptyGroup", "full:a.b group=", {}, badGroup},
      {"KeywordWithWhitespace", "keyword:foo bar", {}, "keyword cannot contain whitespace"},
      {"TypeCaseSensitive", "Suffix:a.b", {}, "unknown rule type \"Suffix\""},
      {"EmptyValue", "suffix:", {}, noValue},
      {"NoColon", "example.com", {}, noValue},
      {"IPAddressIsNoDomain", "full:1.2.3.4", {}, "invalid DNS domain"},
      {"Underscore", "full:a_b.c", {}, "invalid character in DNS domain"},
      {"LeadingHyphen", "full:-a.b", {}, "invalid DNS domain label"},
      {"FullWithLeadingDot", "full:.a.b", {}, "invalid DNS domain label"},
      {"LabelTooLong", "full:" + std::string(64, 'a') + ".b", {}, "invalid DNS domain label"},
      {"BadRegexp", "regexp:a(b", {}, "invalid regexp \"a(b\": error parsing regexp: missing ): a(b"},
  };
}

class PolicyLine : public testing::TestWithParam<LineCase> {};

TEST_P(PolicyLine, ParsesOrRefuses) {
  const LineCase& c = GetParam();
  auto got = parseDNSPolicyLine(c.line);
  if (c.wantError.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
  }
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, PolicyLine, testing::ValuesIn(lineCases()),
                         [](const auto& info) { return info.param.label; });

TEST(PolicyGroups, NormalisersFollowTheVocabulary) {
  // Trims and lower-cases. An empty group means "cn", and an unknown word is passed on in lower
  // case instead of being refused.
  const std::pair<const char*, const char*> policy[] = {
      {"", "cn"}, {"local", "cn"}, {" CN-Local ", "cn"}, {"remote", "global"}, {"GLOBAL", "global"},
      {"auto", "auto"}, {"block", "block"}, {"Weird", "weird"}};
  for (auto [in, want] : policy) EXPECT_EQ(normalizePolicyGroup(in), want) << in;

  // The default group has its own vocabulary: "auto" becomes the empty string, and "block" is an
  // error although policies accept it.
  EXPECT_EQ(normalizeDNSDefaultGroup(" AUTO ").value(), "");
  EXPECT_EQ(normalizeDNSDefaultGroup("local").value(), "cn");
  EXPECT_EQ(normalizeDNSDefaultGroup("remote").value(), "global");
  EXPECT_EQ(normalizeDNSDefaultGroup("block").error().message(),
            "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto");
  // The offset is that of the blank before the first "group=", be it a space or a tab: "full:a"
  // fills positions 0 to 5, so the result is 6. With no blank before it, "group=" is part of the
  // value and the result is -1.
  EXPECT_EQ(dnsPolicyGroupOffset("full:a\tgroup=x group=y"), 6);
  EXPECT_EQ(dnsPolicyGroupOffset("full:a group=x\tgroup=y"), 6);
  EXPECT_EQ(dnsPolicyGroupOffset("full:agroup=x"), -1);
}

// The fields are tried in the order suffix, full, regexp, keyword. Domains lose their outer dots
// and capitals in the key, while an expression keeps its case, since case can change what it
// matches.
TEST(PolicyKeys, FirstNonEmptyFieldDecides) {
  EXPECT_EQ(dnsPolicyKey(rule("..A.b..", "x.y.", "", "", "")), "suffix:a.b");
  EXPECT_EQ(dnsPolicyKey(rule("", " X.Y. ", "re", "", "")), "full:x.y");
  EXPECT_EQ(dnsPolicyKey(rule("", "", "A+", "kw", "")), "regexp:A+");
  EXPECT_EQ(dnsPolicyKey(rule("", "", "", "KW", "")), "keyword:kw");
  EXPECT_EQ(dnsPolicyKey(rule("", "", "", "", "cn")), "");
  // The conversion adds the final dot to the suffix and normalises the group, but leaves the full
  // name and the keyword as they were.
  EXPECT_EQ(dnsPolicyFromConfig(rule("a.b", "c.d", "r", "K", "remote")),
            (DnsPolicy{"a.b.", "c.d", "r", "K", "global"}));
}

Result<std::vector<PolicyConfig>> parseText(const std::string& text) {
  std::istringstream in(text);
  return parseDNSPolicyFile(in);
}

TEST(PolicyFile, DuplicatesWithEquivalentGroupsCollapse) {
  // The text mixes CRLF and LF endings, an indented rule and a last line without a newline.
  // "local" and "cn-local" both mean "cn", so the second a.b rule is a harmless repeat, and the
  // first one's spelling of the group is kept.
  auto got = parseText("# comment\r\n\nsuffix:a.b\r\n  suffix:A.B. group=cn-local\nfull:x.y group=remote");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], rule(".a.b.", "", "", "", "local"));
  EXPECT_EQ((*got)[1], rule("", "x.y.", "", "", "remote"));
}

TEST(PolicyFile, ErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"suffix:a.b\n\nsuffix:a.b group=remote\n", "line 3: duplicate rule has conflicting groups"},
      {"# x\nfull:a_b.c\n", "line 2: invalid character in DNS domain"},
      {"# only\n\n   \n# comments\n", "policy file contains no rules"},
      {"", "policy file contains no rules"},
  };
  for (auto [text, want] : cases) {
    auto got = parseText(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(PolicyFile, OverlongLineStopsReading) {
  // The second line is 1,048,577 bytes long. It must end as a read error near that line, not as a
  // complaint about the rule's syntax.
  auto got = parseText("suffix:a.b\n" + std::string((1 << 20) + 1, 'x') + "\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read rules near line 2: ")) << got.error().message();
}

TEST(PolicyMatcher, EarliestMatchingRuleWins) {
  // "x.a.b.c." matches rules 2 and 3; the shorter suffix wins because it comes first, so position
  // beats length. "video.ab." likewise goes to the keyword in rule 0 and not to its own full-name
  // rule.
  std::vector<DnsPolicy> rules = {
      {"", "", "", "video", "global"},     // 0
      {"", "video.ab.", "", "", "cn"},     // 1
      {"b.c.", "", "", "", "cn"},          // 2
      {"a.b.c.", "", "", "", "global"},    // 3
      {"", "exact.org.", "", "", "block"}, // 4
      {"", "", "^ads[0-9]+\\.", "", "block"},  // 5
      {"exact.org.", "", "", "", "global"},    // 6 (later than the full rule for the same name)
  };
  dnsPolicyMatcher m = compileDNSPolicyMatcher(rules);
  // Names may come without the final dot or in capitals. "xads12.example." misses because the
  // expression is anchored at the start, and a name of dots alone is empty once normalised.
  const std::pair<const char*, const char*> cases[] = {
      {"video.ab.", "global"},   {"x.a.b.c.", "cn"},     {"B.C", "cn"},
      {"exact.org.", "block"},   {"sub.exact.org", "global"}, {"ads12.example.", "block"},
      {"xads12.example.", ""},   {"", ""},               {"...", ""},
      {"unrelated.net.", ""},
  };
  for (auto [name, want] : cases) EXPECT_EQ(m.match(name), want) << name;
}

TEST(PolicyMatcher, BadExpressionIsLoggedAndKeywordStillMatches) {
  std::vector<std::string> lines;
  // The first rule has no pattern at all: it matches nothing, yet keeps its place, so the log
  // speaks of rule 2. The broken expression is dropped alone, and the keyword in the same rule
  // still works.
  std::vector<DnsPolicy> rules = {{"", "", "", "", "cn"}, {"", "", "a(b", "Track", "block"}};
  dnsPolicyMatcher m = compileDNSPolicyMatcher(rules, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(m.match("tracker.net"), "block");
  EXPECT_EQ(m.match("ab.net"), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("DNS policy: invalid regexp \"a(b\" at rule 2: invalid regexp")) << lines[0];
}

// Forty thousand rules, half suffixes and half full names, check that a lookup at this size finds
// each name and that the group stays that of the first rule for it.
TEST(PolicyMatcher, LongListsFindEveryNameAndKeepTheFirstRuleForEach) {
  std::vector<DnsPolicy> rules;
  for (int i = 0; i < 20000; ++i) rules.push_back({".s" + std::to_string(i) + ".test.", "", "", "", i % 2 ? "global" : "cn"});
  for (int i = 0; i < 20000; ++i) rules.push_back({"", "f" + std::to_string(i) + ".test.", "", "", "block"});
  // s7 is already "global", 7 being odd, and f7 is "block". These two later rules, one of them in
  // capitals, would show up in the loop below if they replaced the earlier ones.
  rules.push_back({".s7.test.", "", "", "", "block"});  // later rules for a name never win
  rules.push_back({"", "F7.Test.", "", "", "cn"});
  dnsPolicyMatcher m = compileDNSPolicyMatcher(rules);
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(m.match("a.b.S" + n + ".test."), i % 2 ? "global" : "cn") << i;
    ASSERT_EQ(m.match("f" + n + ".test"), "block") << i;
    ASSERT_EQ(m.match("x.f" + n + ".test."), "") << i;  // a full name matches only itself
  }
  // The last suffix is s19999, so this is one past the end. Next, "test." is a parent of the
  // listed suffixes and must not match them.
  EXPECT_EQ(m.match("s20000.test."), "");
  EXPECT_EQ(m.match("test."), "");
}

TEST(PolicyMatcher, NamesLongerThanADnsNameStillMatch) {
  const std::string label(63, 'a');
  // Five labels of 63 letters with their dots make 320 characters, more than the 255 bytes that
  // DNS allows for a name, so the matcher cannot count on names staying within that limit.
  const std::string longName = label + "." + label + "." + label + "." + label + "." + label + ".Deep.Test.";
  dnsPolicyMatcher m = compileDNSPolicyMatcher(
      {{"", "", "", "zzz", "block"}, {"", longName, "", "", "global"}, {".deep.test.", "", "", "", "cn"}});
  EXPECT_EQ(m.match(longName), "global");
  // No longer equal to the full name, so the decision falls to the suffix rule. In the next check
  // the keyword wins as rule 0, although the suffix matches too.
  EXPECT_EQ(m.match("x." + longName), "cn");
  EXPECT_EQ(m.match(label + ".zzz." + longName), "block");
}

// The rule list read one rule at a time, each kind of each rule tried in
// turn: the first rule that matches the name gives its group.
std::string ruleByRule(const std::vector<DnsPolicy>& rules, std::string_view name) {
  const std::string n = normalizeDNSPolicyName(name);
  if (n.empty()) return "";
  for (const DnsPolicy& r : rules) {
    const std::string full = normalizeDNSPolicyName(r.Full);
    const std::string suffix = normalizeDNSPolicySuffix(r.Suffix);
    std::string keyword = r.Keyword;
    // Lowers ASCII letters only, so the bytes of a UTF-8 keyword stay as they are.
    for (char& c : keyword) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!full.empty() && n == full) return r.Group;
    // The added dot keeps the match on label borders: "x.dd" ends in the suffix "dd", but "xdd"
    // does not. The order of the checks within one rule is free, since all of them return the same
    // group.
    if (!suffix.empty() && (n == suffix || n.ends_with("." + suffix))) return r.Group;
    if (!keyword.empty() && n.find(keyword) != std::string::npos) return r.Group;
    if (!r.Regexp.empty() && RE2::PartialMatch(n, RE2(r.Regexp))) return r.Group;
  }
  return "";
}

// Keywords are matched all at once; the result must be the rule-by-rule
// one. Keywords inside one another, sharing prefixes and suffixes (so that
// a partial match must fall back to a shorter one), repeated with another
// group, in capitals and in UTF-8, among suffix, full-name and expression
// rules before and after them; each rule has a group of its own, so the
// group names the winning rule. Names are drawn from the keywords' few
// letters, so that they hit and nearly hit them everywhere.
TEST(PolicyMatcher, KeywordsMatchedInOnePassAgreeWithRuleByRule) {
  std::vector<DnsPolicy> rules = {
      {"", "ab.cd.", "", "", ""},   {"", "", "", "abcd", ""}, {"a.b.", "", "", "", ""},  {"", "", "", "bca", ""},
      {"", "", "^b+\\.", "", ""}, {"", "", "", "ab", ""},   {"", "", "", "ABCA", ""}, {"", "", "", "cd", ""},
      {"dd.", "", "", "", ""},      {"", "", "", "c.d", ""},  {"", "", "", "\xc3\xbc", ""}, {"", "", "", "ab", ""},
      {"", "", "c{3}", "", ""},     {"", "", "", "dab", ""},  {"", "a.", "", "", ""},   {"", "", "", "bcab", ""},
      {"", "", "", "aaaa", ""},     {"", "", "", "d.a", ""},  {"", "", "", "b", ""},    {"", "", "", "a", ""},
  };
  // The fixed seed repeats the same number sequence in each run, so a failure can be reproduced.
  std::mt19937 random(42);
  const std::string letters = "abcd.";
  auto word = [&](size_t maxLength) {
    std::string w(1 + random() % maxLength, 'a');
    for (char& c : w) c = letters[random() % letters.size()];
    return w;
  };
  // A few hundred more keywords, up to six letters, spread among the rules.
  for (int i = 0; i < 300; ++i) {
    // The position is drawn from 0 to size inclusive, so a keyword can also land at the very end.
    rules.insert(rules.begin() + static_cast<long>(random() % (rules.size() + 1)), DnsPolicy{"", "", "", word(6), ""});
  }
  // Numbered after the insertions, so that each group equals the rule's final index and a mismatch
  // shows which rule was picked instead.
  for (size_t i = 0; i < rules.size(); ++i) rules[i].Group = "rule" + std::to_string(i);
  dnsPolicyMatcher m = compileDNSPolicyMatcher(rules);

  std::vector<std::string> names = {"xabcdx.",  "bcabca.", "ABCA.",   "ab.cd.",     "x.a.b.",  "bb.c",
                                    "\xc3\xbc.x", "cdd.",    "a",       "..dab..",    "aaaa",    "",
                                    "AbCd.",    "bcb",     "c.d.a.",  "ddd.", "bbb.ccc"};
  // The two bytes of the UTF-8 letter are drawn separately, so names can also hold half a
  // character. Lengths run from 0 to 24, which includes the empty name.
  const std::string upper = "abcdABCD.\xc3\xbc-";
  for (int i = 0; i < 20000; ++i) {
    std::string name(random() % 25, 'a');
    for (char& c : name) c = upper[random() % upper.size()];
    names.push_back(name);
  }
  size_t matched = 0;
  for (const std::string& name : names) {
    const std::string want = ruleByRule(rules, name);
    ASSERT_EQ(m.match(name), want) << "name \"" << name << "\"";
    matched += !want.empty();
  }
  // Guards against an empty proof: if nearly all names missed, or all of them hit, agreement
  // between the two matchers would say little.
  EXPECT_GT(matched, names.size() / 2) << "the names must meet the rules";
  EXPECT_LT(matched, names.size()) << "and miss them too";
}

TEST(PolicyMatcher, FirstRuleForASuffixWinsAndEmptyListMatchesNothing) {
  // Both spellings normalise to the same suffix, so the second rule is a repeat and its group is
  // not used.
  dnsPolicyMatcher m = compileDNSPolicyMatcher({{"x.y", "", "", "", "cn"}, {".X.Y.", "", "", "", "global"}});
  EXPECT_EQ(m.match("a.x.y."), "cn");
  EXPECT_EQ(compileDNSPolicyMatcher({}).match("a.x.y."), "");
}

}  // namespace
}  // namespace tessaro::dnspolicy

namespace tessaro::dnspolicy {
namespace {

// Makes n block rules numbered from 0. The default pattern is an escaped dot, so "^r1\." matches
// "r1.example." but not "r10.example.".
std::vector<DnsPolicy> regexpRules(size_t n, const std::string& pattern = "") {
  std::vector<DnsPolicy> rules;
  for (size_t i = 0; i < n; ++i) {
    // Each expression differs from the start, so the set shares none of them.
    rules.push_back({"", "", "^r" + std::to_string(i) + (pattern.empty() ? "\\." : pattern), "", "block"});
  }
  return rules;
}

// `times` copies of [a-z]{1000}: about a thousand compiled instructions each.
std::string heavyPattern(int times) {
  std::string p;
  for (int i = 0; i < times; ++i) p += "[a-z]{1000}";
  return p + "x";
}

TEST(PolicyMatcher, RegexpsMatchedInOnePassKeepRuleOrder) {
  std::vector<DnsPolicy> rules = {
      {"", "", "", "shop", "cn"},                   // 0
      {"", "", "^video[0-9]*\\.", "", "global"},     // 1
      {"", "", "tracker", "", "block"},              // 2
      {"ads.test.", "", "", "", "cn"},               // 3
      {"", "", "(^|\\.)ads\\.test\\.$", "", "block"},  // 4
      {"", "", "", "cdn", "global"},                  // 5
  };
  dnsPolicyMatcher m = compileDNSPolicyMatcher(rules);
  // Each of the first four names meets two rules with different groups, so preferring one kind of
  // rule, or a later expression, would give a wrong group here.
  const std::pair<const char*, const char*> cases[] = {
      {"video1.shop.test.", "cn"},          // keyword before the expression
      {"video1.tracker.test.", "global"},   // two expressions: the earlier
      {"cdn.tracker.test.", "block"},       // expression before the keyword
      {"x.ads.test.", "cn"},                // suffix before the expression
      {"cdn.example.", "global"},
      {"nothing.example.", ""},
  };
  for (auto [name, want] : cases) EXPECT_EQ(m.match(name), want) << name;
}

TEST(PolicyMatcher, RegexpCountAtTheBoundAndOnePast) {
  auto atBound = buildDNSPolicyMatcher(regexpRules(kMaxPolicyRegexps));
  ASSERT_TRUE(atBound) << atBound.error().message();
  // The 1024 rules are numbered 0 to 1023, so r1023 is the last one and r1024 has no rule.
  EXPECT_EQ(atBound->match("r1023.example."), "block");
  EXPECT_EQ(atBound->match("r1024.example."), "");

  auto past = buildDNSPolicyMatcher(regexpRules(kMaxPolicyRegexps + 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "DNS policy: 1025 regular expressions exceed the limit of 1024");
  // The non-throwing form keeps the other kinds and says why.
  std::vector<std::string> lines;
  auto rules = regexpRules(kMaxPolicyRegexps + 1);
  // Placed after all the expressions, to show that a plain suffix rule survives when they are left
  // out.
  rules.push_back({"kept.test.", "", "", "", "cn"});
  dnsPolicyMatcher kept = compileDNSPolicyMatcher(rules, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(kept.match("a.kept.test."), "cn");
  // Past the limit all the expressions go, not just the surplus one, and a single log line covers
  // the lot.
  EXPECT_EQ(kept.match("r1.example."), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DNS policy: 1025 regular expressions exceed the limit of 1024; the regular expressions are left out");
}

TEST(PolicyMatcher, ConfiguredRulesAreBoundedLikeDownloadedOnes) {
  DnsProxyConfig config = DefaultDnsProxyConfig();
  for (size_t i = 0; i < kMaxPolicyRegexps; ++i) config.Policies.push_back({"", "", "^r" + std::to_string(i), "", "block"});
  EXPECT_FALSE(validateDNSProxyPolicyConfig(config));
  config.Policies.push_back({"", "", "^one-more", "", "block"});
  // Rules are counted from 1 in the message, so the entry added after 1024 others is number 1025.
  EXPECT_EQ(validateDNSProxyPolicyConfig(config).message(), "DNS policy 1025: more than 1024 regular expressions");

  // 37 rules come to 148,185 instructions and the 38th brings the sum to 152,190, past 150,000.
  // Equal expressions are counted each time they occur.
  config.Policies.assign(40, {"", "", "[^.]{500}x", "", "block"});  // 4,005 instructions each
  EXPECT_EQ(validateDNSProxyPolicyConfig(config).message(),
            "DNS policy 38: regular expressions exceed 150000 program instructions together");
  // Eight instructions for each of 1000 repeats plus 5 make 8005, so a single rule breaks the
  // limit of its own.
  config.Policies.assign(1, {"", "", "[^.]{1000}x", "", "block"});
  EXPECT_EQ(validateDNSProxyPolicyConfig(config).message(),
            "DNS policy 1: invalid regexp \"[^.]{1000}x\": its program of 8005 instructions exceeds the limit of 5000");
}

TEST(PolicyMatcher, ProgramSizeIsBoundedPerRuleAndForTheWholeSet) {
  auto small = checkPolicyRegexp("[^.]{10}x");
  ASSERT_TRUE(small) << small.error().message();
  // [^.] takes eight instructions in UTF-8: a thousand of them are too many.
  auto large = checkPolicyRegexp("[^.]{1000}x");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "invalid regexp \"[^.]{1000}x\": its program of 8005 instructions exceeds the limit of 5000");
  // Past the compiler's own memory bound RE2 says so itself.
  auto huge = checkPolicyRegexp(heavyPattern(100));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().ends_with("error parsing regexp: pattern too large - compile failed"))
      << huge.error().message();

  // A rule too large on its own is left out like an invalid one.
  std::vector<std::string> lines;
  dnsPolicyMatcher m = compileDNSPolicyMatcher({{"", "", "[^.]{1000}x", "", "block"}, {"", "", "^ok\\.", "", "cn"}},
                                               [&](const std::string& l) { lines.push_back(l); });
  // A rule over its own limit costs just that rule, unlike a list with too many expressions, which
  // loses them all.
  EXPECT_EQ(m.match("ok.test."), "cn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("DNS policy: invalid regexp \"[^.]{1000}x\" at rule 1: ")) << lines[0];

  // Together: as many thousand-instruction rules as fit build a set that
  // compiles and matches; one more is refused before the set is built.
  std::vector<DnsPolicy> rules;
  size_t total = 0;
  // Adds rules until the next one would pass the limit for the whole set. The loop stops before
  // storing that rule, so its number equals rules.size().
  for (size_t i = 0;; ++i) {
    DnsPolicy r{"", "", "^r" + std::to_string(i) + heavyPattern(1), "", "block"};
    auto program = checkPolicyRegexp(r.Regexp);
    ASSERT_TRUE(program) << program.error().message();
    if (total + *program > kMaxPolicyRegexpSetProgram) break;
    total += *program;
    rules.push_back(std::move(r));
  }
  // Makes sure the set is really large: with about a thousand instructions each, well over a
  // hundred rules must fit.
  ASSERT_GT(rules.size(), 100u);
  auto fits = buildDNSPolicyMatcher(rules);
  ASSERT_TRUE(fits) << fits.error().message();
  const std::string last = "r" + std::to_string(rules.size() - 1);
  // The last rule needs its number, a thousand letters and an x, and the next name without the
  // letters must miss. This shows that the full set runs and does not merely compile.
  EXPECT_EQ(fits->match(last + std::string(1000, 'a') + "x.test."), "block");
  EXPECT_EQ(fits->match(last + "x.test."), "");
  // This is the very rule at which the loop stopped, so the set is now just past the limit.
  rules.push_back({"", "", "^r" + std::to_string(rules.size()) + heavyPattern(1), "", "block"});
  auto over = buildDNSPolicyMatcher(rules);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "DNS policy: regular expressions exceed 150000 program instructions together");
}

}  // namespace
}  // namespace tessaro::dnspolicy
