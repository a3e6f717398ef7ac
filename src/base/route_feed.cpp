#include "base/route_feed.h"

#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/curl_body_reader.h"
#include "base/curl_host_pin.h"
#include "base/curl_trust.h"
#include "base/i18n.h"
#include "runtime/format.h"
#include "runtime/ipv4.h"
#include "runtime/text.h"

namespace tessaro {

const Error errRouteFeedContent = Error::Sentinel("direct-route list refused");
const Error ErrRouteFeedLoad = Error::Sentinel("direct-route list not loaded");

namespace {

// One attempt's time for the request and every redirect it follows.
constexpr Duration kRouteFeedRequestLimit = std::chrono::seconds(10);
// At most this many requests per attempt: the first and nine redirects.
constexpr int kRouteFeedMaxRequests = 10;

// The download's own texts, in English as the log has always read them;
// the window shows them in its own language.
const Translator& english() {
  static const Translator translator("en");
  return translator;
}

// A list refused for what it holds: no other resolver would fetch a better one.
// Its head is the process translator's words; the window renders it again
// in its own language.
Error contentError(const std::string& url, const Error& why) {
  return defaultTranslator().errorf("config.fetch_exclude_routes_parse_failed", {errRouteFeedContent},
                                    text::redactedURL(url), why);
}

struct Download {
  std::string body;
  bool tooLarge = false;
  ContextPtr ctx;
  const RouteFeedTransport* transport = nullptr;
  OutboundSockets sockets;  // every connection of the chain is opened here
  Error socketErr;
  SharedTrustStore roots;  // taken at the chain's first https request
};

// What one request of a download came back with.
struct Hop {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string location;  // the redirect's target, absolute
};

// One request for `url` whose host is pinned to `addresses` (curl tries
// them in order), within `limit`; no redirect is followed here.
Hop requestOnce(const std::string& url, const URLServer& server, const std::vector<std::string>& addresses,
                Duration limit, Download& d) {
  Hop hop;
  TrustedCurl handle(d.roots);
  CURL* curl = handle.get();
  if (!curl) {
    hop.rc = CURLE_FAILED_INIT;
    return hop;
  }
  CurlHostPin pinned(curl);
  if (pinned.pin(server.host, server.port, addresses)) {
    hop.rc = CURLE_OUT_OF_MEMORY;
    return hop;
  }
  const long limitMs = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(5000L, limitMs));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  CurlSocketOpener opener(curl, d.sockets);
  CurlBodyReader reader(curl, kRouteFeedMaxBytes, d.ctx.get());
  hop.rc = curl_easy_perform(curl);
  if (opener.error()) d.socketErr = opener.error();
  // A redirect's own body is not the list: each hop's body replaces the last.
  d.body = std::move(reader.body());
  d.tooLarge = reader.overflowed();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  return hop;
}

bool isRouteEntry(const std::string& line) {
  if (line.find('/') != std::string::npos) return static_cast<bool>(IPv4Prefix::parse(line));
  return static_cast<bool>(IPv4Addr::parse(line));
}

}  // namespace

const std::vector<std::string>& bootstrapDNSServers() {
  static const std::vector<std::string> servers = {"223.5.5.5:53", "119.29.29.29:53", "114.114.114.114:53",
                                                   "180.76.76.76:53"};
  return servers;
}

Error routeFeedLoadError(const std::string& url, const Error& cause) {
  return defaultTranslator().errorf("config.fetch_exclude_routes_failed", {cause, ErrRouteFeedLoad},
                                    text::redactedURL(url), cause);
}

Result<std::vector<std::string>> fetchExcludeRoutesViaDNSContext(const ContextPtr& ctx, const std::string& url,
                                                                 const std::string& dnsServer,
                                                                 const RouteFeedTransport& transport, bool* lookedUp) {
  bool looked = false;
  if (lookedUp) *lookedUp = false;
  if (Error err = ctx->err()) return Fail(err);
  const std::string label = dnsServer.empty() ? "interface/system" : dnsServer;
  // The address goes to curl whole; every text shows it without its password.
  const std::string shown = text::redactedURL(url);
  // A text names the resolver only once a name was looked up through it:
  // an address given as an IP literal is reached without any.
  auto attempt = [&] { return looked ? Sprintf("GET %s via DNS %s", shown, label) : Sprintf("GET %s", shown); };
  auto server = httpURLServer(url);
  if (!server) return Fail(Errorf("invalid exclude routes address %q", shown));

  // Redirects are followed here rather than by curl, so that every host of
  // the chain is looked up through this attempt's resolver, never by curl
  // itself, and each of its addresses is tried. The limit covers the
  // whole chain.
  const MonoTime deadline = std::chrono::steady_clock::now() + kRouteFeedRequestLimit;
  Download d;
  d.ctx = ctx;
  d.transport = &transport;
  if (transport.sockets) {
    auto sockets = transport.sockets();
    if (!sockets) return Fail(Errorf("HTTP %s: %w", attempt(), sockets.error()));
    d.sockets = std::move(*sockets);
  }
  std::string current = url;
  long status = 0;
  for (int request = 1;; ++request) {
    if (request > 1 && !(server = httpURLServer(current)))
      return Fail(Errorf("HTTP %s: redirect to unsupported address %q", attempt(), text::redactedURL(current)));
    const std::string& host = server->host;
    if (host.starts_with("[")) return Fail(Errorf("HTTP %s: IPv6 hosts are not supported", attempt()));
    std::vector<std::string> addresses{host};
    if (!IPv4Addr::parse(host)) {
      looked = true;
      if (lookedUp) *lookedUp = true;
      if (!transport.resolve) return Fail(Errorf("HTTP %s: no resolver", attempt()));
      auto addrs = transport.resolve(ctx, host, dnsServer);
      if (!addrs) {
        if (Error err = ctx->err()) return Fail(err);
        return Fail(Error::WithCauses(Sprintf("HTTP %s: %v", attempt(), addrs.error()), {addrs.error()}));
      }
      if (addrs->empty()) return Fail(Errorf("HTTP %s: lookup %s: no such host", attempt(), host));
      addresses = std::move(*addrs);
    }
    if (server->scheme == "https" && !d.roots) {
      auto roots = clientTrustStore(ctx, {}, transport.roots);
      if (!roots) return Fail(roots.error());
      d.roots = std::move(*roots);
    }
    const Duration left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero())
      return Fail(Errorf("HTTP %s: %s", attempt(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    const Hop hop = requestOnce(current, *server, addresses, left, d);
    if (d.tooLarge) {
      return Fail(contentError(url, english().errorf("config.exclude_routes_list_too_large", {}, kRouteFeedMaxBytes)));
    }
    if (hop.rc != CURLE_OK) {
      if (Error err = ctx->err()) return Fail(err);
      Error cause = d.socketErr ? d.socketErr : Error::New(curl_easy_strerror(hop.rc));
      return Fail(Error::WithCauses(Sprintf("HTTP %s: %v", attempt(), cause), {cause}));
    }
    status = hop.status;
    if (status < 300 || status > 399 || hop.location.empty()) break;
    if (request >= kRouteFeedMaxRequests)
      return Fail(Errorf("HTTP %s: stopped after %d redirects", attempt(), kRouteFeedMaxRequests));
    current = hop.location;
  }
  if (status < 200 || status > 299) {
    return Fail(looked ? english().errorf("config.fetch_exclude_routes_returned_via_dns", {}, shown, label, status)
                       : english().errorf("config.fetch_exclude_routes_returned", {}, shown, status));
  }

  std::vector<std::string> lines;
  size_t start = 0;
  int number = 0;
  while (start < d.body.size()) {
    size_t end = d.body.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = d.body.size();
    ++number;
    if (end - start + (last ? 0 : 1) > kRouteFeedMaxLine) {
      return Fail(contentError(url, english().errorf("config.exclude_routes_line_too_long", {}, number)));
    }
    std::string line = text::trimSpace(std::string_view(d.body).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!isRouteEntry(line)) {
      return Fail(contentError(url, english().errorf("config.exclude_routes_line_not_route", {}, number,
                                                     Sprintf("%q", line.substr(0, 64)))));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<std::vector<std::string>> fetchRouteFeed(const ContextPtr& ctx, const RouteFeedFetch& fetch,
                                                const std::vector<std::string>& bootstrap) {
  std::vector<std::string> resolvers = {""};
  resolvers.insert(resolvers.end(), bootstrap.begin(), bootstrap.end());
  Error preferred, last;
  for (size_t i = 0; i < resolvers.size(); ++i) {
    if (Error err = ctx->err()) return Fail(err);
    bool lookedUp = false;
    auto lines = fetch(ctx, resolvers[i], lookedUp);
    if (lines) return lines;
    // No resolver had a part in this failure, so every other one would
    // meet it again; and a refused list is no better through another.
    if (!lookedUp || errorIs(lines.error(), errRouteFeedContent)) return Fail(lines.error());
    if (i == 0) preferred = lines.error();
    last = lines.error();
  }
  if (Error err = ctx->err()) return Fail(err);
  return Fail(english().errorf("config.fetch_exclude_routes_resolvers_failed", {preferred, last}, preferred, last));
}

RouteFeedTransport routeFeedTransportOver(RouteFeedDialer dialerFor) {
  RouteFeedTransport t;
  t.resolve = [dialerFor](const ContextPtr& ctx, const std::string& name,
                          const std::string& dnsServer) -> Result<std::vector<std::string>> {
    if (Error err = ctx->err()) return Fail(err);
    auto dialer = dialerFor(std::chrono::seconds(5));
    if (!dialer) return Fail(dialer.error());
    if (!dnsServer.empty()) dialer->resolverServers = {dnsServer};
    auto addrs = dialer->lookupIPv4(ctx, name);
    if (!addrs) return Fail(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.toString());
    return out;
  };
  t.sockets = [dialerFor]() -> Result<OutboundSockets> {
    auto dialer = dialerFor(std::chrono::seconds(5));
    if (!dialer) return Fail(dialer.error());
    return OutboundSockets(dialer->host, dialer->control);
  };
  return t;
}

Error loadRemoteExcludeRoutesUnbound(Config& config) {
  if (config.ExcludeRoutesURL.empty()) return {};
  if (!config.PhysicalInterface.empty()) {
    return routeFeedLoadError(
        config.ExcludeRoutesURL,
        Errorf("the list is fetched through the selected physical interface %s only when connecting",
               config.PhysicalInterface));
  }
  return loadRemoteExcludeRoutesContext(config, Background(), routeFeedTransportOver([](Duration limit) {
                                          PhysicalDialer plain;
                                          plain.timeout = limit;
                                          return Result<PhysicalDialer>(plain);
                                        }));
}

Error loadRemoteExcludeRoutesContext(Config& config, const ContextPtr& ctx, const RouteFeedTransport& transport) {
  if (Error err = ctx->err()) return err;
  if (config.ExcludeRoutesURL.empty()) return {};
  const std::string url = config.ExcludeRoutesURL;
  const auto& bootstrap = transport.bootstrapServers.empty() ? bootstrapDNSServers() : transport.bootstrapServers;
  auto lines = fetchRouteFeed(
      ctx,
      [&](const ContextPtr& c, const std::string& dns, bool& lookedUp) {
        return fetchExcludeRoutesViaDNSContext(c, url, dns, transport, &lookedUp);
      },
      bootstrap);
  if (!lines) return routeFeedLoadError(url, lines.error());
  std::set<std::string> seen(config.ExcludeRoutes.begin(), config.ExcludeRoutes.end());
  for (auto& line : *lines) {
    if (seen.insert(line).second) config.ExcludeRoutes.push_back(line);
  }
  return {};
}

}  // namespace tessaro
