// The local split-DNS resolver the system's DNS settings point at while the
// tunnel is up: UDP and TCP listeners on the configured address (with
// retries and fallback ports), each query answered by the policy engine,
// periodic upstream health checks and statistics lines.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dns_proxy_config.h"
#include "base/tunnel_socket_scope.h"
#include "dns/dns_policy_prefetch.h"
#include "dns/dnspolicy/dns_engine.h"
#include "dns/dnspolicy/policy_list.h"
#include "dns/dnspolicy/worker_pool.h"
#include "runtime/context.h"
#include "runtime/thread_group.h"
#include "runtime/time.h"

namespace tessaro {

class DnsProxy {
 public:
  using LogFunc = std::function<void(const std::string& line)>;

  // `config` is copied: later edits of the configuration do not reach a
  // running proxy. `clock` drives retry waits, periodic tasks and the policy download's limit.
  DnsProxy(DnsProxyConfig config, LogFunc logger, std::string vpnBindAddr = "",
           std::shared_ptr<Clock> clock = systemClock());
  ~DnsProxy();
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  // `ctx` governs only the start (retry waits included); serving goes on
  // until Stop.
  Error StartContext(const ContextPtr& ctx);
  Error Start() { return StartContext(Background()); }
  // Always succeeds; safe after a failed or partial start and twice.
  Error Stop();

  std::string GetListenAddr() const;
  std::string GetListenPort() const;
  bool IsStandardPort() const { return GetListenPort() == "53"; }

  void SetVPNBindAddr(const std::string& addr);
  void UpdateVPNBindAddr(const std::string& addr);

  // Whether the domestic ("cn") group was built for `config`: the same
  // upstream servers, bound to the same physical source addresses, asking
  // the same physical name servers for their names. A proxy
  // kept across a reconnect serves on only while this holds.
  bool servesDomesticPathOf(const DnsProxyConfig& config) const;

  // The inline rules as the engine takes them. After the start they are
  // kept only in the compact form the engine's list uses, not a second
  // time in the copy of the configuration.
  std::vector<dnspolicy::DnsPolicy> buildLocalPolicies() const;
  // Installs the inline rules followed by `remote`, the rules of a
  // downloaded snapshot; on an error the previous rules stay.
  Error installRemotePolicies(std::vector<dnspolicy::DnsPolicy> remote);

  // Called on every echo response and after a reconnect health check:
  // starts at most one background download of `policies_url` and, once it
  // succeeded, none again; none after Stop. Returns at once. Stop cancels a
  // download still running and joins its thread, so neither Stop nor the
  // destructor waits for the network.
  void LoadRemotePoliciesAfterHealthCheck();
  // The download, resolving the host through each bootstrap resolver in turn.
  Result<std::vector<dnspolicy::DnsPolicy>> loadRemotePoliciesContext(const ContextPtr& ctx, const std::string& url);
  // One download whose host is resolved only through `dnsServer` (host:port).
  Result<std::vector<dnspolicy::DnsPolicy>> loadRemotePoliciesViaDNSContext(const ContextPtr& ctx,
                                                                            const std::string& url,
                                                                            const std::string& dnsServer);
  std::vector<std::string> GetCnUpstreamIPs() const;

  // Strict full-tunnel mode (`strictFullTunnel`): the binding check run by
  // the start, the pinned download endpoint, and the rules the start
  // requires before serving (from an attached prefetch when there is one).
  Error validateAdvancedBindings() const;
  Result<AdvancedPolicyTransport> advancedPolicyTransport(const std::string& policiesURL) const;
  Result<std::vector<dnspolicy::DnsPolicy>> requiredRemotePolicies(const ContextPtr& ctx);
  // A policy download started before this proxy; consumed at most once.
  void attachPolicyPrefetch(std::shared_ptr<dnsPolicyPrefetch> prefetch) { prefetch_ = std::move(prefetch); }
  bool remotePoliciesLoaded() const;
  // The resolvers the download uses; the public bootstrap list unless a
  // test points them at local servers.
  void setBootstrapDNSServers(std::vector<std::string> servers) { bootstrapServers_ = std::move(servers); }

  // Set before the start. The IP-to-country table the arbiter places
  // answers with; without one every address is unplaced.
  void SetCountryLookup(dnspolicy::CountryLookup lookup) { countryLookup_ = std::move(lookup); }
  // The ports tried on the primary host when the primary address cannot be
  // bound; "5353", "15353", "35353" unless a test moves them.
  void setFallbackPorts(std::vector<std::string> ports) { fallbackPorts_ = std::move(ports); }
  // Extra trust roots for DoT/DoH upstreams (tests against local servers).
  void setUpstreamExtraCAFile(std::string path) { extraCAFile_ = std::move(path); }

  // Whether per-query lines (cache hits, dispatch, upstream starts) are
  // formatted at all; by default only with `enable_log`, so that a busy
  // proxy spends nothing on lines its log level drops. Set before the start.
  void SetQueryLogEnabled(std::function<bool()> enabled) { queryLogEnabled_ = std::move(enabled); }
  // The queries the proxy answered nothing to, by where each was lost. A
  // query the engine cannot read is counted in its Errors instead (and a
  // server failure it answers there too), never twice.
  struct DroppedCounts {
    // Every in-flight place or worker busy and the backlog full (UDP
    // queries and TCP connections alike).
    uint64_t busy = 0;
    // Lost in the listening socket's receive queue, which was full: the
    // kernel dropped them before the proxy could read them.
    uint64_t receiveQueue = 0;
    // Not a query: shorter than a DNS header, not one question, a response,
    // or a TCP length out of bounds or cut off.
    uint64_t malformed = 0;
    // Answered, but the answer could not be sent (the client had gone).
    uint64_t unsent = 0;
    // Waiting or in flight when the proxy stopped.
    uint64_t stopped = 0;
    uint64_t total() const { return busy + receiveQueue + malformed + unsent + stopped; }
    bool operator==(const DroppedCounts&) const = default;
  };
  DroppedCounts Dropped() const;
  uint64_t DroppedQueries() const { return Dropped().total(); }
  // How much work the proxy takes on at once; beyond it, queries are
  // dropped and counted as busy. Set before the start.
  struct QueryLimits {
    // UDP queries whose upstream answers the serving loop itself waits
    // for (every server of the query asked over plain UDP).
    size_t inFlight = 512;
    // Threads and queue for the other UDP queries (TCP, DoT, DoH
    // upstreams), and for TCP connections.
    size_t workers = 16, backlog = 256;
    size_t tcpWorkers = 16, tcpBacklog = 128;
  };
  void setQueryLimits(QueryLimits limits) { limits_ = limits; }

  std::shared_ptr<dnspolicy::DnsEngine> engine() const { return engine_; }
  std::shared_ptr<dnspolicy::UpstreamPool> pool() const { return pool_; }

 private:
  Error tryListen(const std::string& addr);
  void closeSockets();
  void serveUDP();
  void serveTCP();
  void backgroundTasks();
  void answerUDP(const std::vector<uint8_t>& reply, const sockaddr_storage& to, socklen_t toLen);
  void handleUDPRequest(std::vector<uint8_t> request, sockaddr_storage from, socklen_t fromLen);
  void handleTCPConnection(int fd);
  Duration queryTimeout() const;
  void logf(const std::string& line) const {
    if (logger_) logger_(line);
  }

  DnsProxyConfig config_;
  LogFunc logger_;
  std::shared_ptr<Clock> clock_;
  dnspolicy::CountryLookup countryLookup_;
  std::vector<std::string> fallbackPorts_ = {"5353", "15353", "35353"};
  std::string extraCAFile_;

  std::shared_ptr<dnspolicy::DnsCache> cache_;
  std::shared_ptr<dnspolicy::UpstreamPool> pool_;
  std::shared_ptr<dnspolicy::UdpSocketReserve> reserve_;
  std::shared_ptr<dnspolicy::PoisonFilter> poison_;
  std::shared_ptr<dnspolicy::DnsEngine> engine_;
  // The inline rules once the start has taken them from config_.Policies.
  dnspolicy::PolicyList localPolicies_;
  bool localPoliciesKept_ = false;

  // The listeners; a query worker replies through udpFd_ under the shared
  // side of socketMu_, and closeSockets takes the exclusive side, so a
  // closed (and perhaps reused) descriptor number is never written to.
  mutable std::shared_mutex socketMu_;
  int udpFd_ = -1;
  int tcpFd_ = -1;
  int stopFd_ = -1;  // eventfd: wakes the loops at Stop
  std::string listenAddr_;

  // The tunnel's local address: the remote group's source, and where its
  // sockets are scoped (they leave through the interface holding it).
  std::shared_ptr<TunnelAddress> vpnBindAddr_;

  ContextPtr serveCtx_;
  CancelFunc serveCancel_;
  Interrupt stopInterrupt_;
  std::vector<std::thread> loops_;

  // Cache hits, and queries whose servers are all plain UDP, are handled
  // by the UDP loop itself (an event loop); other UDP queries and whole
  // TCP connections run on these pools.
  QueryLimits limits_;
  // Written where each query is lost; the pools count their own refusals,
  // the listening socket its receive queue's (read back by Dropped, and
  // once more as Stop closes it).
  struct DropCounters {
    std::atomic<uint64_t> busy{0}, malformed{0}, unsent{0}, stopped{0};
  };
  DropCounters drops_;
  uint64_t receiveQueueDropsAtClose_ = 0;  // guarded by socketMu_
  uint64_t receiveQueueDropsLocked() const;
  void logDropped() const;
  std::unique_ptr<dnspolicy::WorkerPool> udpPool_;
  std::unique_ptr<dnspolicy::WorkerPool> tcpPool_;
  std::function<bool()> queryLogEnabled_;

  mutable std::mutex remotePoliciesMu_;
  bool remotePoliciesLoading_ = false;
  bool remotePoliciesLoaded_ = false;
  std::vector<std::string> bootstrapServers_;
  std::shared_ptr<dnsPolicyPrefetch> prefetch_;
  std::mutex stopMu_;
  bool stopped_ = false;
  bool socketsPendingClose_ = false;
  // The remote policy downloads run under this context, cancelled by Stop
  // (under remotePoliciesMu_, so that no download starts after it).
  CancelableContext downloadLife_ = WithCancel(Background());
  ThreadGroup downloads_;
};

// The same answers for a proxy that may be absent: "127.0.0.1", "53", true.
std::string dnsProxyListenAddr(const DnsProxy* proxy);
std::string dnsProxyListenPort(const DnsProxy* proxy);
bool dnsProxyIsStandardPort(const DnsProxy* proxy);

}  // namespace tessaro
