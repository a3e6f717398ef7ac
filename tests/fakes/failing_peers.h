// Stream peers that fail a dial in the two ways a dead or broken server
// does: one whose packets vanish (the connect waits) and one that takes the
// connection and resets it as the handshake begins.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "loopback_socket.h"

namespace tessaro::fakes {

// A listener at ip:port (a loopback address) that takes one connection into
// its queue and none after it: every later SYN is dropped, as by a node
// that is down. Throws std::runtime_error when it cannot be made.
class DroppingListener {
 public:
  DroppingListener(const std::string& ip, uint16_t port);

 private:
  UniqueFd listener_;
  UniqueFd filler_;
};

// A listening stream socket at ip:port (a loopback address); throws
// std::system_error naming the step when it cannot be made.
LoopbackSocket listenAt(const std::string& ip, uint16_t port);

// Accepts every connection on `listener`, waits for the client's first
// bytes (a TLS ClientHello) and answers them with a reset. Stopped and
// joined by the destructor.
class HandshakeResetter {
 public:
  explicit HandshakeResetter(LoopbackSocket listener);
  ~HandshakeResetter();
  HandshakeResetter(const HandshakeResetter&) = delete;
  HandshakeResetter& operator=(const HandshakeResetter&) = delete;
  int resets() const { return resets_.load(); }

 private:
  LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> resets_{0};
  std::thread thread_;
};

}  // namespace tessaro::fakes
