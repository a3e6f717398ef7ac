// Too many routes are found before the dial: the route journal's own
// refusal of the routes the network set-up would install, asked of the
// profile, the downloaded direct-route list and the host as they are now,
// so that no connection, PPP or tunnel comes up only to be torn down (and
// no readiness wait runs out first on a slow machine). The journal's check
// at set-up stays the last word.
#include <algorithm>

#include "dns/dns_shared.h"
#include "hostnet/network.h"
#include "tunnel/client.h"
#include "tunnel/route_plan_check.h"

namespace tessaro {

bool sessionManagesHostRoutes(const Config& config) {
  return !advancedModeEnabled(config) && !config.UserspaceRouting;
}

std::vector<std::string> domesticUpstreamDirectRoutes(const Config& config) {
  std::vector<std::string> added;
  if (!config.DnsProxyConfig.Enabled) return added;
  const auto holds = [](const std::vector<std::string>& list, const std::string& ip) {
    return std::find(list.begin(), list.end(), ip) != list.end();
  };
  for (auto& ip : getCnUpstreamIPsFromConfig(config.DnsProxyConfig))
    if (!holds(config.ExcludeRoutes, ip) && !holds(added, ip)) added.push_back(std::move(ip));
  return added;
}

Error routePlanRefusal(NetworkManager& manager, const Config& config, bool alone) {
  if (!sessionManagesHostRoutes(config)) return {};
  return manager.checkRoutePlanSize(domesticUpstreamDirectRoutes(config), alone);
}

Error Harborline::checkRoutePlanBeforeDial() {
  if (!config || !networkManager) return {};
  Error err = routePlanRefusal(*networkManager, *config);
  if (err) logErrorText(err);
  return err;
}

}  // namespace tessaro
