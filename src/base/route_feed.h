// The direct-route list download: a plain-text list of destinations that
// bypass the tunnel, fetched before a connection and merged into
// `exclude_routes`. The download must work while the host's DNS may be
// broken, so it is tried first with the physical interface's own name
// resolution and then through each bootstrap resolver in turn.
//
// The list is outside input: it is read up to a bound, and a list with a
// line that is not an IPv4 address or prefix is refused whole, leaving the
// configured routes unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/dns_proxy_config.h"
#include "base/outbound_socket.h"
#include "base/physical_dialer.h"
#include "base/route_plan_limit.h"
#include "base/system_trust.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace tessaro {

// At most this much of a list is read; a longer one is refused. A list may
// hold as many routes as one connection can route, each written as long as
// a route can be and ended by CR LF, with room left for comments.
inline constexpr size_t kRouteFeedMaxBytes = 4 * 1024 * 1024;
static_assert(kRouteFeedMaxBytes >= kMaxDirectRoutes * (kLongestDirectRouteBytes + 2));
// A line longer than this (its end included) stops the read.
inline constexpr size_t kRouteFeedMaxLine = 64 * 1024;

// How one download reaches the network: the physical interface's binding
// and name resolution, over the dialers of routeFeedTransportOver (the
// session's are bound by the host network, tunnel/route_feed_transport.h);
// tests give local ones.
struct RouteFeedTransport {
  // The IPv4 addresses of `host` through `dnsServer` ("host:port"), or
  // through the interface's own (else the Mac's) name servers when empty.
  std::function<Result<std::vector<std::string>>(const ContextPtr& ctx, const std::string& host,
                                                 const std::string& dnsServer)>
      resolve;
  // How each connection's socket is opened (through the physical
  // interface when one is chosen); empty: where the process host's routes
  // send it.
  std::function<Result<OutboundSockets>()> sockets;
  // The resolvers tried after the interface's own; empty: bootstrapDNSServers().
  std::vector<std::string> bootstrapServers;
  // The roots an https list's server is verified against: the process's.
  std::shared_ptr<SystemTrustStore> roots = processSystemTrustStore();
};

// The fixed public resolvers used when the interface's own resolution
// fails (the direct-route list, the physical dialer, the DNS proxy's
// policy download); one process-wide list.
const std::vector<std::string>& bootstrapDNSServers();

// Wrapped by the error of a list refused for its content (too large, a
// line too long or not a route); such a list is not fetched again through
// the other resolvers.
extern const Error errRouteFeedContent;

// Wrapped by every error of a failed load (routeFeedLoadError): the window
// tells the list's failure from the server's by it.
extern const Error ErrRouteFeedLoad;

// The error of a failed load: its text is the catalogue's
// "config.fetch_exclude_routes_failed" with the address and the cause, in
// the process translator's language, rendered again in the window's; it
// wraps the cause and ErrRouteFeedLoad.
Error routeFeedLoadError(const std::string& url, const Error& cause);

// One attempt: GET `url` with its host resolved through `dnsServer`. Its
// texts name the resolver only when a name was looked up through it;
// `lookedUp`, when given, says whether one was (an address given as an IP
// literal needs none).
Result<std::vector<std::string>> fetchExcludeRoutesViaDNSContext(const ContextPtr& ctx, const std::string& url,
                                                                 const std::string& dnsServer,
                                                                 const RouteFeedTransport& transport,
                                                                 bool* lookedUp = nullptr);

// The resolver sequence: "" first, then the bootstrap servers. `fetch`
// sets `lookedUp` as fetchExcludeRoutesViaDNSContext does: a failure with
// no name looked up would repeat through every other resolver, so it ends
// the sequence as it is.
using RouteFeedFetch = std::function<Result<std::vector<std::string>>(const ContextPtr&, const std::string& dnsServer,
                                                                      bool& lookedUp)>;
Result<std::vector<std::string>> fetchRouteFeed(const ContextPtr& ctx, const RouteFeedFetch& fetch,
                                                const std::vector<std::string>& bootstrap);

// A fresh dialer of the physical interface with the given connect limit.
using RouteFeedDialer = std::function<Result<PhysicalDialer>(Duration limit)>;

// The transport over `dialerFor`'s dialers: a name is looked up through the
// dialer's own resolvers (the system's when it has none), or through the
// bootstrap server an attempt names; every socket gets the dialer's hook.
RouteFeedTransport routeFeedTransportOver(RouteFeedDialer dialerFor);

// The download a configuration load runs when its caller gives none: with
// no physical interface chosen the physical dialer is a plain one, which
// needs nothing of the host network, and the list is fetched through it,
// all attempts bounded by their own limits. A chosen interface can be
// reached only through the host network's transport, so such a record is
// refused with the fetch-failure text instead of fetched over whatever
// route the system picks.
Error loadRemoteExcludeRoutesUnbound(Config& config);

// Downloads `exclude_routes_url` and appends the new entries to
// `exclude_routes` (existing entries first, exact-text duplicates skipped).
Error loadRemoteExcludeRoutesContext(Config& config, const ContextPtr& ctx, const RouteFeedTransport& transport);

}  // namespace tessaro
