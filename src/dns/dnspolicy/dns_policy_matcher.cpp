#include <re2/re2.h>

#include <cstdio>
#include <limits>

#include "dns/dnspolicy/dns_policy.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

dnsPolicyMatcher compileDNSPolicyMatcher(const std::vector<DnsPolicy>& rules, const LogFunc& logf) {
  dnsPolicyMatcher m;
  for (size_t i = 0; i < rules.size(); ++i) {
    const DnsPolicy& rule = rules[i];
    const auto pos = static_cast<int64_t>(i);
    if (std::string s = normalizeDNSPolicySuffix(rule.Suffix); !s.empty()) m.suffix_.try_emplace(s, dnsPolicyMatcher::Match{pos, rule.Group});
    if (std::string f = normalizeDNSPolicyName(rule.Full); !f.empty()) m.full_.try_emplace(f, dnsPolicyMatcher::Match{pos, rule.Group});
    dnsPolicyMatcher::LinearRule entry{{pos, rule.Group}, lower(rule.Keyword), nullptr};
    if (!rule.Regexp.empty()) {
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(rule.Regexp, options);
      if (re->ok()) {
        entry.regexp = std::move(re);
      } else {
        Error err = Errorf("invalid regexp %q: %w", rule.Regexp, Error::New("error parsing regexp: " + re->error()));
        std::string line = Sprintf("DNS policy: invalid regexp %q at rule %d: %v", rule.Regexp, i + 1, err);
        if (logf) {
          logf(line);
        } else {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
      }
    }
    if (!entry.keyword.empty() || entry.regexp) m.linear_.push_back(std::move(entry));
  }
  return m;
}

std::string dnsPolicyMatcher::match(std::string_view name) const {
  std::string n = normalizeDNSPolicyName(name);
  if (n.empty()) return "";
  const Match* best = nullptr;
  if (auto it = full_.find(n); it != full_.end()) best = &it->second;
  auto bestPos = [&] { return best ? best->position : std::numeric_limits<int64_t>::max(); };
  for (size_t start = 0;;) {
    if (auto it = suffix_.find(n.substr(start)); it != suffix_.end() && it->second.position < bestPos()) {
      best = &it->second;
    }
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (const LinearRule& rule : linear_) {
    if (rule.match.position >= bestPos()) break;
    bool hit = (!rule.keyword.empty() && n.find(rule.keyword) != std::string::npos) ||
               (rule.regexp && RE2::PartialMatch(n, *rule.regexp));
    if (hit) return rule.match.group;
  }
  return best ? best->group : "";
}

}  // namespace tessaro::dnspolicy
