#include "dns/dnspolicy/dns_engine.h"

#include <thread>

#include "runtime/channel.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

constexpr Duration kGroupDeadline = std::chrono::seconds(3);
constexpr Duration kPrefetchDeadline = std::chrono::seconds(5);
// How long past its deadline a collector waits for a task that ignores its
// context before giving up on it.
constexpr Duration kCollectGrace = std::chrono::seconds(1);

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool usableAnswer(ByteView m) {
  if (m.size() < 12 || (m[2] & 0x02) != 0) return false;
  int rc = getRCode(m);
  return rc == 0 || rc == 3;
}

// A copy of the request turned into a local reply with the given response
// code: the question and anything after it stay, the record counts are 0.
ByteBuf localReply(ByteView request, uint8_t flagsLow) {
  ByteBuf reply(request.begin(), request.end());
  reply[2] = 0x81;
  reply[3] = flagsLow;
  for (size_t i = 6; i < 12; ++i) reply[i] = 0;
  return reply;
}

MonoTime collectUntil(const ContextPtr& ctx) {
  auto d = ctx->deadline();
  return (d ? *d : std::chrono::steady_clock::now() + kGroupDeadline) + kCollectGrace;
}

}  // namespace

DnsEngine::DnsEngine(std::shared_ptr<DnsCache> cache, UpstreamPoolPtr pool, LogFunc logger)
    : cache_(cache ? std::move(cache) : NewDnsCache(0)), pool_(std::move(pool)), logger_(std::move(logger)) {}

DnsEngine::~DnsEngine() {
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasksRunning_ == 0; });
}

void DnsEngine::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasksRunning_;
  }
  // The destructor waits for tasksRunning_ to reach zero, so a task never
  // outlives the engine it uses.
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard lock(tasksMu_);
    --tasksRunning_;
    tasksDone_.notify_all();
  }).detach();
}

Error DnsEngine::SetPolicies(const std::vector<DnsPolicy>& policies) {
  std::vector<DnsPolicy> copy = policies;
  auto matcher = buildDNSPolicyMatcher(copy, logger_);
  if (!matcher) return matcher.error();
  std::unique_lock lock(policyMu_);
  policies_ = std::move(copy);
  policyMatcher_ = std::move(*matcher);
  ++policyGeneration_;
  cache_->Flush();
  return {};
}

Error DnsEngine::SetDefaultGroup(std::string_view group) {
  auto g = normalizeDNSDefaultGroup(group);
  if (!g) return g.error();
  std::unique_lock lock(policyMu_);
  if (*g == defaultGroup_) return {};
  defaultGroup_ = *g;
  ++policyGeneration_;
  cache_->Flush();
  return {};
}

void DnsEngine::SetLocalCountry(std::string_view country) {
  std::string c = lowerAscii(country);
  size_t a = c.find_first_not_of(" \t\r\n");
  size_t b = c.find_last_not_of(" \t\r\n");
  c = a == std::string::npos ? "" : c.substr(a, b - a + 1);
  for (char& ch : c) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::lock_guard lock(settingsMu_);
  localCountry_ = c.empty() ? "CN" : c;
}

void DnsEngine::SetPoisonFilter(std::shared_ptr<PoisonFilter> filter) {
  std::lock_guard lock(settingsMu_);
  poison_ = std::move(filter);
}

void DnsEngine::SetStrictRemoteFailures(bool strict) { strictRemoteFailures_.store(strict); }

void DnsEngine::SetCountryLookup(CountryLookup lookup) {
  std::lock_guard lock(settingsMu_);
  countryLookup_ = std::move(lookup);
}

std::vector<DnsPolicy> DnsEngine::Policies() const {
  std::shared_lock lock(policyMu_);
  return policies_;
}

PolicyDecisionResult DnsEngine::policyDecisionDetails(std::string_view name) const {
  std::shared_lock lock(policyMu_);
  std::string matched = policyMatcher_ ? policyMatcher_->match(name) : compileDNSPolicyMatcher({}).match(name);
  if (matched.empty()) return PolicyDecisionResult{defaultGroup_, policyGeneration_, "default"};
  return PolicyDecisionResult{normalizePolicyGroup(matched), policyGeneration_, "policy"};
}

PolicyDecisionResult DnsEngine::PolicyDecision(std::string_view name) const { return policyDecisionDetails(name); }

Result<Arbitrated> DnsEngine::queryGroup(const ContextPtr& ctx, const std::string& group, ByteView request) {
  std::vector<UpstreamServerPtr> servers = pool_ ? pool_->GetServers(group) : std::vector<UpstreamServerPtr>{};
  if (servers.empty()) return Fail(Errorf("no servers in group %s", group));
  auto results = std::make_shared<Channel<UpstreamQueryResult>>(servers.size());
  auto [gctx, cancel] = WithTimeout(ctx, kGroupDeadline);
  std::string name;
  if (logger_) {
    if (auto q = parseDnsQuestion(request)) name = lowerAscii(q->question.Name);
  }
  auto req = std::make_shared<const ByteBuf>(request.begin(), request.end());
  for (const auto& server : servers) {
    spawn([this, gctx, server, req, results, name, group] {
      logf(Sprintf("DNS upstream start: name=%s group=%s upstream=%s", name, group, server->Addr));
      results->trySend(pool_->Query(gctx, server, *req));
    });
  }
  const MonoTime until = collectUntil(gctx);
  Error last;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto got = results->receiveUntil(until);
    if (got.status != RecvStatus::Ok) {
      if (!last) last = ErrDeadlineExceeded;
      break;
    }
    UpstreamQueryResult& r = *got.value;
    if (r.err) {
      last = r.err;
      continue;
    }
    if (usableAnswer(r.response)) {
      cancel();
      return Arbitrated{std::move(r.response), group};
    }
    bool truncated = r.response.size() >= 12 && (r.response[2] & 0x02) != 0;
    last = Errorf("upstream returned unusable DNS answer (rcode=%d, truncated=%t)", getRCode(r.response), truncated);
  }
  cancel();
  return Fail(Errorf("all upstreams in group %s failed: %v", group, last));
}

Result<Arbitrated> DnsEngine::queryBothGroups(const ContextPtr& ctx, ByteView request, const std::string& name) {
  auto results = std::make_shared<Channel<groupResult>>(2);
  auto [bctx, cancel] = WithTimeout(ctx, kGroupDeadline);
  auto req = std::make_shared<const ByteBuf>(request.begin(), request.end());
  for (const char* group : {"cn", "global"}) {
    spawn([this, bctx, req, results, group = std::string(group)] {
      groupResult gr;
      gr.group = group;
      auto answer = queryGroup(bctx, group, *req);
      if (!answer) {
        gr.err = answer.error();
      } else {
        gr.response = std::move(answer->response);
        if (auto ips = extractAnswerIPs(gr.response)) {
          gr.ips = std::move(ips->ips);
          gr.ttl = ips->ttl;
        }
      }
      results->trySend(std::move(gr));
    });
  }
  std::optional<groupResult> cn, global;
  const MonoTime until = collectUntil(bctx);
  for (int i = 0; i < 2; ++i) {
    auto got = results->receiveUntil(until);
    if (got.status != RecvStatus::Ok) break;
    (got.value->group == "cn" ? cn : global) = std::move(*got.value);
  }
  cancel();
  return arbitrate(name, std::move(cn), std::move(global));
}

Result<Arbitrated> DnsEngine::resolveDecision(const ContextPtr& ctx, const std::string& group, ByteView request,
                                              const std::string& name) {
  if (group.empty()) return queryBothGroups(ctx, request, name);
  return queryGroup(ctx, group, request);
}

void DnsEngine::cachePolicyResponse(uint64_t generation, const std::string& key, ByteView answer,
                                    const std::string& group) {
  if (!usableAnswer(answer)) return;
  std::vector<ByteBuf> ips;
  uint32_t ttl = 0;
  if (auto got = extractAnswerIPs(answer)) {
    ips = std::move(got->ips);
    ttl = got->ttl;
  }
  int rc = getRCode(answer);
  bool negative = rc == 3 || (rc == 0 && ips.empty());
  std::shared_lock lock(policyMu_);
  if (generation != policyGeneration_) return;
  cache_->Put(key, answer, std::chrono::seconds(ttl), negative, group);
}

Result<ByteBuf> DnsEngine::Resolve(const ContextPtr& ctx, ByteView request) {
  ++totalQueries_;
  if (request.size() < 12 || request.size() > 65535 || (request[2] & 0x80) != 0 ||
      ((request[4] << 8) | request[5]) != 1) {
    return Fail(Error::New("invalid DNS question count or flags"));
  }
  auto header = parseDnsHeader(request);
  if (!header) {
    ++errorCount_;
    return Fail(Errorf("parse request: %w", header.error()));
  }
  auto q = parseDnsQuestion(request);
  if (!q) {
    ++errorCount_;
    return Fail(Errorf("parse question: %w", q.error()));
  }
  const std::string name = lowerAscii(q->question.Name);
  const std::string key = CacheKey(name, q->question.QType, q->question.QClass);

  if (auto hit = cache_->Get(key)) {
    ++cacheHitCount_;
    ByteBuf reply = *hit->Response;
    setTransactionID(reply, header->ID);
    logf(Sprintf("DNS cache hit: %s (group=%s)", name, hit->GeoGroup));
    if (cache_->NeedsPrefetch(key)) startPrefetch(name, q->question.QType, q->question.QClass, request);
    return reply;
  }

  PolicyDecisionResult decision = policyDecisionDetails(name);
  logf(Sprintf("DNS dispatch: name=%s group=%s source=%s mode=%s", name,
               decision.group.empty() ? "auto" : decision.group, decision.source, "query"));
  if (decision.group == "block") return localReply(request, 0x83);

  auto outcome = resolveDecision(ctx, decision.group, request, name);
  if (!outcome) {
    ++errorCount_;
    return localReply(request, 0x82);
  }
  if (outcome->group == "cn") ++cnHits_;
  if (outcome->group == "global") ++globalHits_;
  cachePolicyResponse(decision.generation, key, outcome->response, outcome->group);
  ByteBuf reply = std::move(outcome->response);
  setTransactionID(reply, header->ID);
  return reply;
}

void DnsEngine::startPrefetch(const std::string& name, uint16_t qtype, uint16_t qclass, ByteView request) {
  const std::string key = CacheKey(name, qtype, qclass);
  {
    std::lock_guard lock(prefetchMu_);
    if (prefetching_.contains(key) || prefetchSlotsFree_ == 0) return;
    --prefetchSlotsFree_;
    prefetching_.insert(key);
  }
  auto req = std::make_shared<const ByteBuf>(request.begin(), request.end());
  spawn([this, name, qtype, qclass, key, req] {
    Prefetch(name, qtype, qclass, *req);
    std::lock_guard lock(prefetchMu_);
    prefetching_.erase(key);
    ++prefetchSlotsFree_;
  });
}

void DnsEngine::Prefetch(const std::string& name, uint16_t qtype, uint16_t qclass, ByteView request) {
  auto [ctx, cancel] = WithTimeout(Background(), kPrefetchDeadline);
  PolicyDecisionResult decision = policyDecisionDetails(name);
  logf(Sprintf("DNS dispatch: name=%s group=%s source=%s mode=%s", name,
               decision.group.empty() ? "auto" : decision.group, decision.source, "prefetch"));
  if (decision.group == "block") {
    cancel();
    return;
  }
  auto outcome = resolveDecision(ctx, decision.group, request, name);
  cancel();
  if (!outcome) return;
  cachePolicyResponse(decision.generation, CacheKey(name, qtype, qclass), outcome->response, outcome->group);
}

DnsEngineStats DnsEngine::GetStats() const {
  DnsCacheStats c = cache_->Stats();
  DnsEngineStats s;
  s.TotalQueries = totalQueries_.load();
  s.CacheHits = cacheHitCount_.load();
  s.CnHits = cnHits_.load();
  s.GlobalHits = globalHits_.load();
  s.Errors = errorCount_.load();
  s.Poisoned = poisonCount_.load();
  s.CacheSize = static_cast<int64_t>(c.size);
  s.CacheMisses = c.misses;
  s.CacheEvict = c.evictions;
  return s;
}

std::string PrintEngineStats(const DnsEngine& engine) {
  static std::mutex engineStatsMu;
  std::lock_guard lock(engineStatsMu);
  DnsEngineStats s = engine.GetStats();
  double rate = s.TotalQueries == 0 ? 0.0 : static_cast<double>(s.CacheHits) / static_cast<double>(s.TotalQueries) * 100;
  return Sprintf("DNS Engine Stats: queries=%d cache_hit=%d(%.1f%%) cn=%d global=%d errors=%d poisoned=%d cache_size=%d",
                 s.TotalQueries, s.CacheHits, rate, s.CnHits, s.GlobalHits, s.Errors, s.Poisoned, s.CacheSize);
}

}  // namespace tessaro::dnspolicy
