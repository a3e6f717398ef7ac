// Tunnel packet admission: which IPv4 packets may cross between the tunnel
// and the host while a gateway runs, decided and written under the manager's
// lock so that a start or stop never sees half a decision.
#include "gateway/gateway_manager.h"

namespace tessaro {

namespace {

// Does no bounds check: the caller must know that at + 4 bytes exist, as writeServiceReply() does
// by asking for 20 bytes first.
std::array<uint8_t, 4> addrAt(std::span<const uint8_t> p, size_t at) { return {p[at], p[at + 1], p[at + 2], p[at + 3]}; }

}  // namespace

// Asks the route policy about the address on the LAN interface: on macOS by the index held here,
// otherwise by finding the configured interface name in the Windows state. Without a gateway, an
// index or a matching name the answer is no.
bool GatewayManager::serviceRouteAllowedLocked(std::array<uint8_t, 4> address) {
  if (!state_ || !serviceRoute_) return false;
  if (state_->Spec.platform == "darwin") {
    if (serviceLANIndex_ <= 0) return false;
    return serviceRoute_->allowed(serviceLANIndex_, address);
  }
  if (!state_->Windows) return false;
  for (const auto& iface : state_->Windows->Interfaces) {
    if (iface.Name != state_->Spec.config.lan_interface) continue;
    return serviceRoute_->allowed(static_cast<int>(iface.Index), address);
  }
  return false;
}

bool GatewayManager::allowsPacketLocked(std::span<const uint8_t> packet) {
  if (!state_) return false;
  if (!gatewayPacketAllowed(state_->Spec, ready_, packet)) return false;
  const std::string& mode = state_->Spec.config.mode;
  if (mode == "nat_services" || mode == "paired_services") {
    if (!servicePolicy_) return false;
    // Bytes 16 to 19 of an IPv4 header are the destination, here the service being reached.
    if (!serviceRouteAllowedLocked(addrAt(packet, 16))) return false;
    return servicePolicy_->allowInbound(packet);
  }
  return true;
}

bool GatewayManager::AllowsPacket(std::span<const uint8_t> packet) {
  // A disabled gateway in a mode without services filters nothing.
  if (!config_.enabled && config_.mode != "nat_services" && config_.mode != "paired_services") return true;
  std::lock_guard lk(mu_);
  return allowsPacketLocked(packet);
}

Error GatewayManager::writeServicePacket(std::span<const uint8_t> packet, const PacketWrite& write,
                                         const ConnectionCurrent& current) {
  std::lock_guard lk(mu_);
  // Asked under the lock, just before the write; a packet whose connection is no longer current is
  // dropped without an error.
  if (current && !current()) return {};
  if (config_.mode == "paired_services") {
    if (!pairing_ || !pairing_->allowsPacket(packet, false)) return {};
    return write(packet);
  }
  if (!allowsPacketLocked(packet)) return {};
  Error err = write(packet);
  // allowInbound() had already accepted this packet, so the policy is told that it was not
  // delivered.
  if (err && servicePolicy_) servicePolicy_->discardInbound(packet);
  return err;
}

std::pair<bool, Error> GatewayManager::writeServiceReply(std::span<const uint8_t> packet, const PacketWrite& write,
                                                         const ConnectionCurrent& current) {
  std::lock_guard lk(mu_);
  if (current && !current()) return {false, {}};
  // Until the gateway is ready, a reply goes to the pairing resets or is not written at all.
  if (!ready_) {
    if (!pairingResets_) return {false, {}};
    return pairingResets_->write(packet, write);
  }
  if (config_.mode == "paired_services") {
    if (!pairing_ || !pairing_->allowsPacket(packet, true)) return {false, {}};
    return {true, write(packet)};
  }
  if (!servicePolicy_ || packet.size() < 20) return {false, {}};
  // A reply carries the service as its source, in bytes 12 to 15, so the route check is made on
  // that end.
  if (!serviceRouteAllowedLocked(addrAt(packet, 12))) return {false, {}};
  if (!servicePolicy_->allowReturn(packet)) return {false, {}};
  return {true, write(packet)};
}

}  // namespace tessaro
