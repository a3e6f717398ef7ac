// The remote policy download: once the tunnel works, fetch `policies_url`
// over the physical network, resolving its host through fixed bootstrap
// resolvers, and install local and remote rules together.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <optional>
#include <sstream>

#include "base/curl_body_reader.h"
#include "base/curl_trust.h"
#include "base/outbound_socket.h"
#include "base/tls_trust.h"
#include "dns/dns_proxy.h"
#include "dns/dns_shared.h"
#include "dns/dnspolicy/remote.h"
#include "runtime/format.h"
#include "runtime/host_port.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

constexpr Duration kResolveLimit = std::chrono::seconds(3);
constexpr long kConnectLimitMs = 5000;
// Each covers one download whole: the request and every redirect it follows.
constexpr Duration kDownloadLimit = std::chrono::seconds(15);
constexpr Duration kStrictDownloadLimit = std::chrono::seconds(45);
constexpr int kMaxRequests = 10;  // at most 9 redirects
// The parser bounds each line; this bounds the whole body kept in memory.
constexpr size_t kMaxPolicyBody = 16u << 20;
// Installing this many rules frees enough memory to hand it back at once.
constexpr size_t kReleaseAfterRules = 10000;

// Changes ASCII letters only, whatever the locale; it serves to compare host names without regard
// to case.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Transfer {
  std::string statusLine;
};

// curl passes one header line per call, without a terminating zero, so the length comes from `size
// * n`. "HTTP/1.1 404 Not Found" is kept as "404 Not Found", and a later status line replaces an
// earlier one. Returning any other count would make curl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t sp = line.find(' ');
    t->statusLine = sp == std::string::npos ? line : line.substr(sp + 1);
  }
  return size * n;
}

// curl_easy_perform that also ends, with CURLE_ABORTED_BY_CALLBACK, as soon
// as `ctx` does: the wait for the server is woken by the cancellation itself
// rather than noticed at curl's next progress call, up to a second later.
CURLcode performUntilDone(CURL* easy, const ContextPtr& ctx) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // The callback may run on another thread, and curl_multi_wakeup is the multi call that libcurl
  // allows from there. It only ends the wait below; the loop condition is what notices the
  // cancellation.
  StopFunc unhook = AfterFunc(ctx, [m = multi.get()] { curl_multi_wakeup(m); });
  // This stays the result when the loop ends because `ctx` is done, also when it was done before
  // the first pass.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!ctx->isDone()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // The multi handle holds a single transfer, so none running means that this one has ended, and
    // its message carries the real result.
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
      result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // This has to come before `multi` is destroyed, because the callback holds its raw pointer.
  unhook();  // returns once a wake-up already under way has finished
  // Detaching leaves the easy handle intact, so the caller can still read the status and the
  // redirect address from it.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

// Once a pool exists it gives the answer; before that the addresses are read from the configured
// upstreams, and entries given by name are left out.
std::vector<std::string> DnsProxy::GetCnUpstreamIPs() const {
  if (pool_) return pool_->GetServerIPs("cn");
  std::vector<std::string> out;
  for (const auto& u : config_.EffectiveLocalUpstreams()) {
    std::string host = u.Addr;
    if (host.starts_with('[')) {
      // "[2001:db8::1]:53" becomes "2001:db8::1". Without a closing bracket the length is 0 and
      // the host ends up empty.
      host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
    } else if (size_t c = host.rfind(':'); c != std::string::npos && host.find(':') == c) {
      host.resize(c);
    }
    if (isIPLiteral(host)) out.push_back(host);
  }
  return out;
}

bool DnsProxy::remotePoliciesLoaded() const {
  std::lock_guard lock(remotePoliciesMu_);
  return remotePoliciesLoaded_;
}

void DnsProxy::LoadRemotePoliciesAfterHealthCheck() {
  if (config_.PoliciesURL.empty() || !engine_) return;
  std::lock_guard lock(remotePoliciesMu_);
  // Checked under the same lock that guards the flags, so two callers arriving together cannot
  // both start a download.
  if (remotePoliciesLoaded_ || remotePoliciesLoading_ || downloadLife_.ctx->isDone()) return;
  remotePoliciesLoading_ = true;
  downloads_.reap();
  // The thread uses `this` throughout, so it must be joined before the proxy's members go away.
  // The address is copied into the lambda.
  downloads_.start([this, url = config_.PoliciesURL] {
    const ContextPtr& ctx = downloadLife_.ctx;
    logf(Sprintf("DNS Proxy: loading remote policies after VPN health check: %s", text::redactedURL(url)));
    auto remote = loadRemotePoliciesContext(ctx, url);
    const size_t remoteCount = remote ? remote->size() : 0;
    Error failed = remote ? Error{} : remote.error();
    // Rules that arrive as the proxy stops are not installed any more.
    if (!failed && ctx->isDone()) failed = ctx->err();
    if (!failed) failed = installRemotePolicies(std::move(*remote));
    {
      // Both flags change under one lock, so no caller sees the download finished without its
      // outcome. After a failure both are false, and the next health check may try again.
      std::lock_guard done(remotePoliciesMu_);
      remotePoliciesLoading_ = false;
      remotePoliciesLoaded_ = !failed;
    }
    if (!failed) {
      const size_t local = localPolicies_.size();
      logf(Sprintf("DNS Proxy: remote policies loaded after VPN health check: total=%d local=%d remote=%d",
                   local + remoteCount, local, remoteCount));
    } else if (ctx->isDone()) {
      logf(Sprintf("DNS Proxy: remote policy download abandoned: the proxy stopped (%v)", failed));
    } else if (!remote) {
      logf(Sprintf("DNS Proxy: load remote policies failed after VPN health check: %v (using local only)", failed));
    } else {
      logf(Sprintf("DNS Proxy: load remote policies failed after VPN health check: %v (keeping the previous policies)",
                   failed));
    }
  });
}

// Joins the local rules and the downloaded ones, local first, and hands the engine the whole list
// in one call. The inner block ends the life of the joined list before the memory is handed back.
Error DnsProxy::installRemotePolicies(std::vector<dnspolicy::DnsPolicy> remote) {
  Error installed;
  size_t total = 0;
  {
    std::vector<dnspolicy::DnsPolicy> all = buildLocalPolicies();
    all.insert(all.end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
    // Moving the elements out leaves the old vector's buffer allocated; swapping it with an empty
    // one frees it before the engine builds its own form of the list.
    std::vector<dnspolicy::DnsPolicy>().swap(remote);
    total = all.size();
    installed = engine_->SetPolicies(all);
  }
  // The lists above are gone: a long one leaves free memory behind.
  if (total >= kReleaseAfterRules) releaseFreedMemory();
  return installed;
}

Result<std::vector<dnspolicy::DnsPolicy>> DnsProxy::loadRemotePoliciesContext(const ContextPtr& ctx,
                                                                              const std::string& url) {
  if (Error e = ctx->err()) return Fail(e);
  // In strict mode the addresses come from the prepared endpoint, so no bootstrap resolver is
  // asked and there is only one attempt.
  if (config_.strictFullTunnel) return loadRemotePoliciesViaDNSContext(ctx, url, "");
  Error last;
  // A failure of any kind, a bad HTTP status or a parse error included, moves on to the next
  // resolver. The time limit is set inside each attempt, so with three resolvers the downloads may
  // take up to three times 15 seconds.
  for (const std::string& server : bootstrapServers_) {
    auto got = loadRemotePoliciesViaDNSContext(ctx, url, server);
    if (got) return got;
    last = got.error();
    // An attempt that used up its own limit does not end `ctx`, so only the caller's cancellation
    // stops the round here.
    if (Error e = ctx->err()) return Fail(e);
  }
  if (!last) last = Error::New("unknown error");
  return Fail(Errorf("all bootstrap DNS servers failed (%v): %w", bootstrapServers_, last));
}

Result<std::vector<dnspolicy::DnsPolicy>> DnsProxy::loadRemotePoliciesViaDNSContext(const ContextPtr& ctx,
                                                                                    const std::string& url,
                                                                                    const std::string& dnsServer) {
  if (!pool_) return Fail(Error::New("DNS proxy is not started"));
  // The address goes to curl whole; every text shows it without its password.
  const std::string shown = text::redactedURL(url);
  const bool strict = config_.strictFullTunnel;
  std::optional<AdvancedPolicyTransport> pinned;
  if (strict) {
    auto t = advancedPolicyTransport(url);
    if (!t) return Fail(t.error());
    pinned = std::move(*t);
  }
  std::string firstScheme, firstHost;
  // The limit runs on the proxy's clock from here; each request gets what
  // is left of it.
  const Duration limit = strict ? kStrictDownloadLimit : kDownloadLimit;
  // Set once, before the loop, so redirects share it: if the first request took 4 of 15 seconds,
  // the second gets 11.
  const MonoTime deadline = clock_->monotonicNow() + limit;
  auto overLimit = [&] {
    return Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer,
                  Error::WithCauses(Sprintf("download took longer than its limit of %s", formatDuration(limit)),
                                    {ErrDeadlineExceeded}));
  };
  // Resolves through `dnsServer` only, leaving by the physical interface.
  auto resolve = [&](const ContextPtr& hopCtx, const std::string& host) -> Result<std::vector<std::string>> {
    // The prepared addresses are used without any lookup, and only for the host they were prepared
    // for.
    if (pinned) {
      if (lower(host) != pinned->host) return Fail(Error::New("DNS policy dial left the prepared endpoint"));
      return pinned->ips;
    }
    if (isIPLiteral(host)) return std::vector<std::string>{host};
    NameQuery query;
    query.servers = {dnsServer};
    query.localAddress = config_.physicalBindAddr;
    query.family = AF_INET;
    query.timeout = kResolveLimit;
    auto found = OutboundSockets(config_.host, config_.physicalDialControl).lookup(hopCtx, host, query);
    if (!found) return Fail(Errorf("lookup %s on %s: %w", host, dnsServer, found.error()));
    return found;
  };

  // Loaded before the first request, so a CA file that cannot be loaded fails a plain http
  // download as well.
  TrustRoots extraRoots;
  if (!config_.caCertFile.empty()) {
    auto loaded = loadCACertificates(config_.caCertFile);
    if (!loaded) return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer, loaded.error()));
    extraRoots = std::move(*loaded);
  }
  SharedTrustStore roots;  // taken at the first https request
  std::string current = url;
  Transfer t;
  std::string policyBody;
  // One pass per request. Redirects are followed here and not by curl, so that each new host goes
  // through `resolve` and, in strict mode, the endpoint check before anything connects to it.
  for (int request = 1;; ++request) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0); rc != CURLUE_OK) {
      return Fail(Errorf("parse %q: %s", text::redactedURL(current), std::string(curl_url_strerror(rc))));
    }
    char* hostPart = nullptr;
    char* portPart = nullptr;
    curl_url_get(u.get(), CURLUPART_HOST, &hostPart, 0);
    curl_url_get(u.get(), CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT);
    std::string host = hostPart ? hostPart : "";
    std::string port = portPart ? portPart : "";
    curl_free(hostPart);
    curl_free(portPart);
    // curl returns an IPv6 host in brackets; the lookup and the comparison need it without them,
    // while the pin below keeps `host` as curl gave it.
    std::string bareHost = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
    char* schemePart = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &schemePart, 0);
    std::string scheme = schemePart ? schemePart : "";
    curl_free(schemePart);
    if (request == 1) {
      firstScheme = scheme;
      firstHost = lower(bareHost);
    } else if (strict && (scheme != firstScheme || lower(bareHost) != firstHost)) {
      return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer,
                         Error::New("DNS policy redirect left the prepared physical endpoint")));
    }

    if (scheme == "https" && !roots) {
      auto held = clientTrustStore(ctx, extraRoots);
      if (!held) return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer, held.error()));
      roots = std::move(*held);
    }
    const Duration left = deadline - clock_->monotonicNow();
    if (left <= Duration::zero()) return Fail(overLimit());
    auto hop = WithTimeout(ctx, left);
    // Cancels the hop's context however the pass ends, by return, continue or break.
    struct EndHop {
      CancelFunc& cancel;
      ~EndHop() { cancel(); }
    } endHop{hop.cancel};
    auto addrs = resolve(hop.ctx, bareHost);
    if (!addrs) {
      // The hop's context done while the caller's is not means the limit ran out; otherwise the
      // resolver's own error is reported.
      if (!ctx->isDone() && hop.ctx->isDone()) return Fail(overLimit());
      return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer, addrs.error()));
    }
    std::string pin = host + ":" + port + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      if (i) pin += ",";
      pin += (*addrs)[i].find(':') != std::string::npos ? "[" + (*addrs)[i] + "]" : (*addrs)[i];
    }
    // curl keeps the pointer to this list without copying it, so the list must outlive the
    // transfer.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveList(curl_slist_append(nullptr, pin.c_str()),
                                                                           curl_slist_free_all);
    TrustedCurl easy(roots);
    CURL* c = easy.get();
    if (!c) return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer, Error::New("curl_easy_init failed")));
    t = Transfer{};
    const OutboundSockets sockets(config_.host, pinned ? pinned->control : config_.physicalDialControl);
    CurlSocketOpener opener(c, sockets);
    curl_easy_setopt(c, CURLOPT_CURLU, u.get());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolveList.get());
    // An empty proxy string also makes curl ignore the proxy environment variables, so the
    // connection goes to the pinned address itself.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    // Keeps curl from using signals, which matters because the download runs on a background
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    CurlBodyReader reader(c, kMaxPolicyBody);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    std::string iface;
    const std::string& source = pinned ? pinned->bindAddr : config_.physicalBindAddr;
    if (!source.empty()) {
      // The "host!" prefix makes curl take the value as an address to bind to, never as an
      // interface name.
      iface = "host!" + source;
      curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
    }
    CURLcode rc = performUntilDone(c, hop.ctx);
    if (rc != CURLE_OK) {
      if (!ctx->isDone() && hop.ctx->isDone() && !opener.error() && !reader.overflowed()) return Fail(overLimit());
      // The socket and size errors come first, because curl would report them only as a general
      // failure of the transfer.
      Error cause = opener.error()        ? opener.error()
                    : reader.overflowed() ? Errorf("policy body exceeds %d bytes", kMaxPolicyBody)
                    : ctx->isDone()       ? ctx->err()
                                          : Error::New(curl_easy_strerror(rc));
      return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer, cause));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // curl gives the redirect target as an absolute address, already resolved against the current
    // one. The string belongs to the easy handle, so it is copied into `current` before this pass
    // ends.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) {
      // The tenth request may still return the rules, but a redirect from it is refused.
      if (request >= kMaxRequests) {
        Error cause = Error::New(strict ? "too many DNS policy redirects" : "stopped after 10 redirects");
        return Fail(Errorf("HTTP GET %s via DNS %s: %w", shown, dnsServer, cause));
      }
      current = location;
      continue;
    }
    // A 3xx answer that names no target ends here too, with its status line in the error.
    if (status < 200 || status > 299) {
      return Fail(Errorf("HTTP %s via DNS %s returned %s", shown, dnsServer, t.statusLine));
    }
    policyBody = std::move(reader.body());
    break;
  }
  std::istringstream body(std::move(policyBody));
  // The parse runs under the caller's context and not the hop's, so cancellation still reaches it
  // but the download limit does not.
  auto rules = dnspolicy::parseRemotePoliciesAfter(ctx, body, buildLocalPolicies(), config_.DefaultGroup,
                                                    config_.strictFullTunnel);
  if (!rules) return Fail(Errorf("parse remote policies from %s: %w", shown, rules.error()));
  return rules;
}

}  // namespace tessaro
