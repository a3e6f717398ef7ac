#pragma once

namespace tessaro {

// OpenSSL writes to its socket with write(): a peer that has gone would raise
// SIGPIPE and end the whole program. Every TLS user calls this once before
// its first connection; a broken pipe is then an EPIPE error of that one
// connection, reported by the write itself.
void ignoreBrokenPipeSignal();

}  // namespace tessaro
