/*
 * Resolves a server name under a single deadline, either by the host's general lookup or, when a
 * physical interface is configured, through a dialer made for that interface. resolve creates the
 * context both paths run under and decides how a failure is reported.
 */
#include "hostnet/server_resolver.h"

#include <cerrno>

#include "base/outbound_socket.h"
#include "hostnet/physical_interface.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

class HostResolver : public ServerAddressResolver {
 public:
  HostResolver(std::function<HostPtr()> host, const Config* config) : host_(std::move(host)), config_(config) {}

  Result<std::vector<std::string>> resolve(const std::string& name, Duration limit) override {
    auto limited = WithTimeout(Background(), limit);
    // Cancels the context on every way out, so its timer does not outlive the call.
    struct Cancel {
      CancelFunc cancel;
      ~Cancel() { cancel(); }
    } cancel{limited.cancel};
    Result<std::vector<std::string>> found = lookup(limited.ctx, name, limit);
    // Any failure after the deadline becomes ETIMEDOUT, whatever the lookup itself reported; an
    // answer that was found is still returned.
    if (!found && limited.ctx->err()) return Fail(Error::FromErrno(ETIMEDOUT, "resolve " + name));
    return found;
  }

 private:
  Result<std::vector<std::string>> lookup(const ContextPtr& ctx, const std::string& name, Duration limit) {
    const HostPtr host = host_();
    if (!config_ || config_->PhysicalInterface.empty()) {
      NameQuery query;
      query.timeout = limit;
      return OutboundSockets(host).lookup(ctx, name, query);
    }
    auto dialer = physicalDialer(config_, "udp", limit, PhysicalDialerOptions{host, {}});
    if (!dialer) return Fail(dialer.error());
    auto ips = dialer->lookupIPv4(ctx, name);
    if (!ips) return Fail(ips.error());
    std::vector<std::string> out;
    for (const IPv4Addr& ip : *ips) out.push_back(ip.toString());
    return out;
  }

  std::function<HostPtr()> host_;
  // Borrowed, and read anew at each lookup, so it must outlive the resolver.
  const Config* config_;
};

}  // namespace

std::shared_ptr<ServerAddressResolver> hostServerAddressResolver(std::function<HostPtr()> host, const Config* config) {
  return std::make_shared<HostResolver>(std::move(host), config);
}

}  // namespace tessaro
