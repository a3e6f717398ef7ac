/*
 * Builds the route list download on TCP connections from the physical dialer; the loader makes a
 * new transport for each call.
 */
#include "tunnel/route_feed_transport.h"

#include "hostnet/physical_interface.h"

namespace tessaro {

RouteFeedTransport routeFeedTransportFor(const Config* config, HostPtr host) {
  if (!host) host = processHost();
  // The config pointer is kept and passed on at each dial, so the config must outlive the
  // transport.
  return routeFeedTransportOver([config, host](Duration limit) {
    PhysicalDialerOptions options;
    options.host = host;
    return physicalDialer(config, "tcp", limit, options);
  });
}

std::function<Error(Config&)> remoteExcludeRoutesLoader(HostPtr host, ContextPtr parent) {
  return [host, parent](Config& config) {
    auto ctx = WithTimeout(parent ? parent : Background(), std::chrono::seconds(30));
    return loadRemoteExcludeRoutesContext(config, ctx.ctx, routeFeedTransportFor(&config, host));
  };
}

}  // namespace tessaro
