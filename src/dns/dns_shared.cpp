#include "dns/dns_shared.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "base/config.h"
#include "base/curl_host_pin.h"
#include "dns/dnspolicy/dns_upstream.h"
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

}  // namespace

std::vector<std::string> getCnUpstreamIPsFromConfig(const DnsProxyConfig& config) {
  std::vector<std::string> out;
  for (const auto& u : config.EffectiveLocalUpstreams()) {
    auto hp = splitHostPort(u.Addr);
    if (!hp || !isIPLiteral(hp->first)) continue;
    const std::string& host = hp->first;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

std::vector<std::string> upstreamNameServers(const std::vector<dnspolicy::UpstreamConfig>& upstreams) {
  std::vector<std::string> out;
  for (const auto& u : upstreams) {
    const auto proto = dnspolicy::ParseProto(u.Proto);
    if (proto != dnspolicy::UpstreamProto::udp && proto != dnspolicy::UpstreamProto::tcp) continue;
    auto hp = splitHostPort(u.Addr);
    if (hp && isIPLiteral(hp->first)) out.push_back(u.Addr);
  }
  return out;
}

bool upstreamGivenByName(const dnspolicy::UpstreamConfig& upstream) {
  std::string host;
  if (dnspolicy::ParseProto(upstream.Proto) == dnspolicy::UpstreamProto::doh) {
    auto server = httpURLServer(upstream.Addr);
    if (!server || server->host.starts_with("[")) return false;
    host = server->host;
  } else {
    auto hp = splitHostPort(upstream.Addr);
    if (!hp) return false;
    host = hp->first;
  }
  return !host.empty() && !isIPLiteral(host);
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
