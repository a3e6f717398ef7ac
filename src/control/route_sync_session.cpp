/*
 * Keeps the routes granted by an HTTPS control server applied to the local host for exactly as
 * long as each grant is valid. Building a session resolves and pins the control server's addresses
 * and collects the endpoints that no granted route may cover. The run loop then starts one fetch
 * at a time on a helper thread. Each fetch posts the device identity over a connection made only
 * to pinned addresses and decodes the answer strictly. A good grant is handed to the applier
 * before its deadline, while a failed or expired one leads to the routes being withdrawn. The loop
 * owns the grant state and shares with the helper thread only a result slot under a mutex and a
 * wake signal.
 */
#include "control/route_sync_session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/control_url.h"
#include "base/curl_body_reader.h"
#include "base/outbound_socket.h"
#include "base/route_sync_config.h"
#include "runtime/channel.h"
#include "runtime/json.h"

namespace tessaro {

namespace {

const char* const kEnvelope = "invalid route sync response envelope";
const char* const kContract = "route sync grant does not match the current device or lease contract";
const char* const kIdentity = "route sync contains an invalid or duplicate route identity";

constexpr auto kRequestLimit = std::chrono::seconds(5);
// Wait after a failed round, and also the longest pause between a good grant and the next fetch.
constexpr auto kRetry = std::chrono::seconds(5);

// Works on bytes, so U+0085, encoded C2 85, is refused while C2 A9 passes. A C2 as the last byte
// has no follower to test and is accepted.
bool noControlCharacters(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b <= 0x1F || b == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Rewrites an IPv4-mapped IPv6 address as plain dotted IPv4, taken from its last four bytes; other
// text comes back unchanged. Without this, a mapped address would not parse as IPv4 in the
// protected-address check and would count as different from its plain form.
std::string unmapped(const std::string& address) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  return address;
}

// Exactly 64 digits, two for each byte; uppercase hex is refused.
bool lowerHex32Bytes(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing or null member counts as success and leaves out untouched; only a wrong type gives
// false. Callers must therefore preset a default that their later checks refuse, as
// decodeRouteSyncGrant does with success = false.
template <typename T>
bool take(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return false;
    } else {
      // The test is on the JSON type, not the value: 5 is accepted, 5.0 is a float and is not.
      if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
  } catch (...) {
    return false;
  }
  return true;
}

// Scans a grant without building it and stops at the first route past the
// limit, so an oversized route list costs no more than the limit's worth of
// reading before it is refused.
class RouteCountScan : public nlohmann::json_sax<Json> {
 public:
  // Tells a stop at the limit apart from a stop on malformed JSON, since both end the scan early.
  bool tooMany = false;

  // A scalar counts as one element of the container around it, so a route list padded with numbers
  // or nulls reaches the limit just as one made of objects does.
  bool null() override { return element(); }
  bool boolean(bool) override { return element(); }
  bool number_integer(number_integer_t) override { return element(); }
  bool number_unsigned(number_unsigned_t) override { return element(); }
  bool number_float(number_float_t, const string_t&) override { return element(); }
  bool string(string_t&) override { return element(); }
  bool binary(binary_t&) override { return element(); }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys occur only inside an object, so a frame is open here. The key stays until the next one
    // arrives, which lets open() see under which name a new container sits.
    frames_.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool array = false;
    bool routes = false;  // the array at data.routes
    size_t count = 0;
    std::string key;
  };

  // One more value inside the current container; false stops the scan.
  bool element() {
    // Only direct children of data.routes are counted. Members inside a route object belong to
    // that object's own frame and do not use up the limit.
    if (frames_.empty() || !frames_.back().routes) return true;
    // The count goes up before the test, so a list of exactly kMaxRouteSyncRoutes passes and the
    // next element stops the scan.
    if (++frames_.back().count <= kMaxRouteSyncRoutes) return true;
    tooMany = true;
    return false;
  }
  bool open(bool array) {
    // The new container is itself an element of its parent, so it is counted there before its own
    // frame is pushed.
    if (!element()) return false;
    // For {"data":{"routes":[ the stack holds two object frames when the bracket opens, with keys
    // "data" and "routes". An array named routes at another depth does not match.
    const bool routes = array && frames_.size() == 2 && !frames_[0].array && frames_[0].key == "data" &&
                        !frames_[1].array && frames_[1].key == "routes";
    frames_.push_back(Frame{array, routes, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  // Open containers, outermost first.
  std::vector<Frame> frames_;
};

}  // namespace

// Turns the response body into a grant, or fails as a whole: no partly checked grant is returned.
// The checks go from cheap to detailed: size and depth, route count, types, match with this
// device, then each route and finally the prefixes together. Wrong shape or types give kEnvelope,
// values that do not fit this device or the allowed ranges give kContract.
Result<routeSyncGrant> decodeRouteSyncGrant(std::string_view body, const Config& config,
                                            const std::vector<std::string>& protectedAddresses) {
  // The fetch has held the body to its size already; here its depth is
  // checked before the scan or the parse walks it.
  const JsonLimits limits{.maxBytes = body.size()};
  if (Error refused = checkJsonAnswer(body, "route sync", limits)) return Fail(answerError(kEnvelope, refused));
  // The scan's own verdict is ignored, because malformed JSON is refused by the parse that
  // follows; only tooMany matters here.
  RouteCountScan scan;
  (void)Json::sax_parse(body, &scan);
  if (scan.tooMany) return Fail(Error::New(kContract));
  auto parsed = parseJson(body, limits);
  if (!parsed || !parsed->is_object()) return Fail(Error::New(kEnvelope));
  const Json& doc = *parsed;
  bool success = false;
  std::string error;
  if (!take(doc, "success", success) || !take(doc, "error", error) || !success || !error.empty()) {
    return Fail(Error::New(kEnvelope));
  }
  routeSyncGrant g;
  auto data = doc.find("data");
  // Separates an empty list, which is a valid grant of no routes, from a missing or null list,
  // which is refused below.
  bool routesPresent = false;
  if (data != doc.end() && !data->is_null()) {
    if (!data->is_object()) return Fail(Error::New(kEnvelope));
    bool ok = take(*data, "account_id", g.account_id) && take(*data, "device_id", g.device_id) &&
              take(*data, "assigned_ip", g.assigned_ip) && take(*data, "config_version", g.config_version) &&
              take(*data, "poll_interval_seconds", g.poll_interval_seconds) &&
              take(*data, "valid_for_seconds", g.valid_for_seconds);
    if (!ok) return Fail(Error::New(kEnvelope));
    auto routes = data->find("routes");
    if (routes != data->end() && !routes->is_null()) {
      if (!routes->is_array()) return Fail(Error::New(kEnvelope));
      routesPresent = true;
      for (const Json& r : *routes) {
        if (!r.is_object()) return Fail(Error::New(kEnvelope));
        routeSyncRoute route;
        if (!take(r, "id", route.id) || !take(r, "kind", route.kind) || !take(r, "account_id", route.account_id) ||
            !take(r, "cidr", route.cidr) || !take(r, "revision", route.revision)) {
          return Fail(Error::New(kEnvelope));
        }
        g.routes.push_back(std::move(route));
      }
    }
  }
  auto assigned = IPv4Addr::parse(g.assigned_ip);
  // Members that were absent still hold their defaults and are judged here. The address must be in
  // the form IPv4Addr prints, so another spelling of the same address fails. The poll interval
  // must be 5 and the validity 1 to 15 seconds: 15 passes, 0 and 16 do not.
  if (!lowerHex32Bytes(g.config_version) || g.account_id != config.AccountID || g.device_id != config.DeviceID ||
      !assigned || assigned->toString() != g.assigned_ip || g.assigned_ip != config.LocalIP ||
      g.poll_interval_seconds != 5 || g.valid_for_seconds < 1 || g.valid_for_seconds > 15 || !routesPresent ||
      g.routes.size() > kMaxRouteSyncRoutes) {
    return Fail(Error::New(kContract));
  }
  std::set<std::string> ids;
  std::vector<std::string> cidrs;
  for (const routeSyncRoute& r : g.routes) {
    // A route of kind "vpn" with account_id "a1" must have the id "vpn:a1"; a "lan" id need only
    // start with "lan:". The insert into ids is part of the chain, so a repeated id fails at its
    // second appearance.
    bool ok = !r.id.empty() && r.id.size() <= 256 && noControlCharacters(r.id) && ids.insert(r.id).second &&
              !r.account_id.empty() && r.account_id.size() <= 128 && noControlCharacters(r.account_id) &&
              r.revision > 0 && (r.kind == "vpn" || r.kind == "lan") && r.id.starts_with(r.kind + ":") &&
              (r.kind != "vpn" || r.id == "vpn:" + r.account_id);
    if (!ok) return Fail(Error::New(kIdentity));
    // Parsing one prefix at a time lets the protected-address check look at this route alone.
    auto prefix = gatewayPrefixes({r.cidr});
    if (!prefix) return Fail(Error::New("route sync contains an invalid IPv4 prefix"));
    for (const std::string& a : protectedAddresses) {
      auto addr = IPv4Addr::parse(unmapped(a));
      // Addresses that do not parse as IPv4 are skipped, since an IPv4 prefix cannot contain them.
      if (addr && (*prefix)[0].contains(*addr)) {
        return Fail(Error::New("route sync would capture a protected VPN or control endpoint"));
      }
    }
    cidrs.push_back(r.cidr);
  }
  // The calls above saw one prefix each; only this one sees the whole list, so conflicts between
  // routes show up here.
  if (!gatewayPrefixes(cidrs)) return Fail(Error::New("route sync contains duplicate or overlapping prefixes"));
  return g;
}

namespace {

// Folds only A to Z, independent of the locale; other bytes must be equal.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One TCP connection attempt, bounded by `limit` and by ctx.
Result<UniqueFd> connectPinned(const ContextPtr& ctx, const HostPtr& via, const std::string& address,
                               const std::string& port, Duration limit) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  const int portNumber = std::atoi(port.c_str());
  // The parse writes the address straight into the sockaddr; family, port and length are filled in
  // only for the form that matched.
  if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr) == 1) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(portNumber));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr) == 1) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(portNumber));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(Error::New("invalid pinned address"));
  }
  auto opened = OutboundSockets(via).open(reinterpret_cast<const sockaddr*>(&sa), SOCK_STREAM | SOCK_NONBLOCK);
  if (!opened) return Fail(opened.error());
  UniqueFd fd = std::move(*opened);
  // On a non-blocking socket the connect may finish at once; otherwise EINPROGRESS means that the
  // loop below has to wait for the outcome.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(Error::FromErrno(errno, "connect"));
  MonoTime deadline = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx->deadline()) deadline = std::min(deadline, *d);
  for (;;) {
    if (Error err = ctx->err()) return Fail(err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::New("i/o timeout"));
    pollfd p{fd.get(), POLLOUT, 0};
    // Short slices, so that a cancelled request stops waiting at once.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
    // A timed-out slice and an interrupted poll both go round again, where the context and the
    // deadline are checked before the next wait.
    if (n <= 0) continue;
    // A writable socket only means that the attempt has ended. SO_ERROR holds its outcome, and
    // without reading it a refused connection would be returned as a good one.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) return Fail(Error::FromErrno(errno, "connect"));
    if (soErr != 0) return Fail(Error::FromErrno(soErr, "connect"));
    return fd;
  }
}

// What the libcurl socket callback needs for one request. dial is borrowed from the session, and
// the struct must stay alive until the transfer has ended.
struct CurlDial {
  const RouteSyncDial* dial;
  ContextPtr ctx;
  std::string destination;
};

// Ignores the address libcurl proposes and returns a socket the pinned dialler has already
// connected. release() hands the descriptor to libcurl, which closes it. CURL_SOCKET_BAD makes the
// connection fail, and the dialler's own error text is lost.
curl_socket_t openPinnedSocket(void* userp, curlsocktype purpose, curl_sockaddr*) {
  auto* d = static_cast<CurlDial*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN || !d->dial || !*d->dial) return CURL_SOCKET_BAD;
  auto fd = (*d->dial)(d->ctx, d->destination);
  if (!fd) return CURL_SOCKET_BAD;
  return fd->release();
}

// Makes libcurl skip its own connect(), which would otherwise run on a socket that is connected
// already.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

}  // namespace

// A literal address is returned without a lookup, even when the context has ended. Every failure
// gives the same error, and a successful result holds at least one address.
Result<std::vector<std::string>> resolveRouteSyncHostWith(const ContextPtr& ctx, const std::string& host,
                                                          const RouteSyncLookup& lookup) {
  const Error failed = Error::New("cannot resolve route sync protected endpoint");
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return std::vector<std::string>{unmapped(host)};
  }
  if (!ctx || ctx->isDone()) return Fail(failed);
  auto answer = lookup(ctx, host);
  if (!answer) return Fail(failed);
  std::vector<std::string> out;
  for (const std::string& a : *answer) {
    // Unmapping comes before the duplicate test, so an IPv4 address listed both plain and mapped
    // is kept once. The order of the answer is preserved, and the dialler later tries addresses in
    // that order.
    std::string plain = unmapped(a);
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
  }
  if (out.empty()) return Fail(failed);
  return out;
}

RouteSyncLookup routeSyncHostLookup(HostPtr on) {
  return [on = on ? std::move(on) : processHost()](const ContextPtr& ctx, const std::string& name) {
    return OutboundSockets(on).lookup(ctx, name);
  };
}

Result<std::vector<std::string>> resolveRouteSyncHost(const ContextPtr& ctx, const std::string& host, HostPtr on) {
  return resolveRouteSyncHostWith(ctx, host, routeSyncHostLookup(std::move(on)));
}

// The returned function holds its own copies of host, port and addresses, so it does not depend on
// the caller's strings. It uses the requested destination only to compare it with the pinned one;
// the connection goes to the listed addresses.
RouteSyncDial pinnedRouteSyncDialer(const std::string& host, const std::string& port,
                                    const std::vector<std::string>& addresses, HostPtr via) {
  const std::string allowedPort = port.empty() ? "443" : port;
  return [host, allowedPort, addresses, via](const ContextPtr& ctx, const std::string& destination) -> Result<UniqueFd> {
    // Splitting at the last colon keeps the colons of an IPv6 host in the host part: "[v6]:443"
    // gives "[v6]" and "443", and the brackets are then removed for the comparison.
    const size_t colon = destination.rfind(':');
    std::string wantHost = colon == std::string::npos ? destination : destination.substr(0, colon);
    const std::string wantPort = colon == std::string::npos ? "" : destination.substr(colon + 1);
    if (wantHost.size() > 2 && wantHost.front() == '[' && wantHost.back() == ']') {
      wantHost = wantHost.substr(1, wantHost.size() - 2);
    }
    if (!equalFoldASCII(wantHost, host) || wantPort != allowedPort) {
      return Fail(Error::New("unexpected route sync transport destination"));
    }
    const ContextPtr parent = ctx ? ctx : Background();
    for (const std::string& address : addresses) {
      // Each address gets one second, so with three silent ones the dialler gives up after about 3
      // s, inside the 5 s request limit.
      auto fd = connectPinned(parent, via, address, allowedPort, std::chrono::seconds(1));
      if (fd) return fd;
      // Once the context has ended, the remaining addresses could not be waited for either.
      if (parent->isDone()) break;
    }
    return Fail(Error::New("cannot reach pinned route sync endpoint"));
  };
}

namespace detail {

// Gathers everything a session needs that does not change while it runs: endpoint, pinned and
// protected addresses, TLS settings. Any step that fails fails the whole target.
Result<routeSyncTarget> buildRouteSyncTarget(const Config& config, std::string binding, std::string liveServerAddress,
                                             const ContextPtr& ctx, const RouteSyncLookup& lookup) {
  auto report = gatewayReportEndpoint(config.RouteSync.control_url);
  if (!report) return Fail(report.error());
  ControlURL address = report->joinPath({"..", "routes"});
  routeSyncTarget target;
  target.config = config;
  target.config.RouteSync = config.RouteSync.normalized(config.DeviceID);
  target.binding = std::move(binding);
  target.endpoint = address.toString();
  target.pinnedHost = address.hostname();
  target.pinnedPort = address.port().empty() ? "443" : address.port();
  {
    // Both lookups together within 5 s.
    auto limit = WithTimeout(ctx ? ctx : Background(), std::chrono::seconds(5));
    // When lookup is empty the conditional yields a temporary; binding it to a const reference
    // keeps it alive to the end of this block.
    const RouteSyncLookup& resolver = lookup ? lookup : routeSyncHostLookup(nullptr);
    auto control = resolveRouteSyncHostWith(limit.ctx, target.pinnedHost, resolver);
    // The VPN server is looked up only if the control host resolved, and with whatever is left of
    // the shared 5 s.
    auto server = control ? resolveRouteSyncHostWith(limit.ctx, config.ServerHost, resolver)
                          : Result<std::vector<std::string>>(Fail(control.error()));
    limit.cancel();
    if (!control) return Fail(control.error());
    if (!server) return Fail(server.error());
    target.pinnedAddresses = *control;
    // Only control addresses may be dialled, but the protected list is wider: control host,
    // configured VPN server and, below, the peer the tunnel is really connected to.
    target.protectedAddresses = *control;
    target.protectedAddresses.insert(target.protectedAddresses.end(), server->begin(), server->end());
  }
  std::string live = liveServerAddress;
  if (auto split = live.rfind(':'); split != std::string::npos && live.find(':') != split) {
    // Several colons: a bare IPv6 address, or "[v6]:port".
    if (live.front() == '[') live = live.substr(1, live.find(']') - 1);
  } else if (split != std::string::npos) {
    // An IPv6 address has at least two colons, so a single one can only separate a port.
    live = live.substr(0, split);
  }
  unsigned char buf[16];
  // Only a literal address is accepted here; a host name or empty text fails rather than leaving
  // the current peer out of the protected list.
  if (live.empty() || (inet_pton(AF_INET, live.c_str(), buf) != 1 && inet_pton(AF_INET6, live.c_str(), buf) != 1)) {
    return Fail(Error::New("cannot identify current VPN server address"));
  }
  // Added next to the looked-up addresses because the server's name may by now resolve to
  // something other than the peer in use.
  target.protectedAddresses.push_back(unmapped(live));
  auto tls = enrollmentTLS(config.CACertFile);
  if (!tls) return Fail(tls.error());
  target.tls = std::move(*tls);
  return target;
}

}  // namespace detail

// Creates a session from an already described tunnel. The applier is kept as a raw pointer, so it
// must outlive the session, and run() needs it to be non-null.
Result<std::unique_ptr<routeSyncSession>> newRouteSyncSession(const ContextPtr& ctx, const Config& config,
                                                              const RouteSyncTunnel& tunnel, routeSyncApplier* applier,
                                                              RouteSyncSessionDeps deps) {
  if (Error err = validateRouteSyncConfigForPlatform(config, "darwin")) return Fail(err);
  if (!config.RouteSync.enabled) return Fail(Error::New("route sync is disabled"));
  if (!tunnel.binding) return Fail(tunnel.binding.error());
  auto target = detail::buildRouteSyncTarget(config, *tunnel.binding, tunnel.remoteAddress, ctx,
                                             routeSyncHostLookup(applier ? applier->host() : nullptr));
  if (!target) return Fail(target.error());
  return std::make_unique<routeSyncSession>(std::move(*target), applier, std::move(deps));
}

// Takes binding and peer address from a live TLS connection, then calls the overload above. The
// configuration is checked here as well, so that a disabled or invalid one is refused before conn
// is touched.
Result<std::unique_ptr<routeSyncSession>> newRouteSyncSession(const ContextPtr& ctx, const Config& config, SSL* conn,
                                                              routeSyncApplier* applier, RouteSyncSessionDeps deps) {
  if (Error err = validateRouteSyncConfigForPlatform(config, "darwin")) return Fail(err);
  if (!config.RouteSync.enabled) return Fail(Error::New("route sync is disabled"));
  RouteSyncTunnel tunnel;
  tunnel.binding = vpncore::RouteBinding(conn);
  if (!tunnel.binding) return Fail(tunnel.binding.error());
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = SSL_get_fd(conn);
  char text[INET6_ADDRSTRLEN] = {};
  // If there is no socket or no peer, text stays empty and buildRouteSyncTarget refuses it as an
  // unknown server address.
  if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    if (peer.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    if (peer.ss_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  }
  tunnel.remoteAddress = text;
  return newRouteSyncSession(ctx, config, tunnel, applier, std::move(deps));
}

// dial_ is built from target_, not from the moved-from parameter, so target_ has to be declared
// before it in the class. The default fetch_ captures this, which ties the session to its address.
routeSyncSession::routeSyncSession(routeSyncTarget target, routeSyncApplier* manager, RouteSyncSessionDeps deps)
    : target_(std::move(target)),
      manager_(manager),
      failClosed_(std::move(deps.failClosed)),
      onValidGrant_(std::move(deps.onValidGrant)),
      onWithdraw_(std::move(deps.onWithdraw)),
      onReady_(std::move(deps.onReady)),
      clock_(deps.clock ? std::move(deps.clock) : systemClock()),
      timing_(std::move(deps.timing)),
      fetch_(deps.fetch ? std::move(deps.fetch) : RouteSyncFetch([this](const ContextPtr& ctx) { return fetch(ctx); })),
      dial_(pinnedRouteSyncDialer(target_.pinnedHost, target_.pinnedPort, target_.pinnedAddresses,
                                  manager ? manager->host() : processHost())) {}

routeSyncSession::~routeSyncSession() { closeIdleConnections(); }

// fetch() holds the same mutex during its whole transfer, so this waits for a running request. The
// next fetch then creates a new handle and loads the trust roots again.
void routeSyncSession::closeIdleConnections() {
  std::lock_guard lock(httpMu_);
  handle_.reset();
}

// Grant deadlines and fetch times are measured on this clock, whereas request timeouts and timing
// reports use steady_clock.
MonoTime routeSyncSession::clockNow() const { return clock_->monotonicNow(); }

routeSyncFetchResult routeSyncSession::fetch(const ContextPtr& parent) {
  const MonoTime started = std::chrono::steady_clock::now();
  routeSyncFetchResult result;
  // Taken before sending, so time spent on the request counts against the grant: 15 s of validity
  // with a 4 s fetch leaves 11 s.
  result.requestedAt = clockNow();
  // Every return below goes through here, so the timing hook also sees the failed fetches.
  auto finish = [&](Error err) {
    result.err = std::move(err);
    if (timing_) timing_("grant_fetch", started);
    return result;
  };
  auto limited = WithTimeout(parent, kRequestLimit);
  // Cancels the request's context on every way out of the function.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel{limited.cancel};

  Json request = Json::object();
  const Config& config = target_.config;
  request["account_id"] = config.AccountID;
  request["device_id"] = config.DeviceID;
  request["session_binding"] = target_.binding;
  const std::string body = encodeJsonCompact(request);

  // Held until the function returns, because the handle must not be reset or used elsewhere during
  // the transfer.
  std::lock_guard lock(httpMu_);
  if (handle_) {
    handle_->reset();
  } else {
    // The roots are taken once: the handle keeps them for its connections.
    auto roots = controlTrustStore(limited.ctx, target_.tls);
    if (!roots) return finish(Error::New("route synchronization request failed"));
    handle_ = std::make_unique<TrustedCurl>(std::move(*roots));
  }
  CURL* h = handle_->get();
  if (!h) {
    // Dropping the unusable handle lets the next fetch start with a new one.
    handle_.reset();
    return finish(Error::New("cannot construct route sync request"));
  }
  // The HTTP stack never looks the name up: it is given one pinned
  // address, and every connection it opens comes from the pinned dialler,
  // which tries each pinned address in turn.
  const std::string& pinnedHost = target_.pinnedHost;
  const std::string& pinnedPort = target_.pinnedPort;
  // libcurl expects HOST:PORT:ADDRESS here, with brackets round an IPv6 address so that its colons
  // are not taken for separators.
  std::string pin = pinnedHost + ":" + pinnedPort + ":";
  if (!target_.pinnedAddresses.empty()) {
    const std::string& a = target_.pinnedAddresses.front();
    pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon removes that header, so libcurl does not wait for a
  // 100-continue answer before sending the body.
  if (headers) headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy these lists; the owners keep them alive past the transfer and free them
  // on every return.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> r1(resolve, curl_slist_free_all), r2(headers, curl_slist_free_all);
  std::string user = config.Username, pass = config.Password;
  CurlDial dialData{&dial_, limited.ctx, pinnedHost + ":" + pinnedPort};
  long limitMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit).count());
  if (auto d = limited.ctx->deadline()) {
    // At least 1 ms: a timeout of 0 would mean no limit to libcurl, and a negative value would be
    // rejected.
    limitMs = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count()));
  }
  // The first option that fails ends the chain, and nothing is sent. POSTFIELDS and OPENSOCKETDATA
  // store pointers only, so body and dialData must live until the transfer is over. NOSIGNAL
  // matters because run() calls this on a helper thread.
  bool ok = resolve && headers && curl_easy_setopt(h, CURLOPT_URL, target_.endpoint.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PASSWORD, pass.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openPinnedSocket) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &dialData) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, alreadyConnected) == CURLE_OK &&
            // The connect phase includes the TLS handshake; the TCP attempts
            // themselves are held to 1 s each by the dialler.
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limitMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK && !applyControlTLS(h, target_.tls);
  if (!ok) return finish(Error::New("cannot construct route sync request"));
  CurlBodyReader response(h, kMaxRouteSyncResponseBytes, limited.ctx.get());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A body over the limit ends the transfer with a write error. The status is looked at first, so
  // an oversized error page is reported as a rejection and not as a bad size.
  if (rc == CURLE_WRITE_ERROR && response.overflowed()) {
    if (status != 200) return finish(Error::New("route synchronization was rejected"));
    return finish(Error::New("invalid route synchronization response size"));
  }
  if (rc != CURLE_OK) return finish(Error::New("route synchronization request failed"));
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  // Redirects are not followed, so libcurl only reports the target. A redirect status without a
  // target falls through to the general rejection.
  if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location) {
    return finish(Error::New("route synchronization request failed"));  // "route sync redirects are forbidden"
  }
  if (status != 200) return finish(Error::New("route synchronization was rejected"));
  auto grant = decodeRouteSyncGrant(response.body(), config, target_.protectedAddresses);
  if (!grant) return finish(grant.error());
  result.grant = std::move(*grant);
  return finish({});
}

// Runs on the caller's thread until the context ends or the session closes, and withdraws the
// routes before returning. Each pass does one thing: handle a result, start a fetch, drop an
// expired grant, or sleep until the next of these is due.
void routeSyncSession::run(const ContextPtr& L, const std::function<void(const Error&)>& report) {
  Interrupt wake;
  StopFunc stopWake = AfterFunc(L, [&] { wake.wake(); });
  std::mutex resultMu;
  // A single slot is enough: inFlight blocks another fetch until this result has been taken.
  // resultMu guards it, being the one state variable the helper thread writes.
  std::optional<routeSyncFetchResult> pending;
  std::thread fetcher;
  CancelFunc fetchCancel;
  bool inFlight = false;
  bool closed = false;
  bool readyTold = false;
  // Empty means that no grant is in force.
  std::optional<MonoTime> expiresAt;
  std::string activeVersion;
  std::vector<std::string> activePrefixes;
  MonoTime fetchAt = clockNow();

  auto reportIf = [&](const char* text) {
    if (!L->isDone()) report(Error::New(text));
  };
  // Removes all synchronized routes by applying an empty set, and is the only place that sets
  // closed. With an onWithdraw_ hook, a withdrawal also ends the session; without one, the loop
  // goes on and may apply a later grant.
  auto withdraw = [&] {
    activeVersion.clear();
    activePrefixes.clear();
    if (onWithdraw_) {
      onWithdraw_();
      closed = true;
    }
    // Based on Background because the run context may have ended already, and the cleanup must
    // still happen. At shutdown it gets 15 s, otherwise 2 s.
    auto limit = WithTimeout(Background(), L->isDone() ? std::chrono::seconds(15) : std::chrono::seconds(2));
    Error err = manager_->Apply(limit.ctx, {});
    limit.cancel();
    if (err) {
      // failClosed_ is skipped when onWithdraw_ has run already. Either way, routes that could not
      // be removed end the loop.
      if (!closed && failClosed_) failClosed_();
      closed = true;
      reportIf("cannot withdraw synchronized routes; this tunnel was closed and its journal retained for cleanup");
    }
    expiresAt.reset();
  };
  // Cancelling first keeps the join from waiting out the request. The join is also required before
  // fetcher is assigned again, since assigning to a joinable std::thread terminates the process.
  auto joinFetcher = [&] {
    if (fetchCancel) fetchCancel();
    if (fetcher.joinable()) fetcher.join();
    fetchCancel = nullptr;
  };

  while (!closed && !L->isDone()) {
    std::optional<routeSyncFetchResult> result;
    {
      std::lock_guard lock(resultMu);
      result.swap(pending);
    }
    if (result) {
      joinFetcher();
      inFlight = false;
      if (L->isDone()) break;
      // The previous grant may have run out while the fetch was under way. Its routes are
      // withdrawn first, so that a new grant does not silently stretch the old one.
      if (expiresAt && clockNow() >= *expiresAt) {
        withdraw();
        if (closed) break;
      }
      const MonoTime deadline = result->requestedAt + std::chrono::seconds(result->grant.valid_for_seconds);
      if (result->err || clockNow() >= deadline) {
        withdraw();
        reportIf("route synchronization failed or grant expired; local routes withdrawn");
        fetchAt = clockNow() + kRetry;
        continue;
      }
      std::vector<std::string> prefixes;
      for (const routeSyncRoute& r : result->grant.routes) prefixes.push_back(r.cidr);
      // Sorted so that the same routes in another order still compare equal to activePrefixes.
      std::sort(prefixes.begin(), prefixes.end());
      bool unchanged = expiresAt && clockNow() < *expiresAt && result->grant.config_version == activeVersion &&
                       prefixes == activePrefixes;
      MonoTime applyDeadline = deadline;
      // A changed grant must be in place before the old one expires, as old routes may remain
      // until the change is done. With the old expiry at 12 s and the new deadline at 20 s, a
      // change has until 12 s, and a plain renewal until 20 s.
      if (expiresAt && !unchanged) applyDeadline = std::min(*expiresAt, deadline);
      // The apply context follows the session clock's deadline in real time.
      auto left = std::chrono::duration_cast<Duration>(applyDeadline - clockNow());
      auto applyCtx = WithTimeout(L, left);
      StopFunc scheduled;
      // Apply and onValidGrant_ block this thread, so the hook hangs on the context itself: if
      // that ends while either still runs, failClosed_ is called without waiting for them.
      if (onValidGrant_ && failClosed_) scheduled = AfterFunc(applyCtx.ctx, failClosed_);
      MonoTime started = std::chrono::steady_clock::now();
      Error err = manager_->Apply(applyCtx.ctx, prefixes);
      if (timing_) timing_("grant_apply_total", started);
      // Runs only once the routes are in place and time is left, and shares the deadline with
      // Apply.
      if (!err && !applyCtx.ctx->isDone() && onValidGrant_) {
        started = std::chrono::steady_clock::now();
        err = onValidGrant_(applyCtx.ctx);
        if (timing_) timing_("grant_on_valid_total", started);
      }
      // Read before cancel(), after which the context would report an error even for a timely
      // apply. The scheduled hook is likewise stopped first, or the cancel would set off
      // failClosed_.
      Error ended = applyCtx.ctx->err();
      if (scheduled) scheduled();
      applyCtx.cancel();
      if (L->isDone()) break;
      // The session clock is checked too, since the context timed out in real time and the two can
      // differ.
      if (err || ended || clockNow() >= applyDeadline) {
        withdraw();
        reportIf("route grant could not be applied within its validity window");
        fetchAt = clockNow() + kRetry;
        continue;
      }
      // The grant becomes active only after a full success. It then lasts to its own deadline,
      // even if the apply had to meet the earlier one.
      expiresAt = deadline;
      activeVersion = result->grant.config_version;
      activePrefixes = prefixes;
      if (onReady_ && !readyTold) {
        readyTold = true;
        onReady_(Error());
      }
      // Renews at half of the remaining time, at most 5 s ahead: with 14 s left the half is 7 s
      // and is cut to 5 s, with 6 s left it is 3 s.
      auto half = (*expiresAt - clockNow()) / 2;
      fetchAt = clockNow() + std::min<Duration>(std::chrono::duration_cast<Duration>(half), kRetry);
      continue;
    }
    if (!inFlight && clockNow() >= fetchAt) {
      auto child = WithCancel(L);
      fetchCancel = child.cancel;
      inFlight = true;
      // The thread uses locals of run() by reference, so it must be joined before they go out of
      // scope. Context and cancel function are copied, as child ends with this block.
      fetcher = std::thread([&, ctx = child.ctx, cancel = child.cancel] {
        routeSyncFetchResult r = fetch_(ctx);
        if (!L->isDone()) {
          std::lock_guard lock(resultMu);
          pending = std::move(r);
        }
        cancel();
        // Comes after the result is stored, so a loop woken by it finds the slot filled.
        wake.wake();
      });
      continue;
    }
    if (expiresAt && clockNow() >= *expiresAt) {
      withdraw();
      continue;
    }
    // Only an upper bound for the case of a running fetch and no grant. fetchAt is left out while
    // a fetch runs: it lies in the past already and would turn the sleep into a busy loop.
    MonoTime next = clockNow() + std::chrono::hours(1);
    if (!inFlight) next = fetchAt;
    if (expiresAt) next = std::min(next, *expiresAt);
    clock_->sleepUntil(next, wake);
    std::lock_guard lock(resultMu);
    // A result stored since the sleep ended must keep its wake signal. The mutex puts this test
    // and the reset on one side of the store, and a later store is followed by its own wake.
    if (!pending) wake.reset();
    // The reset may have erased the wake sent when the context ended, so it is raised again.
    if (L->isDone()) wake.wake();
  }
  // The fetch is cancelled first but joined only after the withdrawal, so that a slow request does
  // not keep the routes in place longer.
  if (fetchCancel) fetchCancel();
  if (!closed) withdraw();
  joinFetcher();
  stopWake();
  // onReady_ is thus called once per run: with an empty error at the first applied grant, or with
  // this one if there was none.
  if (onReady_ && !readyTold) onReady_(Error::New("route sync ended before local full-tunnel policy was ready"));
  closeIdleConnections();
}

}  // namespace tessaro
