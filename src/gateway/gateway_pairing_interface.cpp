/*
 * Opens IPv4 sockets tied to one interface. lanPairInterfaceControl packs a host and an index into
 * a callback, and lanPairDial runs that callback on the fresh socket before bind and connect, so
 * no packet leaves by another interface first. The connect itself is non-blocking and waited for
 * in short polls, which lets the context end it early.
 */
#include "gateway/gateway_pairing_interface.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tessaro {

Error bindLANPairIPv4Interface(const Host& host, int fd, int index) {
  // Refused before the cast below, where -1 would turn into a huge unsigned index.
  if (index < 1) return Error::FromErrno(EINVAL, "setsockopt");
  Error err = host.bindSocketToIndex(fd, static_cast<unsigned>(index));
  if (err && err.errnum() == ENODEV) return Error::Wrap("setsockopt", err);
  return err;
}

LANPairSocketControl lanPairInterfaceControl(HostPtr host, int index) {
  return [host = std::move(host), index](const std::string& network, const std::string&, int fd) -> Error {
    if (!host || index < 1 || (network != "tcp4" && network != "udp4")) {
      return Error::New("LAN pairing requires an IPv4 socket and a valid network interface");
    }
    return bindLANPairIPv4Interface(*host, fd, index);
  };
}

}  // namespace tessaro

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace tessaro {

Result<UniqueFd> lanPairDial(const ContextPtr& ctx, const std::string& network, std::optional<IPv4Addr> local,
                             IPv4Addr remote, uint16_t port, const LANPairSocketControl& control) {
  const bool tcp = network == "tcp4";
  if (!tcp && network != "udp4") return Fail(Error::New("unknown network " + network));
  UniqueFd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "socket"));
  const std::string address = remote.toString() + ":" + std::to_string(port);
  if (control) {
    if (auto err = control(network, address, fd.get())) return Fail(err);
  }
  if (local) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(local->value);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Fail(Error::FromErrno(errno, "dial " + network + " " + address));
    }
  }
  sockaddr_in r{};
  r.sin_family = AF_INET;
  r.sin_port = htons(port);
  r.sin_addr.s_addr = htonl(remote.value);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&r), sizeof r) != 0) {
    // EINPROGRESS means the TCP handshake is still running. Connecting a UDP socket only records
    // the peer, so it normally skips the wait.
    if (errno != EINPROGRESS) return Fail(Error::FromErrno(errno, "dial " + network + " " + address));
    for (;;) {
      if (ctx) {
        if (auto err = ctx->err()) return Fail(err);
      }
      // Each poll lasts at most 100 ms, so a cancelled context is seen within about that time. A
      // nearer deadline shortens it: with 30 ms left the slice is 30, with 5000 left it stays 100.
      int slice = 100;
      if (ctx) {
        if (auto d = ctx->deadline()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
          // The cast drops fractions, so less than one whole millisecond left already counts as
          // timed out.
          if (left.count() <= 0) return Fail(Error::FromErrno(ETIMEDOUT, "dial " + network + " " + address));
          slice = static_cast<int>(std::min<int64_t>(slice, left.count()));
        }
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, slice);
      if (n < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
      // A timeout or an interrupted poll goes round again to recheck the context and the deadline.
      if (n <= 0) continue;
      // poll also wakes when the connect has failed; SO_ERROR tells the two apart and holds the
      // reason, such as ECONNREFUSED.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) return Fail(Error::FromErrno(soErr, "dial " + network + " " + address));
      break;
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace tessaro
