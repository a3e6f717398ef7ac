/*
 * Signs an account in, registers a device and renews its configuration over HTTPS, reporting
 * failures as exit codes. login, registerDevice and refresh check their arguments, then pass a
 * route, a token and a body to request, which runs a single libcurl transfer and unwraps the
 * server's JSON envelope. decodeDeviceConfig checks only the types of a returned configuration;
 * controlURL then judges its values. The token from login authorizes the registration, and a token
 * from the configuration authorizes later refreshes.
 */
#include "netexit/exit_api.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include "base/curl_body_reader.h"
#include "base/curl_host_pin.h"
#include "base/curl_trust.h"
#include "base/outbound_socket.h"
#include "netexit/exit_rules.h"

namespace tessaro {

namespace {

namespace codes = exitsdk::codes;

constexpr size_t kMaxRequestBody = 16384;
constexpr size_t kMaxHeaderBytes = 16384;
constexpr size_t kMaxResponseBody = 524288;

// Lives on request's stack and is shared by both curl callbacks, so it must outlast
// curl_easy_perform. path is borrowed and may be null; host then opens the sockets.
struct Transfer {
  exitsdk::NetworkPath* path = nullptr;
  HostPtr host;
  size_t headerBytes = 0;
};

// Adds up the header lines of the whole transfer. With 16380 bytes counted, a line of 10 makes
// 16390, over the limit, and the 0 returned makes curl stop with CURLE_WRITE_ERROR, which request
// normally reports as BackendUnavailable.
size_t onHeader(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headerBytes += size * n;
  return t->headerBytes > kMaxHeaderBytes ? 0 : size * n;
}

// curl takes ownership of the descriptor and closes it, hence release() on the host's socket. A
// failure must come back as CURL_SOCKET_BAD to make the connection fail.
curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->path) {
    int fd = t->path->openSocket(addr->family, addr->socktype, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  auto fd = OutboundSockets(t->host).open(&addr->addr, addr->socktype);
  return fd ? fd->release() : CURL_SOCKET_BAD;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// For a non-empty list curl_slist_append returns the same head the unique_ptr already holds, so
// without release() first, reset() would free the list just extended. When append fails, the old
// list stays owned.
bool addHeader(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// Fills a local copy and assigns it to out after the last check, so a refused answer leaves the
// caller's configuration as it was. Missing members keep their defaults, such as port 0, which
// controlURL refuses.
Error decodeDeviceConfig(const Json& data, exitDeviceConfig& out) {
  std::string expires;
  exitDeviceConfig c;
  // Unknown members are the server's business; read only what we use.
  auto get = [&](const char* key, auto& field) {
    auto it = data.find(key);
    // Absent and null both leave the default in place. A wrong type, such as a port sent as a
    // string, fails the whole decode.
    if (it == data.end() || it->is_null()) return true;
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return false;
      field = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return false;
      field = it->template get<bool>();
    } else {
      if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
      field = it->template get<int64_t>();
    }
    return true;
  };
  if (!data.is_object() || !get("device_id", c.device_id) ||
      !get("sstp_middle_host", c.sstp_middle_host) || !get("sstp_middle_port", c.sstp_middle_port) ||
      !get("sstp_middle_tls", c.sstp_middle_tls) ||
      !get("sstp_device_token", c.sstp_device_token) || !get("tunnel_token", c.tunnel_token) ||
      !get("expires_at", expires)) {
    return codes::ProtocolRejected;
  }
  // Without an expiry the field stays WallTime{}, which controlURL rejects instead of treating it
  // as unlimited.
  if (!expires.empty()) {
    auto t = exitParseTime(expires);
    if (!t) return codes::ProtocolRejected;
    c.expires_at = *t;
  }
  out = c;
  return {};
}

}  // namespace

Result<NetworkExitLoginRequest> NetworkExitLoginRequest::fromJson(const Json& value) {
  NetworkExitLoginRequest r;
  StrictObject obj(value, "network exit login");
  obj.optionalField("apiBase", r.APIBase);
  obj.optionalField("account", r.Account);
  obj.optionalField("password", r.Password);
  obj.optionalField("deviceName", r.DeviceName);
  if (obj.finish()) return Fail(codes::InvalidOptions);  // never echo the request
  return r;
}

Result<std::string> exitDeviceConfig::controlURL() const {
  return controlURL(std::chrono::system_clock::now());
}

// The field checks come before the expiry check, so a malformed configuration gives
// ProtocolRejected even when it is also out of date. An expiry equal to now already counts as
// expired.
Result<std::string> exitDeviceConfig::controlURL(WallTime now) const {
  if (!exitValidID(device_id) || !sstp_middle_tls || !exitValidToken(sstp_device_token) ||
      !exitValidToken(tunnel_token) || expires_at == WallTime{} || sstp_middle_port < 1 ||
      sstp_middle_port > 65535 || !exitValidHost(sstp_middle_host)) {
    return Fail(codes::ProtocolRejected);
  }
  if (!(expires_at > now)) return Fail(codes::IdentityExpired);
  // Brackets are stripped first and put back only around a host with a colon, so none is bracketed
  // twice. With port 8443, both ::1 and [::1] give [::1]:8443, and a name h gives h:8443.
  std::string_view host = sstp_middle_host;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string authority = host.find(':') != std::string_view::npos
                              ? "[" + std::string(host) + "]:" + std::to_string(sstp_middle_port)
                              : std::string(host) + ":" + std::to_string(sstp_middle_port);
  auto origin = canonicalExitOrigin("https://" + authority);
  if (!origin) return Fail(codes::ProtocolRejected);
  return origin;
}

// Checks origin, body size and token before connecting, then judges the transfer's result, the
// HTTP status and the envelope's code in that order. out is written only on success.
Error networkExitAPI::request(const ContextPtr& ctx, exitsdk::NetworkPath* path,
                              std::string_view method, std::string_view route,
                              std::string_view token, std::string_view source,
                              const std::optional<Json>& body, Json* out) const {
  auto origin = canonicalExitOrigin(base);
  if (!origin) return origin.error();
  std::string payload;
  if (body) {
    try {
      payload = body->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
      return codes::InvalidOptions;
    }
    if (payload.size() > kMaxRequestBody) return codes::InvalidOptions;
  }
  // Roots given here are the only ones trusted; none: the system's.
  Result<SharedTrustStore> trusted = Fail(Error::New("no roots"));
  if (roots.empty()) {
    trusted = clientTrustStore(ctx ? ctx : Background());
  } else if (TrustRoots given = parseCACertificates(roots); !given.empty()) {
    trusted = clientTrustStore(ctx ? ctx : Background(), given, nullptr);
  }
  // Given roots that parse to no certificate leave trusted at its initial failure, so the request
  // ends here instead of falling back to the system's roots.
  if (!trusted) return codes::BackendUnavailable;
  TrustedCurl curl(std::move(*trusted));
  if (!curl.get()) return codes::InvalidOptions;
  std::string url = *origin + std::string(route);
  std::string methodText(method);
  if (curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return codes::InvalidOptions;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (!token.empty()) {
    if (!exitValidToken(token)) return codes::CredentialUnavailable;
    // refresh uses GET and so sends a bearer token; registerDevice uses POST and sends a Token
    // header. login passes no token and sends neither.
    if (method == "GET") {
      addHeader(headers, "Authorization: Bearer " + std::string(token));
    } else {
      addHeader(headers, "Token: " + std::string(token));
    }
  }
  if (!source.empty()) addHeader(headers, "X-Register-Source: " + std::string(source));
  addHeader(headers, "Content-Type: application/json");
  addHeader(headers, "Accept: application/json");
  // A name with nothing after the colon makes curl leave out the Expect: 100-continue it may add
  // to larger bodies, and with it the wait for an interim reply.
  addHeader(headers, "Expect:");

  Transfer t;
  t.path = path;
  t.host = host;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  if (body) {
    // curl keeps this pointer and makes no copy, so payload must stay alive and unchanged until
    // the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // With redirects off, the token is not carried on to another origin. A 3xx answer arrives as an
  // ordinary status and ends in ProtocolRejected.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CurlBodyReader reader(c, kMaxResponseBody, ctx.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  // The API's name is asked where the Mac would ask it; an engine's path
  // carries sockets only, so its name is asked that way too.
  CurlHostPin pinned(c);
  if (pinned.pinURL(url, OutboundSockets(host), ctx ? ctx : Background())) return codes::BackendUnavailable;

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A body over the limit also ends in CURLE_WRITE_ERROR, but goes on to the status checks: a 401
  // with a huge body still reports IdentityRequired, while a 200 with one is refused after them.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reader.overflowed())) {
    if (rc == CURLE_PEER_FAILED_VERIFICATION) return codes::ProtocolRejected;
    return codes::BackendUnavailable;
  }
  if (status == 401) return codes::IdentityRequired;
  if (status == 403) return codes::AuthorizationRevoked;
  if (status == 409) return codes::IdentityConflict;
  if (status == 429 || status >= 500) return codes::BackendUnavailable;
  if (status != 200) return codes::ProtocolRejected;
  if (reader.overflowed()) return codes::ProtocolRejected;

  auto envelope = parseJsonAnswer(reader.body(), "network exit API", JsonLimits{kMaxResponseBody, 64});
  if (!envelope || !envelope->is_object()) return codes::ProtocolRejected;
  // The envelope's code is judged besides the HTTP status: 1011 gives IdentityExpired, another
  // non-zero code such as 7 gives IdentityRequired, and 0 with null data gives ProtocolRejected.
  auto code = envelope->find("code");
  if (code == envelope->end() || !code->is_number_integer()) return codes::ProtocolRejected;
  int64_t value = code->get<int64_t>();
  if (value == 1011) return codes::IdentityExpired;
  if (value != 0) return codes::IdentityRequired;
  auto data = envelope->find("data");
  if (data == envelope->end() || data->is_null()) return codes::ProtocolRejected;
  if (out) *out = *data;
  return {};
}

Result<exitLogin> networkExitAPI::login(const ContextPtr& ctx, exitsdk::NetworkPath* path,
                                        const NetworkExitLoginRequest& req) const {
  if (req.Account.empty() || req.Account.size() > 128 || req.Password.empty() ||
      req.Password.size() > 1024) {
    return Fail(codes::InvalidOptions);
  }
  Json body = Json::object();
  body["password"] = req.Password;
  body["platform"] = "windows_harborline";
  body["username"] = req.Account;
  Json data;
  if (Error err = request(ctx, path, "POST", "/api/login", "", "", body, &data)) return Fail(err);
  exitLogin grant;
  if (!data.is_object()) return Fail(codes::ProtocolRejected);
  auto uid = data.find("uid");
  auto token = data.find("token");
  if (uid == data.end() || !uid->is_string() || token == data.end() || !token->is_string()) {
    return Fail(codes::ProtocolRejected);
  }
  grant.uid = uid->get<std::string>();
  grant.token = token->get<std::string>();
  if (!exitValidID(grant.uid) || !exitValidToken(grant.token)) return Fail(codes::ProtocolRejected);
  return grant;
}

Error networkExitAPI::registerDevice(const ContextPtr& ctx, exitsdk::NetworkPath* path,
                                     const exitLogin& grant, std::string_view name,
                                     std::string_view hardware, exitDeviceConfig& out) const {
  if (name.empty() || name.size() > 128 || !exitValidHardwareID(hardware)) {
    return codes::InvalidOptions;
  }
  Json body = Json::object();
  body["device_fingerprint"] = "quorvane-harborline/" + std::string(kExitProgramVersion);
  body["hardware_id"] = std::string(hardware);
  // substr throws std::out_of_range on a string shorter than 18 characters, so the hardware ID
  // check above has to come first.
  body["install_id"] = "harborline-" + std::string(hardware.substr(18));
  body["model"] = std::string(name);
  body["name"] = std::string(name);
  body["platform"] = "windows";
  body["relay_id"] = std::string(kExitRelayID);
  Json data;
  if (Error err = request(ctx, path, "POST", "/api/user/devices/register", grant.token,
                          "windows_harborline", body, &data)) {
    return err;
  }
  if (Error err = decodeDeviceConfig(data, out)) return err;
  auto url = out.controlURL();
  return url ? Error{} : url.error();
}

Error networkExitAPI::refresh(const ContextPtr& ctx, exitsdk::NetworkPath* path,
                              std::string_view device, std::string_view token,
                              exitDeviceConfig& out) const {
  // device goes into the route without escaping, so it is checked before the route is built.
  if (!exitValidID(device)) return codes::IdentityRequired;
  Json data;
  if (Error err = request(ctx, path, "GET", "/api/device/devices/" + std::string(device) + "/config",
                          token, "", std::nullopt, &data)) {
    return err;
  }
  if (Error err = decodeDeviceConfig(data, out)) return err;
  // The answer must be for the device asked about. out is already overwritten when this or the
  // next check fails, so callers must go by the returned error.
  if (out.device_id != device) return codes::IdentityConflict;
  auto url = out.controlURL();
  return url ? Error{} : url.error();
}

}  // namespace tessaro
