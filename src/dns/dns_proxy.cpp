#include "dns/dns_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstring>
#include <utility>

#include "base/outbound_socket.h"
#include "dns/dns_shared.h"
#include "dns/ip_country.h"
#include "runtime/dial_address.h"
#include "runtime/format.h"
#include "runtime/host_port.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

constexpr int kPrimaryAttempts = 4;
constexpr Duration kStopWait = std::chrono::seconds(5);
constexpr Duration kHealthInterval = std::chrono::seconds(60);
// Installing this many inline rules frees enough memory to hand it back.
constexpr size_t kReleaseAfterRules = 10000;

std::string upperTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

void countDrop(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Waits until fd is readable (true), the stop event fires or `timeout` passes (false).
bool readable(int fd, int stopFd, int timeoutMs, bool& stopped) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int n = ::poll(p, 2, timeoutMs);
  if (n < 0) return false;
  stopped = (p[1].revents & POLLIN) != 0;
  return !stopped && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace

std::string dnsProxyListenAddr(const DnsProxy* proxy) { return proxy ? proxy->GetListenAddr() : "127.0.0.1"; }
std::string dnsProxyListenPort(const DnsProxy* proxy) { return proxy ? proxy->GetListenPort() : "53"; }
bool dnsProxyIsStandardPort(const DnsProxy* proxy) { return dnsProxyListenPort(proxy) == "53"; }

DnsProxy::DnsProxy(DnsProxyConfig config, LogFunc logger, std::string vpnBindAddr, std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : systemClock()),
      vpnBindAddr_(std::make_shared<TunnelAddress>(std::move(vpnBindAddr))),
      bootstrapServers_(bootstrapDNSServers()) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DnsProxy::~DnsProxy() {
  Stop();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  if (udpPool_) udpPool_->Stop();
  if (tcpPool_) tcpPool_->Stop();
  if (engine_) engine_->Shutdown();
  closeSockets();
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string DnsProxy::GetListenAddr() const {
  auto hp = splitHostPort(listenAddr_);
  if (listenAddr_.empty() || !hp) return "127.0.0.1";
  return hp->first;
}

std::string DnsProxy::GetListenPort() const {
  auto hp = splitHostPort(listenAddr_);
  if (listenAddr_.empty() || !hp) return "53";
  return hp->second;
}

void DnsProxy::SetVPNBindAddr(const std::string& addr) { vpnBindAddr_->set(addr); }

bool DnsProxy::servesDomesticPathOf(const DnsProxyConfig& config) const {
  return config_.physicalBindAddr == config.physicalBindAddr &&
         config_.detectedPhysicalBindAddr == config.detectedPhysicalBindAddr &&
         config_.EffectiveLocalUpstreams() == config.EffectiveLocalUpstreams() &&
         config_.physicalNameServers == config.physicalNameServers;
}

void DnsProxy::UpdateVPNBindAddr(const std::string& addr) {
  SetVPNBindAddr(addr);
  if (pool_) pool_->UpdateGroupBindAddr("global", addr);
}

std::vector<dnspolicy::DnsPolicy> DnsProxy::buildLocalPolicies() const {
  if (localPoliciesKept_) return localPolicies_.all();
  std::vector<dnspolicy::DnsPolicy> out;
  out.reserve(config_.Policies.size());
  for (const auto& rule : config_.Policies) out.push_back(dnspolicy::dnsPolicyFromConfig(rule));
  return out;
}

Duration DnsProxy::queryTimeout() const {
  return config_.TimeoutMs > 0 ? Duration(std::chrono::milliseconds(config_.TimeoutMs)) : Duration(std::chrono::seconds(3));
}

void DnsProxy::closeSockets() {
  std::unique_lock lock(socketMu_);
  receiveQueueDropsAtClose_ = receiveQueueDropsLocked();
  if (udpFd_ >= 0) ::close(udpFd_);
  if (tcpFd_ >= 0) ::close(tcpFd_);
  udpFd_ = tcpFd_ = -1;
}

Error DnsProxy::tryListen(const std::string& addr) {
  // Read as the check that no upstream is the proxy itself reads it.
  auto at = parseDialAddress(addr);
  if (!at) return Errorf("resolve udp addr %s: %w", addr, at.error());
  std::optional<IPSocketAddress> want = at->host.empty() ? ipSocketAddress("0.0.0.0", at->port) : at->ip;
  if (!want) {
    // A name ("localhost"): the hosts file or the Mac's name servers.
    auto found = OutboundSockets(config_.host).lookup(Background(), at->host);
    if (!found) return Errorf("resolve udp addr %s: %w", addr, found.error());
    want = ipSocketAddress(found->front(), at->port);
    if (!want) return Errorf("resolve udp addr %s: %w", addr, Errorf("invalid address %s", found->front()));
  }
  const int family = want->family();

  int udp = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0 || ::bind(udp, want->get(), want->length) != 0) {
    Error cause = Error::FromErrno(errno, "bind");
    if (udp >= 0) ::close(udp);
    return Errorf("listen udp %s: %w", addr, cause);
  }
  sockaddr_storage actual{};
  socklen_t actualLen = sizeof actual;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&actual), &actualLen);
  const std::string actualText = sockaddrText(actual);

  int tcp = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (tcp >= 0) ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&actual), actualLen) != 0 || ::listen(tcp, 128) != 0) {
    Error cause = Error::FromErrno(errno, "bind");
    ::close(udp);
    if (tcp >= 0) ::close(tcp);
    return Errorf("listen tcp %s: %w", actualText, cause);
  }
  udpFd_ = udp;
  tcpFd_ = tcp;
  listenAddr_ = actualText;
  return {};
}

Error DnsProxy::StartContext(const ContextPtr& ctx) {
  // A prefetch never outlives the start, whatever its outcome.
  struct PrefetchJoin {
    dnsPolicyPrefetch* p;
    ~PrefetchJoin() {
      if (p) p->cancelAndJoin();
    }
  } prefetchJoin{prefetch_.get()};
  if (Error e = ctx->err()) return e;
  if (Error e = validateDNSProxyPolicyConfig(config_)) return e;
  if (config_.strictFullTunnel) {
    if (Error e = validateAdvancedBindings()) return e;
  }
  if (prefetch_ && !prefetch_->matches(config_)) {
    return Error::New("required DNS policy prefetch belongs to a different session configuration");
  }
  logf(Sprintf("DNS Proxy: starting on %s", config_.Listen));
  auto group = dnspolicy::normalizeDNSDefaultGroup(config_.DefaultGroup);
  if (group && group->empty()) {
    std::string country = upperTrim(config_.LocalCountry);
    logf(Sprintf("DNS Proxy: using iploc-only arbitration (local_country=%s)", country.empty() ? "CN" : country));
  } else if (group) {
    logf(Sprintf("DNS Proxy: default DNS group=%s for unmatched domains", *group == "cn" ? "cn-local" : "remote"));
  }

  cache_ = dnspolicy::NewDnsCache(config_.CacheSize);
  // Every transport refuses or cuts an answer longer than kMaxResponse, so a
  // cache of cache_size holds that many answers of any length; the budget
  // keeps its memory in proportion should longer ones ever be stored.
  cache_->SetByteLimit(dnspolicy::cacheByteBudget(config_.CacheSize, dnspolicy::UpstreamPool::kMaxResponse));
  pool_ = dnspolicy::NewUpstreamPool(logger_);
  reserve_ = std::make_shared<dnspolicy::UdpSocketReserve>();
  reserve_->Start();
  pool_->SetSocketReserve(reserve_);
  if (!extraCAFile_.empty()) pool_->SetExtraCAFile(extraCAFile_);
  const std::string vpnBind = vpnBindAddr_->get();
  const HostPtr host = config_.host ? config_.host : processHost();
  // An upstream given by name is asked of its group's servers given by
  // address, through its own binding; a group with none asks the servers
  // it stands for: the domestic one the physical network's, the remote one
  // the VPN's. Never the Mac's own: while the proxy serves, that is the
  // proxy itself.
  const auto localUpstreams = config_.EffectiveLocalUpstreams();
  const auto remoteUpstreams = config_.EffectiveRemoteUpstreams();
  std::vector<std::string> localNameServers = upstreamNameServers(localUpstreams);
  if (localNameServers.empty()) localNameServers = config_.physicalNameServers;
  std::vector<std::string> remoteNameServers = upstreamNameServers(remoteUpstreams);
  if (remoteNameServers.empty()) remoteNameServers = tunnelNameServers(host, *vpnBindAddr_);
  for (const auto& u : localUpstreams) {
    auto s = std::make_shared<dnspolicy::UpstreamServer>();
    s->Addr = u.Addr;
    s->Proto = dnspolicy::ParseProto(u.Proto);
    s->Group = "cn";
    s->Weight = u.Weight;
    s->BindAddr = u.BindAddr;
    s->Host = config_.host;
    s->NameServers = localNameServers;
    if (!config_.physicalBindAddr.empty()) {
      s->BindAddr = config_.physicalBindAddr;
      s->Control = config_.physicalDialControl;
    } else if (pinnedToDetectedInterface(config_, u)) {
      // Its answers' addresses have no exclusion route: the sockets of
      // its name's lookup and of its queries leave through the physical
      // interface itself. One given by address keeps to its route.
      s->BindAddr = config_.detectedPhysicalBindAddr;
      s->Control = config_.detectedPhysicalDialControl;
    }
    pool_->AddServer(s);
  }
  // The remote group is reached through the tunnel: its sockets are scoped
  // to the tunnel's interface whatever the routes say (a split tunnel routes
  // none of its servers), from the tunnel's address.
  const physicalSocketControl throughTunnel =
      vpnBind.empty() ? physicalSocketControl() : tunnelSocketScope(host, vpnBindAddr_);
  for (const auto& u : remoteUpstreams) {
    auto s = std::make_shared<dnspolicy::UpstreamServer>();
    s->Addr = u.Addr;
    s->Proto = dnspolicy::ParseProto(u.Proto);
    s->Group = "global";
    s->Weight = u.Weight;
    s->BindAddr = u.BindAddr.empty() ? vpnBind : u.BindAddr;
    s->Host = config_.host;
    s->Control = throughTunnel;
    s->NameServers = remoteNameServers;
    pool_->AddServer(s);
  }

  poison_ = dnspolicy::NewPoisonFilter(logger_);
  if (!config_.PoisonIPs.empty()) {
    int added = poison_->AddPoisonIPs(config_.PoisonIPs);
    logf(Sprintf("DNS Proxy: added %d user-defined poison IP rules", added));
  }

  engine_ = std::make_shared<dnspolicy::DnsEngine>(cache_, pool_, logger_);
  {
    std::function<bool()> enabled = queryLogEnabled_;
    if (!enabled) enabled = [on = config_.EnableLog] { return on; };
    engine_->SetQueryLogging(std::move(enabled));
  }
  engine_->SetPoisonFilter(poison_);
  if (!countryLookup_) {
    // Without a table every answer address is unplaced and the arbiter
    // falls back to its name and address-presence rules.
    if (auto table = openCountryTable(defaultCountryTablePath())) {
      countryLookup_ = std::move(*table);
    } else {
      logf(Sprintf("DNS Proxy: IP-to-country table unavailable: %v", table.error()));
    }
  }
  engine_->SetCountryLookup(countryLookup_);
  engine_->SetLocalCountry(config_.LocalCountry);
  engine_->SetStrictRemoteFailures(config_.strictFullTunnel);
  if (Error e = engine_->SetDefaultGroup(config_.DefaultGroup)) return e;

  {
    std::vector<dnspolicy::DnsPolicy> all = buildLocalPolicies();
    const size_t localCount = all.size();
    size_t remoteCount = 0;
    if (config_.strictFullTunnel && !config_.PoliciesURL.empty()) {
      auto remote = requiredRemotePolicies(ctx);
      if (!remote) return Errorf("required DNS policies could not be loaded over the prepared physical path: %w", remote.error());
      remoteCount = remote->size();
      all.insert(all.end(), std::make_move_iterator(remote->begin()), std::make_move_iterator(remote->end()));
      std::lock_guard lock(remotePoliciesMu_);
      remotePoliciesLoaded_ = true;
    }
    if (Error e = engine_->SetPolicies(all)) return e;
    if (!localPoliciesKept_) {
      localPolicies_ = dnspolicy::PolicyList(std::span(all).first(localCount));
      localPoliciesKept_ = true;
      std::vector<dnspolicy::PolicyConfig>().swap(config_.Policies);
    }
    if (!config_.PoliciesURL.empty() && !remotePoliciesLoaded()) {
      logf(Sprintf("DNS Proxy: remote policies deferred until VPN health check succeeds: %s",
                   text::redactedURL(config_.PoliciesURL)));
    }
    logf(Sprintf("DNS Proxy: total %d policies (local=%d, remote=%d)", all.size(), localCount, remoteCount));
  }
  // The rule lists above are gone: a long one leaves free memory behind.
  if (localPolicies_.size() >= kReleaseAfterRules || remotePoliciesLoaded()) releaseFreedMemory();

  if (Error e = ctx->err()) return e;
  auto serving = WithCancel(Background());
  serveCtx_ = serving.ctx;
  serveCancel_ = serving.cancel;

  // A cancelled start context interrupts the retry waits at once.
  Interrupt startInterrupt;
  StopFunc unhook = AfterFunc(ctx, [&startInterrupt] { startInterrupt.wake(); });
  auto finish = [&](Error e) {
    unhook();
    return e;
  };

  Error lastPrimary;
  bool bound = false;
  for (int n = 0; n < kPrimaryAttempts && !bound; ++n) {
    if (Error e = ctx->err()) {
      serveCancel_();
      return finish(e);
    }
    if (n >= 1) {
      Duration wait = std::chrono::milliseconds(500) * n;
      logf(Sprintf("DNS Proxy: retrying %s (attempt %d/%d, wait %v)", config_.Listen, n + 1, kPrimaryAttempts, wait));
      if (!clock_->sleepFor(wait, startInterrupt) || ctx->isDone()) {
        serveCancel_();
        return finish(ctx->err() ? ctx->err() : ErrContextCanceled);
      }
    }
    lastPrimary = tryListen(config_.Listen);
    bound = lastPrimary.ok();
  }
  if (!bound) {
    auto hp = splitHostPort(config_.Listen);
    const std::string host = hp && !hp->first.empty() ? hp->first : "127.0.0.1";
    for (const std::string& fallbackPort : fallbackPorts_) {
      if (Error e = ctx->err()) {
        serveCancel_();
        return finish(e);
      }
      std::string fallback = joinHostPort(host, fallbackPort);
      logf(Sprintf("DNS Proxy: port %s failed, trying fallback %s", config_.Listen, fallback));
      if (tryListen(fallback).ok()) {
        bound = true;
        break;
      }
    }
  }
  if (!bound) return finish(Errorf("listen failed on all ports (primary=%s): %w", config_.Listen, lastPrimary));
  if (Error e = ctx->err()) {
    serveCancel_();
    closeSockets();
    return finish(e);
  }
  unhook();
  pool_->SetOwnAddress(listenAddr_);
  dnspolicy::PoisonCount pc = poison_->Count();
  logf(Sprintf("DNS Proxy: listening on %s (UDP+TCP), upstreams: cn=%d global=%d, cache=%d, poison_ips=%d poison_ranges=%d",
               listenAddr_, config_.EffectiveLocalUpstreams().size(), config_.EffectiveRemoteUpstreams().size(),
               config_.CacheSize, pc.ips, pc.ranges));
  udpPool_ = std::make_unique<dnspolicy::WorkerPool>(limits_.workers, limits_.backlog);
  tcpPool_ = std::make_unique<dnspolicy::WorkerPool>(limits_.tcpWorkers, limits_.tcpBacklog);
  loops_.emplace_back([this] { serveUDP(); });
  loops_.emplace_back([this] { serveTCP(); });
  loops_.emplace_back([this] { backgroundTasks(); });
  return {};
}

uint64_t DnsProxy::receiveQueueDropsLocked() const {
  if (udpFd_ < 0) return receiveQueueDropsAtClose_;
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (::getsockopt(udpFd_, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof mem[0]) {
    return receiveQueueDropsAtClose_;
  }
  return mem[SK_MEMINFO_DROPS];
}

DnsProxy::DroppedCounts DnsProxy::Dropped() const {
  DroppedCounts d;
  d.busy = drops_.busy.load(std::memory_order_relaxed) + (udpPool_ ? udpPool_->dropped() : 0) +
           (tcpPool_ ? tcpPool_->dropped() : 0);
  {
    std::shared_lock lock(socketMu_);
    d.receiveQueue = receiveQueueDropsLocked();
  }
  d.malformed = drops_.malformed.load(std::memory_order_relaxed);
  d.unsent = drops_.unsent.load(std::memory_order_relaxed);
  d.stopped = drops_.stopped.load(std::memory_order_relaxed);
  return d;
}

void DnsProxy::logDropped() const {
  const DroppedCounts d = Dropped();
  if (d.total() == 0) return;
  logf(Sprintf("DNS Proxy: dropped %d queries without an answer: busy=%d, receive_queue_full=%d, malformed=%d, "
               "unsent=%d, at_stop=%d",
               d.total(), d.busy, d.receiveQueue, d.malformed, d.unsent, d.stopped));
}

namespace {

// The UDP queries the serving loop waits on, with the sockets of each, in
// numbered slots that are used again: a query costs no allocation here.
struct InFlight {
  struct Query {
    std::unique_ptr<dnspolicy::PendingQuery> query;  // null while the slot is free
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    uint64_t serial = 0;  // tells this query's deadline from those of the slot's earlier ones
  };
  std::vector<Query> slots;
  std::vector<uint32_t> freeSlots;
  size_t active = 0;
  uint64_t nextSerial = 0;
  struct Deadline {
    MonoTime at;
    uint32_t slot;
    uint64_t serial;
  };
  // Every query gets the same time limit, so start order is deadline order.
  std::deque<Deadline> deadlines;

  Query* find(uint32_t slot) { return slot < slots.size() && slots[slot].query ? &slots[slot] : nullptr; }
  uint32_t add() {
    uint32_t slot;
    if (freeSlots.empty()) {
      slot = static_cast<uint32_t>(slots.size());
      slots.emplace_back();
    } else {
      slot = freeSlots.back();
      freeSlots.pop_back();
    }
    slots[slot].serial = nextSerial++;
    ++active;
    return slot;
  }
  void remove(uint32_t slot) {
    slots[slot].query.reset();
    freeSlots.push_back(slot);
    --active;
  }
};

}  // namespace

void DnsProxy::serveUDP() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    logf(Sprintf("DNS Proxy UDP read error: %v", Error::FromErrno(errno, "epoll")));
    return;
  }
  // An event names the query (upper 32 bits, kOwnFd for the loop's own
  // descriptors) and the descriptor (lower 32 bits). An event may come for
  // a socket its query has closed since; such events are ignored.
  constexpr uint32_t kOwnFd = 0xFFFFFFFF;
  // Upstream sockets are edge-triggered: a used one stays registered until
  // the reserve's helper closes it, and a late datagram on it must not
  // wake the loop again and again. Each readiness is read until empty.
  auto watch = [ep](uint32_t owner, int fd) {
    epoll_event ev{};
    ev.events = owner == kOwnFd ? EPOLLIN : EPOLLIN | EPOLLET;
    ev.data.u64 = (uint64_t{owner} << 32) | static_cast<uint32_t>(fd);
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  watch(kOwnFd, udpFd_);
  watch(kOwnFd, stopFd_);
  InFlight inflight;
  const Duration limit = queryTimeout();

  // Replies leave in batches, one sendmmsg per turn of the loop.
  struct Reply {
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t toLen;
  };
  std::vector<Reply> outbox;
  std::vector<mmsghdr> outMsgs;
  std::vector<iovec> outIov;
  auto flush = [&] {
    if (outbox.empty()) return;
    outMsgs.assign(outbox.size(), mmsghdr{});
    outIov.resize(outbox.size());
    for (size_t i = 0; i < outbox.size(); ++i) {
      outIov[i] = iovec{outbox[i].bytes.data(), outbox[i].bytes.size()};
      outMsgs[i].msg_hdr.msg_name = &outbox[i].to;
      outMsgs[i].msg_hdr.msg_namelen = outbox[i].toLen;
      outMsgs[i].msg_hdr.msg_iov = &outIov[i];
      outMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < outMsgs.size()) {
      int sent = ::sendmmsg(udpFd_, outMsgs.data() + done, static_cast<unsigned>(outMsgs.size() - done), MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // The first message failed: its query is lost; go on with the next.
      countDrop(drops_.unsent);
      logf(Sprintf("DNS Proxy UDP write error: %v", Error::FromErrno(sent < 0 ? errno : EIO, "write")));
      ++done;
    }
    outbox.clear();
  };
  auto reply = [&](std::vector<uint8_t> bytes, const sockaddr_storage& to, socklen_t toLen) {
    outbox.push_back(Reply{std::move(bytes), to, toLen});
    if (outbox.size() >= 64) flush();
  };

  // A query whose sockets changed, finished or must move to a worker.
  auto settle = [&](uint32_t slot) {
    InFlight::Query* found = inflight.find(slot);
    if (!found) return;
    InFlight::Query& q = *found;
    // Sockets closed by the query have left epoll with their close.
    if (!q.query->done()) return;
    if (q.query->needsWorker()) {
      const dnspolicy::ByteView asked = q.query->request();
      udpPool_->trySubmit([this, request = std::vector<uint8_t>(asked.begin(), asked.end()), from = q.from,
                           fromLen = q.fromLen]() mutable {
        handleUDPRequest(std::move(request), from, fromLen);
      });
    } else {
      auto answer = engine_->FinishUpstream(*q.query);
      if (answer) reply(std::move(*answer), q.from, q.fromLen);
    }
    inflight.remove(slot);
  };

  // One datagram from a client.
  auto serveDatagram = [&](dnspolicy::ByteView request, const sockaddr_storage& from, socklen_t fromLen) {
    // What needs no upstream (a cache hit, a refusal) is answered at once.
    bool needsUpstream = false;
    dnspolicy::DnsEngine::CacheMiss miss;
    auto cached = engine_->ResolveCached(request, needsUpstream, &miss);
    if (!needsUpstream) {
      if (cached) {
        reply(std::move(*cached), from, fromLen);
        return;
      }
      if (errorIs(cached.error(), dnspolicy::ErrNotOneQuery)) countDrop(drops_.malformed);
      if (config_.EnableLog) logf(Sprintf("DNS Proxy: resolve error: %v", cached.error()));
      return;
    }
    // Queries beyond the limits are dropped (and counted); the client
    // retries as it would after a lost datagram.
    if (inflight.active >= limits_.inFlight) {
      countDrop(drops_.busy);
      return;
    }
    const MonoTime now = std::chrono::steady_clock::now();
    auto start = engine_->StartUpstream(serveCtx_, request, now + limit, &miss);
    if (start.reply) {
      if (*start.reply) reply(std::move(**start.reply), from, fromLen);
      return;
    }
    if (!start.pending) {
      // Some server of this query is not plain UDP: a worker waits for it.
      std::vector<uint8_t> copy(request.begin(), request.end());
      udpPool_->trySubmit([this, copy = std::move(copy), from, fromLen]() mutable {
        handleUDPRequest(std::move(copy), from, fromLen);
      });
      return;
    }
    const uint32_t id = inflight.add();  // below the in-flight limit, so never kOwnFd
    InFlight::Query& q = inflight.slots[id];
    q.from = from;
    q.fromLen = fromLen;
    inflight.deadlines.push_back({start.pending->deadline(), id, q.serial});
    q.query = std::move(start.pending);
    size_t watched = 0;
    q.query->forEachFd([&](int fd) { watched += watch(id, fd); });
    if (watched == 0 && !q.query->done()) q.query->expire();  // nothing to wait on
    settle(id);
  };

  // Datagrams are read in batches too: one recvmmsg for up to 32.
  constexpr size_t kBatch = 32;
  std::vector<uint8_t> inBuf(kBatch * 4096);
  std::vector<sockaddr_storage> inFrom(kBatch);
  std::vector<iovec> inIov(kBatch);
  std::vector<mmsghdr> inMsgs(kBatch);
  // recvmmsg writes only each message's length, name length and flags:
  // the rest is set once, and the name lengths it shortened are restored.
  for (size_t k = 0; k < kBatch; ++k) {
    inIov[k] = iovec{inBuf.data() + k * 4096, 4096};
    inMsgs[k].msg_hdr.msg_name = &inFrom[k];
    inMsgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    inMsgs[k].msg_hdr.msg_iov = &inIov[k];
    inMsgs[k].msg_hdr.msg_iovlen = 1;
  }
  epoll_event events[64];
  while (!serveCtx_->isDone()) {
    int timeoutMs = 1000;
    if (!inflight.deadlines.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(inflight.deadlines.front().at -
                                                               std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
    }
    int n = ::epoll_wait(ep, events, 64, timeoutMs);
    if (n < 0 && errno != EINTR) {
      if (serveCtx_->isDone()) break;
      logf(Sprintf("DNS Proxy UDP read error: %v", Error::FromErrno(errno, "epoll")));
      continue;
    }
    bool stopped = false;
    for (int i = 0; i < n; ++i) {
      const uint32_t owner = static_cast<uint32_t>(events[i].data.u64 >> 32);
      const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
      if (owner != kOwnFd) {
        // An event may name a socket its query has closed since, and its
        // slot may hold another query now: a query reads only its own
        // sockets (a number used again for one is simply read: it is that
        // query's socket, and reading it never waits).
        InFlight::Query* q = inflight.find(owner);
        if (!q || !q->query->onReadable(fd, [&](int opened) { watch(owner, opened); })) continue;
        settle(owner);
      } else if (fd == stopFd_) {
        stopped = true;
      } else if (fd == udpFd_) {
        // A bounded number of batches, so that upstream answers are not starved.
        for (int round = 0; round < 4; ++round) {
          int got = ::recvmmsg(udpFd_, inMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !serveCtx_->isDone()) {
              logf(Sprintf("DNS Proxy UDP read error: %v", Error::FromErrno(errno, "read")));
            }
            break;
          }
          for (int k = 0; k < got; ++k) {
            if (inMsgs[k].msg_len < 12) {
              countDrop(drops_.malformed);
              continue;
            }
            serveDatagram(dnspolicy::ByteView(inBuf.data() + k * 4096, inMsgs[k].msg_len), inFrom[k],
                          inMsgs[k].msg_hdr.msg_namelen);
          }
          for (int k = 0; k < got; ++k) inMsgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          if (static_cast<size_t>(got) < kBatch) break;
        }
      }
    }
    if (stopped) {
      flush();
      break;
    }
    const MonoTime now = std::chrono::steady_clock::now();
    while (!inflight.deadlines.empty() && inflight.deadlines.front().at <= now) {
      const InFlight::Deadline d = inflight.deadlines.front();
      inflight.deadlines.pop_front();
      if (InFlight::Query* q = inflight.find(d.slot); q && q->serial == d.serial) {
        q->query->expire();
        settle(d.slot);
      }
    }
    flush();
  }
  drops_.stopped.fetch_add(inflight.active, std::memory_order_relaxed);
  inflight.slots.clear();  // closes the upstream sockets; nobody is answered
  ::close(ep);
}

void DnsProxy::answerUDP(const std::vector<uint8_t>& reply, const sockaddr_storage& to, socklen_t toLen) {
  std::shared_lock lock(socketMu_);
  if (udpFd_ < 0) {  // stopped while resolving
    countDrop(drops_.stopped);
    return;
  }
  if (::sendto(udpFd_, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), toLen) < 0) {
    const int e = errno;
    countDrop(drops_.unsent);
    lock.unlock();
    logf(Sprintf("DNS Proxy UDP write error: %v", Error::FromErrno(e, "write")));
  }
}

void DnsProxy::handleUDPRequest(std::vector<uint8_t> request, sockaddr_storage from, socklen_t fromLen) {
  if (serveCtx_->isDone()) {  // queued when the proxy stopped: nobody is answered
    countDrop(drops_.stopped);
    return;
  }
  auto [ctx, cancel] = WithTimeout(serveCtx_, queryTimeout());
  auto reply = engine_->ResolveUpstream(ctx, request);
  cancel();
  if (!reply) {
    if (config_.EnableLog) logf(Sprintf("DNS Proxy: resolve error: %v", reply.error()));
    return;
  }
  answerUDP(*reply, from, fromLen);
}

namespace {

// A connection handed to a worker; closed when the task ends or is refused.
class OwnedConn {
 public:
  explicit OwnedConn(int fd) : fd_(fd) {}
  OwnedConn(OwnedConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedConn& operator=(OwnedConn&&) = delete;
  ~OwnedConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void DnsProxy::serveTCP() {
  while (!serveCtx_->isDone()) {
    bool stopped = false;
    if (!readable(tcpFd_, stopFd_, 1000, stopped)) {
      if (stopped) return;
      continue;
    }
    int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (serveCtx_->isDone()) return;
      logf(Sprintf("DNS Proxy TCP accept error: %v", Error::FromErrno(errno, "accept")));
      continue;
    }
    // Refused when the backlog is full: the connection closes unanswered.
    tcpPool_->trySubmit([this, conn = OwnedConn(fd)] { handleTCPConnection(conn.get()); });
  }
}

void DnsProxy::handleTCPConnection(int fd) {
  const MonoTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t received = 0;  // bytes of the query that have arrived
  auto readFull = [&](uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || serveCtx_->isDone()) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(left.count()));
      if (n <= 0 || (p[1].revents & POLLIN)) continue;
      ssize_t r = ::recv(fd, out + done, len - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
      received += static_cast<size_t>(r);
    }
    return true;
  };
  // A query that had begun to arrive is lost: cut off by the client or the
  // time limit, or by Stop (which also loses one that is there unread).
  auto cutOff = [&] {
    uint8_t peek;
    if (serveCtx_->isDone()) {
      if (received > 0 || ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0) countDrop(drops_.stopped);
    } else if (received > 0) {
      countDrop(drops_.malformed);
    }
  };
  uint8_t lenBuf[2];
  if (!readFull(lenBuf, 2)) return cutOff();
  size_t len = (size_t{lenBuf[0]} << 8) | lenBuf[1];
  if (len < 12 || len > 4096) return countDrop(drops_.malformed);
  std::vector<uint8_t> request(len);
  if (!readFull(request.data(), len)) return cutOff();
  auto [ctx, cancel] = WithTimeout(serveCtx_, queryTimeout());
  auto reply = engine_->Resolve(ctx, request);
  cancel();
  if (!reply) {
    if (errorIs(reply.error(), dnspolicy::ErrNotOneQuery)) countDrop(drops_.malformed);
    return;
  }
  std::vector<uint8_t> out{static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
  out.insert(out.end(), reply->begin(), reply->end());
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) countDrop(drops_.unsent);
}

void DnsProxy::backgroundTasks() {
  const Duration statsEvery = config_.StatsInterval > 0 ? Duration(std::chrono::seconds(config_.StatsInterval))
                                                        : Duration(std::chrono::seconds(300));
  MonoTime nextHealth = clock_->monotonicNow() + kHealthInterval;
  MonoTime nextStats = clock_->monotonicNow() + statsEvery;
  while (true) {
    if (!clock_->sleepUntil(std::min(nextHealth, nextStats), stopInterrupt_) || serveCtx_->isDone()) return;
    MonoTime now = clock_->monotonicNow();
    if (now >= nextHealth) {
      pool_->HealthCheck(serveCtx_);
      nextHealth = now + kHealthInterval;
    }
    if (now >= nextStats) {
      if (logger_) {
        logf(dnspolicy::PrintEngineStats(*engine_));
        for (const auto& st : pool_->AllStats()) {
          logf(Sprintf("  Upstream %s (%s/%s): healthy=%v queries=%d fail=%d avg_rtt=%v", st.Addr, st.Proto, st.Group,
                       st.Healthy, st.TotalQuery, st.TotalFail, st.AvgRTT));
        }
        logDropped();
      }
      nextStats = now + statsEvery;
    }
  }
}

Error DnsProxy::Stop() {
  std::lock_guard stopLock(stopMu_);
  if (stopped_) return {};
  stopped_ = true;
  {
    std::lock_guard lock(remotePoliciesMu_);
    downloadLife_.cancel();
  }
  if (serveCancel_) serveCancel_();
  stopInterrupt_.wake();
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The loops end within one poll; then the listeners are closed at once,
  // so the port is free again even while a query worker still resolves
  // (its reply is then dropped). Workers see the serving context end and
  // return within one short wait; the engine's own threads likewise.
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  // Queries still waiting in the listening socket are lost with it.
  for (ssize_t n; (n = ::recv(udpFd_, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC)) >= 0;) {
    countDrop(n < 12 ? drops_.malformed : drops_.stopped);
  }
  closeSockets();
  const MonoTime until = std::chrono::steady_clock::now() + kStopWait;
  auto left = [&] { return std::max<Duration>(Duration::zero(), until - std::chrono::steady_clock::now()); };
  bool inTime = true;
  if (udpPool_) inTime = udpPool_->StopWithin(left()) && inTime;
  if (tcpPool_) inTime = tcpPool_->StopWithin(left()) && inTime;
  if (!inTime) logf("DNS Proxy: stop timeout, force exit");
  if (inTime && engine_) engine_->Shutdown();
  // A lookup of an upstream's name still running is cancelled, its thread joined.
  if (pool_) pool_->StopLookups();
  // A cancelled download ends within one poll of its socket.
  downloads_.joinAll();
  // Joins the helper thread; an exchange still running closes its own socket.
  if (reserve_) reserve_->Stop();
  logDropped();
  if (logger_ && engine_) {
    dnspolicy::DnsEngineStats s = engine_->GetStats();
    logf(Sprintf("DNS Proxy: stopped. Total queries=%d, cache_hits=%d, cn=%d, global=%d, errors=%d, poisoned=%d",
                 s.TotalQueries, s.CacheHits, s.CnHits, s.GlobalHits, s.Errors, s.Poisoned));
  }
  return {};
}

}  // namespace tessaro
