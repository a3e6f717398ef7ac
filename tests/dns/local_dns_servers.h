// DNS servers on 127.0.0.1 for the upstream tests: UDP, TCP (optionally
// with TLS, for DNS over TLS) on one port number, each answering through a
// handler the test gives. Stopped and joined by the destructor.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace tessaro::dnstest {

using Bytes = std::vector<uint8_t>;

// The request, and the peer's address text ("127.0.0.1"); returns the bytes
// to send back or nothing to stay silent.
using DatagramHandler = std::function<std::optional<Bytes>(const Bytes& request, const std::string& peer)>;
// For stream servers the handler returns the raw bytes to write, length
// prefix included, so a test can send a wrong prefix.
using StreamHandler = DatagramHandler;

Bytes framed(const Bytes& msg);

class LocalDnsServers {
 public:
  // tlsCert/tlsKey set: the stream listener speaks TLS with that key pair.
  // `udpPrelude`, when given, answers each datagram first (a forged or
  // stray datagram sent ahead of the real answer).
  LocalDnsServers(DatagramHandler udp, StreamHandler tcp, std::string tlsCert = "", std::string tlsKey = "",
                  DatagramHandler udpPrelude = nullptr);
  ~LocalDnsServers();
  LocalDnsServers(const LocalDnsServers&) = delete;
  LocalDnsServers& operator=(const LocalDnsServers&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int udpRequests() const { return udpRequests_.load(); }
  int streamRequests() const { return streamRequests_.load(); }
  // The source port of every datagram received, in arrival order.
  std::vector<uint16_t> udpSourcePorts() const {
    std::lock_guard lock(portsMu_);
    return ports_;
  }

 private:
  void udpLoop();
  void tcpLoop();
  void serveStream(int fd);

  DatagramHandler udp_;
  DatagramHandler udpPrelude_;
  StreamHandler tcp_;
  SSL_CTX* tls_ = nullptr;
  UniqueFd udpFd_;
  UniqueFd tcpFd_;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> udpRequests_{0};
  std::atomic<int> streamRequests_{0};
  mutable std::mutex portsMu_;
  std::vector<uint16_t> ports_;
  std::thread udpThread_, tcpThread_;
  std::mutex connMu_;
  std::vector<std::thread> conns_;
};

}  // namespace tessaro::dnstest
