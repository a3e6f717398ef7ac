/*
 * Turns "host:port" into a connected, still non-blocking socket, resolving the host first when it
 * is not an IP literal. The lookup and the connection share the same host, control, localAddress
 * and timeout. Order matters in dial(): the outgoing route or hook and then the source address are
 * applied before connect, which would otherwise choose for itself. The connect deadline starts
 * only after the lookup, so dialing a name can take longer than one timeout.
 */
#include "base/physical_dialer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/outbound_socket.h"
#include "runtime/format.h"
#include "runtime/host_port.h"

namespace tessaro {

namespace {

// Clamped at zero because poll takes a negative timeout as no limit, so a passed deadline would
// wait forever.
int msLeft(MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<UniqueFd> PhysicalDialer::dial(const std::string& network, const std::string& address) const {
  bool stream;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") stream = true;
  else if (network == "udp" || network == "udp4" || network == "udp6") stream = false;
  else return Fail(Errorf("dial %s %s: unknown network %s", network, address, network));
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Errorf("dial %s %s: %w", network, address, hp.error()));
  auto port = parsePort(hp->second);
  if (!port) return Fail(Errorf("dial %s %s: address %s: invalid port", network, address, address));
  auto target = ipSocketAddress(hp->first, *port);
  if (!target) {
    auto ips = lookupIPv4(Background(), hp->first);
    if (!ips) return Fail(Errorf("dial %s %s: %w", network, address, ips.error()));
    // lookupIPv4 gives an error rather than an empty list, so front() has an element. Only this
    // first address is tried.
    target = ipSocketAddress(ips->front().toString(), *port);
  }
  auto opened = OutboundSockets(host, control).open(target->get(), (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK);
  if (!opened) return Fail(Errorf("dial %s %s: %w", network, address, opened.error()));
  UniqueFd fd = std::move(*opened);
  if (!localAddress.empty()) {
    // Port 0 fixes the source address but leaves the port to the kernel.
    auto local = ipSocketAddress(localAddress, 0);
    if (!local || local->family() != target->family())
      return Fail(Errorf("dial %s %s: mismatched local address type %s", network, address, localAddress));
    if (::bind(fd.get(), local->get(), local->length) != 0)
      return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(errno, "bind")));
  }
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  if (::connect(fd.get(), target->get(), target->length) != 0) {
    if (errno != EINPROGRESS)
      return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(errno, "connect")));
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    // After a signal the wait resumes with what is left: with 2000 of 5000 ms gone, the next poll
    // gets 3000. A timeout of zero or less waits without limit.
    while ((n = ::poll(&p, 1, timeout.count() > 0 ? msLeft(deadline) : -1)) < 0 && errno == EINTR) {
    }
    if (n == 0) return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(ETIMEDOUT, "i/o timeout")));
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return Fail(Errorf("dial %s %s: %w", network, address, Error::FromErrno(soErr, "connect")));
  }
  return fd;
}

Result<std::vector<IPv4Addr>> PhysicalDialer::lookupIPv4(const ContextPtr& ctx, const std::string& host) const {
  if (auto literal = IPv4Addr::parse(host)) return std::vector<IPv4Addr>{*literal};
  NameQuery query;
  query.servers = resolverServers;
  query.localAddress = localAddress;
  query.family = AF_INET;
  query.timeout = timeout;
  auto found = OutboundSockets(this->host, control).lookup(ctx, host, std::move(query));
  if (!found) return Fail(found.error());
  std::vector<IPv4Addr> out;
  for (const auto& text : *found)
    if (auto ip = IPv4Addr::parse(text)) out.push_back(*ip);
  // Results that do not parse as IPv4 were dropped above, so a lookup that found something can
  // still end here.
  if (out.empty()) return Fail(Error::WithCauses(Sprintf("lookup %s: no such host", host), {ErrNoSuchHost}));
  return out;
}

}  // namespace tessaro
