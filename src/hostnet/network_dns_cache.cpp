// The last good system DNS list per physical network (kept 30 s), and the
// derived upstream lists installed into the DNS proxy configuration.
#include "hostnet/ip_text.h"
#include "hostnet/network.h"
#include "hostnet/network_dns.h"

namespace tessaro {

namespace {

constexpr auto kDNSCacheMaxAge = std::chrono::seconds(30);

}  // namespace

bool sameDNSCacheNetwork(const PhysicalNetworkProfile& a, const PhysicalNetworkProfile& b) {
  if (a.ServiceName.empty() || a.InterfaceName.empty() || !parsesAsIP(a.Router) || isUnspecifiedIP(a.Router))
    return false;
  return a.ServiceName == b.ServiceName && a.InterfaceName == b.InterfaceName &&
         a.InterfaceIndex == b.InterfaceIndex && a.InterfaceGUID == b.InterfaceGUID && a.Router == b.Router &&
         a.SSID == b.SSID && a.IPAddress == b.IPAddress && a.SubnetMask == b.SubnetMask;
}

Result<PhysicalNetworkProfile> NetworkManager::systemDNSCacheProfile() {
  if (!config) return Fail(Error::New("physical network identity unavailable"));
  return managedPhysicalProfile();
}

NetworkManager::SourcedDNS NetworkManager::cacheOrFallbackSystemDNSForProfile(const std::vector<std::string>& servers,
                                                                              const Error& readErr,
                                                                              const PhysicalNetworkProfile& profile,
                                                                              const Error& profileErr) {
  WallTime now = clock_->now();
  std::lock_guard lock(dnsCacheMu);
  bool validIdentity = profileErr.ok() && sameDNSCacheNetwork(profile, profile);
  bool stale = !profileErr.ok() || !sameDNSCacheNetwork(dnsCacheProfile, profile) || now < dnsCacheTime ||
               now - dnsCacheTime > kDNSCacheMaxAge;
  if (stale) {
    lastKnownSystemDNS.clear();
    dnsCacheTime = WallTime{};
  }
  if (readErr.ok() && !servers.empty()) {
    lastKnownSystemDNS = servers;
    dnsCacheProfile = profile;
    if (validIdentity) dnsCacheTime = now;
    return SourcedDNS{servers, "live", {}};
  }
  if (validIdentity && dnsCacheTime != WallTime{} && !lastKnownSystemDNS.empty()) {
    if (readErr) logKey(LevelDebug, "network.current_system_dns_failed_using_cache", lastKnownSystemDNS);
    else logKey(LevelDebug, "network.current_system_dns_empty_using_cache", lastKnownSystemDNS);
    return SourcedDNS{lastKnownSystemDNS, "cached", {}};
  }
  return SourcedDNS{servers, "", readErr};
}

void NetworkManager::clearDerivedDNSUpstreams(DnsProxyConfig& proxy) {
  if (derivedDNSUpstreams.empty()) return;
  // A list someone changed since it was installed is theirs now.
  if (proxy.LocalUpstreams == derivedDNSUpstreams) proxy.LocalUpstreams = configuredLocalUpstreams;
  if (proxy.CnUpstreams == derivedDNSUpstreams) proxy.CnUpstreams = configuredCNUpstreams;
  derivedDNSUpstreams.clear();
}

void NetworkManager::setDerivedDNSUpstreams(DnsProxyConfig& proxy,
                                            const std::vector<dnspolicy::UpstreamConfig>& upstreams) {
  clearDerivedDNSUpstreams(proxy);
  configuredLocalUpstreams = proxy.LocalUpstreams;
  configuredCNUpstreams = proxy.CnUpstreams;
  derivedDNSUpstreams = upstreams;
  proxy.LocalUpstreams = upstreams;
  proxy.CnUpstreams = upstreams;
}

std::vector<dnspolicy::UpstreamConfig> NetworkManager::configuredDomesticUpstreams(const DnsProxyConfig& proxy) const {
  using List = std::vector<dnspolicy::UpstreamConfig>;
  auto configured = [&](const List& now, const List& saved) -> const List& {
    return !derivedDNSUpstreams.empty() && now == derivedDNSUpstreams ? saved : now;
  };
  const auto& local = configured(proxy.LocalUpstreams, configuredLocalUpstreams);
  const auto& domestic = local.empty() ? configured(proxy.CnUpstreams, configuredCNUpstreams) : local;
  // The built-in list is what a profile holds until its user names one: the
  // physical network's name servers replace it while connected. A user who
  // typed exactly that list cannot be told from one who left it.
  if (isDefaultDomesticUpstreams(domestic)) return {};
  return domestic;
}

}  // namespace tessaro
