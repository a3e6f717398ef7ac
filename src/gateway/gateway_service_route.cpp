/*
 * Puts one RTM_GET question to the routing table per call and accepts a target only when the
 * answer shows it on-link behind the given interface. allowed() sends the request and picks its
 * own reply out of the socket's traffic by type, pid and sequence number, then
 * darwinGatewayServiceRouteMatches judges the raw bytes without any shared state. The socket,
 * kernel handle and sequence counter are shared by callers under mu_, which stays held for the
 * whole exchange, so a slow answer delays the other callers too. Failures along the way read as
 * "not allowed".
 */
#include "gateway/gateway_service_route.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "gateway/gateway_service_policy.h"
#include "platform/darwin_route_msg.h"

namespace tessaro {

namespace {

constexpr Duration kAnswerTimeout = std::chrono::seconds(2);
constexpr uint32_t kRTF_UP = 0x1;
constexpr uint32_t kRTF_HOST = 0x4;
// Gateway, reject, dynamic, modified, xresolve, blackhole, local,
// broadcast, multicast, condemned, proxy and dead routes never count.
constexpr uint32_t kRefusedFlags = 0x2AE0123A;

// Puts the first octet highest, so masks can be applied as plain integers: octets 10, 0, 0, 5 give
// 0x0A000005.
uint32_t valueOf(const darwinrt::Inet4Addr& a) {
  return (uint32_t{a.ip[0]} << 24) | (uint32_t{a.ip[1]} << 16) | (uint32_t{a.ip[2]} << 8) | a.ip[3];
}

}  // namespace

bool darwinGatewayServiceRouteMatches(std::span<const uint8_t> reply, int lanIndex, std::array<uint8_t, 4> target) {
  if (reply.size() < darwinrt::kHeaderSize) return false;
  // The header must claim exactly the bytes received, which turns down both a cut-off reply and
  // one with trailing data.
  if (darwinrt::get16(reply.data() + darwinrt::kOffLength) != reply.size()) return false;
  if (darwinrt::get32(reply.data() + darwinrt::kOffErrno) != 0) return false;
  auto msgs = darwinrt::parseMessages(darwinrt::Bytes(reply.begin(), reply.end()));
  if (!msgs || msgs->size() != 1) return false;
  const darwinrt::Message& msg = msgs->front();
  if (!msg.isRoute || msg.type != darwinrt::kRTM_GET) return false;
  const darwinrt::RouteMessage& r = msg.route;
  // Five slots reach up to the interface entry at index 4, the highest one read below, so the
  // indexing stays in range.
  if (r.index != lanIndex || r.addrs.size() < 5) return false;
  const uint32_t flags = static_cast<uint32_t>(r.flags);
  if (!(flags & kRTF_UP) || (flags & kRefusedFlags)) return false;
  const auto* ifp = std::get_if<darwinrt::LinkAddr>(&r.addrs[darwinrt::kRTAX_IFP]);
  if (!ifp || ifp->index != lanIndex || ifp->name.empty() || ifp->name.starts_with("lo")) return false;
  // A connected route names a link as its gateway. A next hop given as an IP address means a
  // router in between, and get_if then yields null.
  const auto* gw = std::get_if<darwinrt::LinkAddr>(&r.addrs[darwinrt::kRTAX_GATEWAY]);
  if (!gw || gw->index != lanIndex || (!gw->name.empty() && gw->name != ifp->name)) return false;
  // The lowest bit of the first octet marks a group address in Ethernet, so this neighbour would
  // not be a single host.
  if (gw->addr.size() == 6 && (gw->addr[0] & 0x01)) return false;
  const auto* dst = std::get_if<darwinrt::Inet4Addr>(&r.addrs[darwinrt::kRTAX_DST]);
  if (!dst) return false;
  const uint32_t want = (uint32_t{target[0]} << 24) | (uint32_t{target[1]} << 16) | (uint32_t{target[2]} << 8) | target[3];
  if (flags & kRTF_HOST) return valueOf(*dst) == want;
  const auto* mask = std::get_if<darwinrt::Inet4Addr>(&r.addrs[darwinrt::kRTAX_NETMASK]);
  if (!mask) return false;
  const uint32_t m = valueOf(*mask);
  if (m == 0 || ((~m + 1) & ~m) != 0) return false;  // zero or not contiguous
  const uint32_t net = valueOf(*dst);
  if ((want & m) != net) return false;
  const int bits = __builtin_popcount(m);
  // In a /24 this refuses host parts 0 and 255, the network and broadcast addresses. A /31 or /32
  // has neither, hence the limit of 30.
  if (bits <= 30 && (want == net || want == (net | ~m))) return false;
  return true;
}

darwinGatewayServiceRoute::~darwinGatewayServiceRoute() { dropSocket(); }

void darwinGatewayServiceRoute::dropSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

bool darwinGatewayServiceRoute::allowed(int lanIndex, std::array<uint8_t, 4> target) {
  const uint32_t want = (uint32_t{target[0]} << 24) | (uint32_t{target[1]} << 16) | (uint32_t{target[2]} << 8) | target[3];
  if (lanIndex < 1 || !gatewayServiceUnicastAddress(want)) return false;
  std::lock_guard lk(mu_);
  if (!mac_) return false;
  if (!kernel_) kernel_ = std::make_shared<SimulatedRouteKernel>(mac_);
  if (socket_ < 0) {
    auto fd = kernel_->openRouteSocket(darwinrt::kAF_INET);
    if (!fd) return false;
    socket_ = *fd;
  }
  // The check numbers its requests in a run of negative sequence numbers
  // of its own, apart from the route manager's.
  if (sequence_ >= -1) sequence_ = INT_MIN;
  darwinrt::RouteMessage req;
  req.type = darwinrt::kRTM_GET;
  req.pid = static_cast<int>(::getpid());
  // The first request carries INT_MIN + 1 and the last of a run -1, after which the reset above
  // starts again before the counter can reach zero.
  req.seq = ++sequence_;
  req.addrs.assign(darwinrt::kRTAX_IFP + 1, std::monostate{});
  req.addrs[darwinrt::kRTAX_DST] = darwinrt::Inet4Addr{{target[0], target[1], target[2], target[3]}};
  // The empty link entry asks for the interface to be included in the answer, which the match
  // requires.
  req.addrs[darwinrt::kRTAX_IFP] = darwinrt::LinkAddr{};
  auto bytes = darwinrt::marshal(req);
  if (!bytes || ::write(socket_, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
    dropSocket();
    return false;
  }
  const MonoTime deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    // The remaining time is worked out anew on each pass, so a stream of unrelated messages cannot
    // stretch the wait past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{socket_, POLLIN, 0};
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(socket_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    std::span<const uint8_t> reply(buf.data(), static_cast<size_t>(got));
    // Other processes' routing messages arrive on the same socket.
    if (reply.size() < darwinrt::kHeaderSize || static_cast<int>(reply[darwinrt::kOffType]) != darwinrt::kRTM_GET ||
        static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffPid)) != req.pid ||
        static_cast<int>(darwinrt::get32(reply.data() + darwinrt::kOffSeq)) != req.seq) {
      continue;
    }
    return darwinGatewayServiceRouteMatches(reply, lanIndex, target);
  }
  // Reached on a timeout or a socket error; the next call then opens a new socket with nothing
  // left queued on it.
  dropSocket();
  return false;
}

std::shared_ptr<GatewayServiceRoute> gatewayServiceRouteAllowed(std::shared_ptr<MacHostSimulator> mac) {
  return std::make_shared<darwinGatewayServiceRoute>(std::move(mac));
}

}  // namespace tessaro
