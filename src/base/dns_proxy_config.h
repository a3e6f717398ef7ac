// The `dns_proxy` section of the configuration record: the local split-DNS
// resolver's listen address, cache, upstream groups and inline policy rules.
// The record lives in base so that `Config` can hold it; the proxy itself and
// the policy engine (src/dns/) build on these types.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "runtime/error.h"

namespace tessaro {

namespace dnspolicy {

// One upstream server of a group.
struct UpstreamConfig {
  std::string ServerName;        // "server_name", omitted when empty; must stay empty here
  std::string BootstrapAddress;  // "bootstrap_address", omitted when empty; must stay empty here
  std::string Addr;              // "addr", host:port
  std::string Proto;             // "proto": "udp", "tcp", "dot" or "doh"
  int64_t Weight = 0;            // "weight", larger is preferred
  std::string BindAddr;          // "bind_addr", local source address

  bool operator==(const UpstreamConfig&) const = default;
};

enum class UpstreamProto : int { udp = 0, tcp = 1, dot = 2, doh = 3 };

// The configuration's `proto` word, matched exactly; unknown words are udp.
UpstreamProto ParseProto(std::string_view word);

inline UpstreamConfig upstream(std::string addr, std::string proto, int64_t weight) {
  UpstreamConfig u;
  u.Addr = std::move(addr);
  u.Proto = std::move(proto);
  u.Weight = weight;
  return u;
}

// One inline policy rule as written in the configuration.
struct PolicyConfig {
  std::string Suffix;   // "suffix"
  std::string Full;     // "full"
  std::string Regexp;   // "regexp"
  std::string Keyword;  // "keyword"
  std::string Group;    // "group"

  bool operator==(const PolicyConfig&) const = default;
};

// Domain normalisation of the policy rules: with `suffix` one leading dot
// is dropped; one trailing dot is dropped; lower-cased; refused with
// "invalid DNS domain", "invalid DNS domain label" or "invalid character in
// DNS domain".
Result<std::string> normalizeDNSPolicyDomain(std::string_view value, bool suffix);

// The default-group word of the proxy: "" for none ("" or "auto"), "cn" or
// "global"; anything else is refused with
// "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto".
Result<std::string> normalizeDNSDefaultGroup(std::string_view value);

// Bounds on the regular expressions of one policy set. Rules can come from
// a downloaded snapshot, so a hostile server must not be able to make them
// take gigabytes to compile or seconds to match one name. RE2's own memory
// limit does not hold the set's compilation: building one program from
// many patterns takes about 130 bytes of working memory per instruction
// beyond it (340 patterns of 8,000 instructions each peak at some 350 MB
// before RE2 gives up). So every pattern is first compiled on its own,
// within kPolicyRegexpMaxMem, and its program counted: a program over
// kMaxPolicyRegexpProgram instructions is refused as invalid, and a set
// whose programs add up to more than kMaxPolicyRegexpSetProgram is refused
// before it is built (its compilation then stays near 20 MB). The set
// itself, matched in one pass, gets kPolicyRegexpSetMaxMem for its program
// and its matching automaton.
inline constexpr size_t kMaxPolicyRegexps = 1024;
inline constexpr int64_t kPolicyRegexpMaxMem = 256 << 10;
inline constexpr size_t kMaxPolicyRegexpProgram = 5000;
inline constexpr size_t kMaxPolicyRegexpSetProgram = 150000;
inline constexpr int64_t kPolicyRegexpSetMaxMem = 32 << 20;

// Compiles a policy expression on its own (RE2 syntax, within
// kPolicyRegexpMaxMem) to check it, and returns the size of its program in
// instructions. The error calls the expression invalid and wraps the
// compiler's message, or says that the program exceeds
// kMaxPolicyRegexpProgram.
Result<size_t> checkPolicyRegexp(std::string_view expression);

// Adds up the programs of one set's expressions, in the order they are
// checked. An error once they exceed kMaxPolicyRegexpSetProgram together.
class PolicyRegexpBudget {
 public:
  Error add(size_t program);
  size_t total() const { return total_; }

 private:
  size_t total_ = 0;
};

}  // namespace dnspolicy

// Binds one socket to the selected physical interface: called with the
// network name, the remote address and the raw descriptor after the socket
// is created and before it connects. An error aborts that connection.
using physicalSocketControl =
    std::function<Error(const std::string& network, const std::string& address, int fd)>;

// The network name a dialer gives that hook for socket `fd`: "tcp4",
// "tcp6", "udp4" or "udp6" by the socket's type and family.
std::string socketNetworkName(int fd);

struct DnsProxyConfig {
  bool Enabled = false;                                   // "enabled"
  std::string Listen;                                     // "listen"
  int64_t CacheSize = 0;                                  // "cache_size"
  int64_t TimeoutMs = 0;                                  // "timeout_ms"
  std::string LocalCountry;                               // "local_country"
  std::string DefaultGroup;                               // "default_group"
  bool EnableLog = false;                                 // "enable_log"
  int64_t StatsInterval = 0;                              // "stats_interval"
  std::vector<std::string> PoisonIPs;                     // "poison_ips"
  std::vector<dnspolicy::UpstreamConfig> LocalUpstreams;  // "local_upstreams", group "cn"
  std::vector<dnspolicy::UpstreamConfig> RemoteUpstreams; // "remote_upstreams", group "global"
  std::vector<dnspolicy::UpstreamConfig> CnUpstreams;     // "cn_upstreams"
  std::vector<dnspolicy::UpstreamConfig> GlobalUpstreams; // "global_upstreams"
  std::vector<dnspolicy::PolicyConfig> Policies;          // "policies"
  std::string PoliciesURL;                                // "policies_url"

  // Run-time members: no key, never read from or written to a file.
  bool strictFullTunnel = false;
  std::string policyFetchBindAddr;
  std::string policyFetchHost;
  std::vector<std::string> policyFetchIPs;
  std::string physicalBindAddr;
  physicalSocketControl physicalDialControl;
  // No interface chosen: the physical interface the session detected (the
  // one its server route leaves by), its address and hook. The domestic
  // upstreams given by name, and the lookups of their names, are pinned
  // to it; no route can keep them out of a full tunnel, as their addresses
  // change with every answer. Written at set-up, cleared at teardown.
  std::string detectedPhysicalBindAddr;
  physicalSocketControl detectedPhysicalDialControl;
  // The physical network's name servers ("ip"), read by the session before
  // the Mac's DNS points at the proxy: a domestic upstream given by name is
  // asked of them when the group has none of its own given by address.
  std::vector<std::string> physicalNameServers;
  // Whose routes the upstream sockets follow; null: the process's host.
  HostPtr host;
  // The configuration's `ca_cert_file`: it extends the system's roots for
  // the remote policy download, as for every HTTPS client of the program.
  std::string caCertFile;

  // `local_upstreams` when it has an entry, else `cn_upstreams`.
  const std::vector<dnspolicy::UpstreamConfig>& EffectiveLocalUpstreams() const;
  // `remote_upstreams` when it has an entry, else `global_upstreams`.
  const std::vector<dnspolicy::UpstreamConfig>& EffectiveRemoteUpstreams() const;
};

DnsProxyConfig DefaultDnsProxyConfig();

// Whether `upstreams` is the built-in domestic list that
// DefaultDnsProxyConfig carries, entry for entry: a profile holding it has
// named no domestic upstream of its own.
bool isDefaultDomesticUpstreams(const std::vector<dnspolicy::UpstreamConfig>& upstreams);

// The most answers `cache_size` may ask for. The proxy reserves its table
// for them at start, and an answer lives 60 s at most, so a cache this
// large would hold over 1,600 new names a second, beyond any household or
// office behind the LAN gateway; full of the longest answers it takes some
// 460 MB.
inline constexpr int64_t kMaxDNSCacheSize = 100000;

// The checks of the section (the cache bound, the upstreams, an enabled
// proxy's upstream at its own listen address, then the policies), first
// failure returned; changes nothing.
Error validateDNSProxyPolicyConfig(const DnsProxyConfig& config);

}  // namespace tessaro
