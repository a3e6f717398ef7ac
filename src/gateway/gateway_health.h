// The running gateway's self-check and the LAN reachability probe: what the
// gateway installed (forwarding, return routes, its firewall rules in front)
// is compared with the journal, and a LAN host is reached from the LAN
// interface's own address. Checks never change the host.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_manager.h"
#include "platform/interfaces.h"
#include "runtime/context.h"

namespace tessaro {

// A runner that runs every command under the check's own context, whatever
// context the caller hands it.
class gatewayContextRunner : public GatewayRunner {
 public:
  gatewayContextRunner(ContextPtr ctx, std::shared_ptr<GatewayRunner> runner)
      : ctx_(std::move(ctx)), runner_(std::move(runner)) {}
  GatewayOutput Run(const ContextPtr&, const GatewayCommand& command) override { return runner_->Run(ctx_, command); }

 private:
  ContextPtr ctx_;
  std::shared_ptr<GatewayRunner> runner_;
};

// "-A CHAIN a b c" lines of "iptables -S" as their arguments after the
// chain name, quotes removed from every field.
std::vector<std::vector<std::string>> iptablesRuleLines(const std::string& output);

using GatewayAddressQuery = std::function<Result<std::vector<std::string>>(const NetworkInterface&)>;
// The LAN interface's own address whose network holds the target.
Result<std::array<uint8_t, 4>> selectGatewayLANSource(const std::string& lanInterface, IPv4Addr target,
                                                      const std::vector<NetworkInterface>& interfaces,
                                                      const GatewayAddressQuery& addresses);
Result<std::array<uint8_t, 4>> gatewayLANSource(InterfaceLister& lister, const std::string& lanInterface,
                                                IPv4Addr target);
// A TCP connection to the target from the LAN interface's address, closed
// at once; 2 s at most, and no longer than ctx.
Error probeGatewayLAN(const ContextPtr& ctx, InterfaceLister& lister, const std::string& lanInterface,
                      const std::string& cidr, const std::string& target);

}  // namespace tessaro
