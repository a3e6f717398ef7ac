// Domain policy: which upstream group answers a name. Groups are "cn"
// (domestic resolvers over the physical interface), "global" (remote
// resolvers through the tunnel) and "block" (a local name-does-not-exist
// reply); no match leaves the choice to the engine's default group.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/dns_proxy_config.h"
#include "dns/dnspolicy/keyword_automaton.h"
#include "dns/dnspolicy/policy_name_table.h"
#include "runtime/error.h"

namespace tessaro::dnspolicy {

// Receives one finished log line. Absent means "do not log" unless a
// function says otherwise.
using LogFunc = std::function<void(const std::string& line)>;

struct DnsPolicy {
  std::string Suffix;
  std::string Full;
  std::string Regexp;
  std::string Keyword;
  std::string Group;

  bool operator==(const DnsPolicy&) const = default;
};

std::string normalizePolicyGroup(std::string_view group);
Result<PolicyConfig> parseDNSPolicyLine(std::string_view line);
// The same; for a regexp rule the size of its program (checkPolicyRegexp)
// goes to `regexpProgram`.
Result<PolicyConfig> parseDNSPolicyLine(std::string_view line, size_t* regexpProgram);
// Position of the first " group=" or "\tgroup=", or -1.
int dnsPolicyGroupOffset(std::string_view line);
std::string normalizeDNSPolicyName(std::string_view name);
std::string normalizeDNSPolicySuffix(std::string_view suffix);
std::string dnsPolicyKey(const PolicyConfig& rule);
// The same key for a rule as the engine holds it.
std::string dnsPolicyKey(const DnsPolicy& rule);
Result<std::vector<PolicyConfig>> parseDNSPolicyFile(std::istream& in);
DnsPolicy dnsPolicyFromConfig(const PolicyConfig& rule);

// Built once from a rule list and then only read, so any number of threads
// may match concurrently. Among all rules that match, the earliest in the
// list wins; a rule's several fields share its position. Suffixes and full
// names are looked up in compact tables (some 40 bytes a name for lists of
// a hundred thousand); all keywords are matched together in one pass, and
// so are all regular expressions. A match allocates nothing for names of
// up to 255 bytes.
class dnsPolicyMatcher {
 public:
  dnsPolicyMatcher();
  ~dnsPolicyMatcher();
  dnsPolicyMatcher(dnsPolicyMatcher&&) noexcept;
  dnsPolicyMatcher& operator=(dnsPolicyMatcher&&) noexcept;

  // The matching rule's group, empty when no rule matches; valid as long
  // as the matcher.
  const std::string& match(std::string_view name) const;

 private:
  friend Result<dnsPolicyMatcher> buildDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf);
  struct Match {
    int64_t position;
    uint32_t group;  // in groups_
  };
  struct RegexpSet;
  // The earliest rule whose expression matches, or null.
  const Match* firstRegexpMatch(std::string_view name) const;
  uint32_t groupNumber(const std::string& group);

  std::vector<std::string> groups_;  // each group text once
  PolicyNameTable suffix_;
  PolicyNameTable full_;
  // The rule of each keyword, in rule order: the automaton's smallest
  // keyword number is the earliest rule.
  std::vector<Match> keywordRules_;
  KeywordAutomaton keywords_;
  std::unique_ptr<RegexpSet> regexps_;
};

// A rule whose expression does not compile, or whose program alone is too
// large, keeps its other kinds; the failure is logged through `logf`, or to
// standard error when it is absent. Fails, building nothing, when the
// expressions exceed kMaxPolicyRegexps, their programs together exceed
// kMaxPolicyRegexpSetProgram (checked before the set is built), or the set
// does not compile within kPolicyRegexpSetMaxMem.
Result<dnsPolicyMatcher> buildDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf = nullptr);

// As above, but a set over the bounds is logged and kept without its
// regular expressions.
dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf = nullptr);

inline std::string NormalizePolicyGroup(std::string_view g) { return normalizePolicyGroup(g); }
inline Result<std::string> NormalizeDNSDefaultGroup(std::string_view g) { return normalizeDNSDefaultGroup(g); }
inline Result<PolicyConfig> ParseDNSPolicyLine(std::string_view l) { return parseDNSPolicyLine(l); }
inline int DnsPolicyGroupOffset(std::string_view l) { return dnsPolicyGroupOffset(l); }
inline Result<std::string> NormalizeDNSPolicyDomain(std::string_view v, bool s) { return normalizeDNSPolicyDomain(v, s); }
inline std::string NormalizeDNSPolicyName(std::string_view n) { return normalizeDNSPolicyName(n); }
inline std::string NormalizeDNSPolicySuffix(std::string_view s) { return normalizeDNSPolicySuffix(s); }
inline std::string DnsPolicyKey(const PolicyConfig& r) { return dnsPolicyKey(r); }
inline Result<std::vector<PolicyConfig>> ParseDNSPolicyFile(std::istream& in) { return parseDNSPolicyFile(in); }
inline DnsPolicy DnsPolicyFromConfig(const PolicyConfig& r) { return dnsPolicyFromConfig(r); }
inline dnsPolicyMatcher CompileDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf = nullptr) {
  return compileDNSPolicyMatcher(rules, logf);
}

}  // namespace tessaro::dnspolicy
