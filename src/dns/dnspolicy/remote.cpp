#include "dns/dnspolicy/remote.h"

#include <unordered_map>

#include "base/config_text.h"
#include "dns/dnspolicy/line_reader.h"
#include "dns/dnspolicy/policy_name_table.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

constexpr size_t kMaxSnapshotLine = (1 << 20) - 1;

// The keys seen so far: those of the inline rules, and of every remote line
// with the number of the group it last gave (0 for none: an inline key), so
// that a strict line repeating a key with another group is caught.
class SeenKeys {
 public:
  // Every non-empty field of an inline rule blocks its own key.
  template <typename Rule>
  void seed(const Rule& rule) {
    if (!rule.Suffix.empty()) add("suffix:" + normalizeDNSPolicySuffix(rule.Suffix));
    if (!rule.Keyword.empty()) add("keyword:" + configtext::lowerAscii(rule.Keyword));
    if (!rule.Full.empty()) add("full:" + normalizeDNSPolicyName(rule.Full));
    if (!rule.Regexp.empty()) add("regexp:" + rule.Regexp);
  }
  struct Outcome {
    bool conflict = false;  // an earlier remote line gave the key another group
    bool fresh = false;     // the key was not seen before
  };
  // A remote line's key and group; the group is remembered as the key's last.
  Outcome line(std::string_view key, const std::string& group) {
    const uint32_t number = groupNumber(group);
    bool inserted = false;
    PolicyNameTable::Hit& last = keys_.emplace(key, PolicyNameTable::Hit{number, 0}, inserted);
    Outcome out{!inserted && last.position != 0 && last.position != number, inserted};
    last.position = number;
    return out;
  }

 private:
  void add(std::string_view key) {
    bool inserted = false;
    keys_.emplace(key, PolicyNameTable::Hit{0, 0}, inserted);
  }
  uint32_t groupNumber(const std::string& group) {
    auto [it, added] = groups_.try_emplace(group, static_cast<uint32_t>(groups_.size() + 1));
    return it->second;
  }
  PolicyNameTable keys_;
  std::unordered_map<std::string, uint32_t> groups_;  // from 1
};

Result<std::vector<DnsPolicy>> parseSnapshot(const ContextPtr& ctx, std::istream& body, SeenKeys& seen,
                                             std::string_view defaultGroup, bool strict);

}  // namespace

Result<std::vector<DnsPolicy>> ParseRemotePoliciesContext(const ContextPtr& ctx, std::istream& body,
                                                         const std::vector<PolicyConfig>& inlineRules,
                                                         std::string_view defaultGroup, bool strict) {
  SeenKeys seen;
  for (const auto& rule : inlineRules) seen.seed(rule);
  return parseSnapshot(ctx, body, seen, defaultGroup, strict);
}

Result<std::vector<DnsPolicy>> parseRemotePoliciesAfter(const ContextPtr& ctx, std::istream& body,
                                                        const std::vector<DnsPolicy>& inlineRules,
                                                        std::string_view defaultGroup, bool strict) {
  SeenKeys seen;
  for (const auto& rule : inlineRules) seen.seed(rule);
  return parseSnapshot(ctx, body, seen, defaultGroup, strict);
}

namespace {

Result<std::vector<DnsPolicy>> parseSnapshot(const ContextPtr& ctx, std::istream& body, SeenKeys& seen,
                                             std::string_view defaultGroup, bool strict) {
  auto group = normalizeDNSDefaultGroup(defaultGroup);
  if (!group) return Fail(group.error());
  const bool explicitMode = strict || !group->empty();

  std::vector<DnsPolicy> out;
  int valid = 0;
  size_t expressions = 0;
  PolicyRegexpBudget budget;
  int lineNo = 0;
  // One byte more than a line may hold: a carriage return before the line
  // feed is dropped, not counted.
  LineReader lines(body, kMaxSnapshotLine + 1);
  std::string raw;
  LineReader::Status status;
  bool tooLong = false;
  while ((status = lines.next(raw)) == LineReader::Status::kLine) {
    ++lineNo;
    if (Error e = ctx->err()) return Fail(e);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.size() > kMaxSnapshotLine) {
      tooLong = true;
      break;
    }
    std::string_view line = configtext::trimSpaceView(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const bool strictLine = explicitMode || line.starts_with("full:") || line.starts_with("regexp:");

    std::string_view keyText = line;
    std::string_view groupText = "local";
    if (int p = dnsPolicyGroupOffset(line); p >= 0) {
      keyText = configtext::trimSpaceView(line.substr(0, static_cast<size_t>(p)));
      groupText = configtext::trimSpaceView(line.substr(static_cast<size_t>(p) + 7));
      if (!strictLine) groupText = groupText.substr(0, groupText.find(' '));
    }
    const std::string canonical = normalizePolicyGroup(groupText);
    if (strictLine && (groupText.empty() || (canonical != "cn" && canonical != "global" && canonical != "block"))) {
      return Fail(Errorf("line %d: invalid policy group %q", lineNo, std::string(groupText)));
    }

    DnsPolicy rule;
    size_t program = 0;  // of the rule's regular expression
    if (explicitMode) {
      std::string ruleText(keyText);
      if (keyText.find(':') == std::string_view::npos) ruleText.insert(0, "keyword:");
      const char* word = canonical == "cn" ? "cn-local" : canonical == "global" ? "remote" : "block";
      auto parsed = parseDNSPolicyLine(ruleText + " group=" + word, &program);
      if (!parsed) return Fail(Errorf("line %d: %w", lineNo, parsed.error()));
      rule = dnsPolicyFromConfig(*parsed);
    } else {
      if (keyText.starts_with("suffix:")) {
        std::string_view v = configtext::trimSpaceView(keyText.substr(7));
        if (v.empty()) continue;
        rule.Suffix.reserve(v.size() + 2);
        if (!v.starts_with('.')) rule.Suffix += '.';
        rule.Suffix += v;
        if (!v.ends_with('.')) rule.Suffix += '.';
      } else if (keyText.starts_with("keyword:")) {
        std::string_view v = configtext::trimSpaceView(keyText.substr(8));
        if (v.empty()) continue;
        rule.Keyword = v;
      } else if (keyText.starts_with("full:")) {
        auto d = normalizeDNSPolicyDomain(configtext::trimSpaceView(keyText.substr(5)), false);
        if (!d) return Fail(Errorf("line %d: invalid full domain: %w", lineNo, d.error()));
        rule.Full = *d + ".";
      } else if (keyText.starts_with("regexp:")) {
        std::string_view v = configtext::trimSpaceView(keyText.substr(7));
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
    const SeenKeys::Outcome key = seen.line(dnsPolicyKey(rule), rule.Group);
    if (key.conflict && strictLine) return Fail(Errorf("line %d: duplicate remote rule has conflicting groups", lineNo));
    ++valid;
    if (key.fresh) out.push_back(std::move(rule));
  }
  if (status == LineReader::Status::kTooLong) tooLong = true;
  if (tooLong || status == LineReader::Status::kReadError) {
    Error cause = tooLong ? Error::New("bufio.Scanner: token too long") : Error::FromErrno(EIO, "read");
    return Fail(Errorf("read remote policy body: %w (parsed %d entries before error)", cause, out.size()));
  }
  if (Error e = ctx->err()) return Fail(e);
  if (explicitMode && valid == 0) return Fail(Error::New("remote policy snapshot contains no rules"));
  return out;
}

}  // namespace

}  // namespace tessaro::dnspolicy
