/*
 * Runs the loopback servers: the constructor binds one port number for UDP and TCP, loads the key
 * pair if one is given, and starts a thread per listener. The datagram loop calls its handlers
 * itself, one request after another, while the stream loop gives each accepted connection its own
 * thread, so a stream handler can run on several threads at once. Both loops sleep in a poll that
 * also watches the stop event, which the destructor raises before it joins them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "dns/local_dns_servers.h"
#include "fakes/loopback_socket.h"

namespace tessaro::dnstest {

// The prefix is big-endian: a 300-byte message starts with 1, 44. Above 65535 bytes only the low
// 16 bits of the size remain.
Bytes framed(const Bytes& msg) {
  Bytes out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

namespace {

// Waits for fd to be readable or the stop event; false on stop.
bool waitReadable(int fd, int stopFd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
  }
  // Stop wins when both descriptors are ready, so waiting traffic can't keep a loop alive.
  return (p[1].revents & POLLIN) == 0;
}

}  // namespace

LocalDnsServers::LocalDnsServers(DatagramHandler udp, StreamHandler tcp, std::string tlsCert, std::string tlsKey,
                                 DatagramHandler udpPrelude)
    : udp_(std::move(udp)), udpPrelude_(std::move(udpPrelude)), tcp_(std::move(tcp)) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The same port number for both, as a real resolver has, so a truncated
  // UDP answer's TCP retry reaches this server. Retry when TCP's port is taken.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    fakes::LoopbackSocket udpSocket = fakes::openLoopbackSocket(SOCK_DGRAM);
    try {
      fakes::LoopbackSocket tcpSocket =
          fakes::openLoopbackSocket(SOCK_STREAM, {.port = udpSocket.port, .backlog = 16, .reuseAddress = true});
      udpFd_ = std::move(udpSocket.fd);
      tcpFd_ = std::move(tcpSocket.fd);
      // A nonzero port ends the loop and marks success, so it is set only after both sockets are
      // held.
      port_ = udpSocket.port;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::address_in_use) throw;
    }
  }
  if (port_ == 0) throw std::runtime_error("no free port pair on 127.0.0.1");
  if (!tlsCert.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(tls_, tlsCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(tls_, tlsKey.c_str(), SSL_FILETYPE_PEM);
  }
  // The threads start last because the loops read the sockets, the port's handlers and the TLS
  // context without a lock.
  udpThread_ = std::thread([this] { udpLoop(); });
  tcpThread_ = std::thread([this] { tcpLoop(); });
}

LocalDnsServers::~LocalDnsServers() {
  // Nobody reads the event back, so this one write stays visible to both loops.
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  udpThread_.join();
  tcpThread_.join();
  {
    std::lock_guard lock(connMu_);
    // The accept thread has ended, so the list can't grow. Connections must end before the TLS
    // context they use is freed.
    for (auto& t : conns_) t.join();
  }
  udpFd_.reset();
  tcpFd_.reset();
  ::close(stopFd_);
  if (tls_) SSL_CTX_free(tls_);
}

void LocalDnsServers::udpLoop() {
  Bytes buf(65535);
  while (waitReadable(udpFd_.get(), stopFd_)) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(udpFd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) continue;
    {
      // The port is stored before the count goes up and before a handler runs, so whoever sees the
      // count finds the port.
      std::lock_guard lock(portsMu_);
      ports_.push_back(ntohs(peer.sin_port));
    }
    ++udpRequests_;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    Bytes request(buf.begin(), buf.begin() + n);
    if (udpPrelude_) {
      if (auto first = udpPrelude_(request, text)) {
        ::sendto(udpFd_.get(), first->data(), first->size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    }
    auto reply = udp_ ? udp_(request, text) : std::nullopt;
    if (reply) ::sendto(udpFd_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

void LocalDnsServers::tcpLoop() {
  while (waitReadable(tcpFd_.get(), stopFd_)) {
    int fd = ::accept4(tcpFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(connMu_);
    conns_.emplace_back([this, fd] { serveStream(fd); });
  }
}

void LocalDnsServers::serveStream(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // A stream may deliver a message in pieces, so this reads until n bytes are there; close, error
  // or the five-second timeout gives false.
  auto readFull = [&](uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      int r = ssl ? SSL_read(ssl, p + done, static_cast<int>(n - done)) : static_cast<int>(::recv(fd, p + done, n - done, 0));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t len[2];
  if (readFull(len, 2)) {
    // Bytes 1, 44 give 300. A zero length reads nothing more and passes an empty request on.
    Bytes req(static_cast<size_t>(len[0] << 8 | len[1]));
    if (readFull(req.data(), req.size())) {
      ++streamRequests_;
      char text[INET_ADDRSTRLEN] = "127.0.0.1";
      auto reply = tcp_ ? tcp_(req, text) : std::nullopt;
      if (reply) {
        if (ssl) {
          SSL_write(ssl, reply->data(), static_cast<int>(reply->size()));
        } else {
          (void)!::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
        }
      }
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace tessaro::dnstest
