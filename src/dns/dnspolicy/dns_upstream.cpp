/*
 * Keeps the pool's list of servers with their health and statistics, and runs the blocking path of
 * a DNS exchange. Query takes a server's prepared settings, exchangeWith picks the transport, and
 * complete retries truncation, checks the answer and records the outcome; finishUDP joins the same
 * path at complete for exchanges whose caller did the polling. The pool's lock guards the list and
 * each server's lock guards its settings, counters and cached copy. Where both are held, the
 * pool's is taken first, and neither is held during an exchange.
 */
#include "dns/dnspolicy/dns_upstream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "base/curl_host_pin.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

std::string upstreamProtoString(UpstreamProto p) {
  switch (p) {
    case UpstreamProto::udp: return "udp";
    case UpstreamProto::tcp: return "tcp";
    case UpstreamProto::dot: return "dot";
    case UpstreamProto::doh: return "doh";
  }
  return "unknown";
}

UpstreamSettings UpstreamServer::snapshot() const {
  std::shared_lock lock(mu_);
  // The cast copies only the settings part, so the mutex, counters and cached copy stay behind.
  return static_cast<const UpstreamSettings&>(*this);
}

std::shared_ptr<const SharedUpstream> UpstreamServer::shared() const {
  {
    std::shared_lock lock(mu_);
    if (shared_) return shared_;
  }
  std::unique_lock lock(mu_);
  // A shared lock cannot be upgraded, so another thread may have filled shared_ between the two
  // locks; checking again keeps one copy, and with it one set of looked-up addresses, for all
  // callers.
  if (!shared_) shared_ = prepareUpstream(static_cast<const UpstreamSettings&>(*this), lookups_);
  return shared_;
}

UpstreamProto UpstreamServer::proto() const {
  std::shared_lock lock(mu_);
  return Proto;
}

bool UpstreamServer::healthy() const {
  std::shared_lock lock(mu_);
  return healthy_;
}

UpstreamStat UpstreamServer::Stats() const {
  std::shared_lock lock(mu_);
  UpstreamStat s;
  s.Addr = Addr;
  s.Proto = upstreamProtoString(Proto);
  s.Group = Group;
  s.Healthy = healthy_;
  s.TotalQuery = totalQuery_;
  s.TotalFail = totalFail_;
  // Only successes add to totalRTT_, so failures are left out of the divisor too: 10 queries with
  // 2 failures and 400 ms in total average 50 ms. With no success yet the average is zero, which
  // avoids dividing by zero.
  uint64_t ok = totalQuery_ - totalFail_;
  s.AvgRTT = ok == 0 ? Duration::zero() : Duration(totalRTT_.count() / static_cast<int64_t>(ok));
  s.LastRTT = lastRTT_;
  return s;
}

void UpstreamServer::recordSuccess(Duration rtt) {
  std::unique_lock lock(mu_);
  ++totalQuery_;
  totalRTT_ += rtt;
  lastRTT_ = rtt;
  healthy_ = true;
  consecutiveFail_ = 0;
}

void UpstreamServer::recordFailure(WallTime now) {
  std::unique_lock lock(mu_);
  ++totalQuery_;
  ++totalFail_;
  lastFail_ = now;
  // The third failure in a row marks the server unhealthy. A single success in recordSuccess
  // resets the count and restores it, so fail, fail, success, fail leaves it healthy.
  if (++consecutiveFail_ >= 3) healthy_ = false;
}

UpstreamPoolPtr NewUpstreamPool(LogFunc logger, std::shared_ptr<SystemTrustStore> trust) {
  return std::make_shared<UpstreamPool>(std::move(logger), std::move(trust));
}

void UpstreamPool::AddServer(const UpstreamServerPtr& server) {
  {
    std::unique_lock slock(server->mu_);
    server->healthy_ = true;
    if (server->Weight < 1) server->Weight = 1;
    server->lookups_ = lookups_;
    // A copy made before the server joined the pool would lack the pool's lookup runner, so it is
    // dropped and rebuilt on next use.
    server->shared_.reset();
  }
  std::unique_lock lock(mu_);
  servers_.push_back(server);
}

void UpstreamPool::UpdateGroupBindAddr(const std::string& group, const std::string& bindAddr) {
  std::unique_lock lock(mu_);
  for (const auto& s : servers_) {
    if (s->Group != group) continue;
    std::unique_lock slock(s->mu_);
    // Only a server that already has a bind address is moved; an unbound one stays unbound.
    // Passing an empty address unbinds the server, and later calls then leave it so.
    if (!s->BindAddr.empty()) s->BindAddr = bindAddr;
    // Exchanges under way hold their own reference to the old copy and finish with it; the next
    // call to shared() builds one from the new settings.
    s->shared_.reset();
  }
}

void UpstreamPool::SetOwnAddress(const std::string& address) {
  std::unique_lock lock(mu_);
  for (const auto& s : servers_) {
    std::unique_lock slock(s->mu_);
    s->OwnAddress = address;
    // The prepared copy carries the own address inside its name lookup's exclusion list, so
    // changing the field alone would not reach later lookups.
    s->shared_.reset();
  }
}

std::vector<UpstreamServerPtr> UpstreamPool::GetServers(const std::string& group) const {
  std::shared_lock lock(mu_);
  std::vector<UpstreamServerPtr> out;
  for (const auto& s : servers_) {
    if (s->Group == group) out.push_back(s);
  }
  return out;
}

void UpstreamPool::forEachServer(std::string_view group, FunctionRef<void(const UpstreamServerPtr&)> f) const {
  std::shared_lock lock(mu_);
  for (const auto& s : servers_) {
    if (s->Group == group) f(s);
  }
}

std::vector<UpstreamServerPtr> UpstreamPool::GetHealthyServers(const std::string& group) const {
  std::vector<UpstreamServerPtr> all = GetServers(group);
  std::vector<UpstreamServerPtr> healthy;
  for (const auto& s : all) {
    if (s->healthy()) healthy.push_back(s);
  }
  // When every server of the group is unhealthy, all of them are returned, so the result is empty
  // only if the group has no servers.
  return healthy.empty() ? all : healthy;
}

std::vector<UpstreamStat> UpstreamPool::AllStats() const {
  std::shared_lock lock(mu_);
  std::vector<UpstreamStat> out;
  for (const auto& s : servers_) out.push_back(s->Stats());
  return out;
}

size_t UpstreamPool::ServerCount() const {
  std::shared_lock lock(mu_);
  return servers_.size();
}

namespace {

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  std::string h = host;
  // inet_pton does not accept a zone, so "fe80::1%en0" is tested as "fe80::1".
  if (size_t pct = h.find('%'); pct != std::string::npos) h.resize(pct);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Host of "host:port" / "[v6]:port"; the whole text when it has no port.
std::string hostOf(const std::string& addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string::npos && (close + 1 == addr.size() || addr[close + 1] == ':')) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
  return addr.substr(0, colon);
}

// TC is bit 0x02 of the third header byte; a message shorter than the 12-byte header counts as not
// truncated.
bool hasTC(ByteView m) { return m.size() >= 12 && (m[2] & 0x02) != 0; }

}  // namespace

std::vector<std::string> UpstreamPool::GetServerIPs(const std::string& group) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : servers_) {
    // An empty group selects the servers of every group.
    if (!group.empty() && s->Group != group) continue;
    // A DNS over HTTPS server is given by its URL's host.
    std::string host = hostOf(s->Addr);
    if (s->Proto == UpstreamProto::doh) {
      auto server = httpURLServer(s->Addr);
      if (!server) continue;
      // The URL's host can still be a bracketed IPv6 literal, and hostOf strips the brackets so
      // that the address test and the duplicate check see plain text.
      host = hostOf(server->host);
    }
    // Servers given by name are left out rather than looked up, so this never waits on the
    // network.
    if (!isIPLiteral(host)) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

Result<ByteBuf> UpstreamPool::exchangeWith(const ContextPtr& ctx, const SharedUpstream& up, UpstreamProto proto,
                                           ByteView request) {
  if (exchange_) {
    if (proto == up.settings.Proto) return exchange_(ctx, up.settings, request);
    // On the TCP retry the protocol differs from the configured one. The custom transport learns
    // it only from the settings, so it gets a copy with Proto changed.
    UpstreamSettings other = up.settings;
    other.Proto = proto;
    return exchange_(ctx, other, request);
  }
  switch (proto) {
    case UpstreamProto::tcp: return exchangeStream(ctx, up, request, false);
    case UpstreamProto::dot: return exchangeStream(ctx, up, request, true);
    case UpstreamProto::doh: return exchangeDoH(ctx, up, request);
    default: return exchangeUDP(ctx, up, request);
  }
}

UpstreamQueryResult UpstreamPool::Query(const ContextPtr& ctx, const UpstreamServerPtr& server, ByteView request) {
  const MonoTime start = std::chrono::steady_clock::now();
  std::shared_ptr<const SharedUpstream> up = server->shared();
  // A server given by name keeps its addresses there, between exchanges;
  // any other is asked with its settings as they are now.
  if (!up->name) up = prepareUpstream(server->snapshot());
  Result<ByteBuf> resp = exchangeWith(ctx, *up, up->settings.Proto, request);
  return complete(ctx, server, *up, std::move(resp), start, request);
}

UpstreamQueryResult UpstreamPool::complete(const ContextPtr& ctx, const UpstreamServerPtr& server,
                                           const SharedUpstream& up, Result<ByteBuf> resp, MonoTime start,
                                           ByteView request) {
  UpstreamProto proto = up.settings.Proto;
  // Only a UDP answer is retried, and only once. The retry uses the same prepared settings, and
  // since `start` is not reset, the reported time covers both attempts.
  if (proto == UpstreamProto::udp && resp && hasTC(*resp)) {
    proto = UpstreamProto::tcp;
    resp = exchangeWith(ctx, up, proto, request);
  }
  Error err;
  if (!resp) {
    err = resp.error();
  } else if (hasTC(*resp)) {
    err = Errorf("upstream returned a truncated DNS response over %s", upstreamProtoString(proto));
  } else if (exchange_) {
    err = ValidateResponse(request, *resp);
  }
  Duration rtt = std::chrono::steady_clock::now() - start;
  if (err) {
    server->recordFailure(std::chrono::system_clock::now());
    return UpstreamQueryResult{{}, rtt, err};
  }
  server->recordSuccess(rtt);
  return UpstreamQueryResult{std::move(*resp), rtt, {}};
}

bool UpstreamPool::drivesUDP(const UpstreamServerPtr& server) const {
  return !exchange_ && server->proto() == UpstreamProto::udp;
}

UpstreamQueryResult UpstreamPool::finishUDP(const ContextPtr& ctx, const UpstreamServerPtr& server,
                                            UdpExchange& exchange, Result<ByteBuf> response, ByteView request) {
  // The exchange's own snapshot is used, not the server's current one, so a TCP retry leaves from
  // the same binding as the datagram even if the pool was re-bound meanwhile.
  return complete(ctx, server, *exchange.snapshot_, std::move(response), exchange.start_, request);
}

Error ValidateResponse(ByteView query, ByteView response) {
  const Error invalid = Error::New("invalid_dns_response");
  if (response.size() < 12 || response.size() > 65535 || query.size() < 12) return invalid;
  if (response[0] != query[0] || response[1] != query[1]) return invalid;
  // The QR bit must mark a response, and the next check requires the same opcode as the query.
  if ((response[2] & 0x80) == 0) return invalid;
  if ((response[2] & 0x78) != (query[2] & 0x78)) return invalid;
  auto q = parseDnsQuestion(query);
  if (!q) return Error::New("invalid_dns_query");
  auto r = parseDnsQuestion(response);
  if (!r) return invalid;
  // Names are compared ignoring ASCII case, since a server may echo the question with other letter
  // case.
  auto lowerEq = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
             return l(x) == l(y);
           });
  };
  if (!lowerEq(q->question.Name, r->question.Name) || q->question.QType != r->question.QType ||
      q->question.QClass != r->question.QClass) {
    return invalid;
  }
  DnsHeader h = *parseDnsHeader(response);
  if (h.QDCount != 1) return invalid;
  size_t total = size_t{h.ANCount} + h.NSCount + h.ARCount;
  size_t offset = r->next;
  // A record takes at least 11 bytes: a one-byte root name and 10 fixed bytes. With 33 bytes left
  // after the question, at most 3 records can fit, so inflated counts are refused before the loop.
  if ((response.size() - offset) / 11 < total) return invalid;
  for (size_t i = 0; i < total; ++i) {
    auto name = parseDnsName(response, offset);
    if (!name) return invalid;
    offset = name->next;
    if (offset + 10 > response.size()) return invalid;
    // RDLENGTH is the last two of the 10 fixed bytes, which the check above has shown to be
    // present; bytes 0x01 0x04 give 260.
    size_t rdlen = (size_t{response[offset + 8]} << 8) | response[offset + 9];
    offset += 10 + rdlen;
    if (offset > response.size()) return invalid;
  }
  // The records must end exactly at the end of the message, so trailing bytes make it invalid.
  if (offset != response.size()) return invalid;
  return {};
}

void UpstreamPool::HealthCheck(const ContextPtr& ctx) {
  std::vector<UpstreamServerPtr> servers;
  {
    std::shared_lock lock(mu_);
    // The list is copied so that the pool's lock is not held while probes wait on the network.
    servers = servers_;
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  uint16_t id = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65534)(rng));
  // A 17-byte query: the random ID, the recursion-desired flag, one question, then the root name,
  // type 2 (NS) and class 1 (IN).
  const ByteBuf probe = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                         0x00, 0, 2, 0, 1};
  std::vector<std::thread> probes;
  for (const auto& s : servers) {
    // Each server gets its own thread, so a slow one does not delay the others' probes. Query
    // records the result, so probes count in the statistics and can change a server's health. The
    // logger may be called from several threads at once.
    probes.emplace_back([this, ctx, s, &probe] {
      auto [pctx, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
      UpstreamQueryResult r = Query(pctx, s, probe);
      cancel();
      if (!logger_) return;
      std::string proto = upstreamProtoString(s->snapshot().Proto);
      if (r.err) {
        logger_(Sprintf("HealthCheck: %s (%s) FAIL: %v", s->Addr, proto, r.err));
      } else {
        logger_(Sprintf("HealthCheck: %s (%s) OK, rtt=%v", s->Addr, proto, r.rtt));
      }
    });
  }
  // The threads use `probe` by reference and the pool through `this`, so all must be joined before
  // returning.
  for (auto& t : probes) t.join();
}

}  // namespace tessaro::dnspolicy
