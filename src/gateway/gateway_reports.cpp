/*
 * Exchanges route records with the control API and refuses any record that contradicts itself or
 * the local configuration. gatewayReports checks the configuration, then either fetches the list
 * with one GET or sends one POST per published CIDR; both go through gatewayHTTP, and each record
 * returned goes through decodeGatewayReport before it enters the result. gatewayHTTP separates a
 * failed exchange from an HTTP answer, whose status the caller judges. One context with a
 * 30-second limit covers a whole gatewayReports call, so its requests share that time.
 */
#include "gateway/gateway_reports.h"

#include <curl/curl.h>

#include <memory>
#include <set>

#include "base/control_url.h"
#include "base/gateway_config.h"
#include "base/curl_body_reader.h"
#include "base/curl_host_pin.h"
#include "base/curl_trust.h"
#include "base/outbound_socket.h"
#include "control/control_tls.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

// Field readers in the manner of a typed JSON decoder: an absent or null
// member leaves the zero value; a member of another type fails the record.
struct Reader {
  // Only a reference is kept, so the JSON object must outlive the reader.
  const Json& obj;
  // Failure is sticky: the readers only ever clear it, so a caller can read all the members and
  // test once at the end.
  bool ok = true;

  const Json* at(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const char* key, std::string& out) {
    if (const Json* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else ok = false;
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = at(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok = false;
    }
  }
  void i64(const char* key, int64_t& out) {
    if (const Json* v = at(key)) {
      // An unsigned value above INT64_MAX is refused instead of wrapping: 9223372036854775808
      // would otherwise come out negative. Fractions fail too, as they are not integers.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) out = v->get<int64_t>();
      else ok = false;
    }
  }
  void u64(const char* key, uint64_t& out) {
    if (const Json* v = at(key)) {
      // A negative number is not unsigned, so -1 fails the record.
      if (v->is_number_unsigned()) out = v->get<uint64_t>();
      else ok = false;
    }
  }
};

// Requires exactly n characters; uppercase digits are refused, so one ID cannot appear in two
// spellings.
bool lowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Json healthToJson(const gatewayRouteHealthView& h) {
  Json j = Json::object();
  j["state"] = h.state;
  j["source"] = h.source;
  j["nat_ready"] = h.nat_ready;
  j["lan_reachable"] = h.lan_reachable;
  j["last_heartbeat_at"] = h.last_heartbeat_at;
  j["expires_at"] = h.expires_at;
  j["generation"] = h.generation;
  j["probe_target"] = h.probe_target;
  return j;
}

}  // namespace

Json gatewayRouteReportToJson(const gatewayRouteReportView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["account_id"] = v.account_id;
  j["device_id"] = v.device_id;
  j["cidr"] = v.cidr;
  j["interface"] = v.interface;
  j["mode"] = v.mode;
  j["approval_state"] = v.approval_state;
  j["revision"] = v.revision;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  j["approved_at"] = v.approved_at;
  j["revoked_at"] = v.revoked_at;
  j["state"] = v.state;
  j["tunnel_online"] = v.tunnel_online;
  j["nat_health_verified"] = v.nat_health_verified;
  // The optional members are left out when unset, which keeps "not reported" distinct from false
  // for whoever reads the JSON.
  if (v.forwarding_eligible) j["forwarding_eligible"] = *v.forwarding_eligible;
  if (v.health) j["health"] = healthToJson(*v.health);
  return j;
}

Json gatewayReportResultToJson(const gatewayReportResult& r) {
  Json j = Json::object();
  j["operation"] = r.operation;
  j["routes"] = Json::array();
  for (const auto& route : r.routes) j["routes"].push_back(gatewayRouteReportToJson(route));
  j["confirmed_count"] = r.confirmed_count;
  j["partial"] = r.partial;
  j["network_changes_applied"] = r.network_changes_applied;
  j["nat_health_verified"] = r.nat_health_verified;
  j["state_note"] = r.state_note;
  return j;
}

Error validateGatewayReportIdentity(const Config& config) {
  if (auto err = validateGatewayIdentityFields(&config)) return err;
  Config copy = config;
  // The detailed error from Validate is replaced by this fixed text; only the identity check above
  // passes its own error on.
  if (copy.Validate()) return Error::New("client or gateway configuration is invalid");
  return {};
}

// Checks run from form to meaning: JSON and member types, required members, identity and
// timestamps, CIDR, approval state, then health. The first failure ends the decoding, so later
// checks may rely on the earlier ones.
Result<gatewayRouteReportView> decodeGatewayReport(std::string_view data, const Config& config,
                                                   const std::string& expectedCIDR,
                                                   const std::string& expectedInterface) {
  const char* const kInvalidJSON = "gateway route response contains invalid JSON";
  const Error invalidJSON = Error::New(kInvalidJSON);
  auto doc = parseJsonAnswer(data, "gateway route", kGatewayAnswerLimits);
  if (!doc) return Fail(answerError(kInvalidJSON, doc.error()));
  if (doc->is_null()) return Fail(Error::New("gateway route response is missing required fields"));
  if (!doc->is_object()) return Fail(invalidJSON);
  gatewayRouteReportView v;
  Reader r{*doc};
  r.text("id", v.id);
  r.text("account_id", v.account_id);
  r.text("device_id", v.device_id);
  r.text("cidr", v.cidr);
  r.text("interface", v.interface);
  r.text("mode", v.mode);
  r.text("approval_state", v.approval_state);
  r.i64("revision", v.revision);
  r.i64("created_at", v.created_at);
  r.i64("updated_at", v.updated_at);
  r.i64("approved_at", v.approved_at);
  r.i64("revoked_at", v.revoked_at);
  r.text("state", v.state);
  r.flag("tunnel_online", v.tunnel_online);
  r.flag("nat_health_verified", v.nat_health_verified);
  // Read by hand because Reader fills plain values, while here an absent member must stay
  // distinguishable from false.
  if (const Json* fe = r.at("forwarding_eligible")) {
    if (fe->is_boolean()) v.forwarding_eligible = fe->get<bool>();
    else r.ok = false;
  }
  if (const Json* h = r.at("health")) {
    if (!h->is_object()) {
      r.ok = false;
    } else {
      gatewayRouteHealthView hv;
      Reader hr{*h};
      hr.text("state", hv.state);
      hr.text("source", hv.source);
      hr.flag("nat_ready", hv.nat_ready);
      hr.flag("lan_reachable", hv.lan_reachable);
      hr.i64("last_heartbeat_at", hv.last_heartbeat_at);
      hr.i64("expires_at", hv.expires_at);
      hr.u64("generation", hv.generation);
      hr.text("probe_target", hv.probe_target);
      // A badly typed member inside health fails the whole record, not just its health part.
      r.ok = r.ok && hr.ok;
      v.health = hv;
    }
  }
  if (!r.ok) return Fail(invalidJSON);

  // Reader leaves absent members at zero, so presence needs its own pass. Without it a missing
  // revoked_at would read as 0 and pass for a route that was never revoked.
  for (const char* key : {"id", "account_id", "device_id", "cidr", "interface", "mode", "approval_state", "revision",
                          "created_at", "updated_at", "approved_at", "revoked_at", "state", "tunnel_online",
                          "nat_health_verified"}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return Fail(Error::New("gateway route response is missing required fields"));
  }
  // The record must belong to this account and device. created_at must be set, while approved_at
  // and revoked_at may be 0 for an event that has not happened; no event may be later than
  // updated_at, so created 100 with updated 90 is refused. A record that claims
  // nat_health_verified is refused as well.
  if (!lowerHex(v.id, 32) || v.account_id != config.AccountID || v.device_id != config.DeviceID ||
      !advancedInterfaceNameValid(v.interface) || v.mode != "nat" || v.revision < 1 || v.created_at < 1 ||
      v.updated_at < v.created_at || v.approved_at < 0 || v.revoked_at < 0 || v.updated_at < v.approved_at ||
      v.updated_at < v.revoked_at || v.nat_health_verified) {
    return Fail(Error::New("gateway route response has an invalid identity, timestamp or mode"));
  }
  auto prefixes = gatewayPrefixes({v.cidr});
  if (!prefixes || prefixes->size() != 1) return Fail(Error::New("gateway route response has an invalid CIDR"));
  // The comparison is textual, so the answer must repeat the CIDR exactly as it was submitted.
  // With an empty expectedCIDR the interface is not compared either.
  if (!expectedCIDR.empty() && (v.cidr != expectedCIDR || v.interface != expectedInterface)) {
    return Fail(Error::New("gateway route response does not match the submitted route"));
  }
  // The state is derived again from approval, tunnel and eligibility, and the reported one must
  // agree with it.
  std::string wanted;
  if (v.approval_state == "pending") {
    if (v.approved_at != 0 || v.revoked_at != 0) return Fail(Error::New("pending route has inconsistent approval timestamps"));
    wanted = "pending";
  } else if (v.approval_state == "revoked") {
    // approved_at is not tested here, so a route revoked before any approval, with approved_at 0,
    // is accepted.
    if (v.revoked_at < v.created_at) return Fail(Error::New("revoked route has inconsistent revocation timestamps"));
    wanted = "revoked";
  } else if (v.approval_state == "approved") {
    if (v.approved_at < v.created_at || v.revoked_at != 0) {
      return Fail(Error::New("approved route has inconsistent approval timestamps"));
    }
    // Missing eligibility counts as true, so tunnel presence alone then gives "active". With the
    // tunnel online but forwarding_eligible false, the expected state is "approved".
    wanted = v.tunnel_online && v.forwarding_eligible.value_or(true) ? "active" : "approved";
  } else {
    return Fail(Error::New("gateway route response has an unknown approval state"));
  }
  if (v.state != wanted) return Fail(Error::New("gateway route state disagrees with approval or tunnel status"));

  if (!v.forwarding_eligible) {
    // A record without eligibility must not carry health. An explicit null also fails here: Reader
    // treats it as absent, but contains still finds the key.
    if (v.health || doc->contains("forwarding_eligible")) {
      return Fail(Error::New("gateway health response is missing forwarding eligibility"));
    }
    return v;
  }
  const bool eligible = *v.forwarding_eligible;
  const auto& h = v.health;
  // Eligibility needs every sign of health at once, including the state "healthy". In the branches
  // for the other health states below, eligible is therefore already false.
  if (eligible && !(v.approval_state == "approved" && v.tunnel_online && h && h->state == "healthy" && h->nat_ready &&
                    h->lan_reachable && h->last_heartbeat_at >= 1 && h->expires_at > h->last_heartbeat_at &&
                    h->generation != 0 && !h->probe_target.empty())) {
    return Fail(Error::New("gateway forwarding eligibility is inconsistent with route health"));
  }
  // Once eligibility is present, health is mandatory even for an ineligible route.
  if (!h || h->source != "gateway_self_report" || h->last_heartbeat_at < 0 || h->expires_at < 0) {
    return Fail(Error::New("gateway health response is invalid"));
  }
  if (!h->probe_target.empty() && !validateGatewayProbeTarget(v.cidr, h->probe_target)) {
    return Fail(Error::New("gateway health probe target is invalid"));
  }
  if (h->lan_reachable && h->probe_target.empty()) return Fail(Error::New("reachable LAN health is missing its probe target"));
  // True when a heartbeat was recorded, the expiry lies after it and the generation is set. A
  // heartbeat at 1000 that expires at 1000 is not stamped.
  const bool stamped = h->last_heartbeat_at >= 1 && h->expires_at > h->last_heartbeat_at && h->generation != 0;
  // Each situation admits only certain health states: eligible means healthy; approved with the
  // tunnel down means offline; pending or revoked means withdrawn; approved with the tunnel up but
  // ineligible means waiting, expired or unhealthy.
  if (h->state == "healthy") {
    if (!eligible) return Fail(Error::New("healthy route cannot be ineligible"));
  } else if (h->state == "offline") {
    if (!(v.approval_state == "approved" && !v.tunnel_online && !eligible)) {
      return Fail(Error::New("offline health conflicts with tunnel status"));
    }
  } else if (h->state == "withdrawn") {
    if (!(v.approval_state != "approved" && !eligible)) return Fail(Error::New("withdrawn health conflicts with approval"));
  } else if (h->state == "waiting" || h->state == "expired" || h->state == "unhealthy") {
    if (!(v.approval_state == "approved" && v.tunnel_online && !eligible)) {
      return Fail(Error::New("gateway lease health conflicts with tunnel status"));
    }
    // A waiting route may lack a heartbeat; expired and unhealthy both presuppose one.
    if (h->state != "waiting" && !stamped) {
      return Fail(Error::New("gateway lease health is missing its timestamps or generation"));
    }
    // At least one check must have failed: nat_ready true with lan_reachable false passes, both
    // true does not.
    if (h->state == "unhealthy" && h->nat_ready && h->lan_reachable) {
      return Fail(Error::New("unhealthy gateway response contains healthy checks"));
    }
  } else {
    return Fail(Error::New("gateway health state is unknown"));
  }
  return v;
}

// Performs one blocking request. Setup failures, refused redirects and failed transfers fill
// transport; an HTTP error status such as 403 does not, so callers must test both transport and
// status.
gatewayHTTPReply gatewayHTTP(const ContextPtr& ctx, const gatewayHTTPRequest& req) {
  gatewayHTTPReply reply;
  const Error construct = Error::New("cannot construct request");
  auto tls = enrollmentTLS(req.caFile);
  if (!tls) {
    reply.transport = tls.error();
    return reply;
  }
  auto roots = controlTrustStore(ctx ? ctx : Background(), *tls);
  if (!roots) {
    reply.transport = roots.error();
    return reply;
  }
  TrustedCurl handle(std::move(*roots));
  CURL* h = handle.get();
  if (!h) {
    reply.transport = construct;
    return reply;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with no value makes libcurl drop the header, so a POST does not wait for a "100
  // Continue" answer.
  if (headers) headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  long timeout = req.timeoutMs;
  if (ctx) {
    if (auto d = ctx->deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
      // The shorter of the request's timeout and the context's remaining time wins: 30000 with
      // 12000 ms left gives 12000. An expired context gives 1, not 0, because libcurl takes 0 as
      // no timeout at all.
      timeout = std::max<long>(1, std::min<long>(timeout, static_cast<long>(left)));
    }
  }
  // The chain stops at the first option that fails, and the request is then not sent. Redirects
  // are not followed, so the request goes to no other URL, and NOPROXY "*" exempts every host from
  // proxies. NOSIGNAL keeps libcurl from using signals for timeouts, which matters in a threaded
  // process.
  bool ok = headers && curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERNAME, req.username.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (ok && req.method == "POST") {
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size())) == CURLE_OK;
  }
  if (!ok || applyControlTLS(h, *tls)) {
    reply.transport = construct;
    return reply;
  }
  const OutboundSockets sockets(req.host);
  CurlHostPin pinned(h);
  // A failure to pin the URL returns before the transfer starts.
  if (Error err = pinned.pinURL(req.url, sockets, ctx ? ctx : Background())) {
    reply.transport = err;
    return reply;
  }
  CurlSocketOpener opener(h, sockets);
  CurlBodyReader reader(h, req.limit, ctx.get());
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(reader.body());
  reply.overflow = reader.overflowed();
  // A body over the limit ends the transfer with a write error, which is reported as overflow and
  // not as a transport failure. The status stays usable, so a 403 with an oversized body is still
  // reported as HTTP 403.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reader.overflowed())) {
    // The opener's own error says more about a failed connection than libcurl's general text, so
    // it is preferred.
    reply.transport = opener.error() ? opener.error() : Error::New(curl_easy_strerror(rc));
    return reply;
  }
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  // Only a 3xx with a target is a refused redirect; a 304 without one goes back to the caller as
  // an ordinary status.
  if (reply.status >= 300 && reply.status < 400 && location) {
    reply.transport = Error::New(req.redirectError);
  }
  return reply;
}

std::pair<gatewayReportResult, Error> gatewayReports(const ContextPtr& parent, const Config& config,
                                                     const gatewayReportOptions& opts, bool list) {
  gatewayReportResult result;
  result.operation = list ? "reports" : "report";
  if (auto err = validateGatewayReportIdentity(config)) return {result, err};
  // Listing works with the gateway disabled; only reporting needs it enabled.
  if (!list && !config.Gateway.enabled) return {result, Error::New("gateway report requires gateway.enabled=true")};
  auto endpoint = gatewayReportEndpoint(opts.ControlURL);
  if (!endpoint) return {result, endpoint.error()};
  const std::string caFile = opts.CACert.empty() ? config.CACertFile : opts.CACert;
  // gatewayHTTP loads these settings again for each request. Trying them here lets a bad CA file
  // return its own error, which exchange would replace with its general message.
  if (auto tls = enrollmentTLS(caFile); !tls) return {result, tls.error()};
  // The limit covers all requests together: if earlier POSTs took 25 seconds, the next one has
  // about 5 left, whatever its own 30000 ms would allow.
  auto [ctx, cancel] = WithTimeout(parent ? parent : Background(), std::chrono::seconds(30));
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } release{cancel};

  auto exchange = [&](const std::string& method, const std::string& url, const std::string& body) -> Result<std::string> {
    gatewayHTTPRequest req{method, url, config.Username, config.Password, body, caFile, 30000, 65536,
                           "gateway report redirects are forbidden", opts.host};
    gatewayHTTPReply reply = gatewayHTTP(ctx, req);
    if (reply.transport) {
      return Fail(Error::New(
          "gateway report request failed; check connectivity, TLS trust and that the endpoint does not redirect"));
    }
    // 201 counts as success only for POST. The status is tested before overflow, so a rejection is
    // reported as such whatever the size of its body.
    bool good = reply.status == 200 || (method == "POST" && reply.status == 201);
    if (!good) return Fail(Errorf("gateway report rejected (HTTP %d)", reply.status));
    if (reply.overflow) return Fail(Error::New("cannot read gateway report response or response exceeds size limit"));
    return reply.body;
  };

  if (list) {
    // Percent-encoding keeps characters such as & or = in an ID from changing the query.
    auto escape = [](const std::string& s) {
      std::unique_ptr<char, decltype(&curl_free)> e(curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size())),
                                                    curl_free);
      return e ? std::string(e.get()) : std::string();
    };
    std::string url = endpoint->toString() + "?account_id=" + escape(config.AccountID) +
                      "&device_id=" + escape(config.DeviceID);
    auto body = exchange("GET", url, "");
    if (!body) return {result, body.error()};
    const char* const kBad = "gateway route list contains invalid JSON or is missing routes";
    const Error bad = Error::New(kBad);
    auto doc = parseJsonAnswer(*body, "gateway route list", kGatewayAnswerLimits);
    if (!doc) return {result, answerError(kBad, doc.error())};
    if (!doc->is_object()) return {result, bad};
    auto routes = doc->find("routes");
    if (routes == doc->end() || !routes->is_array()) return {result, bad};
    std::set<std::string> seen;
    std::vector<gatewayRouteReportView> out;
    // Every record must pass, and one bad record or repeated ID fails the whole list. Records
    // collect in out, so after such an error the result holds no routes.
    for (const auto& raw : *routes) {
      auto view = decodeGatewayReport(raw.dump(), config, "", "");
      if (!view) return {result, view.error()};
      if (!seen.insert(view->id).second) return {result, Error::New("gateway route list contains duplicate route IDs")};
      out.push_back(std::move(*view));
    }
    result.routes = std::move(out);
    result.confirmed_count = static_cast<int>(result.routes.size());
    return {result, {}};
  }

  Error failure;
  // CIDRs are reported one at a time in configured order, and the first failure stops the loop;
  // the records confirmed before it stay in the result.
  for (const auto& cidr : config.Gateway.published_cidrs) {
    Json request = Json::object();
    request["account_id"] = config.AccountID;
    request["device_id"] = config.DeviceID;
    request["cidr"] = cidr;
    request["interface"] = config.Gateway.lan_interface;
    request["mode"] = "nat";
    auto body = exchange("POST", endpoint->toString(), request.dump());
    if (!body) {
      failure = body.error();
      break;
    }
    auto view = decodeGatewayReport(*body, config, cidr, config.Gateway.lan_interface);
    if (!view) {
      failure = view.error();
      break;
    }
    result.routes.push_back(std::move(*view));
  }
  result.confirmed_count = static_cast<int>(result.routes.size());
  if (failure) {
    // If the second of three CIDRs fails, one route is confirmed and partial is true; if the first
    // fails, the count is 0 and partial stays false. An undecodable answer also lands here
    // although the server may have stored the route, hence the advice to query first.
    result.partial = result.confirmed_count != 0;
    failure = Errorf("%w; %d route reports confirmed and not rolled back; the failed request may have been accepted, so "
                     "query reports before retrying",
                     failure, result.confirmed_count);
  }
  return {result, failure};
}

}  // namespace tessaro
