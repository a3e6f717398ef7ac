// Dialing the addresses of one name in turn within one time limit, as Go's
// serial dialer does: the server's TLS dial and the latency probe's bare
// TCP connect share how the limit is split, so that an address that drops
// packets cannot take the time the next one needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/error.h"
#include "runtime/time.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

// When the connect to the address in hand must give up: the time left
// shared equally among the addresses not yet tried (this one included), but
// at least 2 s while that much is left, so that one slow address of many
// still gets a fair try. nullopt when no time is left.
std::optional<MonoTime> serialDialDeadline(MonoTime now, MonoTime deadline, size_t addressesLeft);

// Connects over TCP to host:port by `deadline` and hangs up at once; the
// name is looked up and each socket made through `path` (as the server dial
// does), and each address gets its serialDialDeadline share. Empty once an
// address accepted; otherwise the last address's error.
Error tcpConnectWithin(const std::string& host, uint16_t port, const DialPath& path, MonoTime deadline);

}  // namespace tessaro
