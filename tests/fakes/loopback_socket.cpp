/*
 * Opens IPv4 loopback sockets through one helper, bindLoopback(), which creates, binds and, if
 * asked, listens, then reads back the address it got. openLoopbackSocket() hands the open socket
 * to the caller. freeLoopbackPort() keeps the port number alone.
 */
#include "loopback_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace tessaro::fakes {

namespace {

// Binds (and for a stream socket with `listen`, listens); throws naming the
// failed step.
LoopbackSocket bindLoopback(int type, const LoopbackOptions& options, bool listen) {
  const std::string where =
      std::string(type == SOCK_STREAM ? "tcp" : "udp") + " 127.0.0.1:" + std::to_string(options.port);
  auto fail = [&](const char* step) {
    // Saved first, because building the message strings may change errno.
    const int err = errno;
    throw std::system_error(err, std::generic_category(), std::string("loopback socket: ") + step + " " + where);
  };
  LoopbackSocket s;
  s.fd = UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!s.fd) fail("socket");
  if (options.reuseAddress) {
    int one = 1;
    if (::setsockopt(s.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt SO_REUSEADDR");
  }
  s.addr.sin_family = AF_INET;
  s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.addr.sin_port = htons(options.port);
  if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) != 0) fail("bind");
  if (listen && type == SOCK_STREAM && ::listen(s.fd.get(), options.backlog) != 0) fail("listen");
  // With port 0 the kernel chooses at bind, and getsockname is what tells the number; it
  // overwrites addr, so addr and port agree.
  socklen_t len = sizeof s.addr;
  if (::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&s.addr), &len) != 0) fail("getsockname");
  s.port = ntohs(s.addr.sin_port);
  return s;
}

}  // namespace

LoopbackSocket openLoopbackSocket(int type, const LoopbackOptions& options) {
  return bindLoopback(type, options, true);
}

uint16_t freeLoopbackPort(int type) { return bindLoopback(type, {}, false).port; }

}  // namespace tessaro::fakes
