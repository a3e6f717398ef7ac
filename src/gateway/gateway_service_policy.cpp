// The service grant set of "nat_services": admits inbound packets to granted
// services, records their flows, and admits only the replies of those flows.
#include <mutex>
#include <set>
#include <tuple>

#include "gateway/gateway_manager.h"

namespace tessaro {

namespace {

// Flows kept at most; a full table admits no new flow (existing ones keep
// working), so a flood of opening packets cannot exhaust memory.
constexpr size_t kMaxFlows = 4096;

struct Header {
  uint8_t proto = 0;
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
};

std::optional<Header> parse(std::span<const uint8_t> p) {
  if (!gatewayIPv4WellFormed(p)) return std::nullopt;
  size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  bool fragment = ((p[6] & 0x1F) | p[7]) != 0 || (p[6] & 0x20) != 0;
  Header h;
  h.proto = p[9];
  if ((h.proto != 6 && h.proto != 17) || fragment || p.size() < ihl + 4) return std::nullopt;
  auto rd = [&](size_t at) {
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
  };
  h.src = rd(12);
  h.dst = rd(16);
  h.sport = static_cast<uint16_t>((p[ihl] << 8) | p[ihl + 1]);
  h.dport = static_cast<uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
  return h;
}

using FlowKey = std::tuple<uint8_t, uint32_t, uint16_t, uint32_t, uint16_t>;  // proto, visitor, port, service, port

class ServicePolicy : public GatewayServicePolicy {
 public:
  explicit ServicePolicy(std::set<std::tuple<uint32_t, uint8_t, uint16_t>> grants) : grants_(std::move(grants)) {}

  bool allowInbound(std::span<const uint8_t> packet) override {
    auto h = parse(packet);
    if (!h || !grants_.count({h->dst, h->proto, h->dport})) return false;
    std::lock_guard lk(mu_);
    FlowKey key{h->proto, h->src, h->sport, h->dst, h->dport};
    lastCreated_.reset();
    if (flows_.count(key)) return true;
    if (flows_.size() >= kMaxFlows) return false;
    flows_.insert(key);
    lastCreated_ = key;
    return true;
  }

  void discardInbound(std::span<const uint8_t> packet) override {
    auto h = parse(packet);
    if (!h) return;
    std::lock_guard lk(mu_);
    FlowKey key{h->proto, h->src, h->sport, h->dst, h->dport};
    if (lastCreated_ == key) flows_.erase(key);
    lastCreated_.reset();
  }

  bool allowReturn(std::span<const uint8_t> packet) override {
    auto h = parse(packet);
    if (!h || !grants_.count({h->src, h->proto, h->sport})) return false;
    std::lock_guard lk(mu_);
    return flows_.count(FlowKey{h->proto, h->dst, h->dport, h->src, h->sport}) > 0;
  }

 private:
  const std::set<std::tuple<uint32_t, uint8_t, uint16_t>> grants_;
  std::mutex mu_;
  std::set<FlowKey> flows_;
  std::optional<FlowKey> lastCreated_;
};

}  // namespace

Result<std::shared_ptr<GatewayServicePolicy>> newGatewayServicePolicy(const std::vector<GatewayServiceGrant>& grants) {
  if (auto err = validateGatewayServiceGrants(grants)) return Fail(err);
  std::set<std::tuple<uint32_t, uint8_t, uint16_t>> set;
  for (const auto& g : grants) {
    auto addr = IPv4Addr::parse(g.address);
    if (!addr) return Fail(addr.error());
    set.insert({addr->value, static_cast<uint8_t>(g.protocol == "tcp" ? 6 : 17), static_cast<uint16_t>(g.port)});
  }
  return std::make_shared<ServicePolicy>(std::move(set));
}

}  // namespace tessaro
