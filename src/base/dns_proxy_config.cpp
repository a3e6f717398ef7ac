#include "base/dns_proxy_config.h"

namespace tessaro {

namespace {

std::vector<dnspolicy::UpstreamConfig> defaultUpstreams(const char* first, const char* second) {
  return {
      dnspolicy::upstream(first, "udp", 5),
      dnspolicy::upstream(second, "udp", 5),
  };
}

}  // namespace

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

const std::vector<dnspolicy::UpstreamConfig>& DnsProxyConfig::EffectiveLocalUpstreams() const {
  return LocalUpstreams.empty() ? CnUpstreams : LocalUpstreams;
}

const std::vector<dnspolicy::UpstreamConfig>& DnsProxyConfig::EffectiveRemoteUpstreams() const {
  return RemoteUpstreams.empty() ? GlobalUpstreams : RemoteUpstreams;
}

}  // namespace tessaro
