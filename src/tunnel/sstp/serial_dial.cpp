/*
 * Tries a host's addresses one after another with a TCP connect and closes the socket as soon as
 * one accepts. Before each attempt serialDialDeadline splits the time that is left, so time an
 * early failure did not use passes to the later addresses.
 */
#include "tunnel/sstp/serial_dial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "runtime/context.h"
#include "runtime/host_port.h"

namespace tessaro {

std::optional<MonoTime> serialDialDeadline(MonoTime now, MonoTime deadline, size_t addressesLeft) {
  const Duration left = deadline - now;
  if (left <= Duration::zero()) return std::nullopt;
  constexpr Duration kSaneMinimum = std::chrono::seconds(2);
  // With 10 s left, 4 addresses get 2.5 s each; 8 would get 1.25 s, which is raised to 2 s. With 1
  // s left the share is that 1 s, never past the deadline. The max() avoids a division by zero.
  Duration share = left / static_cast<Duration::rep>(std::max<size_t>(addressesLeft, 1));
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

Error tcpConnectWithin(const std::string& host, uint16_t port, const DialPath& path, MonoTime deadline) {
  std::vector<std::string> addresses{host};
  if (!isIPLiteral(host)) {
    auto limited = WithDeadline(Background(), deadline);
    auto found = path.lookup(limited.ctx, host);
    limited.cancel();
    if (!found) return found.error();
    addresses = std::move(*found);
  }
  Error last = Error::New("no address");
  for (size_t i = 0; i < addresses.size(); ++i) {
    auto target = ipSocketAddress(addresses[i], port);
    // Text that gives no socket address is skipped and leaves the earlier error in place.
    if (!target) continue;
    const auto connectBy = serialDialDeadline(std::chrono::steady_clock::now(), deadline, addresses.size() - i);
    if (!connectBy) {
      last = Error::New("dial tcp: i/o timeout");
      break;
    }
    auto made = path.socket ? path.socket(target->get(), SOCK_STREAM) : routedSocketFactory()(target->get(), SOCK_STREAM);
    if (!made) {
      last = made.error();
      continue;
    }
    const int fd = *made;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, target->get(), target->length);
    // EINPROGRESS is the normal answer of a non-blocking connect and leads to the wait below.
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::FromErrno(errno, "dial tcp");
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      // Rounds down, so less than 1 ms left counts as a timeout without polling.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*connectBy - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready <= 0) {
        last = Error::New("dial tcp: i/o timeout");
        ::close(fd);
        continue;
      }
      // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error::FromErrno(soerr, "dial tcp");
        ::close(fd);
        continue;
      }
    }
    ::close(fd);
    return {};
  }
  return last;
}

}  // namespace tessaro
