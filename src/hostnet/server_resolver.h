// The lookup of the VPN server's name for its route, behind an interface so
// that route set-up can be given answers in tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "platform/host.h"
#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

class ServerAddressResolver {
 public:
  virtual ~ServerAddressResolver() = default;
  // Called by route set-up for a server given by name, at most once per
  // set-up. Returns the addresses of both families, IPv4 first, or an
  // error; an error with errno ETIMEDOUT means `limit` passed before an
  // answer came.
  virtual Result<std::vector<std::string>> resolve(const std::string& host, Duration limit) = 0;
};

// The host's one lookup, as the server dial asks it: of the Mac's name
// servers, or, with a physical interface chosen in `config`, of that
// interface's own through its binding. `host` gives the host when asked.
std::shared_ptr<ServerAddressResolver> hostServerAddressResolver(std::function<HostPtr()> host, const Config* config);

}  // namespace tessaro
