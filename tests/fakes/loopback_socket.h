// Sockets on 127.0.0.1 for tests that need a local peer, a listener or a
// port number. Every step is checked: a failure throws std::system_error
// naming the step, the address and errno, instead of leaving a socket on
// port 0 that fails later with an error about something else. On a thread
// the test started, the throw must be caught on that thread
// (runInPrivateNetns hands it on to the test).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace tessaro::fakes {

struct LoopbackSocket {
  UniqueFd fd;
  sockaddr_in addr{};  // 127.0.0.1 and the bound port
  uint16_t port = 0;

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }
};

struct LoopbackOptions {
  uint16_t port = 0;          // 0: a free port the kernel picks
  int backlog = 16;           // for stream sockets
  bool reuseAddress = false;  // SO_REUSEADDR before the bind
};

// A close-on-exec socket of `type` (SOCK_DGRAM or SOCK_STREAM) bound to
// 127.0.0.1; a stream socket is listening.
LoopbackSocket openLoopbackSocket(int type, const LoopbackOptions& options = {});

// A port of `type` on 127.0.0.1 that nothing holds when this returns: bound
// once (never listening) and closed again. Another program may take it
// afterwards; enough for a target where nobody answers.
uint16_t freeLoopbackPort(int type);

}  // namespace tessaro::fakes
