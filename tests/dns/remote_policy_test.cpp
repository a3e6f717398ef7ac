/*
 * Checks that a remote policy snapshot becomes either a complete list of DnsPolicy values or a
 * single error. Table rows go through ParseRemotePoliciesContext together with one inline rule,
 * and the result or the exact message is compared. The rows cover two grammars: an empty or auto
 * default group without the strict flag reads lines leniently, while the explicit form fails on
 * unknown types and on keyword conflicts. Separate tests cover the bounds on expressions and line
 * length, and cancellation.
 */
#include "dns/dnspolicy/remote.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tessaro::dnspolicy {
namespace {

struct SnapshotCase {
  std::string label;
  // Picks the grammar as well as the fallback group. With strict off, the empty string and auto
  // select the legacy form, global and cn the explicit one. With an empty default, a legacy line
  // without a group ends up in cn.
  std::string defaultGroup;
  bool strict;
  std::string body;
  std::vector<DnsPolicy> want;
  std::string wantError;
};

void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.label; }

// These helpers fill DnsPolicy by position: suffix, full name, regular expression, keyword, group.
// Each slot takes a string, so a misplaced one compiles and makes a rule of another type.
DnsPolicy suffix(std::string s, std::string g) { return DnsPolicy{std::move(s), "", "", "", std::move(g)}; }
DnsPolicy full(std::string s, std::string g) { return DnsPolicy{"", std::move(s), "", "", std::move(g)}; }
DnsPolicy keyword(std::string s, std::string g) { return DnsPolicy{"", "", "", std::move(s), std::move(g)}; }
DnsPolicy regexp(std::string s, std::string g) { return DnsPolicy{"", "", std::move(s), "", std::move(g)}; }

// The expected lists allow for the inline suffix rule the test adds for alpha.test. It displaces a
// remote suffix rule for that name in any letter case, but not a keyword rule with the same text.
// The group remote comes back as global.
std::vector<SnapshotCase> cases() {
  const std::string conflict = "duplicate remote rule has conflicting groups";
  return {
      {"LegacyBareNameIsKeyword", "", false, "alpha.test\n", {keyword("alpha.test", "cn")}, ""},
      {"LegacySuffixWithGroup", "auto", false, "suffix:beta.test group=remote", {suffix(".beta.test.", "global")}, ""},
      {"LegacySuffixCaseKeptAndDotsAdded", "", false, "suffix:.Beta.Test", {suffix(".Beta.Test.", "cn")}, ""},
      {"LegacyEmptySuffixIgnored", "", false, "suffix:   \n# c\n\r\n", {}, ""},
      {"LegacyOtherPrefixIsWholeKeyword", "", false, "Suffix:alpha.test", {keyword("Suffix:alpha.test", "cn")}, ""},
      {"LegacyGroupStopsAtBlank", "", false, "alpha.test group=remote extra words", {keyword("alpha.test", "global")}, ""},
      {"LegacyFreeGroupWord", "", false, "alpha.test group=proxy", {keyword("alpha.test", "proxy")}, ""},
      {"LegacyFullLineIsStrict", "", false, "# x\nfull:alpha.test group=proxy", {}, "line 2: invalid policy group \"proxy\""},
      {"LegacyFullNormalised", "", false, "full:Alpha.Test. group=block", {full("alpha.test.", "block")}, ""},
      {"LegacyBadFull", "", false, "full:a_b.test", {}, "line 1: invalid full domain: invalid character in DNS domain"},
      {"LegacyEmptyRegexp", "", false, "regexp:  ", {}, "line 1: empty regular expression"},
      {"LegacyBadRegexp", "", false, "regexp:a(b", {}, "line 1: invalid regexp \"a(b\": error parsing regexp: missing ): a(b"},
      {"LegacyKeywordConflictFirstWins", "", false, "keyword:ads\nkeyword:ads group=remote", {keyword("ads", "cn")}, ""},
      {"LegacyFullConflictFails", "", false, "full:a.test\nfull:a.test group=remote", {}, "line 2: " + conflict},
      {"ExplicitBareNameIsKeyword", "global", false, "Alpha.Test group=remote", {keyword("alpha.test", "global")}, ""},
      {"ExplicitUnknownTypeFails", "global", false, "domain:alpha.test", {}, "line 1: unknown rule type \"domain\""},
      {"ExplicitGroupWithExtraWordsFails", "cn", false, "suffix:alpha.test group=cn-local extra", {},
       "line 1: invalid policy group \"cn-local extra\""},
      {"ExplicitConflictFails", "", true, "keyword:ads\nkeyword:ads group=global", {}, "line 2: " + conflict},
      {"ExplicitSuffix", "", true, "suffix:Beta.test. group=global\n", {suffix(".beta.test.", "global")}, ""},
      {"ExplicitCommentsOnlyFails", "cn", false, "# only\n\n", {}, "remote policy snapshot contains no rules"},
      {"LegacyCommentsOnlyIsEmpty", "", false, "# only\n\n", {}, ""},
      {"InlineRuleWins", "", false, "suffix:Alpha.TEST\nregexp:^x group=block", {regexp("^x", "block")}, ""},
      {"ExplicitOnlyInlineRepeatsIsEmpty", "cn", false, "suffix:alpha.test", {}, ""},
      {"BadDefaultGroup", "block", false, "x", {}, "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto"},
  };
}

class RemoteSnapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(RemoteSnapshot, ParsesOrRejectsTheWholeSnapshot) {
  const SnapshotCase& c = GetParam();
  std::istringstream in(c.body);
  std::vector<PolicyConfig> inlineRules = {{"alpha.test", "", "", "", "remote"}};
  auto got = ParseRemotePoliciesContext(Background(), in, inlineRules, c.defaultGroup, c.strict);
  if (c.wantError.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
  }
}

// The label becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, RemoteSnapshot, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

TEST(RemoteSnapshotLimits, RegexpCountAtTheBoundAndOnePast) {
  // The index keeps the expressions distinct, as in ^r0[a-z]{10}x and ^r1[a-z]{10}x, so the size
  // check below sees one entry per line.
  auto snapshot = [](size_t n) {
    std::string body;
    for (size_t i = 0; i < n; ++i) body += "regexp:^r" + std::to_string(i) + "[a-z]{10}x group=block\n";
    return body;
  };
  std::istringstream atBound(snapshot(kMaxPolicyRegexps));
  auto ok = ParseRemotePoliciesContext(Background(), atBound, {}, "", false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), kMaxPolicyRegexps);

  // A hostile server's list of thousands is refused at the first line too
  // many, and so is one that repeats an expression: each line is compiled.
  std::istringstream past(snapshot(8000));
  auto refused = ParseRemotePoliciesContext(Background(), past, {}, "", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "line 1025: more than 1024 regular expressions");
  std::string repeated;
  // The <= adds one line beyond the bound. All lines are identical, so a count of distinct
  // expressions would stay at one and not refuse them.
  for (size_t i = 0; i <= kMaxPolicyRegexps; ++i) repeated += "regexp:^r[a-z]{10}x group=block\n";
  std::istringstream again(repeated);
  auto repeatedRefused = ParseRemotePoliciesContext(Background(), again, {}, "", false);
  ASSERT_FALSE(repeatedRefused);
  EXPECT_EQ(repeatedRefused.error().message(), "line 1025: more than 1024 regular expressions");
}

TEST(RemoteSnapshotLimits, ExpressionProgramsAreBoundedAloneAndTogether) {
  // A hostile snapshot of 340 such lines (11.4 KB) once took some 350 MB
  // to compile as one set: now its first line is refused.
  std::string hostile;
  for (int i = 0; i < 340; ++i) hostile += "regexp:" + std::to_string(i) + "[^.]{1000}x\n";
  std::istringstream in(hostile);
  auto refused = ParseRemotePoliciesContext(Background(), in, {}, "", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "line 1: invalid regexp \"0[^.]{1000}x\": its program of 8006 instructions exceeds the limit of 5000");

  // Lines each within the bound are refused where they pass it together,
  // in the explicit grammar too; repeated lines count, as each is compiled.
  for (const char* defaultGroup : {"", "cn"}) {
    std::string body = "suffix:ok.test\n";
    for (int i = 0; i < 40; ++i) body += "regexp:[^.]{500}x group=block\n";  // 4,005 instructions each
    std::istringstream together(body);
    auto over = ParseRemotePoliciesContext(Background(), together, {}, defaultGroup, false);
    ASSERT_FALSE(over) << defaultGroup;
    EXPECT_EQ(over.error().message(), "line 39: regular expressions exceed 150000 program instructions together");
  }
}

TEST(RemoteSnapshotLimits, OverlongLineAndCancellation) {
  // The third line holds 1,048,576 bytes before its newline, one more than is accepted. The two
  // keywords already read appear only in the message, not as a partial result.
  std::istringstream in("keyword:a\nkeyword:b\n" + std::string(1 << 20, 'x') + "\nkeyword:c\n");
  auto got = ParseRemotePoliciesContext(Background(), in, {}, "", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read remote policy body: ")) << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with("(parsed 2 entries before error)")) << got.error().message();

  // One byte shorter than the refused line, this one passes. Having no type prefix, it is read as
  // a keyword and gives the second entry.
  std::istringstream fits("keyword:a\n" + std::string((1 << 20) - 1, 'x') + "\n");
  auto ok = ParseRemotePoliciesContext(Background(), fits, {}, "", false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 2u);

  // Cancelling before the call removes any dependence on timing, and the body is valid, so only
  // the context can cause the failure.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::istringstream body("keyword:a\n");
  auto cancelled = ParseRemotePoliciesContext(ctx, body, {}, "", false);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errorIs(cancelled.error(), ErrContextCanceled));
}

}  // namespace
}  // namespace tessaro::dnspolicy
