// The upstream resolver pool: the servers of the "cn" and "global" groups
// and one exchange with one server over UDP, TCP, DNS over TLS (RFC 7858)
// or DNS over HTTPS (RFC 8484), bound to the server's local address and
// socket hook, with a TCP retry for truncated UDP answers and per-server
// health. The pool never chooses between servers: the engine asks all of a
// group's servers at once and takes the first usable answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/dns_proxy_config.h"
#include "base/system_trust.h"
#include "dns/dnspolicy/answered_address.h"
#include "dns/dnspolicy/dns_cache.h"
#include "dns/dnspolicy/dns_policy.h"
#include "dns/dnspolicy/udp_socket_reserve.h"
#include "dns/dnspolicy/upstream_name.h"
#include "runtime/context.h"
#include "runtime/function_ref.h"
#include "runtime/time.h"

namespace tessaro::dnspolicy {

// "udp", "tcp", "dot", "doh"; any other value "unknown".
std::string upstreamProtoString(UpstreamProto p);

// A server's configuration, copied as one snapshot per exchange so that a
// concurrent re-bind only affects later exchanges.
struct UpstreamSettings {
  std::string ServerName;        // carried, never read by an exchange
  std::string BootstrapAddress;  // carried, never read by an exchange
  std::string Addr;              // host:port (IPv6 in brackets); the full URL for doh
  UpstreamProto Proto = UpstreamProto::udp;
  std::string Group;             // "cn" or "global"
  int64_t Weight = 1;
  std::string BindAddr;          // local source address; empty binds nothing
  physicalSocketControl Control; // called on the raw socket before it connects
  HostPtr Host;                  // whose routes an unpinned socket follows; null: the process's
  // Whom a name in Addr is asked of, through this server's own binding;
  // empty: the Mac's name servers.
  std::vector<std::string> NameServers;
  // The listening address of the proxy that asks ("ip:port"): never asked
  // a name, whoever lists it (the Mac's DNS points at it while it serves).
  std::string OwnAddress;
};

// A server's settings as its exchanges share them, never changed once made,
// with the UDP endpoint worked out once: the server's address when it is an
// address literal, else its name's addresses as their last lookup found
// them (kept for their TTL), and the local address to bind.
struct SharedUpstream {
  UpstreamSettings settings;
  bool literal = false;  // `remote` holds the server's address
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  bool bound = false;  // `local` holds the address to bind
  sockaddr_storage local{};
  socklen_t localLen = 0;
  Error bindError;  // an unusable bind address: every exchange fails with it
  // A server given by name (for doh, its URL's host): its addresses.
  std::shared_ptr<UpstreamName> name;
  std::string port;  // of the server, beside `name`
  // Beside `name`: which of its addresses a stream exchange reached last.
  std::shared_ptr<AnsweredAddress> answered;
};
// `lookups`: where the lookups of a server given by name run; null: on the
// thread that needs the addresses.
std::shared_ptr<const SharedUpstream> prepareUpstream(UpstreamSettings settings,
                                                      std::shared_ptr<NameLookupRunner> lookups = nullptr);

struct UpstreamStat {
  std::string Addr;
  std::string Proto;
  std::string Group;
  bool Healthy = false;
  uint64_t TotalQuery = 0;
  uint64_t TotalFail = 0;
  Duration AvgRTT{};
  Duration LastRTT{};
};

class UpstreamServer : public UpstreamSettings {
 public:
  UpstreamServer() = default;
  explicit UpstreamServer(UpstreamSettings settings) : UpstreamSettings(std::move(settings)) {}

  UpstreamStat Stats() const;
  UpstreamSettings snapshot() const;
  // The settings as one shared copy, made at the first exchange and again
  // after the pool has changed them (UpdateGroupBindAddr), so that an
  // exchange neither copies nor parses them.
  std::shared_ptr<const SharedUpstream> shared() const;
  UpstreamProto proto() const;
  bool healthy() const;

 private:
  friend class UpstreamPool;
  void recordSuccess(Duration rtt);
  void recordFailure(WallTime now);

  mutable std::shared_mutex mu_;
  mutable std::shared_ptr<const SharedUpstream> shared_;  // null until made, or after a change
  std::shared_ptr<NameLookupRunner> lookups_;  // the pool's, set when added
  uint64_t totalQuery_ = 0;
  uint64_t totalFail_ = 0;
  Duration totalRTT_{};
  Duration lastRTT_{};
  WallTime lastFail_{};
  bool healthy_ = true;
  int consecutiveFail_ = 0;
};

using UpstreamServerPtr = std::shared_ptr<UpstreamServer>;

// An embedding's own transport in place of the built-in ones; its answers
// are checked with ValidateResponse.
using ExchangeFunc = std::function<Result<ByteBuf>(const ContextPtr& ctx, const UpstreamSettings& server,
                                                   ByteView request)>;

struct UpstreamQueryResult {
  ByteBuf response;
  Duration rtt{};
  Error err;
};

// One UDP exchange driven by its caller's own poll loop (the engine asks
// several servers at once without a thread each): a fresh socket per
// query, so every query leaves from a new random source port.
class UdpExchange {
 public:
  UdpExchange(int fd, std::shared_ptr<const SharedUpstream> snapshot, MonoTime start)
      : fd_(fd), snapshot_(std::move(snapshot)), start_(start) {}
  ~UdpExchange();
  UdpExchange(UdpExchange&& o) noexcept
      : fd_(o.fd_), snapshot_(std::move(o.snapshot_)), start_(o.start_), peer_(o.peer_), peerLen_(o.peerLen_),
        reserve_(std::move(o.reserve_)) {
    o.fd_ = -1;
  }
  UdpExchange& operator=(UdpExchange&&) = delete;
  UdpExchange(const UdpExchange&) = delete;

  int fd() const { return fd_; }
  // Reads what has arrived without waiting: nothing yet, or the answer to
  // `request` (datagrams with another ID or question are dropped), or a
  // read error.
  std::optional<Result<ByteBuf>> receive(ByteView request);

 private:
  friend class UpstreamPool;
  int fd_;
  std::shared_ptr<const SharedUpstream> snapshot_;
  MonoTime start_;
  sockaddr_in6 peer_{};  // answers count only from here (IPv4 or IPv6)
  socklen_t peerLen_ = 0;
  std::shared_ptr<UdpSocketReserve> reserve_;  // closes the socket off the asking thread
};

// A UDP exchange that waits for the lookup of its server's name: poll
// fd(), then UpstreamPool::continueUDP.
struct UdpNameWait {
  std::shared_ptr<const SharedUpstream> snapshot;
  NameWait wait;
  int fd() const { return wait.fd(); }
};

// How a UDP exchange started: under way, or waiting for its server's name.
struct UdpStart {
  std::optional<UdpExchange> exchange;
  std::optional<UdpNameWait> name;
};

// Structural check of an answer against its query: "invalid_dns_response"
// or "invalid_dns_query".
Error ValidateResponse(ByteView query, ByteView response);

class UpstreamPool {
 public:
  static constexpr size_t kMaxResponse = 4096;

  // `trust`: the roots DoT and DoH servers are verified against, the
  // process's (read once, at start-up) unless a test holds others.
  explicit UpstreamPool(LogFunc logger = nullptr, std::shared_ptr<SystemTrustStore> trust = processSystemTrustStore());
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // Set before the pool is used.
  void SetExchange(ExchangeFunc exchange) { exchange_ = std::move(exchange); }
  // Fresh UDP sockets made ahead of time, and the closing of used ones, on
  // the reserve's helper thread; without one (or when it is empty or
  // stopped) each exchange creates and closes its socket itself. Set
  // before the pool is used.
  void SetSocketReserve(std::shared_ptr<UdpSocketReserve> reserve) { reserve_ = std::move(reserve); }
  // Extra trust roots for DoT and DoH (PEM file) besides the system's; for
  // tests against local servers. Set before the pool is used.
  void SetExtraCAFile(std::string path) { extraCAFile_ = std::move(path); }

  void AddServer(const UpstreamServerPtr& server);
  void UpdateGroupBindAddr(const std::string& group, const std::string& bindAddr);
  std::vector<UpstreamServerPtr> GetServers(const std::string& group) const;
  // The same servers handed to `f` one by one under the pool's lock, with
  // no list made; `f` must not call back into the pool.
  void forEachServer(std::string_view group, FunctionRef<void(const UpstreamServerPtr&)> f) const;
  std::vector<UpstreamServerPtr> GetHealthyServers(const std::string& group) const;
  UpstreamQueryResult Query(const ContextPtr& ctx, const UpstreamServerPtr& server, ByteView request);
  // True when `server` is asked over plain UDP by the built-in transport,
  // so that startUDP/finishUDP can stand in for Query.
  bool drivesUDP(const UpstreamServerPtr& server) const;
  // Sends `request` from a fresh socket; the caller polls fd() and calls
  // receive(), then finishUDP with what it got (or with its time-out).
  // Never waits: for a server given by name whose addresses are not known
  // (or past their TTL), a wait for their lookup instead.
  Result<UdpStart> startUDP(const ContextPtr& ctx, const UpstreamServerPtr& server, ByteView request);
  // Once the wait's descriptor is readable: the exchange under way, or the
  // lookup's failure (counted against the server).
  Result<UdpStart> continueUDP(const ContextPtr& ctx, const UpstreamServerPtr& server, UdpNameWait wait,
                               ByteView request);
  // A wait given up (the query's time is over): counted as a failed
  // exchange, with `err`.
  UpstreamQueryResult abandonUDP(const UpstreamServerPtr& server, const UdpNameWait& wait, Error err);
  // What Query does after its exchange: the TCP retry of a truncated
  // answer, the checks and the server's statistics.
  UpstreamQueryResult finishUDP(const ContextPtr& ctx, const UpstreamServerPtr& server, UdpExchange& exchange,
                                Result<ByteBuf> response, ByteView request);
  // Ends the lookups of the servers' names (those running are cancelled)
  // and joins their threads; later ones fail. Idempotent; the destructor
  // does it too.
  void StopLookups() { lookups_->Stop(); }
  // The listening address of the proxy the pool serves ("ip:port"): no
  // name of an upstream is asked of it. Set before serving starts.
  void SetOwnAddress(const std::string& address);
  void HealthCheck(const ContextPtr& ctx);
  std::vector<UpstreamStat> AllStats() const;
  size_t ServerCount() const;
  std::vector<std::string> GetServerIPs(const std::string& group) const;

 private:
  UpstreamQueryResult complete(const ContextPtr& ctx, const UpstreamServerPtr& server, const SharedUpstream& up,
                               Result<ByteBuf> resp, MonoTime start, ByteView request);
  Result<ByteBuf> exchangeWith(const ContextPtr& ctx, const SharedUpstream& up, UpstreamProto proto,
                               ByteView request);
  Result<ByteBuf> exchangeUDP(const ContextPtr& ctx, const SharedUpstream& up, ByteView request);
  Result<ByteBuf> exchangeStream(const ContextPtr& ctx, const SharedUpstream& up, ByteView request, bool tls);
  Result<ByteBuf> exchangeDoH(const ContextPtr& ctx, const SharedUpstream& up, ByteView request);
  // Sends the query on a fresh socket; a failure counts against `server`.
  Result<UdpStart> sendUDP(const ContextPtr& ctx, const UpstreamServerPtr& server,
                           std::shared_ptr<const SharedUpstream> snap, ByteView request,
                           const std::vector<std::string>* addresses, MonoTime start);

  ExchangeFunc exchange_;
  // Lookups of the servers' names; stopped with the pool.
  std::shared_ptr<NameLookupRunner> lookups_ = std::make_shared<NameLookupRunner>();
  std::shared_ptr<UdpSocketReserve> reserve_;
  std::string extraCAFile_;
  const std::shared_ptr<SystemTrustStore> trust_;
  mutable std::shared_mutex mu_;
  std::vector<UpstreamServerPtr> servers_;
  LogFunc logger_;
  struct DohShared;
  std::unique_ptr<DohShared> doh_;
  // The DoH connection cache (a CURLSH*), created on first use.
  void* dohShare();
  // The roots of DoT and DoH exchanges: trust_'s with the extra CA file's
  // certificates, made by the first exchange that needs them.
  Result<SharedTrustStore> verifyRoots(const ContextPtr& ctx);
};

using UpstreamPoolPtr = std::shared_ptr<UpstreamPool>;
UpstreamPoolPtr NewUpstreamPool(LogFunc logger = nullptr,
                                std::shared_ptr<SystemTrustStore> trust = processSystemTrustStore());

}  // namespace tessaro::dnspolicy
