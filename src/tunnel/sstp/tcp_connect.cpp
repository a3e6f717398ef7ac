/*
 * Checks that a host accepts TCP connections, without sending data. tcpConnectWithin turns the
 * host into socket addresses and hands serialDial a callback, which runs connectOnce for one
 * address and reports its error and the stage it reached.
 */
#include "tunnel/sstp/tcp_connect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "runtime/context.h"
#include "runtime/host_port.h"
#include "runtime/serial_dial.h"

namespace tessaro {

namespace {

// One non-blocking connect to `target`, given up at `connectBy`.
Error connectOnce(const IPSocketAddress& target, const DialPath& path, MonoTime connectBy) {
  const auto* sa = target.get();
  auto made = path.socket ? path.socket(sa, SOCK_STREAM) : routedSocketFactory()(sa, SOCK_STREAM);
  if (!made) return made.error();
  const int fd = *made;
  // Closes the socket on each return below, success included, as the probe keeps no connection.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, sa, target.length) == 0) return {};
  if (errno != EINPROGRESS) return Error::FromErrno(errno, "dial tcp");
  for (;;) {
    // Rounding up keeps a last fraction of a millisecond from becoming a zero timeout, so the loop
    // gives up only when the time has really passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(connectBy - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("dial tcp: i/o timeout");
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal is no answer from the server: the loop polls again with the time left worked out
    // anew.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::FromErrno(errno, "poll");
    if (ready > 0) break;
  }
  // poll() also reports a refused connect as ready, so the outcome has to be fetched from
  // SO_ERROR.
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return Error::FromErrno(soerr, "dial tcp");
  return {};
}

}  // namespace

Error tcpConnectWithin(const std::string& host, uint16_t port, const DialPath& path, MonoTime deadline) {
  std::vector<std::string> names{host};
  if (!isIPLiteral(host)) {
    auto limited = WithDeadline(Background(), deadline);
    auto found = path.lookup(limited.ctx, host);
    // The lookup has ended, so its deadline context is released before either result is handled.
    limited.cancel();
    if (!found) return found.error();
    names = std::move(*found);
  }
  // Unusable texts are dropped before dialing, so the count given to serialDial covers only
  // addresses that can be tried.
  std::vector<IPSocketAddress> targets;
  for (const std::string& name : names)
    if (auto target = ipSocketAddress(name, port)) targets.push_back(*target);
  auto connected = serialDial(Background(), targets.size(), deadline,
                              [&](size_t i, std::optional<MonoTime> connectBy) -> DialAttempt {
                                // No connectBy means no time for this address, so no socket is
                                // opened.
                                if (!connectBy) return {Error::New("dial tcp: i/o timeout")};
                                Error err = connectOnce(targets[i], path, *connectBy);
                                // A server that takes the connection and resets it at once
                                // has answered, as in the server dial: it got further than
                                // an address that never answered.
                                const bool answered = err.errnum() == ECONNRESET;
                                // A refused connect gives ECONNREFUSED and stays at the Connect
                                // stage; only a reset counts as Handshake.
                                return {err, answered ? DialStage::Handshake : DialStage::Connect};
                              });
  return connected ? Error{} : connected.error();
}

}  // namespace tessaro
