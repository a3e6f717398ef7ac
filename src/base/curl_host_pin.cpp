/*
 * Looks up a URL's host through the given sockets and hands curl the answer as a CURLOPT_RESOLVE
 * entry, so that the transfer uses those addresses instead of its own lookup. pinURL splits the
 * URL, does the lookup and passes the result to pin, which extends one list kept until the
 * destructor.
 */
#include "base/curl_host_pin.h"

#include "runtime/format.h"
#include "runtime/host_port.h"
#include "runtime/text.h"

namespace tessaro {

std::optional<URLServer> httpURLServer(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, such as 443 for https;
  // a pin entry needs one.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  std::optional<URLServer> out;
  if (ok) out = URLServer{scheme, host, port};
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (out && out->scheme != "http" && out->scheme != "https") return std::nullopt;
  return out;
}

CurlHostPin::~CurlHostPin() {
  if (list_) {
    // curl keeps the list's pointer, not a copy, so the option is cleared before the list is
    // freed; the handle must still exist here.
    curl_easy_setopt(handle_, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(list_);
  }
}

Error CurlHostPin::pinURL(const std::string& url, const OutboundSockets& sockets, const ContextPtr& ctx,
                          NameQuery query) {
  auto server = httpURLServer(url);
  if (!server) return Errorf("unsupported address %q", text::redactedURL(url));
  if (server->host.starts_with("[") || isIPLiteral(server->host)) return {};
  auto found = sockets.lookup(ctx, server->host, std::move(query));
  // Once the context has ended, its error replaces the lookup's.
  if (!found) return ctx->err() ? ctx->err() : found.error();
  return pin(server->host, server->port, *found);
}

Error CurlHostPin::pin(const std::string& host, const std::string& port, const std::vector<std::string>& addresses) {
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    const bool v6 = addresses[i].find(':') != std::string::npos;
    entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
  }
  // A failed append returns null and leaves the old list intact, so list_ changes only after the
  // check.
  curl_slist* grown = curl_slist_append(list_, entry.c_str());
  if (!grown) return Error::New("cannot pin the server's addresses");
  list_ = grown;
  if (curl_easy_setopt(handle_, CURLOPT_RESOLVE, list_) != CURLE_OK) return Error::New("cannot pin the server's addresses");
  return {};
}

}  // namespace tessaro
