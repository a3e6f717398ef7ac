/*
 * Makes loopback peers that fail a client's connection in a set way. DroppingListener keeps its
 * accept queue full, so a later connect gets no answer. listenAt makes an ordinary listener;
 * HandshakeResetter takes one over and, on its own thread, resets its connections one at a time,
 * so a second client waits in the queue until the first is done.
 */
#include "failing_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tessaro::fakes {

namespace {

sockaddr_in addressOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return a;
}

UniqueFd streamSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace

DroppingListener::DroppingListener(const std::string& ip, uint16_t port)
    : listener_(streamSocket()), filler_(streamSocket()) {
  const sockaddr_in a = addressOf(ip, port);
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  // With backlog 0 Linux still queues one connection. The filler takes that place and, as nothing
  // calls accept, keeps it while both descriptors are open.
  if (::bind(listener_.get(), sa, sizeof a) != 0 || ::listen(listener_.get(), 0) != 0 ||
      ::connect(filler_.get(), sa, sizeof a) != 0)
    throw std::runtime_error("dropping listener at " + ip);
}

LoopbackSocket listenAt(const std::string& ip, uint16_t port) {
  LoopbackSocket s;
  s.fd = streamSocket();
  s.addr = addressOf(ip, port);
  auto fail = [&](const char* step) {
    throw std::system_error(errno, std::generic_category(), std::string("listen at ") + ip + ": " + step);
  };
  if (!s.fd) fail("socket");
  if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) != 0) fail("bind");
  if (::listen(s.fd.get(), 16) != 0) fail("listen");
  // For port 0 the kernel chooses a port, so the address is read back and s.addr and s.port hold
  // the real one.
  socklen_t len = sizeof s.addr;
  if (::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&s.addr), &len) != 0) fail("getsockname");
  s.port = ntohs(s.addr.sin_port);
  return s;
}

HandshakeResetter::HandshakeResetter(LoopbackSocket listener) : listener_(std::move(listener)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      UniqueFd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      // The reset must meet the handshake, not the connect: it waits for
      // the ClientHello (or the client's going away).
      pollfd hello{c.get(), POLLIN, 0};
      // At most 200 waits of 50 ms, about 10 s; a client that stays silent is reset after that as
      // well.
      for (int waited = 0; !stop_ && waited < 200 && ::poll(&hello, 1, 50) == 0; ++waited) {
      }
      // Linger with a time of 0 makes the close of c, at the end of this round, send a reset
      // instead of an orderly end.
      const linger abort{1, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ++resets_;
    }
  });
}

HandshakeResetter::~HandshakeResetter() {
  stop_ = true;
  thread_.join();
}

}  // namespace tessaro::fakes
