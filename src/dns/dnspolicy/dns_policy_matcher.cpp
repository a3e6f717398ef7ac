/*
 * Compiles a rule list into a matcher and looks names up in it. buildDNSPolicyMatcher spreads the
 * fields of each rule over a suffix table, a full-name table, a keyword automaton and one RE2 set,
 * and tags each entry with the rule's list position and a group number. match normalises the name,
 * queries these structures and keeps the lowest position found, so list order decides between the
 * kinds. compileDNSPolicyMatcher wraps the build and falls back to a matcher without regular
 * expressions when that fails.
 */
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/config_text.h"
#include "dns/dnspolicy/dns_policy.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

// Larger than any rule position, so a first hit of whatever kind wins the plain less-than test.
constexpr int64_t kNoMatch = std::numeric_limits<int64_t>::max();

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

RE2::Options policyRegexpOptions(int64_t maxMem) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(maxMem);
  return options;
}

void logLine(const LogFunc& logf, const std::string& line) {
  if (logf) {
    logf(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

// Every expression of the list in one RE2::Set; index i of the set is the
// rule of rules[i]. The patterns are kept for the rare match the set
// cannot finish (its automaton out of memory), which then goes rule by rule.
struct dnsPolicyMatcher::RegexpSet {
  RE2::Set set{policyRegexpOptions(kPolicyRegexpSetMaxMem), RE2::UNANCHORED};
  std::vector<Match> rules;
  std::vector<std::string> patterns;
};

// Defined here and not in the header because RegexpSet is complete only from this point, and the
// unique_ptr needs the complete type to destroy it.
dnsPolicyMatcher::dnsPolicyMatcher() = default;
dnsPolicyMatcher::~dnsPolicyMatcher() = default;
dnsPolicyMatcher::dnsPolicyMatcher(dnsPolicyMatcher&&) noexcept = default;
dnsPolicyMatcher& dnsPolicyMatcher::operator=(dnsPolicyMatcher&&) noexcept = default;

// Returns an index because push_back may reallocate groups_, which would leave a stored pointer or
// reference dangling.
uint32_t dnsPolicyMatcher::groupNumber(const std::string& group) {
  // Rule lists name a handful of groups: a linear search is the cheapest.
  for (uint32_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i] == group) return i;
  }
  groups_.push_back(group);
  return static_cast<uint32_t>(groups_.size() - 1);
}

Result<dnsPolicyMatcher> buildDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf) {
  const size_t expressions =
      std::count_if(rules.begin(), rules.end(), [](const DnsPolicy& r) { return !r.Regexp.empty(); });
  if (expressions > kMaxPolicyRegexps) {
    return Fail(Errorf("DNS policy: %d regular expressions exceed the limit of %d", expressions, kMaxPolicyRegexps));
  }
  dnsPolicyMatcher m;
  auto regexps = std::make_unique<dnsPolicyMatcher::RegexpSet>();
  PolicyRegexpBudget budget;
  std::string name;
  std::vector<std::string> keywords;
  for (size_t i = 0; i < rules.size(); ++i) {
    const DnsPolicy& rule = rules[i];
    const auto pos = static_cast<uint32_t>(i);
    const uint32_t group = m.groupNumber(rule.Group);
    if (!rule.Suffix.empty()) {
      name = normalizeDNSPolicySuffix(rule.Suffix);
      m.suffix_.insert(name, pos, group);
    }
    if (!rule.Full.empty()) {
      name = normalizeDNSPolicyName(rule.Full);
      m.full_.insert(name, pos, group);
    }
    if (!rule.Keyword.empty()) {
      // keywordRules_ and keywords grow in step, so keyword number k of the automaton belongs to
      // keywordRules_[k].
      m.keywordRules_.push_back({pos, group});
      keywords.push_back(lower(rule.Keyword));
    }
    if (!rule.Regexp.empty()) {
      // Each expression is compiled alone first, so that the set is never
      // built from programs too large to compile within bounded memory.
      auto program = checkPolicyRegexp(rule.Regexp);
      std::string parseError;
      // Add returns the new expression's index, or -1 without using one up. As rules and patterns
      // grow only after a success, they stay aligned with the set: if the second of three
      // expressions is bad, the third gets set index 1, and rules[1] holds position 2.
      if (!program || regexps->set.Add(rule.Regexp, &parseError) < 0) {
        Error err = program ? Errorf("invalid regexp %q: %w", rule.Regexp, Error::New("error parsing regexp: " + parseError))
                            : program.error();
        logLine(logf, Sprintf("DNS policy: invalid regexp %q at rule %d: %v", rule.Regexp, i + 1, err));
        continue;
      }
      if (Error err = budget.add(*program)) return Fail(Errorf("DNS policy: %w", err));
      regexps->rules.push_back({pos, group});
      regexps->patterns.push_back(rule.Regexp);
    }
  }
  if (!regexps->rules.empty()) {
    // RE2::Set has to be compiled after the last Add and before the first Match. With no usable
    // expression regexps_ stays null, which firstRegexpMatch reads as no match.
    if (!regexps->set.Compile()) {
      return Fail(Errorf("DNS policy: %d regular expressions exceed the compile budget of %d MiB",
                         regexps->rules.size(), kPolicyRegexpSetMaxMem >> 20));
    }
    m.regexps_ = std::move(regexps);
  }
  if (!keywords.empty()) {
    m.keywordRules_.shrink_to_fit();
    m.keywords_ = KeywordAutomaton(std::vector<std::string_view>(keywords.begin(), keywords.end()));
  }
  m.suffix_.shrink();
  m.full_.shrink();
  return m;
}

dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf) {
  auto built = buildDNSPolicyMatcher(rules, logf);
  if (built) return std::move(*built);
  logLine(logf, Sprintf("%v; the regular expressions are left out", built.error()));
  std::vector<DnsPolicy> without = rules;
  // Clearing the field instead of erasing the rule keeps the positions, and so the precedence, of
  // all other fields.
  for (DnsPolicy& r : without) r.Regexp.clear();
  // Dereferenced without a check because each failure path of buildDNSPolicyMatcher concerns
  // regular expressions, and none are left.
  return std::move(*buildDNSPolicyMatcher(without, logf));
}

const dnsPolicyMatcher::Match* dnsPolicyMatcher::firstRegexpMatch(std::string_view name) const {
  if (!regexps_) return nullptr;
  const re2::StringPiece text(name.data(), name.size());
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (regexps_->set.Match(text, &hits, &info)) {
    const Match* first = nullptr;
    // RE2 does not promise sorted hits, so the earliest rule has to be searched for.
    for (int i : hits) {
      const Match& hit = regexps_->rules[static_cast<size_t>(i)];
      if (!first || hit.position < first->position) first = &hit;
    }
    return first;
  }
  // Without an error, false means that nothing matched. With one, the set gave no answer and the
  // slow path below must decide.
  if (info.kind == RE2::Set::kNoError) return nullptr;
  // The set's automaton ran out of memory on this name: each expression on
  // its own, earliest first, within its own bound.
  for (size_t i = 0; i < regexps_->patterns.size(); ++i) {
    // Patterns are stored in rule order, so the first that matches is the earliest. Each is
    // compiled anew on every such call.
    RE2 re(regexps_->patterns[i], policyRegexpOptions(kPolicyRegexpMaxMem));
    if (re.ok() && RE2::PartialMatch(text, re)) return &regexps_->rules[i];
  }
  return nullptr;
}

const std::string& dnsPolicyMatcher::match(std::string_view name) const {
  static const std::string kNone;
  // normalizeDNSPolicyName, into a buffer on the stack for DNS-sized names.
  std::string_view trimmed = configtext::trimSpaceView(name);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.empty()) return kNone;
  char local[256];
  std::string longer;
  char* out = local;
  if (trimmed.size() > sizeof local) {
    longer.resize(trimmed.size());
    out = longer.data();
  }
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view n(out, trimmed.size());

  int64_t bestPos = kNoMatch;
  uint32_t bestGroup = 0;
  if (const PolicyNameTable::Hit* hit = full_.find(n)) {
    bestPos = hit->position;
    bestGroup = hit->group;
  }
  // Steps through the label boundaries: "a.example.com" is tried whole, then as "example.com",
  // then as "com". A suffix therefore covers the name itself and its subdomains, but "example.com"
  // does not match "badexample.com". The walk goes on after a hit, since a shorter suffix may
  // belong to an earlier rule.
  for (size_t start = 0;;) {
    if (const PolicyNameTable::Hit* hit = suffix_.find(n.substr(start)); hit && hit->position < bestPos) {
      bestPos = hit->position;
      bestGroup = hit->group;
    }
    const size_t dot = n.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (const Match* re = firstRegexpMatch(n); re && re->position < bestPos) {
    bestPos = re->position;
    bestGroup = re->group;
  }
  // The front entry is the earliest keyword rule. If the best hit is at position 3 and the first
  // keyword rule at 7, no keyword can win and the scan is skipped.
  if (!keywordRules_.empty() && keywordRules_.front().position < bestPos) {
    if (const uint32_t k = keywords_.first(n); k != KeywordAutomaton::kNone && keywordRules_[k].position < bestPos) {
      return groups_[keywordRules_[k].group];
    }
  }
  return bestPos == kNoMatch ? kNone : groups_[bestGroup];
}

}  // namespace tessaro::dnspolicy
