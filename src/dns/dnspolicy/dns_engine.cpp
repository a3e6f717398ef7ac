/*
 * Takes a DNS query from request to reply: cache lookup, policy decision, upstream exchange, a
 * choice between two groups where both were asked, then caching. The upstream step has a blocking
 * form, askGroups, and a form split between StartUpstream and FinishUpstream around a PendingQuery
 * that an event loop drives. Both keep their bookkeeping in UpstreamAsk and meet again in
 * finishResolution. A policy decision carries the generation it was made under, and
 * cachePolicyResponse compares it before storing, so a policy change during an exchange cannot
 * leave an outdated answer in the cache.
 */
#include "dns/dnspolicy/dns_engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <utility>

#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

// Bounds one group's exchanges in askGroups, caps the deadline StartUpstream gives a PendingQuery,
// and stands in for a missing context deadline in collectUntil.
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

// Wants a full 12-byte header, a clear truncation bit and response code 0 or 3. Code 3 (no such
// name) counts as a real answer and decides the group, while 2 (server failure) or 5 (refused)
// lets settle go on waiting for the group's other servers.
bool usableAnswer(ByteView m) {
  if (m.size() < 12 || (m[2] & 0x02) != 0) return false;
  int rc = getRCode(m);
  return rc == 0 || rc == 3;
}

// A local reply with the given response code: the request's header and
// question and nothing after them. What followed the question (a client's
// EDNS record, say) is cut, since the record counts of the reply are 0 and
// a resolver reads bytes beyond its message as a malformed answer.
ByteBuf localReply(ByteView request, uint8_t flagsLow) {
  // The request must hold at least the 12 header bytes, since that many are copied even when no
  // question can be read. A question for example.com takes 13 bytes of name and 4 of type and
  // class, so the reply ends at 12 + 17 = 29.
  auto question = parseDnsQuestion(request);
  const size_t end = question ? question->next : 12;
  ByteBuf reply(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(end));
  // 0x81 marks a response with recursion desired. The callers' low byte adds recursion available
  // and the code: 0x83 is "no such name" for blocked names, 0x82 is "server failure".
  reply[2] = 0x81;
  reply[3] = flagsLow;
  if (!question) reply[4] = reply[5] = 0;  // no question was read, so none is echoed
  for (size_t i = 6; i < 12; ++i) reply[i] = 0;
  return reply;
}

// With the 3 s group deadline this gives the asker at most about 4 s from the start. A context
// without a deadline is counted from now.
MonoTime collectUntil(const ContextPtr& ctx) {
  auto d = ctx->deadline();
  return (d ? *d : std::chrono::steady_clock::now() + kGroupDeadline) + kCollectGrace;
}

// Outcomes of exchanges run on the worker pool, handed back to the asking
// thread's poll loop through an eventfd. Shared with the tasks, which may
// finish after the asker has returned.
struct Inbox {
  std::mutex mu;
  std::deque<std::pair<size_t, UpstreamQueryResult>> done;
  // Nonblocking, so a read in take() returns at once even when the counter is zero. The shared
  // ownership keeps the descriptor open until the last task holding the inbox has posted.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Inbox() {
    if (fd >= 0) ::close(fd);
  }
  void post(size_t target, UpstreamQueryResult r) {
    {
      // The result is queued before the descriptor is signalled, so a poll woken by the write
      // finds it in the queue.
      std::lock_guard lock(mu);
      done.emplace_back(target, std::move(r));
    }
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  std::deque<std::pair<size_t, UpstreamQueryResult>> take() {
    // The counter is cleared before the queue is emptied. A post landing in between is taken now
    // and merely causes one more wakeup with an empty queue; in the opposite order its signal
    // could be cleared while its result stayed queued.
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
    std::lock_guard lock(mu);
    return std::exchange(done, {});
  }
};

}  // namespace

// A null cache is replaced through NewDnsCache(0), because the other methods use cache_ without
// checking it.
DnsEngine::DnsEngine(std::shared_ptr<DnsCache> cache, UpstreamPoolPtr pool, LogFunc logger)
    : cache_(cache ? std::move(cache) : NewDnsCache(0)), pool_(std::move(pool)), logger_(std::move(logger)) {}

DnsEngine::~DnsEngine() { Shutdown(); }

void DnsEngine::Shutdown() {
  // Cancelled before the workers are stopped, so a running refresh sees its context end and the
  // join need not wait out its 5 s. Exchanges queued by askGroups run under their caller's context
  // instead and are not cancelled here.
  life_.cancel();
  workers_.Stop();
}

Error DnsEngine::SetPolicies(const std::vector<DnsPolicy>& policies) {
  // Built before the lock is taken: queries keep using the old matcher meanwhile, and a refused
  // list returns with nothing changed.
  auto matcher = buildDNSPolicyMatcher(policies, logger_);
  if (!matcher) return matcher.error();
  PolicyList list(policies);
  std::optional<dnsPolicyMatcher> replacement(std::move(*matcher));
  {
    std::unique_lock lock(policyMu_);
    std::swap(policies_, list);
    std::swap(policyMatcher_, replacement);
    // The swap, the new generation and the flush share one exclusive lock. cachePolicyResponse
    // stores under the shared lock, so its entry is either in before the flush and removed by it,
    // or it meets the new generation and is dropped.
    ++policyGeneration_;
    cache_->Flush();
  }
  // The previous list and matcher are freed here, outside the lock.
  return {};
}

Error DnsEngine::SetDefaultGroup(std::string_view group) {
  auto g = normalizeDNSDefaultGroup(group);
  if (!g) return g.error();
  std::unique_lock lock(policyMu_);
  // Setting the group already in force keeps the cache and the generation, so answers still under
  // way remain cacheable.
  if (*g == defaultGroup_) return {};
  defaultGroup_ = *g;
  ++policyGeneration_;
  cache_->Flush();
  return {};
}

// Trims blanks and uppercases the code, so " us\n" is stored as "US". An empty or all-blank
// argument falls back to "CN".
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
  return policies_.all();
}

PolicyDecisionResult DnsEngine::policyDecisionDetails(std::string_view name) const {
  std::shared_lock lock(policyMu_);
  // The matcher's own string, valid while the lock is held.
  const std::string_view matched = policyMatcher_ ? std::string_view(policyMatcher_->match(name)) : std::string_view();
  // Group and generation are read under the same lock, so they belong together. With no match the
  // default group applies, and that may be empty, which makes the callers ask both groups.
  if (matched.empty()) return PolicyDecisionResult{defaultGroup_, policyGeneration_, "default"};
  return PolicyDecisionResult{normalizePolicyGroup(matched), policyGeneration_, "policy"};
}

PolicyDecisionResult DnsEngine::PolicyDecision(std::string_view name) const { return policyDecisionDetails(name); }

// settle and finish may already have called the same cancel function, so it has to tolerate
// repeated calls. It is null for groups added by StartUpstream.
UpstreamAsk::~UpstreamAsk() {
  for (size_t g = 0; g < groupCount; ++g) {
    if (gs[g].cancel) gs[g].cancel();
  }
}

// The index g ties together gs[g], out[g] and the group field of the targets. Groups are to be
// added before exchanges start, because growing the target vector would invalidate references into
// it.
void UpstreamAsk::addGroup(std::string_view name, ContextPtr ctx, CancelFunc cancel) {
  const size_t g = groupCount++;
  Group& group = gs[g];
  group.name.assign(name);
  group.ctx = std::move(ctx);
  group.cancel = std::move(cancel);
  out[g] = Fail(ErrDeadlineExceeded);  // set when decided
  if (pool) {
    pool->forEachServer(name, [&](const UpstreamServerPtr& server) {
      targets.push_back(Target{server, g, std::nullopt, std::nullopt, false});
      ++group.pending;
    });
  }
  // A group without servers is decided as failed right away; otherwise undecided() would stay true
  // with no exchange left to end it.
  if (group.pending == 0) {
    group.decided = true;
    out[g] = Fail(Errorf("no servers in group %s", group.name));
  }
}

bool UpstreamAsk::undecided() const {
  for (size_t g = 0; g < groupCount; ++g) {
    if (!gs[g].decided) return true;
  }
  return false;
}

// Records the end of one target's exchange and decides its group when possible. With three
// servers, a server failure takes pending from 3 to 2 and is kept as the last error, a "no such
// name" answer then decides the group, and the third outcome returns early as late.
void UpstreamAsk::settle(size_t i, UpstreamQueryResult r) {
  Target& t = targets[i];
  t.done = true;
  t.udp.reset();
  t.name.reset();
  Group& g = gs[t.group];
  if (g.decided) return;
  --g.pending;
  if (r.err) {
    g.last = r.err;
  } else if (usableAnswer(r.response)) {
    // The group's first usable answer: its other exchanges are dropped
    // (their sockets close, pool tasks see their context cancelled).
    g.decided = true;
    if (g.cancel) g.cancel();
    out[t.group] = Arbitrated{std::move(r.response), g.name};
    for (Target& other : targets) {
      if (other.group != t.group) continue;
      other.udp.reset();
      other.name.reset();
    }
    return;
  } else {
    bool truncated = r.response.size() >= 12 && (r.response[2] & 0x02) != 0;
    g.last = Errorf("upstream returned unusable DNS answer (rcode=%d, truncated=%t)", getRCode(r.response), truncated);
  }
  // The last outstanding server has failed too, so the group fails with the most recent error.
  if (g.pending == 0) {
    g.decided = true;
    out[t.group] = Fail(Errorf("all upstreams in group %s failed: %v", g.name, g.last));
  }
}

// A start yields a socket to read, a wait for the server's name lookup, or an error. An error is
// settled at once, yet the group is not given up early, since servers still to be started are
// already counted in pending.
void UpstreamAsk::startUDP(size_t i, ByteView request) {
  Target& t = targets[i];
  auto started = pool->startUDP(gs[t.group].ctx, t.server, request);
  if (!started) return settle(i, UpstreamQueryResult{{}, {}, started.error()});
  if (started->exchange) t.udp.emplace(std::move(*started->exchange));
  if (started->name) t.name.emplace(std::move(*started->name));
}

void UpstreamAsk::continueUDP(size_t i, ByteView request) {
  Target& t = targets[i];
  if (!t.name) return;
  // The wait is moved out and cleared first, because the call consumes it and may hand back a
  // further wait to put in its place.
  UdpNameWait wait = std::move(*t.name);
  t.name.reset();
  auto started = pool->continueUDP(gs[t.group].ctx, t.server, std::move(wait), request);
  if (!started) return settle(i, UpstreamQueryResult{{}, {}, started.error()});
  if (started->exchange) t.udp.emplace(std::move(*started->exchange));
  if (started->name) t.name.emplace(std::move(*started->name));
}

void UpstreamAsk::readUDP(size_t i, ByteView request, bool* truncated) {
  Target& t = targets[i];
  if (!t.udp) return;
  auto got = t.udp->receive(request);
  // Nothing conclusive has arrived, so the exchange stays open for the next readable event.
  if (!got) return;
  // With a flag supplied, truncation closes the socket but leaves the target unsettled, so the
  // group stays undecided and PendingQuery passes the query to a worker. askGroups supplies null
  // and lets finishUDP deal with the truncated answer.
  if (truncated && *got && got->value().size() >= 12 && (got->value()[2] & 0x02) != 0) {
    *truncated = true;
    t.udp.reset();
    return;
  }
  // finishUDP has returned its result by the time settle runs and destroys t.udp, so the reference
  // to the exchange is still valid inside it.
  settle(i, pool->finishUDP(gs[t.group].ctx, t.server, *t.udp, std::move(*got), request));
}

// Ends UDP exchanges and name waits of undecided groups. askGroups passes force as false and
// relies on the group contexts; PendingQuery forces it, because its deadline is kept by the
// caller's loop.
void UpstreamAsk::expireUDP(ByteView request, bool force) {
  for (size_t i = 0; i < targets.size(); ++i) {
    Target& t = targets[i];
    if ((!t.udp && !t.name) || gs[t.group].decided) continue;
    const ContextPtr& ctx = gs[t.group].ctx;
    if (!force && !ctx->isDone()) continue;
    // A forced expiry can come while the context is still live and has no error, so the deadline
    // error is used instead.
    Error e = ctx->err() ? ctx->err() : ErrDeadlineExceeded;
    if (t.name) {
      Error waited = Errorf("udp dial %s: lookup %s: %w", t.server->Addr, t.name->snapshot->name->host(), e);
      settle(i, pool->abandonUDP(t.server, *t.name, std::move(waited)));
    } else {
      settle(i, pool->finishUDP(ctx, t.server, *t.udp, Fail(Errorf("udp read: %w", e)), request));
    }
  }
}

// Moves the answers out, so it is to be called once, as the last step. A group still undecided
// reports its last server error, or the deadline if no server had failed yet.
GroupAnswers UpstreamAsk::finish() {
  for (size_t g = 0; g < groupCount; ++g) {
    if (gs[g].cancel) gs[g].cancel();
    if (!gs[g].decided) {
      out[g] = Fail(Errorf("all upstreams in group %s failed: %v", gs[g].name, gs[g].last ? gs[g].last : ErrDeadlineExceeded));
    }
  }
  return std::move(out);
}

GroupAnswers DnsEngine::askGroups(const ContextPtr& ctx, std::initializer_list<std::string_view> groups,
                                  ByteView request) {
  UpstreamAsk ask(pool_);
  for (std::string_view group : groups) {
    // Separate contexts per group: a usable answer from "cn" cancels the other "cn" exchanges
    // while "global" goes on.
    auto [gctx, cancel] = WithTimeout(ctx, kGroupDeadline);
    ask.addGroup(group, gctx, cancel);
  }
  auto& targets = ask.targets;
  if (targets.empty()) return ask.finish();
  const bool logging = queryLogging();
  std::string name;
  if (logging) {
    if (auto q = parseDnsQuestion(request)) name = lowerAscii(q->question.Name);
  }

  // A single server is asked on this thread, exactly as the pool asks it.
  if (targets.size() == 1) {
    if (logging) {
      logf(Sprintf("DNS upstream start: name=%s group=%s upstream=%s", name, ask.gs[0].name, targets[0].server->Addr));
    }
    ask.settle(0, pool_->Query(ask.gs[targets[0].group].ctx, targets[0].server, request));
    return ask.finish();
  }

  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<const ByteBuf> req;
  size_t onPool = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    UpstreamAsk::Target& t = targets[i];
    if (logging) {
      logf(Sprintf("DNS upstream start: name=%s group=%s upstream=%s", name, ask.gs[t.group].name, t.server->Addr));
    }
    if (pool_->drivesUDP(t.server)) {
      ask.startUDP(i, request);
      continue;
    }
    if (!inbox) {
      // Created for the first server that needs the pool, so a pure UDP query pays for neither.
      // Tasks own a copy of the request, because they may still run after askGroups has returned
      // and the caller's bytes are gone.
      inbox = std::make_shared<Inbox>();
      req = std::make_shared<const ByteBuf>(request.begin(), request.end());
    }
    ContextPtr gctx = ask.gs[t.group].ctx;
    bool queued = workers_.trySubmit([this, inbox, req, gctx, server = t.server, i] {
      inbox->post(i, pool_->Query(gctx, server, *req));
    });
    if (queued) {
      ++onPool;
    } else {
      // A full backlog counts as this server's failure; the group can still be answered by its
      // others.
      ask.settle(i, UpstreamQueryResult{{}, {}, Error::New("dns upstream backlog full")});
    }
  }

  const MonoTime until = collectUntil(ask.gs[0].ctx);
  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  while (ask.undecided()) {
    // The UDP exchanges end at their group's deadline; pool tasks get a
    // short grace after it to report (they watch the same deadline).
    ask.expireUDP(request, false);
    // Rebuilt for each round, since sockets close and name waits turn into sockets. owner[k] gives
    // the target behind fds[k], and the inbox has no owner entry because it comes last.
    fds.clear();
    owner.clear();
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].udp) {
        fds.push_back(pollfd{targets[i].udp->fd(), POLLIN, 0});
        owner.push_back(i);
      } else if (targets[i].name) {
        fds.push_back(pollfd{targets[i].name->fd(), POLLIN, 0});
        owner.push_back(i);
      }
    }
    if (onPool > 0) fds.push_back(pollfd{inbox->fd, POLLIN, 0});
    const MonoTime now = std::chrono::steady_clock::now();
    // Checked again because expireUDP may just have settled the last group.
    if (!ask.undecided() || now >= until || fds.empty()) break;
    // Short slices: the contexts have no descriptor to wait on.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // With 900 ms left this waits 20 ms, so deadlines and cancellations are noticed soon. With
    // less than a millisecond left it waits 1 ms rather than spinning on a zero timeout.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 1, 20)));
    if (n <= 0) continue;
    // An earlier pass of this loop may have decided the group and closed this target's socket. The
    // target then has neither a name wait nor an exchange, and readUDP returns without doing
    // anything.
    for (size_t k = 0; k < owner.size(); ++k) {
      if (fds[k].revents == 0) continue;
      if (targets[owner[k]].name) ask.continueUDP(owner[k], request);
      else ask.readUDP(owner[k], request, nullptr);
    }
    if (onPool > 0 && (fds.back().revents & POLLIN)) {
      for (auto& [i, r] : inbox->take()) {
        // Counts down for late results as well, so the inbox leaves the poll set once no task owes
        // a result.
        --onPool;
        if (!targets[i].done) ask.settle(i, std::move(r));
      }
    }
  }
  return ask.finish();
}

Result<Arbitrated> DnsEngine::queryGroup(const ContextPtr& ctx, std::string_view group, ByteView request) {
  return std::move(askGroups(ctx, {group}, request)[0]);
}

// Expects "cn" at index 0 and "global" at 1, the order in which both upstream forms add them. A
// response whose addresses cannot be extracted is still passed on, with an empty list and a TTL of
// 0.
Result<Arbitrated> DnsEngine::arbitrateGroups(GroupAnswers answers, std::string_view name) {
  std::optional<groupResult> byGroup[2];
  for (size_t g = 0; g < 2; ++g) {
    groupResult gr;
    gr.group = g == 0 ? "cn" : "global";
    if (!answers[g]) {
      gr.err = answers[g].error();
    } else {
      gr.response = std::move(answers[g]->response);
      if (auto ips = extractAnswerIPs(gr.response)) {
        gr.ips = std::move(ips->ips);
        gr.ttl = ips->ttl;
      }
    }
    byGroup[g] = std::move(gr);
  }
  return arbitrate(name, std::move(byGroup[0]), std::move(byGroup[1]));
}

Result<Arbitrated> DnsEngine::queryBothGroups(const ContextPtr& ctx, ByteView request, std::string_view name) {
  return arbitrateGroups(askGroups(ctx, {"cn", "global"}, request), name);
}

// ---- the event-loop form ----

PendingQuery::~PendingQuery() = default;

// Up to 128 bytes stay in the object; 129 or more go to the vector. request() picks the vector
// whenever it is not empty, so this is meant to be called once per query.
void PendingQuery::setRequest(ByteView request) {
  if (request.size() <= requestShort_.size()) {
    std::copy(request.begin(), request.end(), requestShort_.begin());
    requestSize_ = request.size();
  } else {
    requestLong_.assign(request.begin(), request.end());
  }
}

std::vector<int> PendingQuery::fds() const {
  std::vector<int> out;
  forEachFd([&](int fd) { out.push_back(fd); });
  return out;
}

void PendingQuery::forEachFd(FunctionRef<void(int)> f) const {
  // After a truncated answer the loop has nothing further to wait for here, even if other sockets
  // are still open.
  if (needsWorker_) return;
  for (const auto& t : ask_.targets) {
    if (t.udp) f(t.udp->fd());
    if (t.name) f(t.name->fd());
  }
}

bool PendingQuery::onReadable(int fd, FunctionRef<void(int)> opened) {
  if (needsWorker_) return false;
  for (size_t i = 0; i < ask_.targets.size(); ++i) {
    UpstreamAsk::Target& t = ask_.targets[i];
    if (t.udp && t.udp->fd() == fd) {
      ask_.readUDP(i, request(), &needsWorker_);
      return true;
    }
    if (t.name && t.name->fd() == fd) {
      ask_.continueUDP(i, request());
      // continueUDP may have replaced the lookup's descriptor with a new socket, which the caller
      // is not yet watching.
      if (t.udp) opened(t.udp->fd());
      return true;
    }
  }
  return false;
}

void PendingQuery::expire() {
  if (!needsWorker_) ask_.expireUDP(request(), true);
}

bool PendingQuery::done() const { return needsWorker_ || !ask_.undecided(); }

DnsEngine::UpstreamStart DnsEngine::StartUpstream(const ContextPtr& parent, ByteView request, MonoTime deadline,
                                                  CacheMiss* known) {
  UpstreamStart start;
  CacheMiss miss;
  if (known) {
    // Takes the caller's CacheMiss apart, so it must not be used afterwards. ResolveUpstream reads
    // the question from the request itself and does not need it.
    miss = std::move(*known);
  } else {
    auto q = parseQuestionKey(request);
    if (!q) return start;  // ResolveUpstream reports it
    miss = std::move(*q);
  }
  const std::string_view name = miss.name();
  PolicyDecisionResult decision = policyDecisionDetails(name);
  if (decision.group == "block") {
    if (queryLogging()) {
      logf(Sprintf("DNS dispatch: name=%s group=%s source=%s mode=%s", name, decision.group, decision.source, "query"));
    }
    start.reply = Result<ByteBuf>(localReply(request, 0x83));
    return start;
  }
  auto pending = std::unique_ptr<PendingQuery>(new PendingQuery(pool_));
  UpstreamAsk& ask = pending->ask_;
  // One context for every group: nothing else runs under it, and the
  // sockets of a group that has its answer are simply closed.
  // The caller's loop keeps the deadline, so the exchanges run under the
  // parent context itself: no timer per query.
  if (decision.group.empty()) {
    ask.addGroup("cn", parent, nullptr);
    ask.addGroup("global", parent, nullptr);
  } else {
    ask.addGroup(decision.group, parent, nullptr);
  }
  // One server that cannot be polled sends the whole query to ResolveUpstream, as does having no
  // servers, so that the failure is reported there. Nothing has been sent yet, and dropping the
  // pending query costs no exchange.
  bool allUDP = !ask.targets.empty();
  for (const auto& t : ask.targets) allUDP = allUDP && pool_->drivesUDP(t.server);
  if (!allUDP) return start;
  if (queryLogging()) {
    logf(Sprintf("DNS dispatch: name=%s group=%s source=%s mode=%s", name,
                 decision.group.empty() ? "auto" : decision.group, decision.source, "query"));
    for (const auto& t : ask.targets) {
      logf(Sprintf("DNS upstream start: name=%s group=%s upstream=%s", name, ask.gs[t.group].name, t.server->Addr));
    }
  }
  pending->setRequest(request);
  for (size_t i = 0; i < ask.targets.size(); ++i) ask.startUDP(i, pending->request());
  // A caller's deadline 5 s away is cut to 3 s; one 2 s away is kept.
  pending->deadline_ = std::min(deadline, std::chrono::steady_clock::now() + kGroupDeadline);
  pending->nameLen_ = miss.nameLen;
  pending->key_ = std::move(miss.key);
  pending->generation_ = decision.generation;
  pending->bothGroups_ = ask.groupCount == 2;
  start.pending = std::move(pending);
  return start;
}

// Collects the answers by moving them out of the query, so one query can be finished once. The
// name for the arbiter is cut from the front of the cache key.
Result<ByteBuf> DnsEngine::FinishUpstream(PendingQuery& query) {
  GroupAnswers answers = query.ask_.finish();
  Result<Arbitrated> outcome =
      query.bothGroups_ ? arbitrateGroups(std::move(answers), std::string_view(query.key_).substr(0, query.nameLen_))
                        : std::move(answers[0]);
  return finishResolution(std::move(outcome), query.request(), query.generation_, query.key_);
}

Result<Arbitrated> DnsEngine::resolveDecision(const ContextPtr& ctx, const std::string& group, ByteView request,
                                              std::string_view name) {
  if (group.empty()) return queryBothGroups(ctx, request, name);
  return queryGroup(ctx, group, request);
}

void DnsEngine::cachePolicyResponse(uint64_t generation, const std::string& key, ByteBuf answer,
                                    const std::string& group) {
  if (!usableAnswer(answer)) return;
  size_t addresses = 0;
  uint32_t ttl = 0;
  if (auto got = summarizeAnswer(answer)) {
    addresses = got->addresses;
    ttl = got->ttl;
  }
  int rc = getRCode(answer);
  // Code 3, or code 0 with an address count of 0, is stored as negative. An answer that cannot be
  // summarized keeps count and TTL at 0.
  bool negative = rc == 3 || (rc == 0 && addresses == 0);
  std::shared_lock lock(policyMu_);
  // An answer decided under generation 7 is dropped here if SetPolicies has since made it 8. The
  // shared lock is held through the Put so that the number cannot change in between.
  if (generation != policyGeneration_) return;
  cache_->Put(key, std::move(answer), std::chrono::seconds(ttl), negative, group);
}

Result<ByteBuf> DnsEngine::Resolve(const ContextPtr& ctx, ByteView request) {
  bool needsUpstream = false;
  auto reply = ResolveCached(request, needsUpstream);
  if (!needsUpstream) return reply;
  return ResolveUpstream(ctx, request);
}

Result<ByteBuf> DnsEngine::ResolveCached(ByteView request, bool& needsUpstream, CacheMiss* miss) {
  needsUpstream = false;
  ++totalQueries_;
  // Accepts 12 to 65535 bytes with the response bit clear and a question count, read high byte
  // first from bytes 4 and 5, of exactly 1.
  if (request.size() < 12 || request.size() > 65535 || (request[2] & 0x80) != 0 ||
      ((request[4] << 8) | request[5]) != 1) {
    return Fail(ErrNotOneQuery);
  }
  auto q = parseQuestionKey(request);
  if (!q) {
    ++errorCount_;
    return Fail(Errorf("parse question: %w", q.error()));
  }
  auto hit = cache_->Get(q->key);
  if (!hit) {
    needsUpstream = true;
    if (miss) *miss = std::move(*q);
    return ByteBuf{};
  }
  ++cacheHitCount_;
  // Copied because the cached message is shared between queries and the ID is about to be
  // overwritten.
  ByteBuf reply = *hit->Response;
  reply[0] = request[0];  // the request's ID
  reply[1] = request[1];
  if (queryLogging()) logf(Sprintf("DNS cache hit: %s (group=%s)", q->name(), hit->GeoGroup));
  if (cache_->inLastFifth(*hit)) startPrefetch(std::string(q->name()), q->qtype, q->qclass, request);
  return reply;
}

Result<ByteBuf> DnsEngine::ResolveUpstream(const ContextPtr& ctx, ByteView request) {
  // The request passed ResolveCached's checks; read again what it read.
  auto header = parseDnsHeader(request);
  auto q = parseDnsQuestion(request);
  if (!header || !q) {
    ++errorCount_;
    return Fail(header ? Errorf("parse question: %w", q.error()) : Errorf("parse request: %w", header.error()));
  }
  const std::string name = lowerAscii(q->question.Name);
  const std::string key = CacheKey(name, q->question.QType, q->question.QClass);

  PolicyDecisionResult decision = policyDecisionDetails(name);
  if (queryLogging()) {
    logf(Sprintf("DNS dispatch: name=%s group=%s source=%s mode=%s", name,
                 decision.group.empty() ? "auto" : decision.group, decision.source, "query"));
  }
  // Answered locally without going through finishResolution, so a block is neither cached nor
  // counted as an error.
  if (decision.group == "block") return localReply(request, 0x83);

  return finishResolution(resolveDecision(ctx, decision.group, request, name), request, decision.generation, key);
}

Result<ByteBuf> DnsEngine::finishResolution(Result<Arbitrated> outcome, ByteView request, uint64_t generation,
                                            const std::string& key) {
  if (!outcome) {
    // The failure reply is not cached, so the next query for this name asks the upstreams again.
    ++errorCount_;
    return localReply(request, 0x82);
  }
  if (outcome->group == "cn") ++cnHits_;
  if (outcome->group == "global") ++globalHits_;
  // The cache keeps the upstream's buffer; the reply is a copy of it.
  ByteBuf reply = outcome->response;
  cachePolicyResponse(generation, key, std::move(outcome->response), outcome->group);
  reply[0] = request[0];  // the request's ID
  reply[1] = request[1];
  return reply;
}

void DnsEngine::startPrefetch(const std::string& name, uint16_t qtype, uint16_t qclass, ByteView request) {
  const std::string key = CacheKey(name, qtype, qclass);
  {
    std::lock_guard lock(prefetchMu_);
    // A key already being refreshed, or four refreshes in progress, means this one is skipped; the
    // client has its cached reply either way.
    if (prefetching_.contains(key) || prefetchSlotsFree_ == 0) return;
    --prefetchSlotsFree_;
    prefetching_.insert(key);
  }
  // Must run exactly once for a slot taken above: at the end of the task, or below when the task
  // was not queued.
  auto release = [this, key] {
    std::lock_guard lock(prefetchMu_);
    prefetching_.erase(key);
    ++prefetchSlotsFree_;
  };
  ByteBuf req(request.begin(), request.end());
  bool queued = workers_.trySubmit([this, name, qtype, qclass, req = std::move(req), release] {
    Prefetch(name, qtype, qclass, req);
    release();
  });
  if (!queued) release();  // skipped, like a refresh without a free slot
}

void DnsEngine::Prefetch(const std::string& name, uint16_t qtype, uint16_t qclass, ByteView request) {
  auto [ctx, cancel] = WithTimeout(life_.ctx, kPrefetchDeadline);
  // Decided afresh rather than taken from the cached entry, so the refresh follows the policy now
  // in force and carries its generation.
  PolicyDecisionResult decision = policyDecisionDetails(name);
  if (queryLogging()) {
    logf(Sprintf("DNS dispatch: name=%s group=%s source=%s mode=%s", name,
                 decision.group.empty() ? "auto" : decision.group, decision.source, "prefetch"));
  }
  if (decision.group == "block") {
    cancel();
    return;
  }
  auto outcome = resolveDecision(ctx, decision.group, request, name);
  cancel();
  // A failed refresh leaves the existing entry alone and is not counted in the error statistics.
  if (!outcome) return;
  cachePolicyResponse(decision.generation, CacheKey(name, qtype, qclass), std::move(outcome->response), outcome->group);
}

// The counters are loaded one after another without a common lock, so under load the figures may
// be slightly out of step.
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
  // 25 hits in 200 queries print as 12.5%. Before the first query the rate is 0, which avoids
  // dividing by zero.
  double rate = s.TotalQueries == 0 ? 0.0 : static_cast<double>(s.CacheHits) / static_cast<double>(s.TotalQueries) * 100;
  return Sprintf("DNS Engine Stats: queries=%d cache_hit=%d(%.1f%%) cn=%d global=%d errors=%d poisoned=%d cache_size=%d",
                 s.TotalQueries, s.CacheHits, rate, s.CnHits, s.GlobalHits, s.Errors, s.Poisoned, s.CacheSize);
}

}  // namespace tessaro::dnspolicy
