#include "tunnel/route_feed_transport.h"

#include <netdb.h>
#include <netinet/in.h>

#include "hostnet/physical_interface.h"

namespace tessaro {

namespace {

Result<std::vector<std::string>> systemLookupIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Fail(Errorf("lookup %s: %s", host, std::string(gai_strerror(rc))));
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    out.push_back(IPv4Addr{ntohl(sin->sin_addr.s_addr)}.toString());
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

RouteFeedTransport routeFeedTransportFor(const Config* config, HostPtr host) {
  if (!host) host = processHost();
  auto dialerFor = [config, host](Duration limit) {
    PhysicalDialerOptions options;
    options.host = host;
    return physicalDialer(config, "tcp", limit, options);
  };
  RouteFeedTransport t;
  t.resolve = [dialerFor](const ContextPtr& ctx, const std::string& name,
                          const std::string& dnsServer) -> Result<std::vector<std::string>> {
    if (Error err = ctx->err()) return Fail(err);
    auto dialer = dialerFor(std::chrono::seconds(5));
    if (!dialer) return Fail(dialer.error());
    if (!dnsServer.empty()) dialer->resolverServers = {dnsServer};
    if (dialer->resolverServers.empty()) return systemLookupIPv4(name);
    auto addrs = dialer->lookupIPv4(name);
    if (!addrs) return Fail(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.toString());
    return out;
  };
  t.control = [dialerFor](const std::string& network, const std::string& address, int fd) -> Error {
    auto dialer = dialerFor(std::chrono::seconds(5));
    if (!dialer) return dialer.error();
    return dialer->control ? dialer->control(network, address, fd) : Error{};
  };
  return t;
}

std::function<Error(Config&)> remoteExcludeRoutesLoader(HostPtr host, ContextPtr parent) {
  return [host, parent](Config& config) {
    auto ctx = WithTimeout(parent ? parent : Background(), std::chrono::seconds(30));
    return loadRemoteExcludeRoutesContext(config, ctx.ctx, routeFeedTransportFor(&config, host));
  };
}

}  // namespace tessaro
