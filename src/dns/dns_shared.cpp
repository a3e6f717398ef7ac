#include "dns/dns_shared.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/config.h"
#include "base/curl_host_pin.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "runtime/dial_address.h"
#include "runtime/host_port.h"

namespace tessaro {

namespace {

// Dotted text of an IPv4 (or IPv4-mapped IPv6) global unicast address; "" otherwise.
std::string globalIPv4(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) != 1) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return "";
    std::memcpy(&a4, a6.s6_addr + 12, 4);
  }
  uint32_t v = ntohl(a4.s_addr);
  bool global = v != 0 && (v >> 24) != 127 && (v >> 16) != 0xA9FE && (v >> 28) != 0xE && v != 0xFFFFFFFFu;
  if (!global) return "";
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return buf;
}

// The server an upstream's exchanges go to, as its dialer reads it: its
// "host:port", or for DNS over HTTPS its URL's host and port. Nothing when
// it cannot be read.
std::optional<DialAddress> upstreamServer(const dnspolicy::UpstreamConfig& upstream) {
  if (dnspolicy::ParseProto(upstream.Proto) != dnspolicy::UpstreamProto::doh) {
    auto at = parseDialAddress(upstream.Addr);
    return at ? std::optional(std::move(*at)) : std::nullopt;
  }
  auto server = httpURLServer(upstream.Addr);
  if (!server) return std::nullopt;
  std::string host = server->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto at = parseDialAddress(joinHostPort(host, server->port));
  return at ? std::optional(std::move(*at)) : std::nullopt;
}

}  // namespace

std::vector<std::string> getCnUpstreamIPsFromConfig(const DnsProxyConfig& config) {
  std::vector<std::string> out;
  for (const auto& u : config.EffectiveLocalUpstreams()) {
    auto at = upstreamServer(u);
    // The routes kept out of the tunnel are IPv4 routes, and the tunnel
    // carries IPv4 only: an IPv6 upstream never enters it.
    if (!at || !at->ip || at->ip->family() != AF_INET) continue;
    const std::string host = at->dialedHost();
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

std::vector<std::string> upstreamNameServers(const std::vector<dnspolicy::UpstreamConfig>& upstreams) {
  std::vector<std::string> out;
  for (const auto& u : upstreams) {
    const auto proto = dnspolicy::ParseProto(u.Proto);
    if (proto != dnspolicy::UpstreamProto::udp && proto != dnspolicy::UpstreamProto::tcp) continue;
    auto at = upstreamServer(u);
    if (at && at->ip) out.push_back(joinHostPort(at->dialedHost(), at->port));
  }
  return out;
}

bool upstreamGivenByName(const dnspolicy::UpstreamConfig& upstream) {
  auto at = upstreamServer(upstream);
  return at && !at->ip && !at->host.empty();
}

bool pinnedToDetectedInterface(const DnsProxyConfig& config, const dnspolicy::UpstreamConfig& upstream) {
  const std::string& address = config.detectedPhysicalBindAddr;
  // A source address of the user's own that is not the interface's keeps
  // the server where the user sent it.
  return !address.empty() && config.detectedPhysicalDialControl && upstreamGivenByName(upstream) &&
         (upstream.BindAddr.empty() || upstream.BindAddr == address);
}

VPNDNSSelection selectVPNDNSServers(const std::vector<std::string>& configured, bool override,
                                    const std::vector<std::string>& negotiated) {
  if (override && !configured.empty()) return {configured, "configured override"};
  std::vector<std::string> fromServer;
  for (const auto& n : negotiated) {
    std::string ip = globalIPv4(n);
    if (!ip.empty() && std::find(fromServer.begin(), fromServer.end(), ip) == fromServer.end()) fromServer.push_back(ip);
  }
  if (!fromServer.empty()) return {fromServer, "server IPCP"};
  if (!configured.empty()) return {configured, "configured fallback"};
  return {DefaultConfig().DNS, "default fallback"};
}

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace tessaro
