#include "dns/dns_shared.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "base/config.h"

namespace tessaro {

namespace {

bool splitHostPort(const std::string& addr, std::string& host) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return false;
  host = addr.substr(0, colon);
  return true;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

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
    std::string host;
    if (!splitHostPort(u.Addr, host) || !isIPLiteral(host)) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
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
