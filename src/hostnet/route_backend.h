// The route table as the owned-route journal sees it: the route record and
// the backend interface with its optional capabilities. The journal itself
// (validation, file, apply and recovery) builds on these; the macOS backends
// (route tool and routing socket) implement them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace tessaro {

// One IPv4 route, as recorded in the journal or as read from the kernel.
struct ownedRoute {
  std::string Prefix;     // canonical CIDR ("0.0.0.0/0" for the default route)
  std::string Gateway;    // dotted next hop; empty for an interface route
  std::string Interface;  // e.g. en0, utun4
  int64_t Index = 0;      // interface index, > 0
  bool Scoped = false;    // RTF_IFSCOPE
  uint32_t Marker = 0;    // hop-count metric; the journal's marker on owned routes
  bool Tagged = false;    // carries RTF_PROTO1

  bool operator==(const ownedRoute&) const = default;
};

class routeBackend;
using routeBackendPtr = std::shared_ptr<routeBackend>;
using routeCloseFunc = std::function<Error()>;

// What an opener hands out: a backend to use for the operation (null: use
// the backend itself) and a function to call when done (may be null).
struct routeBackendSession {
  routeBackendPtr backend;
  routeCloseFunc close;
};

class routeBackend {
 public:
  virtual ~routeBackend() = default;
  virtual Error Add(const ownedRoute& route) = 0;
  virtual Error Delete(const ownedRoute& route) = 0;
  // Every IPv4 route of the kernel.
  virtual Result<std::vector<ownedRoute>> List() = 0;
};

// Optional capabilities, discovered with dynamic_cast on a backend.
class routeApplyOpener {
 public:
  virtual ~routeApplyOpener() = default;
  virtual Result<routeBackendSession> OpenApply() = 0;
};

class routeRecoveryOpener {
 public:
  virtual ~routeRecoveryOpener() = default;
  virtual Result<routeBackendSession> OpenRecovery() = 0;
};

class exactRouteLookup {
 public:
  virtual ~exactRouteLookup() = default;
  // The one live route with the given route's key (prefix, scoped, index
  // when scoped); nullopt when there is none.
  virtual Result<std::optional<ownedRoute>> Lookup(const ownedRoute& want) = 0;
};

// A route table that takes additions in runs (a routing socket written
// ahead of its answers). Each route is added as Add adds it, in order; the
// first refusal is returned, with the place of the route it refused in
// `refused`, and no later run is written (the routes of its own run after
// it, already written, may have been added).
class routeBatchAdd {
 public:
  virtual ~routeBatchAdd() = default;
  virtual Error AddEach(const std::vector<ownedRoute>& routes, size_t& refused) = 0;
};

}  // namespace tessaro
