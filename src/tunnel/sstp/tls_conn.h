// The TLS connection to the SSTP server: OpenSSL over a non-blocking TCP
// socket. One reader thread and several writers share it; every OpenSSL call
// runs under the connection's write lock (ConnWriteLock: the session's send
// lock once the session shares it), and waiting happens outside it in
// poll() with the deadline as timeout. closeRaw() shuts the socket down and
// wakes every blocked reader and writer; the descriptor itself is closed only
// when the last owner lets go, so nobody polls a recycled descriptor.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/host_port.h"
#include "runtime/ipv4.h"
#include "runtime/time.h"
#include "tunnel/sstp/conn_write_lock.h"

namespace tessaro {

// End of stream with nothing read.
extern const Error ErrEOF;  // "EOF"
// End of stream in the middle of something that had to be read whole.
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
// I/O on a connection this side closed; the texts the session classifies.
extern const Error ErrNetClosed;  // "use of closed network connection"
// A read or write deadline passed.
extern const Error ErrIOTimeout;  // "i/o timeout"
// A write that reported fewer bytes than it was given.
extern const Error ErrShortWrite;  // "short write"
// A failure of the TLS layer itself (handshake, record, alert).
extern const Error ErrTLS;  // "tls error"
// Beside ErrTLS when the server's certificate failed verification.
extern const Error ErrTLSCertificate;
// ErrNoSuchHost (a name that does not resolve) is the host's name lookup's.

// True for errors of the socket layer: an errno, a deadline, a closed
// connection, end of stream or a TLS failure. Protocol errors of the SSTP
// layer are not.
bool isNetworkError(const Error& err);

// One TLS connection as the session sees it. Tests drive the session with
// scripted implementations.
class Conn {
 public:
  virtual ~Conn() = default;

  // Blocks until at least one byte arrived. ErrEOF at the end of stream,
  // ErrIOTimeout at the read deadline, ErrNetClosed after closeRaw().
  virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
  // One TLS write of the whole buffer. Returns the bytes written. A caller
  // that holds the connection's write lock writes under it; any other
  // caller's write takes it for the length of the write.
  virtual Result<size_t> write(std::span<const uint8_t> buffer) = 0;
  // Makes `lock` the connection's write lock, so that its owner's send lock
  // is the only lock a write takes. Call before the connection is shared
  // between threads (no I/O in flight).
  virtual void shareWriteLock(std::shared_ptr<ConnWriteLock> lock) { (void)lock; }

  // nullopt clears the deadline. A read or write already waiting takes the
  // change at once: it ends at the new deadline, or waits on when cleared.
  virtual Error setReadDeadline(std::optional<MonoTime> deadline) = 0;
  virtual Error setWriteDeadline(std::optional<MonoTime> deadline) = 0;
  Error setDeadline(std::optional<MonoTime> deadline) {
    if (auto err = setReadDeadline(deadline)) return err;
    return setWriteDeadline(deadline);
  }

  // Shuts the raw socket down without a TLS close alert; blocked and later
  // I/O fails at once. Safe from any thread, any number of times.
  virtual void closeRaw() = 0;
  // Sends the TLS close alert if possible, then closeRaw().
  virtual void close() = 0;

  virtual std::string remoteAddress() const = 0;  // "host:port"
  // Runs `fn` with the TLS object while no other OpenSSL call runs on it
  // (the keying-material exports that bind control-API requests to this
  // tunnel). Connections without TLS pass null.
  virtual void withTLS(const std::function<void(SSL*)>& fn) { fn(nullptr); }
  virtual bool isTcp() const { return false; }
  virtual Error setTcpKeepAlive(Duration idle) {
    (void)idle;
    return {};
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// What the client TLS handshake uses.
struct TlsClientSettings {
  std::shared_ptr<SSL_CTX> ctx;
  std::string serverName;  // SNI (names only) and the name the certificate must carry
  bool verify = true;
};

// Creates a socket of `type` (SOCK_STREAM, SOCK_DGRAM) for one
// destination, bound where it must leave (base/outbound_socket.h), before
// it connects. Returns the descriptor or an error.
using SocketFactory = std::function<Result<int>(const sockaddr* destination, int type)>;
// Sockets bound where `host`'s routes send each destination (null: the
// process's host).
SocketFactory routedSocketFactory(HostPtr host = nullptr);
// Resolves a host name to its addresses (dotted or IPv6 text) through the
// host's one lookup, as the caller asks it (a pinned interface's own name
// servers). Ends early, with the context's error, when `ctx` ends.
using HostLookup =
    std::function<Result<std::vector<std::string>>(const ContextPtr& ctx, const std::string& host)>;

// How a dial reaches the server: the socket (when empty, one bound where the
// process host's routes send the address) and the name lookup (when empty,
// the process host's, of the Mac's name servers).
struct DialPath {
  SocketFactory socket;
  HostLookup lookup;
};

// Dials host:port and completes the TLS handshake, all within `timeout`.
// Each resolved address is tried in turn: its connect gets an equal share
// of the time left among the addresses not yet tried (at least 2 s while
// that much is left), and a refusal or a time-out moves on to the next.
// Once an address answers, the handshake has the rest of `timeout`; its
// TLS failure or time-out ends the dial, while a reset moves on. When every
// address fails, the error of the one that got furthest is returned (a
// handshake's over a connect's; the first of those that got as far). The
// end of ctx ends the dial at once (the caller's name lookup included) with
// the context's error. A name that does not resolve fails with
// "dial tcp: lookup <host>: no such host".
Result<ConnPtr> dialTLS(const ContextPtr& ctx, const std::string& host, uint16_t port,
                        const TlsClientSettings& settings, Duration timeout, const DialPath& path = {});


}  // namespace tessaro
