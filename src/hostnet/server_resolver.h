// The lookup of the VPN server's name for its route, behind an interface so
// that route set-up never depends on this machine's resolver in tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

class ServerAddressResolver {
 public:
  virtual ~ServerAddressResolver() = default;
  // Called by route set-up for a server given by name, at most once per
  // set-up. Returns the addresses of both families in the resolver's
  // order, or an error; an error with errno ETIMEDOUT means `limit` passed
  // before an answer came.
  virtual Result<std::vector<std::string>> resolve(const std::string& host, Duration limit) = 0;
};

// The system resolver (getaddrinfo). The lookup runs on a thread of its
// own that owns its state, so a lookup abandoned at the limit touches
// nothing of the caller's when it finally returns.
std::shared_ptr<ServerAddressResolver> systemServerAddressResolver();

}  // namespace tessaro
