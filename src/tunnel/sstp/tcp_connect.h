// The latency probe's bare TCP connect to the server, dialed as the server
// dial is: each address of the name in turn, sharing the time limit.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"
#include "runtime/time.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

// Connects over TCP to host:port by `deadline` and hangs up at once; the
// name is looked up and each socket made through `path` (as the server dial
// does), and the addresses are tried in turn (runtime/serial_dial.h). Empty
// once an address accepted; otherwise the error that serialDial reports.
Error tcpConnectWithin(const std::string& host, uint16_t port, const DialPath& path, MonoTime deadline);

}  // namespace tessaro
