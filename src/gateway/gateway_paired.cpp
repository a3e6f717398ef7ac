/*
 * Runs the paired gateway: a TCP listener on the VPN address that authenticates visitors by pinned
 * public key and relays them to granted LAN targets. startPairedLANGatewayLocked does its checks
 * first, then writes the journal, installs the return routes and opens the listener. An accepted
 * connection goes through handle, whose dial callback demands a grant, a live route lease and a
 * direct LAN route before it connects. For an abort, abortTransports arranges resets towards the
 * visitors, and the resets object lets those packets out for a short time while the gateway
 * closes.
 */
#include "gateway/gateway_paired.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/advanced_platform.h"
#include "base/lan_pair_config.h"
#include "gateway/gateway_pairing_accept.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_pairing_interface.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

using namespace std::chrono_literals;

// Most significant octet first, from a host-order value: 0xC0A80105 gives 192, 168, 1, 5.
std::array<uint8_t, 4> octets(uint32_t a) {
  return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
          static_cast<uint8_t>(a)};
}

// An empty list matches nothing, so a gateway without allowed sources admits no peer.
bool inAny(const std::vector<IPv4Prefix>& list, uint32_t address) {
  IPv4Addr a;
  a.value = address;
  for (const auto& p : list) {
    if (p.contains(a)) return true;
  }
  return false;
}

Result<LANPairPeer> peerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(Error::FromErrno(errno, "getpeername"));
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    return LANPairPeer{ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, mapped)) {
      return LANPairPeer{(uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15],
                         ntohs(in6->sin6_port)};
    }
  }
  return Fail(Error::New("not an IPv4 peer"));
}

}  // namespace

// ---------------------------------------------------------------- resets

void pairedLANGatewayResetsImpl::wait() {
  std::unique_lock lk(mu_);
  // The remaining time may already be negative, in which case the wait returns at once. The expiry
  // bounds the wait even if some resets never come.
  auto left = expires_ - std::chrono::steady_clock::now();
  done_.wait_for(lk, left, [&] { return pending_.empty(); });
}

std::pair<bool, Error> pairedLANGatewayResetsImpl::write(std::span<const uint8_t> packet, const PacketWrite& write) {
  std::unique_lock lk(mu_);
  if (pending_.empty() || std::chrono::steady_clock::now() >= expires_) return {false, {}};
  auto p = parseGatewayServicePacket(packet);
  // Lets out a bare reset from the gateway's own endpoint. Masking off ACK (0x10) accepts flags
  // 0x04 and 0x14, while FIN with ACK, 0x11, leaves 0x01 and is refused, as is a segment with
  // payload.
  if (!p || p->protocol != 6 || p->sourceAddress != endpoint_.address || p->sourcePort != endpoint_.port ||
      p->tcpPayloadLen != 0 || (p->tcpFlags & ~0x10) != 0x04) {
    return {false, {}};
  }
  auto it = pending_.find(LANPairPeer{p->destinationAddress, p->destinationPort});
  if (it == pending_.end()) return {false, {}};
  // The entry is removed under the lock, so a peer's reset is let through once and a duplicate is
  // not handled. The write itself runs without the lock, so a slow tunnel does not block other
  // callers.
  pending_.erase(it);
  const bool last = pending_.empty();
  lk.unlock();
  Error err = write(packet);
  if (last) done_.notify_all();
  return {true, err};
}

// ---------------------------------------------------------------- gateway

pairedLANGateway::pairedLANGateway(Setup setup) : s_(std::move(setup)), routes_(s_.prefixes, s_.clock) {}

pairedLANGateway::~pairedLANGateway() { close(); }

void pairedLANGateway::serve(UniqueFd listener) {
  // stop_ belongs to this object, so a strong pointer in the callback could keep the gateway alive
  // through its own member. The object must already be owned by a shared_ptr, otherwise the weak
  // pointer is empty and connections are ignored.
  std::weak_ptr<pairedLANGateway> self = weak_from_this();
  stop_ = serveLANPairTCP(std::move(listener), [self](const ContextPtr& ctx, UniqueFd& conn) {
    if (auto gw = self.lock()) gw->handle(ctx, conn);
  });
}

bool pairedLANGateway::allowsPacket(std::span<const uint8_t> packet, bool reply) {
  auto p = parseGatewayServicePacket(packet);
  if (!p || p->protocol != 6) return false;
  LANPairPeer local = reply ? LANPairPeer{p->sourceAddress, p->sourcePort} : LANPairPeer{p->destinationAddress, p->destinationPort};
  uint32_t remote = reply ? p->destinationAddress : p->sourceAddress;
  return local == s_.endpoint && inAny(s_.sources, remote);
}

bool pairedLANGateway::lanInterfaceUp() {
  if (!s_.host) return false;
  auto list = s_.host->interfaces()->list();
  if (!list) return false;
  for (const auto& lan : *list) {
    // The index is compared as well as the name, because an interface that was removed and created
    // again can keep its name but get a new index, while the service routes were checked against
    // the old one.
    if (lan.name == s_.spec.config.lan_interface) return static_cast<int>(lan.index) == s_.lanIndex && lan.up();
  }
  return false;
}

Result<std::vector<IPv4Prefix>> pairedLANGateway::directRoutes(const ContextPtr& ctx) {
  std::vector<IPv4Prefix> out;
  if (!lanInterfaceUp()) return out;
  std::map<uint32_t, bool> direct;  // one route check per distinct address
  for (const auto& prefix : s_.prefixes) {
    bool any = false, all = true;
    for (const auto& g : s_.policy->grantList()) {
      IPv4Addr a;
      a.value = g.address;
      if (!prefix.contains(a)) continue;
      any = true;
      auto it = direct.find(g.address);
      if (it == direct.end()) {
        // Once the context is done, addresses not yet checked count as having no route, so a
        // cancelled pass can return fewer prefixes.
        bool ok = !(ctx && ctx->isDone()) && s_.servicePath && s_.servicePath->allowed(s_.lanIndex, octets(g.address));
        it = direct.emplace(g.address, ok).first;
      }
      all = all && it->second;
    }
    if (any && all) out.push_back(prefix);
  }
  return out;
}

Result<std::pair<UniqueFd, std::shared_ptr<lanPairLeaseConn>>> pairedLANGateway::dial(const ContextPtr& ctx,
                                                                                     const lanpair::Target& target) {
  const uint8_t proto = target.Protocol == "udp" ? 17 : 6;
  // The grant is matched on address, port and protocol number together, so a target granted for
  // TCP (6) is still refused for UDP (17).
  if (!s_.policy->granted({target.Address.value, target.Port, proto})) {
    return Fail(Error::New("LAN target is not authorized on this gateway"));
  }
  auto lease = routes_.lease(target.Address);
  if (!lease) return Fail(Error::New("LAN route has no current server approval"));
  const Error expired = Error::New("LAN route approval expired");
  auto deadline = lease->setupDeadline();
  if (!deadline) return Fail(expired);
  // The dial ends with the caller, at the lease's deadline, or when the
  // lease closes. The lease's deadline is on its clock; the dial waits in
  // real time for what remains of it.
  Duration left = *deadline - routes_.clock()->monotonicNow();
  auto dialCtx = WithTimeout(ctx ? ctx : Background(), std::max<Duration>(left, Duration(0)));
  // Ties the dial to the lease: when the lease's context ends, the dial context is cancelled and a
  // pending connect is given up.
  StopFunc unhook = AfterFunc(lease->ctx(), dialCtx.cancel);
  struct Release {
    // The hook is removed before the context is cancelled, on each path out of the function.
    CancelableContext& c;
    StopFunc& u;
    ~Release() {
      u();
      c.cancel();
    }
  } release{dialCtx, unhook};
  if (lease->ctx()->isDone() || dialCtx.ctx->isDone() || left <= Duration(0)) return Fail(expired);
  // The route was checked at startup, but the LAN may have changed since, so it is checked again
  // right before connecting.
  if (!lanInterfaceUp() || !s_.servicePath || !s_.servicePath->allowed(s_.lanIndex, octets(target.Address.value))) {
    return Fail(Error::New("authorized LAN interface or direct route changed"));
  }
  auto conn = lanPairDial(dialCtx.ctx, target.Protocol + "4", std::nullopt, target.Address, target.Port,
                          lanPairInterfaceControl(s_.host, s_.lanIndex));
  if (!conn) return Fail(conn.error());
  // Tracking ties the connected socket to the lease. If the lease refuses, the early return
  // destroys conn, which closes the socket.
  auto tracked = lease->track(conn->get());
  if (!tracked) return Fail(tracked.error());
  return std::make_pair(std::move(*conn), *tracked);
}

void pairedLANGateway::handle(const ContextPtr& loopCtx, UniqueFd& conn) {
  auto peer = peerOf(conn.get());
  if (!peer || !inAny(s_.sources, peer->address)) return;  // closed without a word
  // The descriptor number is saved before conn is moved into Serve, since the transport table
  // needs it afterwards.
  const int raw = conn.get();
  auto connCtx = WithCancel(loopCtx);
  std::shared_ptr<lanPairLeaseConn> tracked;
  // A harmless default, so the call after Serve works even if no dial took place.
  StopFunc unhook = [] { return false; };
  Error refused;
  // The callback captures locals by reference, so it must not be called after handle returns.
  auto dialFn = [&](const ContextPtr& ctx, const lanpair::PublicKey&, const lanpair::Target& target) -> Result<UniqueFd> {
    auto lan = dial(ctx, target);
    if (!lan) {
      refused = lan.error();
      return Fail(lan.error());
    }
    // Fails once abortTransports has emptied the table. The LAN connection just made is then
    // closed, so no relay begins during an abort.
    if (!trackTransport(*peer, raw)) {
      lan->second->Close();
      return Fail(Error::FromErrno(EBADF, "use of closed network connection"));
    }
    tracked = lan->second;
    // The end of the lease ends this relay too.
    if (auto lease = routes_.lease(target.Address)) unhook = AfterFunc(lease->ctx(), connCtx.cancel);
    return std::move(lan->first);
  };
  Error result = lanpair::Serve(connCtx.ctx, std::move(conn), s_.tls, dialFn);
  unhook();
  connCtx.cancel();
  untrackTransport(*peer, raw);
  if (tracked) tracked->Close();
  if (s_.served) s_.served(refused ? refused : result);
}

// An empty optional means the gateway is aborting, which differs from an empty map, meaning no
// visitors yet.
bool pairedLANGateway::trackTransport(LANPairPeer peer, int fd) {
  std::lock_guard lk(transportMu_);
  if (!transports_) return false;
  (*transports_)[peer] = fd;
  return true;
}

void pairedLANGateway::untrackTransport(LANPairPeer peer, int fd) {
  std::lock_guard lk(transportMu_);
  if (!transports_) return;
  auto it = transports_->find(peer);
  // The descriptor is compared too, so a finishing connection does not remove the entry of a newer
  // one from the same address and port.
  if (it != transports_->end() && it->second == fd) transports_->erase(it);
}

std::shared_ptr<PairedLANGatewayResets> pairedLANGateway::abortTransports() {
  std::map<LANPairPeer, int> taken;
  {
    std::lock_guard lk(transportMu_);
    if (!transports_) return nullptr;
    // The map is taken and the optional emptied under one lock, so later connections are refused
    // by trackTransport and a second abort returns null.
    taken = std::move(*transports_);
    transports_.reset();
  }
  std::set<LANPairPeer> pending;
  for (const auto& [peer, fd] : taken) {
    // A zero linger makes the final close send a reset; shutting the socket
    // down ends the relay, whose handler then closes it.
    linger l{1, 0};
    // A peer is listed as owed a reset only if the linger option was set; without it, the close
    // might not send one.
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) continue;
    pending.insert(peer);
    ::shutdown(fd, SHUT_RD);
  }
  if (pending.empty()) return nullptr;
  // The resets are owed for 250 ms at most, which also limits how long stop waits for them.
  return std::make_shared<pairedLANGatewayResetsImpl>(s_.endpoint, std::move(pending),
                                                     std::chrono::steady_clock::now() + 250ms);
}

// Closing the routes first ends the leases, which cancels dials and relays, before the listener is
// stopped. This runs again from the destructor after an explicit close, so both steps have to
// tolerate a repeat; stop_ is empty if serve was not called.
void pairedLANGateway::close() {
  routes_.close();
  if (stop_) stop_();
}

Result<UniqueFd> listenLANPairTCP(const HostPtr& host, IPv4Addr address, uint16_t port, int interfaceIndex) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "socket"));
  // The interface is applied before bind and listen, so no connection can be accepted before the
  // restriction is in place. On an error, fd closes itself.
  if (auto err = lanPairInterfaceControl(host, interfaceIndex)("tcp4", address.toString(), fd.get())) return Fail(err);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address.value);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0) {
    return Fail(Error::FromErrno(errno, "listen tcp4 " + address.toString() + ":" + std::to_string(port)));
  }
  return fd;
}

// ---------------------------------------------------------------- start

Error startPairedLANGatewayLocked(GatewayManager& m, const GatewaySpec& spec) {
  const GatewayConfig& c = spec.config;
  // Without grants, pairing settings or visitor keys there is nobody to serve, so this succeeds
  // and leaves the manager not ready.
  if (c.service_grants.empty() || !c.pairing || c.pairing->visitor_public_keys.empty()) return {};
  if (auto err = m.inspect(spec)) return err;
  auto lan = m.interfaceByName(c.lan_interface);
  if (!lan || lan->index < 1) return Error::New("cannot identify the paired gateway LAN interface");
  auto vpn = m.interfaceByName(spec.tun);
  if (!vpn || vpn->index < 1) return Error::New("cannot identify the paired gateway VPN interface");
  const int lanIndex = static_cast<int>(lan->index);
  for (const auto& g : c.service_grants) {
    auto addr = IPv4Addr::parse(g.address);
    if (!addr || !m.serviceRoute()->allowed(lanIndex, octets(addr->value))) {
      return Errorf("paired LAN service %s has no direct route through %s", g.address, c.lan_interface);
    }
  }
  auto identity = loadOrCreateLANPairIdentity(m.pairingDataDirectory());
  if (!identity) return identity.error();
  std::vector<lanpair::PublicKey> pinned;
  for (const auto& text : c.pairing->visitor_public_keys) {
    auto key = parseLANPairPublicKey(text);
    if (!key) return key.error();
    // Rejects a configuration in which the gateway's own public key is listed among the visitors.
    if (CRYPTO_memcmp(key->data(), identity->publicKey().data(), 32) == 0) {
      return Error::New("gateway cannot authorize its own public key as a visitor");
    }
    pinned.push_back(*key);
  }
  // The keys are copied into the callback because it outlives this function. The loop visits each
  // key without stopping at a match, so its running time does not tell which one matched.
  auto tls = lanpair::ServerTLS(identity->bytes(), [pinned](const lanpair::PublicKey& k) {
    bool found = false;
    for (const auto& p : pinned) found |= CRYPTO_memcmp(p.data(), k.data(), 32) == 0;
    return found;
  });
  if (!tls) return tls.error();
  auto policy = newGatewayServicePolicyOn(c.service_grants, nullptr);
  if (!policy) return policy.error();
  auto vpnIP = IPv4Addr::parse(spec.vpn_ip);
  auto sources = gatewayPrefixes(c.allowed_sources);
  auto prefixes = gatewayPrefixes(c.published_cidrs);
  if (!vpnIP || !sources || !prefixes) return Error::New("invalid paired gateway settings");
  // The VPN address and pairing port become the endpoint that allowsPacket and the resets compare
  // packets with.
  pairedLANGateway::Setup setup{spec, LANPairPeer{vpnIP->value, c.pairing->port}, *sources, *prefixes, *policy,
                                m.serviceRoute(), lanIndex, m.host(), *tls, m.pairingClock(), m.pairingServed()};
  auto gateway = std::make_shared<pairedLANGateway>(std::move(setup));

  if (auto err = routeSyncStateDirectory(c.state_file)) return err;
  if (auto err = m.lockStateLocked()) return err;
  // Releases the journal lock on each failure below, after the returned expression has run, so a
  // cleanup made by late still holds it.
  struct Unlock {
    GatewayManager& m;
    bool keep = false;
    ~Unlock() {
      if (!keep) m.unlock();
    }
  } unlock{m};
  struct stat st {};
  // Anything but a clear ENOENT counts as a journal that may belong to someone else.
  if (::lstat(c.state_file.c_str(), &st) == 0 || errno != ENOENT) {
    return Error::New("gateway journal appeared during startup; recover before retrying");
  }
  auto owner = drawGatewayOwner();
  if (!owner) return owner.error();
  // Forwarding is recorded as unchanged, so cleanupLocked removes the routes and leaves the
  // forwarding setting alone.
  m.adoptStateLocked(GatewayState{1, *owner, spec, "preparing", "0", false, std::nullopt, {}});
  if (spec.platform == "windows") {
    // The Windows return routes are made on, and proved by, the VPN
    // interface's index that this snapshot records; without it the journal
    // could neither create its routes nor remove them later.
    if (GatewayOutput snapshot = m.windowsReadForwarding(); snapshot.err) {
      m.adoptStateLocked(std::nullopt);
      return snapshot.err;
    }
  }
  // Saved before the routes are installed, so a crash in between leaves an owner to clean up by.
  // If the save fails, no route exists yet and dropping the in-memory journal is enough.
  if (auto err = m.saveStateLocked()) {
    m.adoptStateLocked(std::nullopt);
    return err;
  }
  auto late = [&](Error err) { return Error::Join({err, m.cleanupLocked()}); };
  if (auto err = m.installGatewayRoutes()) return late(err);
  // stateLocked gives a const reference, so the journal is copied, changed and adopted again.
  // Taking the copy after installGatewayRoutes keeps what that step recorded.
  GatewayState active = *m.stateLocked();
  active.Phase = "active";
  m.adoptStateLocked(active);
  if (auto err = m.saveStateLocked()) return late(err);
  // The listener is tied to the VPN interface's index, not the LAN's. Opening it last means
  // visitors cannot connect before the routes and the active journal are in place.
  auto listener = listenLANPairTCP(m.host(), *vpnIP, c.pairing->port, static_cast<int>(vpn->index));
  if (!listener) return late(Errorf("listen on paired gateway VPN address: %w", listener.error()));
  // No step from here on returns an error, so a running listener needs no undo path.
  gateway->serve(std::move(*listener));
  m.setPairingLocked(gateway);
  m.setReadyLocked(true);
  // The manager now keeps the journal lock until stop, which holds other gateways off the same
  // state file.
  unlock.keep = true;
  return {};
}

}  // namespace tessaro
