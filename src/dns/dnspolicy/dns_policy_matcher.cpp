#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "dns/dnspolicy/dns_policy.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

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

dnsPolicyMatcher::dnsPolicyMatcher() = default;
dnsPolicyMatcher::~dnsPolicyMatcher() = default;
dnsPolicyMatcher::dnsPolicyMatcher(dnsPolicyMatcher&&) noexcept = default;
dnsPolicyMatcher& dnsPolicyMatcher::operator=(dnsPolicyMatcher&&) noexcept = default;

Result<dnsPolicyMatcher> buildDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf) {
  const size_t expressions =
      std::count_if(rules.begin(), rules.end(), [](const DnsPolicy& r) { return !r.Regexp.empty(); });
  if (expressions > kMaxPolicyRegexps) {
    return Fail(Errorf("DNS policy: %d regular expressions exceed the limit of %d", expressions, kMaxPolicyRegexps));
  }
  dnsPolicyMatcher m;
  auto regexps = std::make_unique<dnsPolicyMatcher::RegexpSet>();
  PolicyRegexpBudget budget;
  for (size_t i = 0; i < rules.size(); ++i) {
    const DnsPolicy& rule = rules[i];
    const auto pos = static_cast<int64_t>(i);
    if (std::string s = normalizeDNSPolicySuffix(rule.Suffix); !s.empty()) {
      m.suffix_.try_emplace(s, dnsPolicyMatcher::Match{pos, rule.Group});
    }
    if (std::string f = normalizeDNSPolicyName(rule.Full); !f.empty()) {
      m.full_.try_emplace(f, dnsPolicyMatcher::Match{pos, rule.Group});
    }
    if (!rule.Keyword.empty()) m.keywords_.push_back({{pos, rule.Group}, lower(rule.Keyword)});
    if (!rule.Regexp.empty()) {
      // Each expression is compiled alone first, so that the set is never
      // built from programs too large to compile within bounded memory.
      auto program = checkPolicyRegexp(rule.Regexp);
      std::string parseError;
      if (!program || regexps->set.Add(rule.Regexp, &parseError) < 0) {
        Error err = program ? Errorf("invalid regexp %q: %w", rule.Regexp, Error::New("error parsing regexp: " + parseError))
                            : program.error();
        logLine(logf, Sprintf("DNS policy: invalid regexp %q at rule %d: %v", rule.Regexp, i + 1, err));
        continue;
      }
      if (Error err = budget.add(*program)) return Fail(Errorf("DNS policy: %w", err));
      regexps->rules.push_back({pos, rule.Group});
      regexps->patterns.push_back(rule.Regexp);
    }
  }
  if (!regexps->rules.empty()) {
    if (!regexps->set.Compile()) {
      return Fail(Errorf("DNS policy: %d regular expressions exceed the compile budget of %d MiB",
                         regexps->rules.size(), kPolicyRegexpSetMaxMem >> 20));
    }
    m.regexps_ = std::move(regexps);
  }
  return m;
}

dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf) {
  auto built = buildDNSPolicyMatcher(rules, logf);
  if (built) return std::move(*built);
  logLine(logf, Sprintf("%v; the regular expressions are left out", built.error()));
  std::vector<DnsPolicy> without = rules;
  for (DnsPolicy& r : without) r.Regexp.clear();
  return std::move(*buildDNSPolicyMatcher(without, logf));
}

const dnsPolicyMatcher::Match* dnsPolicyMatcher::firstRegexpMatch(const std::string& name) const {
  if (!regexps_) return nullptr;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (regexps_->set.Match(name, &hits, &info)) {
    const Match* first = nullptr;
    for (int i : hits) {
      const Match& hit = regexps_->rules[static_cast<size_t>(i)];
      if (!first || hit.position < first->position) first = &hit;
    }
    return first;
  }
  if (info.kind == RE2::Set::kNoError) return nullptr;
  // The set's automaton ran out of memory on this name: each expression on
  // its own, earliest first, within its own bound.
  for (size_t i = 0; i < regexps_->patterns.size(); ++i) {
    RE2 re(regexps_->patterns[i], policyRegexpOptions(kPolicyRegexpMaxMem));
    if (re.ok() && RE2::PartialMatch(name, re)) return &regexps_->rules[i];
  }
  return nullptr;
}

std::string dnsPolicyMatcher::match(std::string_view name) const {
  std::string n = normalizeDNSPolicyName(name);
  if (n.empty()) return "";
  const Match* best = nullptr;
  if (auto it = full_.find(n); it != full_.end()) best = &it->second;
  auto bestPos = [&] { return best ? best->position : kNoMatch; };
  for (size_t start = 0;;) {
    if (auto it = suffix_.find(n.substr(start)); it != suffix_.end() && it->second.position < bestPos()) {
      best = &it->second;
    }
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (const Match* re = firstRegexpMatch(n); re && re->position < bestPos()) best = re;
  for (const KeywordRule& rule : keywords_) {
    if (rule.match.position >= bestPos()) break;
    if (n.find(rule.keyword) != std::string::npos) return rule.match.group;
  }
  return best ? best->group : "";
}

}  // namespace tessaro::dnspolicy
