#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <cstring>

#include "base/config_text.h"
#include "base/dns_proxy_config.h"
#include "runtime/dial_address.h"
#include "runtime/format.h"
#include "runtime/host_port.h"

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

namespace {

// The addresses a socket address of this machine's own stands for: its
// host's address (for a listener, every address when it has no host; for a
// dial, this machine's), or "localhost" for either loopback; none for any
// other name.
std::vector<IPSocketAddress> addressesOf(const DialAddress& address, bool listening) {
  if (listening && address.host.empty()) return {*ipSocketAddress("0.0.0.0", address.port)};
  if (auto ip = listening ? address.ip : address.dialed()) return {*ip};
  std::string h = configtext::lowerAscii(address.host);
  if (h.ends_with('.')) h.pop_back();
  if (h != "localhost") return {};
  return {*ipSocketAddress("127.0.0.1", address.port), *ipSocketAddress("::1", address.port)};
}

const in6_addr& v6Of(const IPSocketAddress& a) { return reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr; }
uint32_t v4Of(const IPSocketAddress& a) { return ntohl(reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr); }

bool isUnspecified(const IPSocketAddress& a) {
  return a.family() == AF_INET ? v4Of(a) == 0 : IN6_IS_ADDR_UNSPECIFIED(&v6Of(a));
}
bool isLoopback(const IPSocketAddress& a) {
  return a.family() == AF_INET ? (v4Of(a) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&v6Of(a));
}
bool sameAddress(const IPSocketAddress& a, const IPSocketAddress& b) {
  if (a.family() != b.family()) return false;
  return a.family() == AF_INET ? v4Of(a) == v4Of(b) : std::memcmp(&v6Of(a), &v6Of(b), sizeof(in6_addr)) == 0;
}

// Whether what is sent to `target` reaches a socket bound to `bound`: the
// same address, or a loopback one for a socket bound to every address (an
// IPv6 one takes IPv4 too). A datagram to the unspecified address goes to
// this machine, as to its loopback.
bool reaches(const IPSocketAddress& target, const IPSocketAddress& bound) {
  const bool local = isLoopback(target) || isUnspecified(target);
  if (isUnspecified(bound)) return local && (bound.family() == AF_INET6 || target.family() == AF_INET);
  if (isUnspecified(target)) return isLoopback(bound) && bound.family() == target.family();
  return sameAddress(target, bound);
}

// Whether `upstream` is the proxy listening on `listen` itself (by UDP or
// TCP: the proxy takes both on its address), both read as the dialer and
// the listener read them.
bool isProxysOwnAddress(const dnspolicy::UpstreamConfig& upstream, const std::string& listen) {
  // DNS over HTTPS goes to a web server at its URL, never to the proxy's
  // DNS listeners.
  if (dnspolicy::ParseProto(upstream.Proto) == dnspolicy::UpstreamProto::doh) return false;
  auto at = parseDialAddress(listen);
  // An upstream written without its port is taken at the DNS port, where
  // anyone reading it would look for it.
  auto up = parseDialAddress(upstream.Addr, 53);
  // A port of 0 is chosen at the start: no upstream can name it beforehand.
  if (!at || !up || at->port == 0 || at->port != up->port) return false;
  for (const IPSocketAddress& target : addressesOf(*up, false))
    for (const IPSocketAddress& bound : addressesOf(*at, true))
      if (reaches(target, bound)) return true;
  return false;
}

// An upstream at the proxy's own address would have the proxy send every
// question to itself, round and round until the query's time runs out.
Error checkNoUpstreamIsTheProxy(const DnsProxyConfig& config) {
  const struct {
    const char* key;
    const std::vector<dnspolicy::UpstreamConfig>& list;
  } groups[] = {
      {config.LocalUpstreams.empty() ? "cn_upstreams" : "local_upstreams", config.EffectiveLocalUpstreams()},
      {config.RemoteUpstreams.empty() ? "global_upstreams" : "remote_upstreams", config.EffectiveRemoteUpstreams()},
  };
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.list.size(); ++i) {
      if (isProxysOwnAddress(group.list[i], config.Listen)) {
        return Errorf("dns_proxy.%s entry %d: %s is the proxy's own listen address (dns_proxy.listen %s): the proxy "
                      "would ask itself",
                      group.key, i + 1, group.list[i].Addr, config.Listen);
      }
    }
  }
  return {};
}

}  // namespace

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
  if (config.Enabled) {
    if (Error err = checkNoUpstreamIsTheProxy(config)) return err;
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
