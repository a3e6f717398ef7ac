// Route synchronisation while a tunnel is up: the control API grants a set
// of IPv4 prefixes bound to the live TLS session; the session renews the
// grant every few seconds, applies it through the route manager within its
// validity, and withdraws every granted route when a renewal fails or runs
// out. A withdrawal that fails closes the tunnel (fail closed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/curl_trust.h"
#include "base/unique_fd.h"
#include "control/control_tls.h"
#include "control/route_sync_manager.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

struct routeSyncRoute {
  std::string id;
  std::string kind;  // "vpn" or "lan"
  std::string account_id;
  std::string cidr;
  int64_t revision = 0;
};

struct routeSyncGrant {
  std::string account_id;
  std::string device_id;
  std::string assigned_ip;
  std::string config_version;
  int64_t poll_interval_seconds = 0;
  int64_t valid_for_seconds = 0;
  std::vector<routeSyncRoute> routes;
};

inline constexpr size_t kMaxRouteSyncResponseBytes = 256 * 1024;

Result<routeSyncGrant> decodeRouteSyncGrant(std::string_view body, const Config& config,
                                            const std::vector<std::string>& protectedAddresses);

struct routeSyncFetchResult {
  routeSyncGrant grant;
  MonoTime requestedAt{};
  Error err;
};

// A host lookup that ends when its context ends (the host's one lookup in
// production).
using RouteSyncLookup = std::function<Result<std::vector<std::string>>(const ContextPtr& ctx, const std::string& host)>;
// The lookup of `on` (null: the process's host), where the Mac asks names.
RouteSyncLookup routeSyncHostLookup(HostPtr on);

// The addresses of a host: the literal itself, else a lookup of IPv4 and
// IPv6 addresses on `on` (null: the process's host); IPv4-mapped forms
// become plain IPv4. Any failure, the end of `ctx` included, gives "cannot
// resolve route sync protected endpoint".
Result<std::vector<std::string>> resolveRouteSyncHost(const ContextPtr& ctx, const std::string& host, HostPtr on = nullptr);
Result<std::vector<std::string>> resolveRouteSyncHostWith(const ContextPtr& ctx, const std::string& host,
                                                          const RouteSyncLookup& lookup);

// Opens the TCP connection of one control-API request. `destination` is the
// "host:port" the HTTP stack wants to reach.
using RouteSyncDial = std::function<Result<UniqueFd>(const ContextPtr& ctx, const std::string& destination)>;
// Reaches only `host` (ASCII case ignored) at `port` ("443" when empty), and
// only through `addresses`, tried in order with 1 s each (and the request's
// context); no name lookup. Each connection leaves where `via` routes its
// address. Errors: "unexpected route sync transport destination", "cannot
// reach pinned route sync endpoint".
RouteSyncDial pinnedRouteSyncDialer(const std::string& host, const std::string& port,
                                    const std::vector<std::string>& addresses, HostPtr via = processHost());

// What a route-synchronisation session needs of the tunnel's TLS connection.
struct RouteSyncTunnel {
  Result<std::string> binding = Fail(Error::New("route sync requires a current TLS tunnel"));
  std::string remoteAddress;  // the peer of the connection's socket ("host:port"); empty when unknown
};

// Where a session's grant requests go and what they carry: filled from the
// configuration and the live tunnel.
struct routeSyncTarget {
  Config config = {};
  std::string binding = {};
  std::string endpoint = {};  // the routes address of the control API
  // The control host and the VPN server (configured and live): no granted
  // prefix may cover them.
  std::vector<std::string> protectedAddresses = {};
  // The control host, its port and the addresses connections are pinned to.
  std::string pinnedHost = {};
  std::string pinnedPort = {};
  std::vector<std::string> pinnedAddresses = {};
  ControlTLSSettings tls = {};
};

// One grant request of the renewal loop.
using RouteSyncFetch = std::function<routeSyncFetchResult(const ContextPtr& ctx)>;

// What a routeSyncSession works with besides its target and applier. Every
// member left empty is the production choice.
struct RouteSyncSessionDeps {
  // Closes the tunnel's connection at once: routes that could not be
  // withdrawn, or an onValidGrant that outlives its grant. Null: nothing to
  // close.
  std::function<void()> failClosed = nullptr;
  // Runs after each grant is applied, within its validity; an error
  // withdraws the routes. Null: nothing more to do.
  std::function<Error(const ContextPtr&)> onValidGrant = nullptr;
  // Told before the routes are withdrawn; the loop ends after that
  // withdrawal. Null: the loop carries on.
  std::function<void()> onWithdraw = nullptr;
  // Told once: when the first grant is in place (no error), or why the loop
  // ended before one was.
  std::function<void(const Error&)> onReady = nullptr;
  // The loop's time and sleeps. Null: the system clock.
  std::shared_ptr<Clock> clock = nullptr;
  // Told how long each step took ("grant_fetch", "grant_apply_total",
  // "grant_on_valid_total"); may be empty.
  std::function<void(std::string_view phase, MonoTime started)> timing = nullptr;
  // The loop's grant request. Null: the session's own fetch(), the HTTPS
  // request through the pinned dialler.
  RouteSyncFetch fetch = nullptr;
};

class routeSyncSession {
 public:
  // The session's requests leave where `manager`'s host routes them (the
  // process's host without a manager).
  routeSyncSession(routeSyncTarget target, routeSyncApplier* manager, RouteSyncSessionDeps deps = {});
  ~routeSyncSession();
  routeSyncSession(const routeSyncSession&) = delete;
  routeSyncSession& operator=(const routeSyncSession&) = delete;

  const routeSyncTarget& target() const { return target_; }

  // One HTTPS request for a grant to the pinned control host.
  routeSyncFetchResult fetch(const ContextPtr& ctx);
  // Runs until `ctx` ends or the session fails closed; `report` receives only
  // the loop's three fixed texts.
  void run(const ContextPtr& ctx, const std::function<void(const Error&)>& report);
  void closeIdleConnections();

 private:
  MonoTime clockNow() const;

  const routeSyncTarget target_;
  routeSyncApplier* const manager_;
  const std::function<void()> failClosed_;
  const std::function<Error(const ContextPtr&)> onValidGrant_;
  const std::function<void()> onWithdraw_;
  const std::function<void(const Error&)> onReady_;
  const std::shared_ptr<Clock> clock_;
  const std::function<void(std::string_view phase, MonoTime started)> timing_;
  const RouteSyncFetch fetch_;
  // Opens each new connection of the HTTP client: pinnedRouteSyncDialer over
  // the target, leaving where the manager's host routes it.
  const RouteSyncDial dial_;

  std::mutex httpMu_;
  std::unique_ptr<TrustedCurl> handle_;  // reused between requests
};

// Builds a session for the live tunnel: configuration checks, the binding,
// the request address, protected and pinned addresses (both lookups within
// 5 s), TLS settings. `deps.failClosed` should close the tunnel's
// connection. Its requests leave where the applier's host routes them.
Result<std::unique_ptr<routeSyncSession>> newRouteSyncSession(const ContextPtr& ctx, const Config& config,
                                                              const RouteSyncTunnel& tunnel, routeSyncApplier* applier,
                                                              RouteSyncSessionDeps deps = {});
// The same over a bare TLS object.
Result<std::unique_ptr<routeSyncSession>> newRouteSyncSession(const ContextPtr& ctx, const Config& config, SSL* conn,
                                                              routeSyncApplier* applier, RouteSyncSessionDeps deps = {});

namespace detail {
// newRouteSyncSession's target once the binding is known: the request
// address, the lookups, the live server address (host or "host:port"), TLS
// settings.
Result<routeSyncTarget> buildRouteSyncTarget(const Config& config, std::string binding, std::string liveServerAddress,
                                             const ContextPtr& ctx = nullptr, const RouteSyncLookup& lookup = nullptr);
}  // namespace detail

}  // namespace tessaro
