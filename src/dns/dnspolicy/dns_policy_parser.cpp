/*
 * Turns rule text such as "full:example.com group=block" into PolicyConfig values, and those into
 * the DnsPolicy form that the matcher is built from. parseDNSPolicyFile hands each rule line to
 * parseDNSPolicyLine, then uses dnsPolicyKey to drop repeats and to refuse one rule under two
 * different groups. The normalising functions reduce names, suffixes and groups to one spelling.
 * The matcher's build uses the same name and suffix functions, so keys and lookup tables agree on
 * what counts as equal.
 */
#include <algorithm>
#include <unordered_map>

#include "base/config_text.h"
#include "dns/dnspolicy/dns_policy.h"
#include "dns/dnspolicy/line_reader.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {


constexpr size_t kMaxRuleLine = 1 << 20;

}  // namespace

// An empty group means "cn". Names outside the aliases, such as "block", come back trimmed and
// lowercased, not rejected.
std::string normalizePolicyGroup(std::string_view group) {
  std::string g = configtext::lowerAscii(configtext::trimSpaceView(group));
  if (g.empty() || g == "cn" || g == "local" || g == "cn-local") return "cn";
  if (g == "remote" || g == "global") return "global";
  return g;
}

int dnsPolicyGroupOffset(std::string_view line) {
  size_t space = line.find(" group=");
  size_t tab = line.find("\tgroup=");
  // npos is the largest size_t, so the minimum picks the marker that was found, or the earlier of
  // the two.
  size_t best = std::min(space, tab);
  return best == std::string_view::npos ? -1 : static_cast<int>(best);
}

Result<PolicyConfig> parseDNSPolicyLine(std::string_view line) { return parseDNSPolicyLine(line, nullptr); }

Result<PolicyConfig> parseDNSPolicyLine(std::string_view line, size_t* regexpProgram) {
  std::string group = "local";
  std::string_view rule = line;
  if (int p = dnsPolicyGroupOffset(line); p >= 0) {
    // Both markers are 7 characters long. In "suffix:example.com group=remote" the offset is 18,
    // so the group text starts at 25.
    group = std::string(configtext::trimSpaceView(line.substr(static_cast<size_t>(p) + 7)));
    rule = configtext::trimSpaceView(line.substr(0, static_cast<size_t>(p)));
  }
  // Exact and case-sensitive, and narrower than normalizePolicyGroup: "cn" and "global" are
  // refused here. A line without a marker keeps "local", but an empty "group=" fails.
  if (group != "block" && group != "local" && group != "remote" && group != "cn-local") {
    return Fail(Error::New("group must be cn-local, local, remote or block"));
  }
  size_t colon = rule.find(':');
  std::string_view value = colon == std::string_view::npos ? std::string_view() : configtext::trimSpaceView(rule.substr(colon + 1));
  if (colon == std::string_view::npos || value.empty()) {
    return Fail(Error::New("expected non-empty suffix:, full:, regexp: or keyword: rule"));
  }
  std::string_view type = rule.substr(0, colon);
  PolicyConfig out;
  if (type == "full") {
    auto d = normalizeDNSPolicyDomain(value, false);
    if (!d) return Fail(d.error());
    out.Full = *d + ".";
  } else if (type == "suffix") {
    auto d = normalizeDNSPolicyDomain(value, true);
    if (!d) return Fail(d.error());
    // Suffixes are stored with a dot at both ends, as in ".example.com.", and full names with a
    // trailing one. normalizeDNSPolicySuffix and normalizeDNSPolicyName take these dots off again
    // for keys and lookups.
    out.Suffix = "." + *d + ".";
  } else if (type == "regexp") {
    auto program = checkPolicyRegexp(value);
    if (!program) return Fail(program.error());
    if (regexpProgram) *regexpProgram = *program;
    out.Regexp = std::string(value);
  } else if (type == "keyword") {
    if (value.find_first_of(" \t\r\n") != std::string_view::npos) {
      return Fail(Error::New("keyword cannot contain whitespace"));
    }
    out.Keyword = configtext::lowerAscii(value);
  } else {
    return Fail(Errorf("unknown rule type %q", std::string(type)));
  }
  out.Group = group;
  return out;
}

std::string normalizeDNSPolicyName(std::string_view name) {
  std::string n = configtext::lowerAscii(configtext::trimSpaceView(name));
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::string normalizeDNSPolicySuffix(std::string_view suffix) {
  std::string n = normalizeDNSPolicyName(suffix);
  size_t lead = n.find_first_not_of('.');
  return lead == std::string::npos ? std::string() : n.substr(lead);
}

namespace {

// The first non-empty field alone forms the key, in the order suffix, full, regexp, keyword.
// Expressions are not lowercased because case carries meaning in them: \d and \D are opposites.
std::string keyOf(const std::string& suffix, const std::string& full, const std::string& regexp,
                  const std::string& keyword) {
  if (!suffix.empty()) return "suffix:" + normalizeDNSPolicySuffix(suffix);
  if (!full.empty()) return "full:" + normalizeDNSPolicyName(full);
  if (!regexp.empty()) return "regexp:" + regexp;
  if (!keyword.empty()) return "keyword:" + configtext::lowerAscii(keyword);
  return "";
}

}  // namespace

std::string dnsPolicyKey(const PolicyConfig& rule) { return keyOf(rule.Suffix, rule.Full, rule.Regexp, rule.Keyword); }

std::string dnsPolicyKey(const DnsPolicy& rule) { return keyOf(rule.Suffix, rule.Full, rule.Regexp, rule.Keyword); }

Result<std::vector<PolicyConfig>> parseDNSPolicyFile(std::istream& in) {
  std::vector<PolicyConfig> rules;
  std::unordered_map<std::string, std::string> seen;  // key -> group as written
  int lineNo = 0;
  LineReader lines(in, kMaxRuleLine);
  std::string line;
  for (;;) {
    const LineReader::Status status = lines.next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kTooLong) {
      // lineNo still counts the lines read so far, so the line that failed is one further.
      return Fail(Errorf("read rules near line %d: %w", lineNo + 1, Error::New("bufio.Scanner: token too long")));
    }
    if (status == LineReader::Status::kReadError) {
      return Fail(Errorf("read rules near line %d: %w", lineNo + 1, Error::FromErrno(EIO, "read")));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++lineNo;
    std::string_view text = configtext::trimSpaceView(line);
    if (text.empty() || text.starts_with('#')) continue;
    auto rule = parseDNSPolicyLine(text);
    if (!rule) return Fail(Errorf("line %d: %w", lineNo, rule.error()));
    std::string key = dnsPolicyKey(*rule);
    if (auto it = seen.find(key); it != seen.end()) {
      // Groups are compared after normalising: "local" followed by "cn-local" is a plain repeat
      // and the first rule stays, while "local" followed by "remote" fails the file.
      if (normalizePolicyGroup(it->second) != normalizePolicyGroup(rule->Group)) {
        return Fail(Errorf("line %d: duplicate rule has conflicting groups", lineNo));
      }
    } else {
      seen.emplace(std::move(key), rule->Group);
      rules.push_back(std::move(*rule));
    }
  }
  if (rules.empty()) return Fail(Error::New("policy file contains no rules"));
  return rules;
}

DnsPolicy dnsPolicyFromConfig(const PolicyConfig& rule) {
  DnsPolicy out;
  out.Group = normalizePolicyGroup(rule.Group);
  out.Suffix = rule.Suffix;
  // Adds the closing dot to a suffix that lacks it. An empty suffix has to stay empty, or a rule
  // of another kind would seem to carry a suffix as well.
  if (!out.Suffix.empty() && !out.Suffix.ends_with('.')) out.Suffix += '.';
  out.Full = rule.Full;
  out.Regexp = rule.Regexp;
  out.Keyword = rule.Keyword;
  return out;
}

}  // namespace tessaro::dnspolicy
