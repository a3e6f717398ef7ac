/*
 * Adapts a gateway manager to the session's data path: the mode is fixed at construction, while
 * packet checks and guarded writes go to the manager each time.
 */
#include "tunnel/session_gateway.h"

#include "gateway/gateway_manager.h"

namespace tessaro {

namespace {

class GatewayManagerSession : public SessionGateway {
 public:
  // A disabled gateway gets an empty mode, so a disabled section set to nat_services does not
  // restrict the session. The manager must not be null.
  GatewayManagerSession(const GatewayConfig& config, std::shared_ptr<GatewayManager> manager)
      : mode_(config.enabled ? config.normalized().mode : std::string()), manager_(std::move(manager)) {}

  std::string configuredMode() const override { return mode_; }
  bool AllowsPacket(std::span<const uint8_t> packet) override { return manager_->AllowsPacket(packet); }
  Error writeServicePacket(std::span<const uint8_t> packet, const std::function<Error()>& write,
                           const std::function<bool()>& current) override {
    // The manager's span is ignored because write takes no packet; write is captured by reference,
    // so it must run before this call returns.
    return manager_->writeServicePacket(packet, [&write](std::span<const uint8_t>) { return write(); }, current);
  }
  Outcome writeServiceReply(std::span<const uint8_t> ipv4Packet, const std::function<Error()>& write,
                            const std::function<bool()>& current) override {
    auto [admitted, err] =
        manager_->writeServiceReply(ipv4Packet, [&write](std::span<const uint8_t>) { return write(); }, current);
    return Outcome{admitted, err};
  }

 private:
  std::string mode_;
  std::shared_ptr<GatewayManager> manager_;
};

}  // namespace

std::shared_ptr<SessionGateway> newSessionGateway(const GatewayConfig& config, std::shared_ptr<GatewayManager> manager) {
  return std::make_shared<GatewayManagerSession>(config, std::move(manager));
}

}  // namespace tessaro
