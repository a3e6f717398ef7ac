// The LAN-pairing visitor: local forwards on 127.0.0.1 that reach services
// behind a paired gateway. Each local TCP client or UDP peer gets its own
// pairing connection to the gateway over the tunnel (pinned TLS, bound to
// the tunnel interface), and a host route to the gateway through the tunnel
// keeps those connections inside it.
//
// The session plugs it in with prepareLANPairVisitor (before connecting and
// at start-up recovery), startLANPairVisitor (after network set-up) and
// lanPairVisitorRuntime::stop (at teardown).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/unique_fd.h"
#include "gateway/lanpair/transport.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "runtime/context.h"
#include "runtime/ipv4.h"

namespace tessaro {

class RouteSyncManager;

// What the visitor needs of its route manager (RouteSyncManager).
class LANPairVisitorRoute {
 public:
  virtual ~LANPairVisitorRoute() = default;
  virtual Error Recover() = 0;
  virtual Error Start(const std::string& tun, const std::string& vpnIP, const std::vector<std::string>& protect) = 0;
  virtual Error Apply(const ContextPtr& ctx, const std::vector<std::string>& prefixes) = 0;
  virtual Error Stop() = 0;
};

inline constexpr const char* kLANPairVisitorRouteState = "/var/run/harborline-lan-pairing/visitor-route.json";
// The production route manager: route synchronisation configuration
// {enabled, no control URL, the visitor's state file}, owner
// "lan-pair-visitor", on the given host (its tools run the route commands
// and its interface table proves the tunnel's identity).
std::unique_ptr<LANPairVisitorRoute> newLANPairVisitorRoute(const HostPtr& host,
                                                            const std::string& stateFile = kLANPairVisitorRouteState);

// Opens one pairing connection for a local client (the TLS stream of an
// accepted target).
using LANPairOpen = std::function<Result<std::unique_ptr<lanpair::TLSStream>>(const ContextPtr&)>;

class lanPairVisitorRuntime {
 public:
  explicit lanPairVisitorRuntime(std::unique_ptr<LANPairVisitorRoute> route) : route_(std::move(route)) {}
  ~lanPairVisitorRuntime() { (void)stop(); }

  LANPairVisitorRoute& route() { return *route_; }
  Error listen(uint16_t localPort, const lanpair::Target& target, LANPairOpen open);
  // Stops every forward, then the route manager (route withdrawn, journal
  // removed). Stopping twice is harmless.
  Error stop();

 private:
  std::unique_ptr<LANPairVisitorRoute> route_;
  std::mutex mu_;
  std::vector<std::function<void()>> listeners_;
};

// The UDP forward: returns its stop function.
std::function<void()> serveLANPairUDP(UniqueFd socket, LANPairOpen open);

// What the session hands the visitor's start.
struct LANPairVisitorSession {
  std::string tun;                   // the tunnel interface's name
  int tunIndex = 0;                  // its index on the host (0: unknown)
  HostPtr host;                      // the host the tunnel interface is on
  std::string vpnIP;                 // the negotiated VPN address (local_ip)
  // The remote address of the tunnel connection ("host:port"); none when
  // the session holds no connection.
  std::optional<std::string> tunnelServerAddress;
  std::string dataDirectory;         // where the pairing identity lives
  std::function<bool()> current;     // the tunnel connection the visitor started with is still live
  // The session's "connection is closing" error, the answer of a start
  // without a tunnel connection and of an open after that connection ended.
  Error closing;
};

// Refuses nothing when the section is absent or disabled (null result).
// Otherwise recovers the route manager and returns the prepared runtime.
Result<std::unique_ptr<lanPairVisitorRuntime>> prepareLANPairVisitor(const Config& config,
                                                                     std::unique_ptr<LANPairVisitorRoute> route);
// Starts the forwards of an enabled section on a prepared runtime.
Error startLANPairVisitor(const Config& config, lanPairVisitorRuntime* runtime, const LANPairVisitorSession& session);

}  // namespace tessaro
