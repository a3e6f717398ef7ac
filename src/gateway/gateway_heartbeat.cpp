/*
 * Runs a repeating loop on its own thread that reports approved gateway routes to the control API
 * and reads back how soon to report again. Starting first decides whether the settings call for a
 * heartbeat, then takes the tunnel's TLS binding once and hands it to a session that the runner
 * drives until it is stopped or the tunnel session ends. Each beat goes through list, filter,
 * local checks, post and verification in that order, and paired leases are renewed only after the
 * whole answer has passed. The sequence number and the last accepted interval carry over from beat
 * to beat, so beats run one after another on that single thread.
 */
#include "gateway/gateway_heartbeat.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <set>

#include "base/control_url.h"
#include "control/control_tls.h"
#include "gateway/gateway_health.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

using namespace std::chrono_literals;

// Bounds both the routes one beat submits and the records its acknowledgement may carry; a larger
// set fails the beat instead of being cut short.
constexpr size_t kMaxRoutes = 64;
// On reaching this value the session refuses further beats, because another increment would wrap
// to 0 and repeat numbers already used.
constexpr uint64_t kMaxSequence = UINT64_MAX;

// Returns null for an absent key. The pointer refers into `obj`, so the document must outlive it
// unchanged.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Uses the TLS keying material exporter with a fixed label and no context value, so the result
// depends only on this connection's secrets and both ends can derive the same bytes. Those secrets
// are settled only once the handshake is finished, hence the check before the export.
Result<std::string> gatewaySessionBinding(SSL* conn) {
  if (conn == nullptr) return Fail(Error::New("gateway heartbeat requires a current TLS tunnel"));
  if (SSL_is_init_finished(conn) != 1) return Fail(Error::New("gateway heartbeat requires a completed TLS handshake"));
  const Error cannot = Error::New("TLS session cannot bind gateway health reports");
  unsigned char out[32];
  if (SSL_export_keying_material(conn, out, sizeof out, kGatewayBindingLabel.data(), kGatewayBindingLabel.size(), nullptr,
                                 0, 0) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be mistaken for the
    // failure of a later TLS call.
    ERR_clear_error();
    return Fail(cannot);
  }
  return text::hexLower(out);
}

// Keeps one step from using up the whole beat. With 6 s left, a maximum of 3 s and 3 shares, the
// step gets 2 s; with 30 s left it gets the full 3 s. A parent without a deadline leaves just the
// maximum, and `shares` of 0 or less takes the remaining time undivided.
CancelableContext gatewayHeartbeatSubcontext(const ContextPtr& ctx, Duration maximum, int64_t shares) {
  Duration limit = maximum;
  if (auto d = ctx->deadline()) {
    Duration left = std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
    if (shares > 0) left = Duration(left.count() / shares);
    limit = std::min(limit, left);
  }
  return WithTimeout(ctx, limit);
}

namespace {

class ManagerChecks : public GatewayHeartbeatChecks {
 public:
  explicit ManagerChecks(GatewayManager& manager) : manager_(manager) {}
  Error health(const ContextPtr& ctx) override { return manager_.Health(ctx); }
  // The LAN interface is the one the gateway was checked against: the
  // manager's host.
  Error probe(const ContextPtr& ctx, const std::string& lan, const std::string& cidr,
              const std::string& target) override {
    return probeGatewayLAN(ctx, *manager_.host()->interfaces(), lan, cidr, target);
  }

 private:
  GatewayManager& manager_;
};

}  // namespace

std::shared_ptr<GatewayHeartbeatChecks> gatewayManagerChecks(GatewayManager& manager) {
  return std::make_shared<ManagerChecks>(manager);
}

gatewayHeartbeatSession::gatewayHeartbeatSession(Config config, std::string binding, std::string endpoint,
                                                 std::shared_ptr<GatewayHeartbeatChecks> checks,
                                                 std::shared_ptr<GatewayHeartbeatPaired> paired,
                                                 std::shared_ptr<Clock> clock, HostPtr host)
    : config_(std::move(config)),
      binding_(std::move(binding)),
      endpoint_(std::move(endpoint)),
      checks_(std::move(checks)),
      paired_(std::move(paired)),
      clock_(clock ? std::move(clock) : systemClock()),
      host_(host ? std::move(host) : processHost()) {
  config_.Gateway = config_.Gateway.normalized();
}

// Refuses bad settings before any beat exists: identity, binding, control address and CA file are
// each tried here. The TLS setup is built only to see that it succeeds and is then dropped, as
// requests are given the CA file path. The heartbeat address is derived as a sibling of the
// reports endpoint.
Result<std::unique_ptr<gatewayHeartbeatSession>> newGatewayHeartbeat(const Config& config, const std::string& binding,
                                                                      std::shared_ptr<GatewayHeartbeatChecks> checks,
                                                                      std::shared_ptr<GatewayHeartbeatPaired> paired,
                                                                      std::shared_ptr<Clock> clock, HostPtr host) {
  if (auto err = validateGatewayReportIdentity(config)) return Fail(err);
  if (binding.empty()) return Fail(Error::New("gateway heartbeat requires a current TLS tunnel"));
  auto reports = gatewayReportEndpoint(config.Gateway.control_url);
  if (!reports) return Fail(reports.error());
  if (auto tls = enrollmentTLS(config.CACertFile); !tls) return Fail(tls.error());
  if (config.Gateway.normalized().mode != "paired_services") paired.reset();
  return std::make_unique<gatewayHeartbeatSession>(config, binding,
                                                   reports->joinPath({"..", "gateway-heartbeat"}).toString(),
                                                   std::move(checks), std::move(paired), std::move(clock),
                                                   std::move(host));
}

Result<Duration> gatewayHeartbeatSession::tick(const ContextPtr& ctx) {
  if (auto err = ctx->err()) return Fail(err);
  const GatewayConfig& gw = config_.Gateway;
  auto [listing, listErr] = gatewayReports(ctx, config_, gatewayReportOptions{gw.control_url, "", host_}, true);
  if (listErr) return Fail(Error::New("cannot refresh approved gateway routes"));
  std::set<std::string> published(gw.published_cidrs.begin(), gw.published_cidrs.end());
  std::vector<gatewayRouteReportView> approved;
  for (const auto& r : listing.routes) {
    // All four conditions must hold, so a route approved for another interface or mode, or no
    // longer published in the local settings, is neither checked nor reported.
    if (r.approval_state == "approved" && r.interface == gw.lan_interface && r.mode == "nat" && published.count(r.cidr)) {
      approved.push_back(r);
    }
  }
  if (approved.size() > kMaxRoutes) return Fail(Error::New("too many gateway routes for one health heartbeat"));

  lanPairRouteLeases::Approved current;
  if (paired_) {
    auto step = gatewayHeartbeatSubcontext(ctx, 2s, 2);
    auto usable = paired_->directRoutes(step.ctx);
    step.cancel();
    std::set<std::string> direct;
    // A failed query is treated like an empty answer: `direct` stays empty, no route enters
    // `current`, and this beat can confirm no lease.
    if (usable) {
      for (const auto& p : *usable) direct.insert(p.toString());
    }
    for (const auto& r : approved) {
      if (r.tunnel_online && direct.count(r.cidr)) current[r.cidr] = r;
    }
    // Done before the request is sent, so a route that stopped being usable is dealt with even
    // when the control API cannot be reached.
    paired_->leases().withdrawChanged(current);
  }
  bool natReady = false;
  // A paired gateway skips the self-check, and below it also gets no probe target, so its routes
  // are reported with both health flags false.
  if (!paired_ && !approved.empty()) {
    auto step = gatewayHeartbeatSubcontext(ctx, 3s, 3);
    natReady = checks_ && !checks_->health(step.ctx);
    step.cancel();
  }
  Json routes = Json::array();
  {
    // All probes share this one time budget. If the first target uses it up, the remaining routes
    // are reported as unreachable without being tried.
    auto step = gatewayHeartbeatSubcontext(ctx, 2s, 2);
    for (const auto& r : approved) {
      std::string target;
      if (!paired_) {
        auto it = gw.health_probes.find(r.cidr);
        if (it != gw.health_probes.end()) target = it->second;
      }
      bool reachable = natReady && !target.empty() && !step.ctx->isDone() && checks_ &&
                       !checks_->probe(step.ctx, r.interface, r.cidr, target);
      Json route = Json::object();
      route["route_id"] = r.id;
      route["revision"] = r.revision;
      route["nat_ready"] = natReady;
      route["lan_reachable"] = reachable;
      route["probe_target"] = target;
      routes.push_back(route);
    }
    step.cancel();
  }
  // Checked before a number is taken, so a beat that ran out of time during its checks uses none.
  if (auto err = ctx->err()) return Fail(err);
  if (sequence_ == kMaxSequence) return Fail(Error::New("gateway heartbeat sequence exhausted"));
  // The number is spent even if the request then fails. After a lost beat 7 the next one sends 8,
  // so no two requests of a session carry the same number.
  const uint64_t beat = ++sequence_;

  Json request = Json::object();
  request["account_id"] = config_.AccountID;
  request["device_id"] = config_.DeviceID;
  request["session_binding"] = binding_;
  request["sequence"] = beat;
  request["routes"] = routes;
  gatewayHTTPRequest req{"POST", endpoint_, config_.Username, config_.Password, request.dump(), config_.CACertFile, 8000,
                         65536, "gateway heartbeat redirects are forbidden", host_};
  gatewayHTTPReply reply = gatewayHTTP(ctx, req);
  if (reply.transport) return Fail(Error::New("gateway heartbeat request failed"));
  if (reply.status != 200) return Fail(Error::New("gateway heartbeat was rejected"));
  if (reply.overflow) return Fail(Error::New("invalid gateway heartbeat response size"));

  const char* const kInvalid = "gateway heartbeat acknowledgment is invalid";
  const Error invalid = Error::New(kInvalid);
  auto doc = parseJsonAnswer(reply.body, "gateway heartbeat", kGatewayAnswerLimits);
  if (!doc) return Fail(answerError(kInvalid, doc.error()));
  if (!doc->is_object()) return Fail(invalid);
  const Json* accepted = member(*doc, "accepted_sequence");
  const Json* interval = member(*doc, "heartbeat_interval_seconds");
  const Json* ttl = member(*doc, "lease_ttl_seconds");
  const Json* acked = member(*doc, "routes");
  auto integer = [](const Json* v) { return v && v->is_number_integer(); };
  // The unsigned test comes before the conversion, as a negative number would otherwise turn into
  // a huge unsigned one.
  if (!integer(accepted) || !accepted->is_number_unsigned() || accepted->get<uint64_t>() != beat) return Fail(invalid);
  if (!integer(interval) || !integer(ttl)) return Fail(invalid);
  // Anything above 1000 becomes 1000, which exceeds both upper bounds below, so a value too large
  // for int64_t is refused without being converted.
  const int64_t seconds = interval->is_number_unsigned() && interval->get<uint64_t>() > 1000 ? 1000 : interval->get<int64_t>();
  const int64_t lease = ttl->is_number_unsigned() && ttl->get<uint64_t>() > 1000 ? 1000 : ttl->get<int64_t>();
  // The lease must span at least three intervals: 20 s needs 60 s or more, and the longest
  // interval, 300 s, fits only a lease of exactly 900 s.
  if (seconds < 2 || seconds > 300 || lease < 3 * seconds || lease > 900) return Fail(invalid);
  if (!acked || !acked->is_array() || acked->size() > kMaxRoutes) return Fail(invalid);

  lanPairRouteLeases::Approved confirmed;
  std::set<std::string> seen;
  for (const auto& raw : *acked) {
    auto record = decodeGatewayReport(raw.dump(), config_, "", "");
    // Applies to records this beat did not submit as well; one ineligible, undecodable or repeated
    // record fails the whole acknowledgement.
    if (!record || !record->forwarding_eligible || seen.count(record->id)) {
      return Fail(Error::New("gateway heartbeat route acknowledgment is invalid"));
    }
    seen.insert(record->id);
    const gatewayRouteReportView* submitted = nullptr;
    for (const auto& r : approved) {
      if (r.id == record->id) submitted = &r;
    }
    if (!submitted) continue;
    if (record->revision != submitted->revision || record->cidr != submitted->cidr ||
        record->interface != submitted->interface || record->mode != submitted->mode) {
      return Fail(Error::New("gateway heartbeat acknowledgment changed the reported route"));
    }
    // `current` holds one route per prefix, so the id is compared too: a record with the same
    // prefix but another id must not renew the lease.
    if (paired_ && record->tunnel_online && record->approval_state == "approved") {
      auto it = current.find(record->cidr);
      if (it != current.end() && it->second.id == record->id) confirmed[record->cidr] = *record;
    }
  }
  for (const auto& r : approved) {
    if (!seen.count(r.id)) return Fail(Error::New("gateway heartbeat acknowledgment omitted a submitted route"));
  }
  if (!paired_) return Duration(std::chrono::seconds(seconds));
  // Paired leases follow their own faster rhythm. An answer of 20 s gives a beat every 5 s and
  // leases ending 15 s from now; an answer of 2 s gives 2 s and 6 s. The server's lease time is
  // validated but not used here.
  const int64_t n = std::min<int64_t>(seconds, 5);
  paired_->leases().update(confirmed, clock_->monotonicNow() + std::chrono::seconds(3 * n));
  return Duration(std::chrono::seconds(n));
}

// Blocks the calling thread until ctx ends. A failed beat does not end the loop; it is reported
// and the last accepted interval stays in force, 10 s until a first success.
void gatewayHeartbeatSession::run(const ContextPtr& ctx, const std::function<void(const Error&)>& onFailure) {
  // Shared with the hook, which may still run after this returns.
  auto stop = std::make_shared<Interrupt>();
  // Cancelling ctx does not by itself end a clock sleep; this hook wakes it so that stopping need
  // not wait out the interval.
  StopFunc unhook = AfterFunc(ctx, [stop] { stop->wake(); });
  Duration interval = 10s;
  MonoTime next = clock_->monotonicNow();  // the first beat at once
  for (;;) {
    if (!clock_->sleepUntil(next, *stop) || ctx->isDone()) break;
    const MonoTime started = clock_->monotonicNow();
    auto beat = WithTimeout(ctx, std::min<Duration>(interval, 8s));
    auto result = tick(beat.ctx);
    beat.cancel();
    // A beat cut off by shutdown is not reported as a failure.
    if (ctx->isDone()) break;
    if (!result) {
      if (onFailure) onFailure(result.error());
    } else {
      interval = *result;
    }
    const Duration took = clock_->monotonicNow() - started;
    // Intervals count from start to start: with 5 s and a beat that took 1.2 s, the pause is 3.8
    // s. A beat that took the whole interval still leaves 10 ms, which keeps the loop from
    // spinning.
    next = clock_->monotonicNow() + std::max<Duration>(interval - took, 10ms);
  }
  unhook();
}

GatewayHeartbeatRunner::GatewayHeartbeatRunner(std::unique_ptr<gatewayHeartbeatSession> session, ContextPtr sessionDone,
                                               std::function<void(const Error&)> onFailure)
    : session_(std::move(session)) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  // The session's end stops the beats too.
  unwatch_ = sessionDone ? AfterFunc(sessionDone, cancel) : StopFunc([] { return false; });
  // Started last, once the session and both stop handles are in place. The thread keeps `this`, so
  // the runner must stay at its address until joined.
  thread_ = std::thread([this, ctx = ctx, onFailure = std::move(onFailure)] { session_->run(ctx, onFailure); });
}

// Cancelling comes before joining, or the join would wait on a loop nobody ended. A repeated call
// is harmless since the thread is then no longer joinable. It must not be called from the failure
// callback, which runs on the thread being joined.
void GatewayHeartbeatRunner::stop() {
  if (cancel_) cancel_();
  if (unwatch_) unwatch_();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<GatewayHeartbeatRunner>> startGatewayHeartbeat(const GatewayHeartbeatStart& start) {
  const GatewayConfig& gw = start.config->Gateway;
  if (!gw.enabled || start.localLANGatewayStopped) return std::unique_ptr<GatewayHeartbeatRunner>();
  const std::string mode = gw.normalized().mode;
  if ((mode == "nat_services" || mode == "paired_services") && gw.service_grants.empty()) {
    return std::unique_ptr<GatewayHeartbeatRunner>();
  }
  std::shared_ptr<GatewayHeartbeatPaired> paired;
  if (mode == "paired_services") {
    paired = std::dynamic_pointer_cast<GatewayHeartbeatPaired>(start.manager->pairedGateway());
    if (!paired) return std::unique_ptr<GatewayHeartbeatRunner>();
  }
  if (gw.control_url.empty()) {
    if (start.warn) start.warn("未配置 gateway.control_url，不发送网关健康心跳；受管路由不会获得转发租约");
    return std::unique_ptr<GatewayHeartbeatRunner>();
  }
  // Tested after the cases that need no heartbeat, so a disabled gateway yields null rather than
  // an error while the network is still coming up.
  if (!start.networkReady || !start.sessionDone) {
    return Fail(Error::New("gateway heartbeat cannot start before the VPN network is ready"));
  }
  Config copy = *start.config;
  copy.Gateway = gw.normalized();
  if (auto err = validateGatewayReportIdentity(copy)) return Fail(err);
  // Taken once and kept for the life of the session, so a new tunnel connection needs a new start.
  auto binding = start.binding ? start.binding() : gatewaySessionBinding(start.conn);
  if (!binding) return Fail(binding.error());
  auto session =
      newGatewayHeartbeat(copy, *binding, gatewayManagerChecks(*start.manager), paired, nullptr, start.manager->host());
  if (!session) return Fail(session.error());
  // Copied because the callback runs on the beat thread, possibly long after `start` is gone.
  auto warn = start.warn;
  return std::make_unique<GatewayHeartbeatRunner>(std::move(*session), start.sessionDone, [warn](const Error& e) {
    if (warn) warn(Sprintf("网关健康心跳未确认，服务器租约将停止续期: %v", e));
  });
}

}  // namespace tessaro
