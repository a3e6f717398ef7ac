#include "tunnel/sstp/tls_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <thread>

#include "base/outbound_socket.h"
#include "platform/broken_pipe.h"
#include "runtime/format.h"
#include "runtime/serial_dial.h"

namespace tessaro {

const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrNetClosed = Error::Sentinel("use of closed network connection");
const Error ErrIOTimeout = Error::Sentinel("i/o timeout");
const Error ErrShortWrite = Error::Sentinel("short write");
const Error ErrTLS = Error::Sentinel("tls error");
const Error ErrTLSCertificate = Error::Sentinel("tls certificate not verified");

bool isNetworkError(const Error& err) {
  if (err.ok()) return false;
  if (err.errnum() != 0) return true;
  for (const Error* e : {&ErrEOF, &ErrUnexpectedEOF, &ErrNetClosed, &ErrIOTimeout, &ErrShortWrite, &ErrTLS})
    if (errorIs(err, *e)) return true;
  return false;
}

namespace {

std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return joinHostPort(host, port);
}

// The reason of the most recent OpenSSL error, for messages.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  // Takes `fd` (a non-blocking TCP socket), closing it on failure.
  static Result<std::shared_ptr<TlsConn>> make(int fd) {
    int readWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int writeWake = readWake < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (writeWake < 0) {
      Error err = Error::FromErrno(errno, "eventfd");
      if (readWake >= 0) ::close(readWake);
      ::close(fd);
      return Fail(err);
    }
    return std::make_shared<TlsConn>(fd, readWake, writeWake);
  }
  TlsConn(int fd, int readWake, int writeWake) : fd_(fd), readWake_(readWake), writeWake_(writeWake) {}
  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
    ::close(readWake_);
    ::close(writeWake_);
  }

  Result<size_t> read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    return driveSsl<false>([&](size_t* got) { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), got); },
                           [] { return ErrEOF; }, "read");
  }

  Result<size_t> write(std::span<const uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    ConnWriteLock& lock = *lock_;
    std::unique_lock<ConnWriteLock> own(lock, std::defer_lock);
    if (!lock.heldByCurrentThread()) own.lock();
    return driveSsl<true>([&](size_t* put) { return SSL_write_ex(ssl_, buffer.data(), buffer.size(), put); },
                          [] { return Error::FromErrno(EPIPE, "write"); }, "write");
  }

  void shareWriteLock(std::shared_ptr<ConnWriteLock> lock) override {
    if (lock) lock_ = std::move(lock);
  }

  // A read or write already waiting takes the new deadline at once (its
  // wait is woken to read it again), as Go's SetReadDeadline does.
  Error setReadDeadline(std::optional<MonoTime> deadline) override {
    if (closed_.load()) return ErrNetClosed;
    {
      std::lock_guard lock(deadlineMu_);
      readDeadline_ = deadline;
    }
    ring(readWake_);
    return {};
  }
  Error setWriteDeadline(std::optional<MonoTime> deadline) override {
    if (closed_.load()) return ErrNetClosed;
    {
      std::lock_guard lock(deadlineMu_);
      writeDeadline_ = deadline;
    }
    ring(writeWake_);
    return {};
  }

  void closeRaw() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    ring(readWake_);
    ring(writeWake_);
  }

  void close() override {
    if (!closed_.load() && ssl_ && handshakeDone_) {
      // The alert goes out between two packets, never inside one: it takes
      // the write lock. Writers hold it only for one packet, so it is free
      // again within moments; a writer stuck on the socket must not keep
      // close() waiting, though: the alert is a courtesy, the shutdown below
      // is what matters.
      ConnWriteLock& writeLock = *lock_;
      std::unique_lock<ConnWriteLock> lock(writeLock, std::defer_lock);
      bool held = writeLock.heldByCurrentThread();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (!held && !lock.try_lock() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (held || lock.owns_lock()) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
      }
    }
    closeRaw();
  }

  std::string remoteAddress() const override { return remote_; }
  // Under the TLS state lock, like the reader; a writer of this connection
  // already holds it.
  void withTLS(const std::function<void(SSL*)>& fn) override {
    ConnWriteLock& lock = *lock_;
    struct StateLock {
      ConnWriteLock& lock;
      bool taken;
      ~StateLock() {
        if (taken) lock.unlockState();
      }
    } state{lock, !lock.heldByCurrentThread()};
    if (state.taken) lock.lockState();
    fn(handshakeDone_ && !closed_.load() ? ssl_ : nullptr);
  }
  bool isTcp() const override { return true; }

  Error setTcpKeepAlive(Duration idle) override {
    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      return Error::FromErrno(errno, "setsockopt");
    int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    if (secs < 1) secs = 1;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0)
      return Error::FromErrno(errno, "setsockopt");
    return {};
  }

  // Non-blocking connect to one address; ends at the deadline or closeRaw().
  Error connectTcp(const sockaddr* sa, socklen_t len, MonoTime deadline) {
    remote_ = sockaddrText(sa);
    if (::connect(fd_, sa, len) == 0) return {};
    if (errno != EINPROGRESS) return Error::FromErrno(errno, "connect");
    if (auto err = waitIo(POLLOUT, writeWake_, [deadline] { return std::optional<MonoTime>(deadline); })) return err;
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) return Error::FromErrno(errno, "connect");
    if (soErr != 0) return Error::FromErrno(soErr, "connect");
    return {};
  }

  Error handshake(const TlsClientSettings& settings, MonoTime deadline) {
    ssl_ = SSL_new(settings.ctx.get());
    if (!ssl_) return Errorf("tls: %s", opensslReason());
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read whatever the socket holds, not one record header and then one
    // body: a download of small packets costs one system call per many
    // records instead of two per record. Safe here because the socket is
    // polled only after the TLS layer asked for more bytes.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_fd(ssl_, fd_);
    const std::string& name = settings.serverName;
    bool ip = isIPLiteral(name);
    if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (settings.verify) {
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else if (!name.empty()) {
        SSL_set1_host(ssl_, name.c_str());
      }
    } else {
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    }
    for (;;) {
      if (closed_.load()) return ErrNetClosed;
      ERR_clear_error();
      errno = 0;
      int rc = SSL_connect(ssl_);
      if (rc == 1) {
        handshakeDone_ = true;
        return {};
      }
      int sslErr = SSL_get_error(ssl_, rc);
      int sysErr = errno;
      const auto until = [deadline] { return std::optional<MonoTime>(deadline); };
      if (sslErr == SSL_ERROR_WANT_READ) {
        if (auto err = waitIo(POLLIN, writeWake_, until)) return err;
        continue;
      }
      if (sslErr == SSL_ERROR_WANT_WRITE) {
        if (auto err = waitIo(POLLOUT, writeWake_, until)) return err;
        continue;
      }
      if (sslErr == SSL_ERROR_SSL) {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          std::string text = Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
          ERR_clear_error();
          return Error::WithCauses(std::move(text), {ErrTLS, ErrTLSCertificate});
        }
        // A server that hangs up during the handshake is told apart from
        // one that speaks TLS wrongly.
        const bool cutOff = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        std::string text = Sprintf("tls: handshake failed: %s", opensslReason());
        ERR_clear_error();
        if (cutOff) return Error::WithCauses(std::move(text), {ErrTLS, ErrUnexpectedEOF});
        return Error::WithCauses(std::move(text), {ErrTLS});
      }
      return ioFailure(sslErr, sysErr, 0, "handshake");
    }
  }

 private:
  // Runs one SSL read or write until it completes, waiting for whichever
  // readiness the TLS layer asks for (a read may need the socket writable
  // during renegotiation, and the other way round) up to the read's or the
  // write's deadline, whatever it is set to meanwhile.
  //
  // A writer already holds the write lock (the TLS state is its own) and
  // only steps out of it, marked busy, while it waits; a reader takes the
  // TLS state around each call.
  template <bool kWriter, typename SslOp, typename CloseNotifyFn>
  Result<size_t> driveSsl(SslOp op, CloseNotifyFn onCloseNotify, const char* what) {
    ConnWriteLock& lock = *lock_;
    // A reader that holds the write lock itself has the TLS state already.
    const bool takeState = !kWriter && !lock.heldByCurrentThread();
    auto wait = [&](short events) -> Error {
      if constexpr (kWriter) lock.suspendForWait();
      Error err = kWriter ? waitIo(events, writeWake_, [this] { return writeDeadline(); })
                          : waitIo(events, readWake_, [this] { return readDeadline(); });
      if constexpr (kWriter) lock.resumeAfterWait();
      return err;
    };
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) return Fail(ErrNetClosed);
      size_t done = 0;
      int sslErr = 0;
      int sysErr = 0;
      unsigned long reason = 0;
      {
        if (takeState) lock.lockState();
        // SSL_get_error needs an empty error queue before the call. It
        // nearly always is: clearing it costs some 800 instructions a
        // packet, looking at it a tenth of that.
        if (ERR_peek_error() != 0) ERR_clear_error();
        errno = 0;
        const int rc = op(&done);
        if (rc != 1) {
          sslErr = SSL_get_error(ssl_, 0);
          sysErr = errno;
          reason = ERR_peek_last_error();
          if (sslErr == SSL_ERROR_SSL) ERR_clear_error();
        }
        if (takeState) lock.unlockState();
        if (rc == 1) return done;
      }
      switch (sslErr) {
        case SSL_ERROR_WANT_READ:
          if (auto err = wait(POLLIN)) return Fail(err);
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (auto err = wait(POLLOUT)) return Fail(err);
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return Fail(onCloseNotify());
        default:
          return Fail(ioFailure(sslErr, sysErr, reason, what));
      }
    }
  }

  std::optional<MonoTime> readDeadline() {
    std::lock_guard lock(deadlineMu_);
    return readDeadline_;
  }
  std::optional<MonoTime> writeDeadline() {
    std::lock_guard lock(deadlineMu_);
    return writeDeadline_;
  }

  // Waits until the socket is ready, the deadline passes or closeRaw() runs.
  // `wake` is rung by closeRaw() and by every change of the deadline, which
  // is read again then: one eventfd per direction, as each has one waiter
  // at a time (the reader thread; the writer holding the write lock), so
  // the waiter may empty it without taking a ring meant for another.
  template <typename DeadlineFn>
  Error waitIo(short events, int wake, DeadlineFn deadline) {
    for (;;) {
      if (closed_.load()) return ErrNetClosed;
      int timeoutMs = -1;
      if (const std::optional<MonoTime> until = deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ErrIOTimeout;
        timeoutMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      }
      pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(fds, 2, timeoutMs);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "poll");
      }
      if (closed_.load()) return ErrNetClosed;
      if (fds[0].revents != 0) return {};
      if (fds[1].revents != 0) {
        uint64_t rings = 0;
        [[maybe_unused]] auto n = ::read(wake, &rings, sizeof rings);
      }
    }
  }

  // Wakes the waits on `wake` (an eventfd).
  static void ring(int wake) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  Error ioFailure(int sslErr, int sysErr, unsigned long reason, const char* op) {
    if (closed_.load()) return ErrNetClosed;
    if (sslErr == SSL_ERROR_SYSCALL) {
      if (sysErr != 0) return Error::FromErrno(sysErr, op);
      return ErrEOF;  // the peer closed without a TLS alert
    }
    if (sslErr == SSL_ERROR_SSL) {
      if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return ErrEOF;
      char buf[256];
      ERR_error_string_n(reason, buf, sizeof buf);
      return Error::WithCauses(Sprintf("%s: tls: %s", op, buf), {ErrTLS});
    }
    return Error::WithCauses(Sprintf("%s: tls error %d", op, sslErr), {ErrTLS});
  }

  const int fd_;
  const int readWake_;   // eventfd: a read's wait
  const int writeWake_;  // eventfd: a write's, the connect's and the handshake's wait
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
  std::string remote_;
  std::atomic<bool> closed_{false};
  // The write lock, which also guards the TLS state (see ConnWriteLock);
  // the connection's own until the session shares its send lock.
  std::shared_ptr<ConnWriteLock> lock_ = std::make_shared<ConnWriteLock>();
  std::mutex deadlineMu_;
  std::optional<MonoTime> readDeadline_;
  std::optional<MonoTime> writeDeadline_;
};

// The addresses to try for host:port: the literal, else what `lookup`
// (the process host's when empty) finds for the name.
Result<std::vector<IPSocketAddress>> dialAddresses(const ContextPtr& ctx, const std::string& host, uint16_t port,
                                                 const HostLookup& lookup) {
  std::vector<std::string> texts{host};
  if (!isIPLiteral(host)) {
    auto found = lookup ? lookup(ctx, host) : OutboundSockets(processHost()).lookup(ctx, host);
    if (!found) {
      if (Error err = ctx->err()) return Fail(Errorf("dial tcp %s: %w", joinHostPort(host, port), err));
      return Fail(Errorf("dial tcp: %w", found.error()));
    }
    if (found->empty())
      return Fail(Error::WithCauses(Sprintf("dial tcp: lookup %s: no such host", host), {ErrNoSuchHost}));
    texts = std::move(*found);
  }
  std::vector<IPSocketAddress> out;
  for (const std::string& text : texts)
    if (auto target = ipSocketAddress(text, port)) out.push_back(*target);
  return out;
}

}  // namespace

SocketFactory routedSocketFactory(HostPtr host) {
  return [host = host ? std::move(host) : processHost()](const sockaddr* destination, int type) -> Result<int> {
    auto fd = OutboundSockets(host).open(destination, type);
    if (!fd) return Fail(fd.error());
    return fd->release();
  };
}

Result<ConnPtr> dialTLS(const ContextPtr& ctx, const std::string& host, uint16_t port,
                        const TlsClientSettings& settings, Duration timeout, const DialPath& path) {
  const std::string address = joinHostPort(host, port);
  auto cancelled = [&](const Error& ctxErr) { return Errorf("dial tcp %s: %w", address, ctxErr); };
  if (auto err = ctx->err()) return Fail(cancelled(err));
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  ignoreBrokenPipeSignal();

  auto targets = dialAddresses(ctx, host, port, path.lookup);
  if (!targets) return Fail(targets.error());
  if (targets->empty()) return Fail(Error::New(Sprintf("dial tcp %s: no address", address)));

  ConnPtr connected;
  auto dialed = serialDial(ctx, targets->size(), deadline, [&](size_t i, std::optional<MonoTime> connectBy) -> DialAttempt {
    const IPSocketAddress& target = (*targets)[i];
    const sockaddr* sa = target.get();
    if (!connectBy) return {Errorf("dial tcp %s: %w", sockaddrText(sa), ErrIOTimeout)};
    auto fd = path.socket ? path.socket(sa, SOCK_STREAM) : routedSocketFactory()(sa, SOCK_STREAM);
    if (!fd) return {fd.error()};
    int flags = fcntl(*fd, F_GETFL);
    fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = TlsConn::make(*fd);
    if (!conn) return {conn.error(), DialStage::Connect, true};
    // The context's end wakes the connect or handshake wherever it waits.
    StopFunc stopWatch = AfterFunc(ctx, [c = *conn] { c->closeRaw(); });
    Error err = (*conn)->connectTcp(sa, target.length, *connectBy);
    // The server answered: the handshake has what is left of the whole limit.
    // A server that takes the connection and resets it at once has answered
    // too, whether its reset is seen before the connect completes or after.
    const bool answered = !err || err.errnum() == ECONNRESET;
    if (!err) err = (*conn)->handshake(settings, deadline);
    const bool watcherRan = !stopWatch();
    if (!err && !watcherRan) {
      connected = *conn;
      return {};
    }
    if (!err) return {ErrNetClosed, DialStage::Handshake, true};  // the context ended: serialDial says so
    // A server that answered and failed TLS would fail it at any address,
    // and a handshake that ran out of time leaves none for the next one.
    const bool last = answered && (errorIs(err, ErrTLS) || errorIs(err, ErrIOTimeout));
    return {Errorf("dial tcp %s: %w", sockaddrText(sa), err), answered ? DialStage::Handshake : DialStage::Connect,
            last};
  });
  if (!dialed) {
    if (auto ctxErr = ctx->err()) return Fail(cancelled(ctxErr));
    return Fail(dialed.error());
  }
  return connected;
}

}  // namespace tessaro
