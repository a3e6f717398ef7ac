// Copies bytes both ways between two connected TCP sockets until both
// directions have ended or `stopFd` turns readable. The end of one
// direction is passed on as a half-close, so the other can still finish;
// a failed send ends both. Nagle is off on both sockets: a stand-in in the
// middle of a connection must not hold small records back for an ACK.
// Header-only, for test rigs and benchmarks alike.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace tessaro::fakes {

inline void noNagle(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void pumpBothWays(int client, int server, int stopFd) {
  noNagle(client);
  noNagle(server);
  char buf[16384];
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd p[3] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                   {server, static_cast<short>(open[1] ? POLLIN : 0), 0},
                   {stopFd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? client : server, to = i == 0 ? server : client;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
  }
}

}  // namespace tessaro::fakes
