#include <arpa/inet.h>
#include <re2/re2.h>

#include "base/config_text.h"
#include "base/dns_proxy_config.h"
#include "runtime/format.h"

namespace tessaro {

namespace dnspolicy {

namespace {

bool parsesAsIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

Result<std::string> normalizeDNSPolicyDomain(std::string_view value, bool suffix) {
  std::string_view v = value;
  if (suffix && v.starts_with('.')) v.remove_prefix(1);
  if (v.ends_with('.')) v.remove_suffix(1);
  std::string domain = configtext::lowerAscii(v);
  if (domain.empty() || domain.size() > 253 || parsesAsIP(domain)) return Fail(Error::New("invalid DNS domain"));
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = std::string_view(domain).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Fail(Error::New("invalid DNS domain label"));
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return Fail(Error::New("invalid character in DNS domain"));
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return domain;
}

Result<std::string> normalizeDNSDefaultGroup(std::string_view value) {
  std::string g = configtext::lowerAscii(configtext::trimSpace(value));
  if (g.empty() || g == "auto") return std::string();
  if (g == "cn-local" || g == "local" || g == "cn") return std::string("cn");
  if (g == "remote" || g == "global") return std::string("global");
  return Fail(Error::New("dns_proxy.default_group must be cn-local, local, cn, remote, global or auto"));
}

Result<size_t> checkPolicyRegexp(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPolicyRegexpMaxMem);
  RE2 re(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re.ok()) {
    return Fail(Errorf("invalid regexp %q: %w", std::string(expression), Error::New("error parsing regexp: " + re.error())));
  }
  const auto program = static_cast<size_t>(re.ProgramSize());
  if (program > kMaxPolicyRegexpProgram) {
    return Fail(Errorf("invalid regexp %q: %w", std::string(expression),
                       Errorf("its program of %d instructions exceeds the limit of %d", program, kMaxPolicyRegexpProgram)));
  }
  return program;
}

Error PolicyRegexpBudget::add(size_t program) {
  total_ += program;
  if (total_ <= kMaxPolicyRegexpSetProgram) return {};
  return Errorf("regular expressions exceed %d program instructions together", kMaxPolicyRegexpSetProgram);
}

}  // namespace dnspolicy

Error validateDNSProxyPolicyConfig(const DnsProxyConfig& config) {
  if (config.CacheSize > kMaxDNSCacheSize) {
    return Errorf("dns_proxy.cache_size %d is too large: at most %d answers", config.CacheSize, kMaxDNSCacheSize);
  }
  if (auto group = dnspolicy::normalizeDNSDefaultGroup(config.DefaultGroup); !group) return group.error();
  for (const auto* list : {&config.EffectiveLocalUpstreams(), &config.EffectiveRemoteUpstreams()}) {
    for (const dnspolicy::UpstreamConfig& u : *list) {
      if (!u.ServerName.empty() || !u.BootstrapAddress.empty()) {
        return Error::New("mobile DNS endpoint overrides require portable SDK configuration");
      }
    }
  }
  size_t expressions = 0;
  dnspolicy::PolicyRegexpBudget budget;
  for (size_t i = 0; i < config.Policies.size(); ++i) {
    const dnspolicy::PolicyConfig& rule = config.Policies[i];
    if (!rule.Regexp.empty() && ++expressions > dnspolicy::kMaxPolicyRegexps) {
      return Errorf("DNS policy %d: more than %d regular expressions", i + 1, dnspolicy::kMaxPolicyRegexps);
    }
    if (!rule.Full.empty()) {
      if (auto d = dnspolicy::normalizeDNSPolicyDomain(rule.Full, false); !d) {
        return Errorf("DNS policy %d: invalid full domain: %w", i + 1, d.error());
      }
    }
    if (!rule.Regexp.empty()) {
      auto program = dnspolicy::checkPolicyRegexp(rule.Regexp);
      if (!program) return Errorf("DNS policy %d: %w", i + 1, program.error());
      if (Error err = budget.add(*program)) return Errorf("DNS policy %d: %w", i + 1, err);
    }
  }
  return {};
}

}  // namespace tessaro
