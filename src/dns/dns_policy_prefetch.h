// Strict full-tunnel mode of the DNS proxy: upstream bindings that cannot
// leak, a policy download pinned to a prepared physical endpoint, and the
// hand-over of a policy download started before the proxy. Nothing in this
// program sets strict mode; an embedding that does gets these checks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dns_proxy_config.h"
#include "dns/dnspolicy/dns_policy.h"
#include "runtime/context.h"
#include "runtime/ipv4.h"

namespace tessaro {

// The explicit IPv4 address of one configured upstream (a DoH URL's host,
// or the host of host:port); names, IPv6 and 0.0.0.0 are refused.
Result<IPv4Addr> dnsUpstreamIPv4(const dnspolicy::UpstreamConfig& upstream);

// Where a strict-mode policy download may connect: the prepared host, its
// prepared addresses in order, the physical source and socket hook.
struct AdvancedPolicyTransport {
  std::string host;
  std::vector<std::string> ips;
  std::string bindAddr;
  physicalSocketControl control;
};

// A policy download started before the proxy, handed over once.
class dnsPolicyPrefetch {
 public:
  dnsPolicyPrefetch(DnsProxyConfig config, CancelableContext ctx) : config_(std::move(config)), ctx_(std::move(ctx)) {}

  // Called once by the download when it has ended.
  void finish(Result<std::vector<dnspolicy::DnsPolicy>> outcome);
  bool matches(const DnsProxyConfig& other) const;
  void cancelAndJoin();
  // Waits for the end or for `ctx`; true when the download ended.
  bool waitDone(const ContextPtr& ctx);
  bool claim() { return !claimed_.exchange(true); }
  const ContextPtr& context() const { return ctx_.ctx; }
  Result<std::vector<dnspolicy::DnsPolicy>> outcome() const;

 private:
  DnsProxyConfig config_;
  CancelableContext ctx_;
  std::atomic<bool> claimed_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<dnspolicy::DnsPolicy> policies_;
  Error err_;
};

}  // namespace tessaro
