// Reading the system DNS on macOS: the primary service's servers first, the
// resolver dump second; and the filter for addresses worth restoring.
#include <cctype>

#include "hostnet/ip_text.h"
#include "hostnet/network.h"
#include "hostnet/network_dns.h"
#include "hostnet/tool_text.h"
#include "platform/mac_tools.h"

namespace tessaro {

namespace {

using tooltext::trim;

bool listed(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

}  // namespace

std::vector<std::string> filterRestorableDNSServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& entry : servers) {
    std::string s = trim(entry);
    if (s.empty() || !parsesAsIP(s) || isLoopbackIP(s) || listed(out, s)) continue;
    out.push_back(s);
  }
  return out;
}

Result<std::vector<std::string>> NetworkManager::GetCurrentSystemDNS() {
  SourcedDNS r = GetCurrentSystemDNSWithSource();
  if (r.err) return Fail(r.err);
  return r.servers;
}

NetworkManager::SourcedDNS NetworkManager::GetCurrentSystemDNSWithSource() {
  auto live = getCurrentSystemDNSLive();
  // A failed read still goes on, with an empty list and its error, so that the cache can answer
  // for it; the error reaches the caller only when the cache has nothing usable.
  if (!live) return cacheOrFallbackSystemDNS({}, live.error());
  return cacheOrFallbackSystemDNS(*live, {});
}

Result<std::vector<std::string>> NetworkManager::getCurrentSystemDNSLive() {
  auto raw = getCurrentSystemDNSMacOS();
  if (!raw) return Fail(raw.error());
  // A list that the filter empties is still a success here; the cache step treats it like a read
  // that found nothing.
  return filterRestorableDNSServers(*raw);
}

NetworkManager::SourcedDNS NetworkManager::cacheOrFallbackSystemDNS(const std::vector<std::string>& servers,
                                                                    const Error& err) {
  // The profile is detected, which runs system tools, before the next step takes dnsCacheMu, so
  // the lock is not held while they run.
  auto profile = systemDNSCacheProfile();
  // Without an identity, the blank profile and its error make the cached list stale: fresh servers
  // are still returned, but nothing cached can stand in for them.
  if (!profile) return cacheOrFallbackSystemDNSForProfile(servers, err, PhysicalNetworkProfile{}, profile.error());
  return cacheOrFallbackSystemDNSForProfile(servers, err, *profile, {});
}

Result<std::vector<std::string>> NetworkManager::getCurrentSystemDNSMacOS() {
  auto fromServices = getCurrentSystemDNSMacOSFromServices();
  // An error from the services is dropped here; the answer is then whatever the resolver dump
  // yields, list or error.
  if (fromServices && !fromServices->empty()) return fromServices;
  return getCurrentSystemDNSMacOSFromScutil();
}

Result<std::vector<std::string>> NetworkManager::getCurrentSystemDNSMacOSFromServices() {
  auto services = getConfiguredNetworkServices();
  if (!services) return Fail(services.error());
  auto chosen = filterMainNetworkServices(*services);
  if (chosen.empty()) chosen = *services;
  std::vector<std::string> result;
  for (const auto& service : chosen) {
    auto dns = getDNSForCurrentSystemService(service);
    // One unreadable service does not spoil the rest; the method fails only when none of them
    // yields an address.
    if (!dns) continue;
    for (const auto& addr : *dns)
      if (parsesAsIP(addr) && !isLoopbackIP(addr) && !listed(result, addr)) result.push_back(addr);
  }
  if (result.empty()) return Fail(Error::New("no dns servers found for primary network services"));
  return result;
}

Result<std::vector<std::string>> NetworkManager::getCurrentSystemDNSMacOSFromScutil() {
  CommandOutput r = runDirectCommand(mactools::kScutil, {"--dns"});
  if (r.err) return Fail(r.err);
  std::vector<std::string> result;
  size_t start = 0;
  // The bound is <= so that a last line without a newline is read too; nl is then the size, and
  // start moves past it.
  while (start <= r.output.size()) {
    size_t nl = r.output.find('\n', start);
    if (nl == std::string::npos) nl = r.output.size();
    std::string line = trim(std::string_view(r.output).substr(start, nl - start));
    start = nl + 1;
    if (!line.starts_with("nameserver[")) continue;
    // Cutting at the first colon keeps an IPv6 address whole: "nameserver[0] : 2001:db8::1" gives
    // "2001:db8::1".
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string addr = trim(line.substr(colon + 1));
    if (parsesAsIP(addr) && !isLoopbackIP(addr) && !listed(result, addr)) result.push_back(addr);
  }
  return result;
}

Result<std::vector<std::string>> NetworkManager::getConfiguredNetworkServices() {
  return getNetworkServicesScutil();
}

Result<std::vector<std::string>> NetworkManager::getDNSForCurrentSystemService(const std::string& service) {
  ServiceDNS dns = getDNSConfigurationForService(service);
  if (dns.err) return Fail(dns.err);
  return dns.servers;
}

}  // namespace tessaro
