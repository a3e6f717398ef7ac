/*
 * Supplies the built-in DNS proxy settings and the small rules for reading a record: protocol
 * words, which of two upstream lists counts, a socket's network name. The defaults are built anew
 * on each call, and the test for the built-in domestic list compares with such a record, so the
 * addresses stand in one place.
 */
#include "base/dns_proxy_config.h"

#include <sys/socket.h>

namespace tessaro {

namespace {

std::vector<dnspolicy::UpstreamConfig> defaultUpstreams(const char* first, const char* second) {
  return {
      dnspolicy::upstream(first, "udp", 5),
      dnspolicy::upstream(second, "udp", 5),
  };
}

}  // namespace

namespace dnspolicy {

UpstreamProto ParseProto(std::string_view word) {
  if (word == "tcp" || word == "TCP") return UpstreamProto::tcp;
  if (word == "dot" || word == "DoT" || word == "DOT" || word == "tls") return UpstreamProto::dot;
  if (word == "doh" || word == "DoH" || word == "DOH" || word == "https") return UpstreamProto::doh;
  return UpstreamProto::udp;
}

}  // namespace dnspolicy

DnsProxyConfig DefaultDnsProxyConfig() {
  DnsProxyConfig c;
  c.Listen = "127.0.0.1:53";
  c.CacheSize = 4096;
  c.TimeoutMs = 3000;
  c.LocalCountry = "CN";
  c.StatsInterval = 300;
  c.LocalUpstreams = defaultUpstreams("223.5.5.5:53", "119.29.29.29:53");
  c.RemoteUpstreams = defaultUpstreams("8.8.8.8:53", "1.1.1.1:53");
  c.CnUpstreams = c.LocalUpstreams;
  c.GlobalUpstreams = c.RemoteUpstreams;
  return c;
}

bool isDefaultDomesticUpstreams(const std::vector<dnspolicy::UpstreamConfig>& upstreams) {
  // Order and every field count: the same two servers swapped, or one with another weight, are no
  // longer the default.
  return upstreams == DefaultDnsProxyConfig().LocalUpstreams;
}

const std::vector<dnspolicy::UpstreamConfig>& DnsProxyConfig::EffectiveLocalUpstreams() const {
  // The reference points into this record and lasts no longer than it.
  return LocalUpstreams.empty() ? CnUpstreams : LocalUpstreams;
}

const std::vector<dnspolicy::UpstreamConfig>& DnsProxyConfig::EffectiveRemoteUpstreams() const {
  return RemoteUpstreams.empty() ? GlobalUpstreams : RemoteUpstreams;
}

std::string socketNetworkName(int fd) {
  int type = 0;
  socklen_t typeLen = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen);
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  // An IPv6 datagram socket gives "udp6"; any type but SOCK_DGRAM counts as tcp.
  return std::string(type == SOCK_DGRAM ? "udp" : "tcp") + (local.ss_family == AF_INET6 ? "6" : "4");
}

}  // namespace tessaro
