// Pointing the system DNS into the tunnel: the baseline service's DNS is
// written under an ownership record, then IPv6 is turned off when managed.
#include "hostnet/dns_ownership.h"
#include "hostnet/network.h"

namespace tessaro {

Error NetworkManager::SetupDNS() {
  if (config && config->DNS.empty()) {
    logKey(LevelDebug, "network.skip_dns_setup");
    return {};
  }
  if (config) logKey(LevelDebug, "network.setting_dns_servers", config->DNS);
  return setupDNSMacOS();
}

Error NetworkManager::setupDNSMacOS() {
  if (Error err = setupOwnedServiceDNS()) return err;
  // IPv6 off only keeps AAAA queries from bypassing the proxy; the DNS
  // change stands without it.
  if (Error err = disableIPv6ForDNS()) logKey(LevelWarn, "disable_ipv6_failed", err);
  return {};
}

}  // namespace tessaro
