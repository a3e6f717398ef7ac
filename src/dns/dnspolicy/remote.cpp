#include "dns/dnspolicy/remote.h"

#include <unordered_map>
#include <unordered_set>

#include "base/config_text.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

constexpr size_t kMaxSnapshotLine = (1 << 20) - 1;


// One key per non-empty field, so an inline rule with two fields blocks both.
void seedKeys(const PolicyConfig& rule, std::unordered_set<std::string>& seen) {
  if (!rule.Suffix.empty()) seen.insert("suffix:" + normalizeDNSPolicySuffix(rule.Suffix));
  if (!rule.Keyword.empty()) seen.insert("keyword:" + configtext::lowerAscii(rule.Keyword));
  if (!rule.Full.empty()) seen.insert("full:" + normalizeDNSPolicyName(rule.Full));
  if (!rule.Regexp.empty()) seen.insert("regexp:" + rule.Regexp);
}

PolicyConfig toConfig(const DnsPolicy& p) { return PolicyConfig{p.Suffix, p.Full, p.Regexp, p.Keyword, p.Group}; }

// Reads one line (without its line feed and a carriage return before it).
// false at the end of the stream; `tooLong` when the line exceeds the limit.
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.push_back(c);
    if (line.size() > kMaxSnapshotLine + 1) {  // +1: a carriage return may still be dropped
      tooLong = true;
      return false;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxSnapshotLine) {
    tooLong = true;
    return false;
  }
  return any;
}

}  // namespace

Result<std::vector<DnsPolicy>> ParseRemotePoliciesContext(const ContextPtr& ctx, std::istream& body,
                                                         const std::vector<PolicyConfig>& inlineRules,
                                                         std::string_view defaultGroup, bool strict) {
  auto group = normalizeDNSDefaultGroup(defaultGroup);
  if (!group) return Fail(group.error());
  const bool explicitMode = strict || !group->empty();

  std::unordered_set<std::string> seen;
  for (const auto& rule : inlineRules) seedKeys(rule, seen);
  std::unordered_map<std::string, std::string> conflicts;
  std::vector<DnsPolicy> out;
  int valid = 0;
  size_t expressions = 0;
  PolicyRegexpBudget budget;
  int lineNo = 0;
  std::string raw;
  bool tooLong = false;
  while (readLine(body, raw, tooLong)) {
    ++lineNo;
    if (Error e = ctx->err()) return Fail(e);
    if (raw.size() > kMaxSnapshotLine) {
      tooLong = true;
      break;
    }
    std::string_view line = configtext::trimSpaceView(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const bool strictLine = explicitMode || line.starts_with("full:") || line.starts_with("regexp:");

    std::string keyText(line);
    std::string groupText = "local";
    if (int p = dnsPolicyGroupOffset(line); p >= 0) {
      keyText = std::string(configtext::trimSpaceView(line.substr(0, static_cast<size_t>(p))));
      groupText = std::string(configtext::trimSpaceView(line.substr(static_cast<size_t>(p) + 7)));
      if (!strictLine) {
        if (size_t blank = groupText.find(' '); blank != std::string::npos) groupText.resize(blank);
      }
    }
    const std::string canonical = normalizePolicyGroup(groupText);
    if (strictLine && (groupText.empty() || (canonical != "cn" && canonical != "global" && canonical != "block"))) {
      return Fail(Errorf("line %d: invalid policy group %q", lineNo, groupText));
    }

    DnsPolicy rule;
    size_t program = 0;  // of the rule's regular expression
    if (explicitMode) {
      std::string ruleText = keyText.find(':') != std::string::npos ? keyText : "keyword:" + keyText;
      const char* word = canonical == "cn" ? "cn-local" : canonical == "global" ? "remote" : "block";
      auto parsed = parseDNSPolicyLine(ruleText + " group=" + word, &program);
      if (!parsed) return Fail(Errorf("line %d: %w", lineNo, parsed.error()));
      rule = dnsPolicyFromConfig(*parsed);
    } else {
      std::string_view kt = keyText;
      if (kt.starts_with("suffix:")) {
        std::string v(configtext::trimSpaceView(kt.substr(7)));
        if (v.empty()) continue;
        if (!v.starts_with('.')) v = "." + v;
        if (!v.ends_with('.')) v += ".";
        rule.Suffix = v;
      } else if (kt.starts_with("keyword:")) {
        std::string v(configtext::trimSpaceView(kt.substr(8)));
        if (v.empty()) continue;
        rule.Keyword = v;
      } else if (kt.starts_with("full:")) {
        auto d = normalizeDNSPolicyDomain(configtext::trimSpaceView(kt.substr(5)), false);
        if (!d) return Fail(Errorf("line %d: invalid full domain: %w", lineNo, d.error()));
        rule.Full = *d + ".";
      } else if (kt.starts_with("regexp:")) {
        std::string v(configtext::trimSpaceView(kt.substr(7)));
        if (v.empty()) return Fail(Errorf("line %d: empty regular expression", lineNo));
        auto checked = checkPolicyRegexp(v);
        if (!checked) return Fail(Errorf("line %d: %w", lineNo, checked.error()));
        program = *checked;
        rule.Regexp = v;
      } else {
        rule.Keyword = keyText;
      }
      rule.Group = canonical;
    }

    // Every expression line was compiled to check it, repeated ones too, so
    // all of them count, in number and in program size; past either bound
    // the snapshot is refused before more are compiled.
    if (!rule.Regexp.empty()) {
      if (++expressions > kMaxPolicyRegexps) {
        return Fail(Errorf("line %d: more than %d regular expressions", lineNo, kMaxPolicyRegexps));
      }
      if (Error e = budget.add(program)) return Fail(Errorf("line %d: %w", lineNo, e));
    }
    const std::string key = dnsPolicyKey(toConfig(rule));
    if (auto it = conflicts.find(key); it != conflicts.end() && it->second != rule.Group && strictLine) {
      return Fail(Errorf("line %d: duplicate remote rule has conflicting groups", lineNo));
    }
    conflicts[key] = rule.Group;
    ++valid;
    if (seen.insert(key).second) out.push_back(std::move(rule));
  }
  if (tooLong || body.bad()) {
    Error cause = tooLong ? Error::New("bufio.Scanner: token too long") : Error::FromErrno(EIO, "read");
    return Fail(Errorf("read remote policy body: %w (parsed %d entries before error)", cause, out.size()));
  }
  if (Error e = ctx->err()) return Fail(e);
  if (explicitMode && valid == 0) return Fail(Error::New("remote policy snapshot contains no rules"));
  return out;
}

}  // namespace tessaro::dnspolicy
