// curl resolves no name of the program: the host of a request is looked up
// through the host's one lookup, where the Mac would ask it, and handed to
// curl with its addresses (CURLOPT_RESOLVE). A client that follows
// redirects pins each hop's host again before its request.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/outbound_socket.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace tessaro {

// The parts of an http(s) address that pick its server.
struct URLServer {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, an IPv6 literal in brackets
  std::string port;    // the explicit one, else the scheme's
};
// Nothing for an address curl cannot parse or of another scheme.
std::optional<URLServer> httpURLServer(const std::string& url);

class CurlHostPin {
 public:
  // Pins hosts for the transfers of `handle`, which must outlive the pin.
  explicit CurlHostPin(CURL* handle) : handle_(handle) {}
  ~CurlHostPin();
  CurlHostPin(const CurlHostPin&) = delete;
  CurlHostPin& operator=(const CurlHostPin&) = delete;

  // Looks the host of `url` up on sockets of `sockets` and has curl connect
  // to its addresses; a literal host needs nothing. Fails with the lookup's
  // error when the name does not resolve (with the context's, once `ctx`
  // has ended), and for an address that is not http(s).
  Error pinURL(const std::string& url, const OutboundSockets& sockets, const ContextPtr& ctx, NameQuery query = {});
  // Has curl connect to `addresses` (tried in order) for `host`:`port`.
  Error pin(const std::string& host, const std::string& port, const std::vector<std::string>& addresses);

 private:
  CURL* handle_;
  curl_slist* list_ = nullptr;
};

}  // namespace tessaro
