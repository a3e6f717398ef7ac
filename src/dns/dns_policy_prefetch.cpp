/*
 * Checks the strict-mode DNS settings and hands a policy download that runs elsewhere to the
 * starting proxy. DnsProxy::StartContext first validates the upstream bindings, then compares the
 * prefetch with its configuration, then asks for the required policies, which claims the prefetch,
 * waits for finish() and takes the outcome. The downloading side and the waiting side share the
 * done flag, the policies and the error under one mutex. The download must call finish() even when
 * cancelled, because cancelAndJoin() waits for it without a time limit.
 */
#include "dns/dns_policy_prefetch.h"

#include <curl/curl.h>

#include "dns/dns_proxy.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct UrlParts {
  std::string scheme, host, user;
  bool ok = false;
};

// With no flags set, curl refuses a URL that has no scheme instead of guessing one. A part the URL
// lacks comes back as an empty string, and ok stays false only when the URL itself is refused.
UrlParts parseUrl(const std::string& text) {
  UrlParts p;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return p;
  auto get = [&](CURLUPart part) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v) out = v;
    // curl_url_get allocates the text, so it is released here after the copy.
    curl_free(v);
    return out;
  };
  p.scheme = get(CURLUPART_SCHEME);
  p.host = get(CURLUPART_HOST);
  p.user = get(CURLUPART_USER);
  // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1".
  if (p.host.starts_with('[') && p.host.ends_with(']')) p.host = p.host.substr(1, p.host.size() - 2);
  p.ok = true;
  return p;
}

bool nonZeroIPv4(const std::string& text) {
  auto a = IPv4Addr::parse(text);
  return a && !a->isUnspecified();
}

}  // namespace

Result<IPv4Addr> dnsUpstreamIPv4(const dnspolicy::UpstreamConfig& upstream) {
  std::string host;
  if (dnspolicy::ParseProto(upstream.Proto) == dnspolicy::UpstreamProto::doh) {
    UrlParts p = parseUrl(upstream.Addr);
    if (!p.ok || p.scheme != "https" || !p.user.empty() || upstream.Addr.find('@') != std::string::npos) {
      return Fail(Error::New("invalid DNS over HTTPS upstream"));
    }
    host = p.host;
  } else {
    const std::string& addr = upstream.Addr;
    size_t colon = addr.rfind(':');
    bool bracketed = addr.starts_with('[');
    // An unbracketed address may hold one colon, with something after it: "host:53" passes with
    // its colon at 4, "host:" and a bare IPv6 address do not. Bracketed text passes here but keeps
    // its bracket in host, so the IPv4 parse refuses it.
    if (colon == std::string::npos || colon + 1 == addr.size() || (!bracketed && addr.find(':') != colon)) {
      return Fail(Error::New("DNS upstream requires an IPv4 address and port"));
    }
    host = addr.substr(0, colon);
  }
  auto ip = IPv4Addr::parse(host);
  if (!ip || ip->isUnspecified()) return Fail(Error::New("advanced DNS upstream requires an explicit IPv4 address"));
  return *ip;
}

Error DnsProxy::validateAdvancedBindings() const {
  const std::string vpn = vpnBindAddr_->get();
  if (!nonZeroIPv4(vpn)) return Error::New("advanced remote DNS requires the negotiated VPN IPv4 source");
  const auto& local = config_.EffectiveLocalUpstreams();
  const auto& remote = config_.EffectiveRemoteUpstreams();
  if (local.empty() || remote.empty()) return Error::New("advanced DNS requires both local and remote upstream groups");
  std::vector<IPv4Addr> localAddrs;
  for (const auto& u : local) {
    // A local upstream must name its source explicitly. A remote one may leave it empty, because
    // StartContext then binds it to the VPN address.
    if (u.BindAddr.empty() || u.BindAddr != config_.policyFetchBindAddr) {
      return Error::New("advanced local DNS is not bound to the prepared physical source");
    }
    auto ip = dnsUpstreamIPv4(u);
    if (!ip) return ip.error();
    localAddrs.push_back(*ip);
  }
  for (const auto& u : remote) {
    if (!u.BindAddr.empty() && u.BindAddr != vpn) {
      return Error::New("advanced remote DNS source differs from the negotiated VPN IPv4");
    }
    auto ip = dnsUpstreamIPv4(u);
    if (!ip) return ip.error();
    // Parsed addresses are compared without their ports, so one server on two ports still counts
    // as an overlap.
    if (std::find(localAddrs.begin(), localAddrs.end(), *ip) != localAddrs.end()) {
      return Error::New("advanced local and remote DNS addresses overlap");
    }
  }
  return {};
}

Result<AdvancedPolicyTransport> DnsProxy::advancedPolicyTransport(const std::string& policiesURL) const {
  UrlParts p = parseUrl(policiesURL);
  // Only the URL's host is lowered, so policyFetchHost must already be in lower case to match.
  if (!p.ok || lower(p.host) != config_.policyFetchHost || config_.policyFetchIPs.empty()) {
    return Fail(Error::New("DNS policies endpoint has no prepared physical route"));
  }
  if (!nonZeroIPv4(config_.policyFetchBindAddr)) return Fail(Error::New("DNS policies physical source is invalid"));
  for (const auto& ip : config_.policyFetchIPs) {
    if (!IPv4Addr::parse(ip)) return Fail(Error::New("invalid pinned DNS policy IPv4"));
  }
  return AdvancedPolicyTransport{config_.policyFetchHost, config_.policyFetchIPs, config_.policyFetchBindAddr,
                                 config_.physicalDialControl};
}

Result<std::vector<dnspolicy::DnsPolicy>> DnsProxy::requiredRemotePolicies(const ContextPtr& ctx) {
  if (!prefetch_) return loadRemotePoliciesContext(ctx, config_.PoliciesURL);
  // Only the first caller gets past this line; a later one fails before Join exists and so does
  // not cancel the download.
  if (!prefetch_->claim()) return Fail(Error::New("required DNS policy prefetch has already been consumed"));
  // Cancels the download and waits for its end on every return below. The outcome is copied into
  // the return value before this destructor runs.
  struct Join {
    dnsPolicyPrefetch* p;
    ~Join() { p->cancelAndJoin(); }
  } join{prefetch_.get()};
  if (!prefetch_->matches(config_)) {
    return Fail(Error::New("required DNS policy prefetch belongs to a different session configuration"));
  }
  if (!prefetch_->waitDone(ctx)) return Fail(ctx->err());
  // A download that finished is still refused if either context has ended meanwhile. The
  // prefetch's own context must be tested before Join cancels it.
  if (Error e = ctx->err()) return Fail(e);
  if (Error e = prefetch_->context()->err()) return Fail(e);
  return prefetch_->outcome();
}

void dnsPolicyPrefetch::finish(Result<std::vector<dnspolicy::DnsPolicy>> outcome) {
  std::lock_guard lock(mu_);
  // The first outcome stands; a second call changes nothing.
  if (done_) return;
  if (outcome) {
    policies_ = std::move(*outcome);
  } else {
    err_ = outcome.error();
  }
  done_ = true;
  cv_.notify_all();
}

bool dnsPolicyPrefetch::waitDone(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  // The end of ctx does not signal cv_, so the wait wakes every 20 ms to look. done_ is tested
  // first: a finished download gives true even if ctx has ended too.
  while (!done_) {
    if (ctx->isDone()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

void dnsPolicyPrefetch::cancelAndJoin() {
  // Cancelled before the wait, so the download is told to stop first. Once done_ is set, further
  // calls return without waiting.
  if (ctx_.cancel) ctx_.cancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

// Meaningful only after waitDone() returned true: before finish() it gives an empty list that
// looks like success.
Result<std::vector<dnspolicy::DnsPolicy>> dnsPolicyPrefetch::outcome() const {
  std::lock_guard lock(mu_);
  if (err_) return Fail(err_);
  return policies_;
}

// Compares the settings that decide what is downloaded, from where and by which rules; others,
// such as Listen or CacheSize, may differ. StartContext empties config_.Policies once the engine
// holds the rules, so the comparison has to come before that.
bool dnsPolicyPrefetch::matches(const DnsProxyConfig& o) const {
  const DnsProxyConfig& c = config_;
  return c.Enabled == o.Enabled && c.strictFullTunnel == o.strictFullTunnel && c.PoliciesURL == o.PoliciesURL &&
         c.DefaultGroup == o.DefaultGroup && c.policyFetchBindAddr == o.policyFetchBindAddr &&
         c.policyFetchHost == o.policyFetchHost && c.policyFetchIPs == o.policyFetchIPs && c.Policies == o.Policies &&
         c.LocalUpstreams == o.LocalUpstreams && c.RemoteUpstreams == o.RemoteUpstreams &&
         c.CnUpstreams == o.CnUpstreams && c.GlobalUpstreams == o.GlobalUpstreams;
}

}  // namespace tessaro
