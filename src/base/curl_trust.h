// How the program's libcurl clients verify their servers: against a trust
// store the process holds, never against a CA file or directory libcurl
// opens itself. Left to itself, libcurl opens the system's bundle for every
// TLS transfer, with a blocking open (a FIFO in its place holds the
// transfer for ever) and a whole parse (hundreds of milliseconds in the
// path of each DNS-over-HTTPS query).
#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/system_trust.h"
#include "base/tls_trust.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace tessaro {

// The roots a client verifies against: those `system` holds (the system's,
// read once per process; waited for within `ctx`), shared as they are when
// `extra` is empty, else a copy with `extra` added: a configured CA file
// extends the system's roots, never replaces them. System roots that could
// not be read leave `extra` alone, as does a null `system`. Errors: ctx's,
// once it ended before the roots were in; "tls: cannot ..." when no store
// can be made.
Result<SharedTrustStore> clientTrustStore(const ContextPtr& ctx, const TrustRoots& extra = {},
                                          const std::shared_ptr<SystemTrustStore>& system = processSystemTrustStore());

// A libcurl easy handle whose TLS transfers verify the server's certificate
// and host name against `roots` alone (none: nothing is trusted): libcurl
// is given no CA file or directory, and every TLS context it makes for the
// handle verifies with `roots`, which stays shared and unchanged. Every
// HTTPS client of the program makes its handles here.
class TrustedCurl {
 public:
  explicit TrustedCurl(SharedTrustStore roots);
  ~TrustedCurl();
  TrustedCurl(const TrustedCurl&) = delete;
  TrustedCurl& operator=(const TrustedCurl&) = delete;

  // Null when libcurl could not make the handle or take these settings:
  // no handle ever falls back to the files libcurl would open.
  CURL* get() const { return handle_; }
  // curl_easy_reset for a handle used again (its connections kept): every
  // other option is dropped, the trust is installed again.
  void reset();

 private:
  bool install();

  SharedTrustStore roots_;
  CURL* handle_ = nullptr;
};

}  // namespace tessaro
