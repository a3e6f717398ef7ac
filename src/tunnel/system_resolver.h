// The system's lookup of a host name, as the reconnect worker uses it to see
// whether the server's name resolves again before an attempt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace tessaro {

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // Called on a thread of the session, which the caller stops waiting for
  // when its time runs out; may block. Returns the addresses of both
  // families in the resolver's order without repeats, or the lookup's error.
  virtual Result<std::vector<std::string>> lookup(const std::string& host) = 0;
};

// getaddrinfo.
std::shared_ptr<SystemResolver> getaddrinfoResolver();

}  // namespace tessaro
