// A minimal stub lookup against one given name server over UDP, for the
// rare case where the system resolver cannot resolve the SSTP server's name.
#pragma once

#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

// Asks `server` ("ip:port") for the A and AAAA records of `host`; returns
// the addresses in answer order, IPv4 first. Each exchange is limited to
// `exchangeLimit` and the whole lookup ends with ctx. The question goes
// over UDP on a socket of `socketFactory` (a session's own, pinned to a
// physical interface where one is chosen), else on one bound where the
// process host's routes send the server's address. Truncated answers are
// not retried over TCP.
Result<std::vector<std::string>> lookupHostViaNameServer(const ContextPtr& ctx, const std::string& server,
                                                         const std::string& host, Duration exchangeLimit,
                                                         const SocketFactory& socketFactory = {});

}  // namespace tessaro
