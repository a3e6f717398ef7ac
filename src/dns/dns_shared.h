// Helpers the tunnel session uses for its DNS set-up: which domestic
// upstream addresses must be routed outside the tunnel, and which DNS
// servers the tunnel's DNS configuration uses.
#pragma once

#include <string>
#include <vector>

#include "base/dns_proxy_config.h"

namespace tessaro {

// The fixed resolvers the remote policy download resolves its host through,
// tried in order.
const std::vector<std::string>& bootstrapDNSServers();

// The IPv4 addresses the effective local upstreams are given by (a DNS
// over HTTPS one by the address in its URL), as their dialer reads them
// ("223.5.5.5" for "[::ffff:223.5.5.5]:53"), first-seen order, without
// repeats: the routes that keep them out of the tunnel. Entries without a
// port, given by name or by an IPv6 address are skipped.
std::vector<std::string> getCnUpstreamIPsFromConfig(const DnsProxyConfig& config);

// The servers of `upstreams` given by address over plain UDP or TCP
// ("host:port", the address as the dialer reads it): those that can be
// asked the names of the group's other servers.
std::vector<std::string> upstreamNameServers(const std::vector<dnspolicy::UpstreamConfig>& upstreams);

// Whether the server of `upstream` is given by a name (for DNS over HTTPS,
// its URL's host) rather than by an address.
bool upstreamGivenByName(const dnspolicy::UpstreamConfig& upstream);

// Whether a domestic upstream is pinned to the physical interface the
// session detected (no interface chosen, `config.detectedPhysical*`): one
// given by name is; no route could keep it out of a full tunnel.
bool pinnedToDetectedInterface(const DnsProxyConfig& config, const dnspolicy::UpstreamConfig& upstream);

struct VPNDNSSelection {
  std::vector<std::string> servers;
  std::string source;  // "configured override", "server IPCP", "configured fallback", "default fallback"
};

// `configured` is the configuration's `dns` list, `override` its
// `override_server_dns`, `negotiated` what IPCP obtained from the server.
VPNDNSSelection selectVPNDNSServers(const std::vector<std::string>& configured, bool override,
                                    const std::vector<std::string>& negotiated);

// Hands the heap's free pages back to the system (glibc's malloc_trim):
// once a long rule list is installed, the memory its parse used is free
// but would still count in the process's resident set.
void releaseFreedMemory();

}  // namespace tessaro
