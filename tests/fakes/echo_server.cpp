/*
 * Echoes TCP and UDP traffic from one background thread, and offers one-shot clients for services
 * on loopback. The constructor binds both sockets before it starts the thread, so a failed bind
 * throws with no thread to join, and clients can connect as soon as it returns. The thread polls
 * the two sockets and the open connections together; the destructor sets the stop flag and joins
 * it.
 */
#include "echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tessaro::fakes {

namespace {

UniqueFd bound(int type, const std::string& address, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool parsed = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
  if (fd.get() < 0 || !parsed || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)) {
    throw std::system_error(errno, std::generic_category(), "echo server on " + address + ":" + std::to_string(port));
  }
  return fd;
}

}  // namespace

EchoServer::EchoServer(const std::string& address, uint16_t tcpPort, uint16_t udpPort)
    : tcp_(bound(SOCK_STREAM, address, tcpPort)), udp_(bound(SOCK_DGRAM, address, udpPort)) {
  thread_ = std::thread([this] { run(); });
}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
}

void EchoServer::run() {
  std::vector<UniqueFd> conns;
  while (!stop_) {
    // The set is rebuilt each round because connections come and go. Entries 0 and 1 are the TCP
    // listener and the UDP socket; connections start at 2.
    std::vector<pollfd> fds{{tcp_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
    for (auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
    // The 50 ms limit lets an idle loop notice stop_, so the destructor does not wait for traffic.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    char buf[2048];
    // The new connection is not in fds yet and is first served in the next round. A failed accept
    // leaves an invalid descriptor, which the erase below removes.
    if (fds[0].revents) conns.emplace_back(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fds[1].revents) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(udp_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) ::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      else ::shutdown(fds[i].fd, SHUT_WR);
    }
    // Peeking finds the end of a stream without taking data: 0 means the peer closed its side,
    // while waiting data gives 1 and an idle connection -1, and both of those stay.
    std::erase_if(conns, [](const UniqueFd& c) {
      char probe;
      return c.get() < 0 || ::recv(c.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    });
  }
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

std::string loopbackTCPExchange(uint16_t port, const std::string& text) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  // A reply may come in pieces. What arrived before a close or a timeout is returned, even when
  // shorter than text.
  while (got.size() < text.size()) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string loopbackUDPExchange(uint16_t port, const std::string& text) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  // With 15 tries of 300 ms each, a silent port gives the empty result after about 4.5 s.
  timeval tv{0, 300000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (int i = 0; i < 15; ++i) {
    ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
  }
  return "";
}

}  // namespace tessaro::fakes
