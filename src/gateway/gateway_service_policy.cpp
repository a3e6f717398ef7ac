/*
 * Decides packet by packet whether traffic may pass between clients and granted services, keeping
 * a table of flows. Each packet is parsed strictly, mapped to a key with the client first and the
 * service second, checked against the grants and then judged by admitFlow. Only a client can open
 * a flow; return packets need a live entry. The table is guarded by mu_, and expired entries go
 * when their key is next used or during a sweep of a full table.
 */
#include "gateway/gateway_service_policy.h"

#include <chrono>

namespace tessaro {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;
constexpr uint8_t kTCP = 6, kUDP = 17;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool gatewayServiceUnicastAddress(uint32_t a) {
  IPv4Addr addr;
  addr.value = a;
  uint32_t first = a >> 24;
  return addr.isGlobalUnicast() && first >= 1 && first <= 223;
}

std::optional<gatewayServicePacket> parseGatewayServicePacket(std::span<const uint8_t> p) {
  // 0x45 means IPv4 with a 20-byte header, so packets with IP options are refused and the
  // transport header always starts at offset 20.
  if (p.size() < 20 || p[0] != 0x45) return std::nullopt;
  if (be16(&p[2]) != p.size()) return std::nullopt;
  // The mask ignores only the don't-fragment bit: 0x4000 passes, while 0x2000 (more fragments) or
  // any offset fails. Later fragments carry no ports to check.
  if ((be16(&p[6]) & 0xBFFF) != 0) return std::nullopt;
  gatewayServicePacket out;
  out.sourceAddress = be32(&p[12]);
  out.destinationAddress = be32(&p[16]);
  if (!gatewayServiceUnicastAddress(out.sourceAddress) || !gatewayServiceUnicastAddress(out.destinationAddress)) {
    return std::nullopt;
  }
  const uint8_t* t = p.data() + 20;
  const size_t len = p.size() - 20;
  out.protocol = p[9];
  if (out.protocol == kTCP) {
    if (len < 20) return std::nullopt;
    // The upper four bits count 32-bit words: 5 gives 20 bytes, the minimum, and the header must
    // fit in the segment.
    size_t header = size_t{static_cast<uint8_t>(t[12] >> 4)} * 4;
    if (header < 20 || header > len) return std::nullopt;
    uint8_t flags = t[13];
    if ((flags & kSYN) && (flags & (kFIN | kRST))) return std::nullopt;
    out.tcpFlags = flags;
    out.tcpSequence = be32(t + 4);
    out.tcpPayloadLen = len - header;
  } else if (out.protocol == kUDP) {
    if (len < 8 || be16(t + 4) != len) return std::nullopt;
  } else {
    return std::nullopt;
  }
  out.sourcePort = be16(t);
  out.destinationPort = be16(t + 2);
  if (out.sourcePort == 0 || out.destinationPort == 0) return std::nullopt;
  return out;
}

Duration gatewayServicePolicy::Flow::idleLimit(uint8_t protocol) const {
  // An established TCP flow keeps the long limit until both sides have sent FIN; half-open and
  // closing flows and UDP get 30 seconds.
  if (protocol == kTCP && tcpEstablished && !(clientFIN && serviceFIN)) return 900s;
  return 30s;
}

bool gatewayServicePolicy::allowInbound(std::span<const uint8_t> packet) {
  auto p = parseGatewayServicePacket(packet);
  if (!p) return false;
  FlowKey key{p->sourceAddress, p->sourcePort, {p->destinationAddress, p->destinationPort, p->protocol}};
  if (!granted(key.service)) return false;
  return admitFlow(key, *p, false);
}

bool gatewayServicePolicy::allowReturn(std::span<const uint8_t> packet) {
  auto p = parseGatewayServicePacket(packet);
  if (!p) return false;
  // Source and destination swap places here, so a reply finds the entry its request created.
  FlowKey key{p->destinationAddress, p->destinationPort, {p->sourceAddress, p->sourcePort, p->protocol}};
  if (!granted(key.service)) return false;
  return admitFlow(key, *p, true);
}

void gatewayServicePolicy::discardInbound(std::span<const uint8_t> packet) {
  auto p = parseGatewayServicePacket(packet);
  if (!p) return;
  std::lock_guard lk(mu_);
  flows_.erase(FlowKey{p->sourceAddress, p->sourcePort, {p->destinationAddress, p->destinationPort, p->protocol}});
}

bool gatewayServicePolicy::admitFlow(const FlowKey& key, const gatewayServicePacket& packet, bool returning) {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_->monotonicNow();
  // Works on a copy that is stored only at the end, so a refused packet neither alters the flow
  // nor extends its life.
  std::optional<Flow> flow;
  if (auto it = flows_.find(key); it != flows_.end()) {
    if (it->second.expires > now) flow = it->second;
    else flows_.erase(it);
  }
  const bool tcp = packet.protocol == kTCP;
  const uint8_t f = packet.tcpFlags & (kFIN | kSYN | kRST | kACK);
  if (!flow) {
    if (returning) return false;
    // Only a bare SYN opens a TCP flow; a stray ACK or a SYN with ACK does not.
    if (tcp && f != kSYN) return false;
    if (!hasFlowCapacity(now)) return false;
    flow = Flow{};
  }
  if (tcp) {
    if (returning && (packet.tcpFlags & (kACK | kRST)) == 0) return false;
    // A repeated SYN with the same sequence, say 1000 twice, keeps the flow; a different one, say
    // 2000, means the port is reused and starts over. The count test covers new flows, whose
    // clientSYN is not set yet.
    if (!returning && f == kSYN && (!flows_.count(key) || flow->clientSYN != packet.tcpSequence)) {
      flow = Flow{};
      flow->clientSYN = packet.tcpSequence;
    }
    if (!flow->tcpEstablished && returning) {
      if (f == (kSYN | kACK)) {
        flow->tcpEstablished = true;
      } else if (f == (kRST | kACK)) {
        // The service refused the connection: the entry goes, but the packet passes so that the
        // client learns of it.
        flows_.erase(key);
        return true;
      } else {
        return false;
      }
    } else {
      if (f & kRST) {
        flows_.erase(key);
        return true;
      }
      // Until the service answers with SYN and ACK, the client may only repeat its SYN.
      if (!flow->tcpEstablished && f != kSYN) return false;
    }
    if (f & kFIN) (returning ? flow->serviceFIN : flow->clientFIN) = true;
  }
  flow->expires = now + flow->idleLimit(packet.protocol);
  flows_[key] = *flow;
  return true;
}

bool gatewayServicePolicy::hasFlowCapacity(MonoTime now) {
  // A sweep visits the whole table, so it runs at most once a second and only when the table is
  // full. In between, new flows are refused while existing ones continue. The caller must hold
  // mu_.
  if (flows_.size() >= kGatewayServiceMaxFlows && now >= nextSweep_) {
    std::erase_if(flows_, [&](const auto& entry) { return entry.second.expires <= now; });
    nextSweep_ = now + 1s;
  }
  return flows_.size() < kGatewayServiceMaxFlows;
}

size_t gatewayServicePolicy::flowCount() {
  std::lock_guard lk(mu_);
  return flows_.size();
}

std::optional<gatewayServicePolicy::Flow> gatewayServicePolicy::flow(const FlowKey& key) {
  std::lock_guard lk(mu_);
  auto it = flows_.find(key);
  if (it == flows_.end()) return std::nullopt;
  // Returns a copy, which may already have expired, since expiry is not checked here.
  return it->second;
}

Result<std::shared_ptr<gatewayServicePolicy>> newGatewayServicePolicyOn(const std::vector<GatewayServiceGrant>& grants,
                                                                        std::shared_ptr<Clock> clock) {
  if (auto err = validateGatewayServiceGrants(grants)) return Fail(err);
  std::set<gatewayServicePolicy::Endpoint> set;
  for (const auto& g : grants) {
    auto addr = IPv4Addr::parse(g.address);
    if (!addr) return Fail(addr.error());
    // The casts rely on the validation above: any protocol other than "tcp" becomes UDP. Duplicate
    // grants merge in the set.
    set.insert({addr->value, static_cast<uint16_t>(g.port), static_cast<uint8_t>(g.protocol == "tcp" ? kTCP : kUDP)});
  }
  return std::make_shared<gatewayServicePolicy>(std::move(set), clock ? std::move(clock) : systemClock());
}

Result<std::shared_ptr<GatewayServicePolicy>> newGatewayServicePolicy(const std::vector<GatewayServiceGrant>& grants) {
  auto policy = newGatewayServicePolicyOn(grants, nullptr);
  if (!policy) return Fail(policy.error());
  return std::shared_ptr<GatewayServicePolicy>(*policy);
}

}  // namespace tessaro
