// The lookup of a host name the reconnect worker uses to see whether the
// server's name resolves again before an attempt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // Called on a thread of the session, which the caller stops waiting for
  // when its time runs out; may block. Returns the addresses of both
  // families in the resolver's order without repeats, or the lookup's error.
  virtual Result<std::vector<std::string>> lookup(const std::string& host) = 0;
};

// Through `lookup` (the session's own: the host's one lookup, as the
// server dial asks it), within its own time limit.
std::shared_ptr<SystemResolver> systemResolverOver(HostLookup lookup);

}  // namespace tessaro
