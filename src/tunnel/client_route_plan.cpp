// Too many routes are found before the dial: the route journal's own
// refusal of the routes the network set-up would install, asked of the
// profile, the downloaded direct-route list and the host as they are now,
// so that no connection, PPP or tunnel comes up only to be torn down (and
// no readiness wait runs out first on a slow machine). The journal's check
// at set-up stays the last word.
#include "dns/dns_shared.h"
#include "tunnel/client.h"

namespace tessaro {

Error Harborline::checkRoutePlanBeforeDial() {
  // The advanced managers and user-space routing leave the host's routes alone.
  if (!config || !networkManager || advancedModeEnabled(*config) || config->UserspaceRouting) return {};
  // Set-up keeps the domestic DNS upstreams given by address outside the
  // tunnel by adding them to the direct routes.
  std::vector<std::string> appended;
  if (config->DnsProxyConfig.Enabled) appended = getCnUpstreamIPsFromConfig(config->DnsProxyConfig);
  Error err = networkManager->checkRoutePlanSize(appended);
  if (err) logErrorText(err);
  return err;
}

}  // namespace tessaro
