// A LAN host's echo services: every TCP connection gets back what it sends
// (and the write side closed when the peer closes its own), every UDP
// datagram goes back to its sender. The sockets are made in the calling
// thread's namespace, so a test that wants them elsewhere builds the
// server on a thread inside that namespace. Stopped and joined by the
// destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace tessaro::fakes {

class EchoServer {
 public:
  // TCP on address:tcpPort, UDP on address:udpPort; throws
  // std::system_error when either cannot be bound.
  EchoServer(const std::string& address, uint16_t tcpPort, uint16_t udpPort);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  void run();
  UniqueFd tcp_, udp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One exchange with a service on 127.0.0.1:port (a local forward, say):
// `text` sent, the reply read until it is as long (5 s at most); "" when
// the connection was refused or closed without a reply.
std::string loopbackTCPExchange(uint16_t port, const std::string& text);
// One datagram and its reply; the datagram is sent again every 300 ms, up
// to 15 times, since the first may wait in a queue while the service
// behind the port gets ready. "" when no reply came.
std::string loopbackUDPExchange(uint16_t port, const std::string& text);

}  // namespace tessaro::fakes
