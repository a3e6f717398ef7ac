// The DNS engine: answers one query message at a time for the local proxy.
// Per name the policy picks a group ("cn", "global"), blocks it, or leaves
// it to the default group; with the automatic default both groups are asked
// at once and the arbiter chooses. Answers are cached and refreshed shortly
// before they expire.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "dns/dnspolicy/dns_cache.h"
#include "dns/dnspolicy/dns_poison_filter.h"
#include "dns/dnspolicy/dns_policy.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "dns/dnspolicy/policy_list.h"
#include "dns/dnspolicy/upstream_ask.h"
#include "dns/dnspolicy/worker_pool.h"
#include "runtime/context.h"
#include "runtime/function_ref.h"

namespace tessaro::dnspolicy {

// The IP-to-country table: one address (4 or 16 bytes) to a two-letter
// code; "" or "ZZ" for an address it cannot place. Must be safe to call
// from many threads.
using CountryLookup = std::function<std::string(std::span<const uint8_t> ip)>;

enum class GeoClassification : int { Unknown = 0, Local = 1, Foreign = 2 };
// "Unknown", "CN" (for Local, whatever the local country) or "Global".
std::string toString(GeoClassification g);

GeoClassification classifyIPsByIPLocCountry(const CountryLookup& lookup, const std::vector<ByteBuf>& ips,
                                            std::string_view country);
struct LocalCountryHit {
  bool local = false;   // some address lies in the country
  bool placed = false;  // some address could be placed at all
};
LocalCountryHit hasLocalCountryIPByIPLoc(const CountryLookup& lookup, const std::vector<ByteBuf>& ips,
                                         std::string_view country);
bool isLikelyLocalDomain(std::string_view name, std::string_view country);

inline GeoClassification ClassifyIPsByIPLocCountry(const CountryLookup& l, const std::vector<ByteBuf>& ips,
                                                   std::string_view c) {
  return classifyIPsByIPLocCountry(l, ips, c);
}
inline LocalCountryHit HasLocalCountryIPByIPLoc(const CountryLookup& l, const std::vector<ByteBuf>& ips,
                                                std::string_view c) {
  return hasLocalCountryIPByIPLoc(l, ips, c);
}
inline bool IsLikelyLocalDomain(std::string_view name, std::string_view c) { return isLikelyLocalDomain(name, c); }

// One group's outcome as the engine collects it.
struct groupResult {
  std::string group;
  ByteBuf response;
  std::vector<ByteBuf> ips;
  uint32_t ttl = 0;
  Duration rtt{};
  Error err;
};

// Resolve's refusal of a message that is not one query (shorter than a
// header, a response, or not exactly one question). Unlike an unreadable
// question it is not counted in Errors.
inline const Error ErrNotOneQuery = Error::Sentinel("invalid DNS question count or flags");

struct DnsEngineStats {
  uint64_t TotalQueries = 0;
  uint64_t CacheHits = 0;
  uint64_t CnHits = 0;
  uint64_t GlobalHits = 0;
  uint64_t Errors = 0;
  uint64_t Poisoned = 0;
  int64_t CacheSize = 0;
  uint64_t CacheMisses = 0;
  uint64_t CacheEvict = 0;
};

struct PolicyDecisionResult {
  std::string group;  // "cn", "global", "block", or "" for automatic
  uint64_t generation = 0;
  std::string source;  // "policy" or "default"
};

class DnsEngine;

// The upstream step of one query, driven by its caller's event loop
// instead of a thread: the caller waits for fds() to become readable and
// calls onReadable for each ready one, and expire() once deadline() has
// passed, until done(); DnsEngine::FinishUpstream then gives the reply.
// Every server it asks gets a socket of its own, closed when its answer is
// in, when its group has an answer, or with the query. A server given by
// name whose addresses are not known yet is first waited for through a
// descriptor that becomes readable once its lookup has ended; the loop
// goes on answering others meanwhile.
class PendingQuery {
 public:
  ~PendingQuery();
  PendingQuery(const PendingQuery&) = delete;
  PendingQuery& operator=(const PendingQuery&) = delete;

  std::vector<int> fds() const;
  // The same without a list: `f` is called with each descriptor.
  void forEachFd(FunctionRef<void(int)> f) const;
  // False when `fd` is none of the query's open descriptors (nothing is
  // read). `opened` is called with each socket the call opened (sent to a
  // server whose name has just been found), for the caller to wait on too.
  bool onReadable(int fd, FunctionRef<void(int)> opened);
  void expire();
  bool done() const;
  MonoTime deadline() const { return deadline_; }
  // A server answered with a truncated message: the query is to be
  // finished by DnsEngine::ResolveUpstream on a thread that may wait for
  // the stream retry.
  bool needsWorker() const { return needsWorker_; }
  ByteView request() const { return requestLong_.empty() ? ByteView(requestShort_.data(), requestSize_) : requestLong_; }

 private:
  friend class DnsEngine;
  explicit PendingQuery(UpstreamPoolPtr pool) : ask_(std::move(pool)) {}
  void setRequest(ByteView request);

  UpstreamAsk ask_;
  MonoTime deadline_{};
  bool needsWorker_ = false;
  // The request, in place when it is of the usual size.
  std::array<uint8_t, 128> requestShort_;
  size_t requestSize_ = 0;
  ByteBuf requestLong_;
  std::string key_;  // CacheKey; the name is its first nameLen_ bytes
  size_t nameLen_ = 0;
  uint64_t generation_ = 0;
  bool bothGroups_ = false;
};

class DnsEngine {
 public:
  DnsEngine(std::shared_ptr<DnsCache> cache, UpstreamPoolPtr pool, LogFunc logger = nullptr);
  // Shutdown().
  ~DnsEngine();
  DnsEngine(const DnsEngine&) = delete;
  DnsEngine& operator=(const DnsEngine&) = delete;

  // The reply to send, or an error for a refused or unreadable request (the
  // proxy then sends nothing). Resolution failures become server-failure
  // replies, never errors.
  Result<ByteBuf> Resolve(const ContextPtr& ctx, ByteView request);
  // Resolve in two steps, for a caller that answers what it can at once
  // and hands the rest to a worker: ResolveCached counts the query and
  // answers a refused request or a cache hit; when it sets `needsUpstream`
  // instead, ResolveUpstream (on any thread, later) finishes the same query
  // without counting it or looking in the cache again.
  // What ResolveCached learnt of a query it could not answer, so that the
  // upstream step does not read the question again.
  using CacheMiss = QuestionKey;
  Result<ByteBuf> ResolveCached(ByteView request, bool& needsUpstream, CacheMiss* miss = nullptr);
  Result<ByteBuf> ResolveUpstream(const ContextPtr& ctx, ByteView request);
  // The same upstream step for an event loop. When every server the
  // query goes to is asked over plain UDP, a PendingQuery (within
  // `parent`; the caller calls expire() at `deadline`, or at the group
  // deadline of 3 s when that comes first); a blocked name's reply at once; or
  // neither, and the query is for ResolveUpstream on a worker.
  struct UpstreamStart {
    std::optional<Result<ByteBuf>> reply;
    std::unique_ptr<PendingQuery> pending;
  };
  // `miss`, when given, is what ResolveCached found for this request.
  UpstreamStart StartUpstream(const ContextPtr& parent, ByteView request, MonoTime deadline,
                              CacheMiss* miss = nullptr);
  Result<ByteBuf> FinishUpstream(PendingQuery& query);

  // Ends the background work (the threads that ask TCP, DoT and DoH
  // upstreams side by side, refreshes) and joins its threads; later work of
  // that kind is refused. Idempotent.
  void Shutdown();
  // Whether per-query lines (cache hits, dispatch, upstream starts, the
  // arbitration summary) are
  // formatted and logged; by default whenever a log function is present.
  void SetQueryLogging(std::function<bool()> enabled) { queryLogging_ = std::move(enabled); }
  // Background tasks refused because the engine's backlog was full.
  uint64_t DroppedTasks() const { return workers_.dropped(); }

  // Replaces the policy list; a list whose regular expressions exceed their
  // bounds is refused and the previous one stays.
  Error SetPolicies(const std::vector<DnsPolicy>& policies);
  Error SetDefaultGroup(std::string_view group);
  void SetLocalCountry(std::string_view country);
  void SetPoisonFilter(std::shared_ptr<PoisonFilter> filter);
  void SetStrictRemoteFailures(bool strict);
  void SetCountryLookup(CountryLookup lookup);

  std::vector<DnsPolicy> Policies() const;
  PolicyDecisionResult PolicyDecision(std::string_view name) const;
  std::shared_ptr<DnsCache> Cache() const { return cache_; }
  // One refresh on the caller's thread.
  void Prefetch(const std::string& name, uint16_t qtype, uint16_t qclass, ByteView request);
  DnsEngineStats GetStats() const;
  void FlushCache() { cache_->Flush(); }

  // Chooses between the two groups' outcomes (either may be absent).
  Result<Arbitrated> arbitrate(std::string_view name, std::optional<groupResult> cn,
                               std::optional<groupResult> global);

 private:
  PolicyDecisionResult policyDecisionDetails(std::string_view name) const;
  // Asks every server of `groups` (one or two) at once (UDP servers from
  // this thread's poll loop, the others on the worker pool) and returns, per
  // group, its first usable answer or its failure.
  GroupAnswers askGroups(const ContextPtr& ctx, std::initializer_list<std::string_view> groups, ByteView request);
  Result<Arbitrated> queryGroup(const ContextPtr& ctx, std::string_view group, ByteView request);
  Result<Arbitrated> queryBothGroups(const ContextPtr& ctx, ByteView request, std::string_view name);
  Result<Arbitrated> resolveDecision(const ContextPtr& ctx, const std::string& group, ByteView request,
                                     std::string_view name);
  // The end of every upstream resolution: counters, cache, the reply.
  Result<ByteBuf> finishResolution(Result<Arbitrated> outcome, ByteView request, uint64_t generation,
                                   const std::string& key);
  Result<Arbitrated> arbitrateGroups(GroupAnswers answers, std::string_view name);
  void cachePolicyResponse(uint64_t generation, const std::string& key, ByteBuf answer, const std::string& group);
  void startPrefetch(const std::string& name, uint16_t qtype, uint16_t qclass, ByteView request);
  bool queryLogging() const { return logger_ && (!queryLogging_ || queryLogging_()); }
  void logf(const std::string& line) const {
    if (logger_) logger_(line);
  }

  std::mutex prefetchMu_;
  std::unordered_set<std::string> prefetching_;
  int prefetchSlotsFree_ = 4;

  std::shared_ptr<DnsCache> cache_;
  UpstreamPoolPtr pool_;

  mutable std::shared_mutex policyMu_;
  PolicyList policies_;
  std::optional<dnsPolicyMatcher> policyMatcher_;
  uint64_t policyGeneration_ = 0;
  std::string defaultGroup_;

  // Set before serving starts; a lock keeps a late change well-defined.
  mutable std::mutex settingsMu_;
  std::string localCountry_ = "CN";
  std::shared_ptr<PoisonFilter> poison_;
  CountryLookup countryLookup_;
  std::atomic<bool> strictRemoteFailures_{false};

  std::atomic<uint64_t> totalQueries_{0}, cnHits_{0}, globalHits_{0}, cacheHitCount_{0}, errorCount_{0},
      poisonCount_{0};
  LogFunc logger_;

  std::function<bool()> queryLogging_;
  // Refreshes and the exchanges that cannot be polled from the asking
  // thread (TCP, DoT, DoH, an embedding's own transport).
  WorkerPool workers_{16, 256};
  // Ends refreshes at Shutdown.
  CancelableContext life_ = WithCancel(Background());
};

// "DNS Engine Stats: queries=... cache_hit=...(x.y%) cn=... global=... errors=... poisoned=... cache_size=..."
std::string PrintEngineStats(const DnsEngine& engine);

}  // namespace tessaro::dnspolicy
