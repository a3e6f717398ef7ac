/*
 * Sends the enrollment POST and turns a 201 answer into a checked EnrollmentResponse. Enroll
 * prepares the body, trust store, headers and curl options, pins the host and then performs the
 * transfer, during which the two curl callbacks report through one shared Transfer record. The
 * collected body goes first through decodeEnrollmentResponse, which judges JSON types, and then
 * through ValidateEnrollment, which compares the values with what was asked for. Decoding alone
 * therefore proves nothing about the content.
 */
#include "control/enrollment.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "base/curl_host_pin.h"
#include "base/curl_trust.h"
#include "base/outbound_socket.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"

namespace tessaro::control {

namespace {

const char* const kInvalid = "enrollment_response_invalid";

// Go's decoding into a string/int64 field: absent or null leaves the zero
// value, any other type is an error.
bool takeString(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool takeInt(const Json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Floating-point numbers are refused, so 1.0 is an error where 1 is accepted.
  if (it->is_number_integer()) {
    // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the conversion
    // below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

// An empty text passes, so the caller has to check the length itself.
bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Lives on Enroll's stack and is handed to both callbacks by address, so it must outlast the
// transfer. The two flags record why collectBody stopped, which curl's own result code does not
// tell.
struct Transfer {
  std::string body;
  bool overflow = false;
  bool notCreated = false;
  CURL* handle = nullptr;
  const ContextPtr* ctx = nullptr;
};

// Returning fewer bytes than were offered makes curl end the transfer with CURLE_WRITE_ERROR.
// Enroll then uses the flags to tell this deliberate stop from a network failure.
size_t collectBody(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a 201 answer is read; any other body is left unread.
  if (status != 201) {
    t->notCreated = true;
    return 0;
  }
  size_t n = size * count;
  // The limit is inclusive: 65536 bytes in total still pass. With 60000 bytes held, a chunk of
  // 16384 would make 76384, so it is dropped whole and the transfer stops.
  if (t->body.size() + n > kMaxEnrollmentResponseBytes) {
    t->overflow = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return aborts the transfer, which Enroll reports as an uncertain outcome. The context
// may be null and then nothing cancels.
int checkCancel(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return (*t->ctx && (*t->ctx)->isDone()) ? 1 : 0;
}

}  // namespace

Result<EnrollmentResponse> decodeEnrollmentResponse(std::string_view body) {
  const Error invalid = Error::New(kInvalid);
  auto parsed = parseJsonAnswer(body, "enrollment", JsonLimits{.maxBytes = kMaxEnrollmentResponseBytes});
  if (!parsed) return Fail(answerError(kInvalid, parsed.error()));
  const Json& doc = *parsed;
  if (!(doc.is_object() || doc.is_null())) return Fail(invalid);
  EnrollmentResponse r;
  // A bare null gives an empty record without error; ValidateEnrollment then refuses it because
  // the id is not 32 characters long.
  if (doc.is_null()) return r;
  // The returned pointer refers into the parsed document and is valid only while that lives. Null
  // stands for both an absent and a null section, which leaves the record's defaults in place.
  auto section = [&](const char* key) -> const Json* {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    return &*it;
  };
  if (const Json* d = section("device")) {
    if (!d->is_object()) return Fail(invalid);
    Device& v = r.device;
    bool ok = takeString(*d, "id", v.id) && takeString(*d, "account_id", v.account_id) &&
              takeString(*d, "name", v.name) && takeString(*d, "role", v.role) &&
              takeString(*d, "username", v.username) && takeString(*d, "fixed_ip", v.fixed_ip) &&
              takeString(*d, "client_version", v.client_version) &&
              takeInt(*d, "credential_version", v.credential_version) && takeInt(*d, "created_at", v.created_at) &&
              takeInt(*d, "last_seen_at", v.last_seen_at) && takeInt(*d, "revoked_at", v.revoked_at);
    if (!ok) return Fail(invalid);
  }
  if (const Json* c = section("credentials")) {
    if (!c->is_object()) return Fail(invalid);
    if (!takeString(*c, "username", r.credentials.username) || !takeString(*c, "password", r.credentials.password)) {
      return Fail(invalid);
    }
  }
  return r;
}

// An empty Error means the answer passed. The account, name and client version must come back
// exactly as they were sent, and last_seen_at is not looked at.
Error ValidateEnrollment(const EnrollmentResponse& response, std::string_view account, std::string_view name,
                         std::string_view clientVersion, bool clientOnly) {
  const Error invalid = Error::New(kInvalid);
  const Device& d = response.device;
  if (d.id.size() != 32 || !isLowerHex(d.id)) return invalid;
  if (d.account_id != account || d.name != name) return invalid;
  if (d.role != "client" && d.role != "gateway") return invalid;
  // Ties both user names to the device id, so credentials belonging to another device are refused.
  if (d.username != "device_" + d.id || response.credentials.username != d.username) return invalid;
  if (response.credentials.password.empty() || response.credentials.password.size() > 4096) return invalid;
  // IPv4 only and in canonical dotted form: an IPv4-mapped IPv6 text differs
  // from its dotted form and fails here as well.
  auto ip = IPv4Addr::parse(d.fixed_ip);
  if (!ip || ip->toString() != d.fixed_ip || !ip->isGlobalUnicast()) return invalid;
  if (d.client_version != clientVersion) return invalid;
  if (d.credential_version < 1 || d.created_at < 1 || d.revoked_at != 0) return invalid;
  // Tested last, so this code is returned only for an answer that is valid in every other respect.
  if (clientOnly && d.role != "client") return Error::New("enrollment_gateway_role_unsupported");
  return {};
}

Result<EnrollmentResponse> Enroll(const ContextPtr& ctx, const std::string& enrollAddress,
                                  const ControlTLSSettings& tls, std::string_view account, std::string_view name,
                                  std::string_view clientVersion, std::string_view token, bool clientOnly,
                                  HostPtr host) {
  Json request = Json::object();
  request["account_id"] = std::string(account);
  request["client_version"] = std::string(clientVersion);
  request["name"] = std::string(name);
  // Curl keeps only a pointer to the POST data, so this string must stay alive and unchanged until
  // the transfer ends.
  const std::string body = encodeJsonCompact(request);

  const Error requestInvalid = Error::New("enrollment_request_invalid");
  // A token with a line break would smuggle a header into the request.
  for (char c : token) {
    if (c == '\r' || c == '\n' || c == '\0') return Fail(requestInvalid);
  }
  auto roots = controlTrustStore(ctx ? ctx : Background(), tls);
  // A cancelled context is reported as uncertain, any other failure to load the roots as a bad
  // request.
  if (!roots) return Fail(ctx && ctx->isDone() ? Error::New("enrollment_outcome_uncertain") : requestInvalid);
  TrustedCurl handle(std::move(*roots));
  CURL* h = handle.get();
  if (!h) return Fail(requestInvalid);
  std::string auth = "Authorization: Bearer " + std::string(token);
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  if (headers) headers = curl_slist_append(headers, "Content-Type: application/json");
  // Without this curl would add "Expect: 100-continue" for larger bodies.
  if (headers) headers = curl_slist_append(headers, "Expect:");
  // Curl does not copy the list either; this owner frees it when Enroll returns, after the
  // transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  if (!headers) return Fail(requestInvalid);

  Transfer transfer;
  transfer.handle = h;
  transfer.ctx = &ctx;
  // The chain stops at the first option curl refuses, so a request is not sent with only part of
  // its settings. NOPROGRESS must be 0, or curl would not call checkCancel at all.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, enrollAddress.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkCancel) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  if (!ok || applyControlTLS(h, tls)) return Fail(requestInvalid);
  // Last look at the context before the host is resolved and contacted.
  if (ctx && ctx->isDone()) return Fail(Error::New("enrollment_outcome_uncertain"));
  const OutboundSockets sockets(std::move(host));
  CurlHostPin pinned(h);
  // As any failed exchange: what became of the token is not known here.
  if (pinned.pinURL(enrollAddress, sockets, ctx ? ctx : Background())) return Fail(Error::New("enrollment_outcome_uncertain"));
  CurlSocketOpener opener(h, sockets);

  CURLcode rc = curl_easy_perform(h);
  const Error uncertain = Error::New("enrollment_outcome_uncertain");
  // A 404 with a body ends in CURLE_WRITE_ERROR because collectBody refused it. It must still
  // reach the status checks below to be reported as a rejection and not as a failed exchange.
  bool abortedByUs = rc == CURLE_WRITE_ERROR && (transfer.notCreated || transfer.overflow);
  if (rc != CURLE_OK && !abortedByUs) return Fail(uncertain);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // As redirects are not followed, curl gives here the target it would have gone to. A 302 without
  // one falls through to the rejection below.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  // A redirect is refused as a failed exchange ("enrollment_redirect_forbidden").
  bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                  location != nullptr;
  if (redirect) return Fail(uncertain);
  if (status != 201) return Fail(Error::New("enrollment_rejected_uncertain"));
  // The overflow flag is set only under status 201, so this test belongs after the status check.
  if (transfer.overflow) return Fail(Error::New("enrollment_response_limit_uncertain"));
  auto response = decodeEnrollmentResponse(transfer.body);
  if (!response) return Fail(response.error());
  if (Error err = ValidateEnrollment(*response, account, name, clientVersion, clientOnly)) return Fail(err);
  return response;
}

}  // namespace tessaro::control
