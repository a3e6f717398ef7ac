/*
 * Carries one LAN connection per TLS 1.3 session between peers that know each other by Ed25519 key
 * instead of by certificate authority. Open and Serve are the two ends: after the handshake, Open
 * sends an 8-byte target and waits for a one-byte answer, while Serve asks the dial callback for a
 * socket and answers 0 or 1. Serve then relays bytes through ProxyTCP or length-prefixed datagrams
 * through proxyUDP. Waits poll in short slices so that cancellation and moved deadlines take
 * effect. OpenSSL calls on one session must not overlap: ProxyTCP uses one thread, and the
 * stream's own methods lock.
 */
#include "gateway/lanpair/transport.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <chrono>
#include <cstring>
#include <functional>
#include <ctime>

#include "runtime/format.h"

namespace tessaro::lanpair {

namespace {

using namespace std::chrono_literals;
// Limits the whole setup, including the request, the dial callback and the answer, not just the
// TLS handshake.
constexpr auto kHandshakeLimit = 10s;

// Reports the oldest queued OpenSSL error and empties the queue, since leftovers would mislead the
// next SSL_get_error on this thread.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + ": " + buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

}  // namespace

// Shared by the connections made from it. Each SSL holds a plain pointer to it for verifyPeer, so
// it must stay alive through their handshakes.
struct TLSConfig {
  std::shared_ptr<SSL_CTX> ctx;
  PublicKey own{};
  KeyPolicy policy;
  bool server = false;
  Duration udpIdle = std::chrono::seconds(60);
};

// Takes no lock, and the value is read when Serve starts a UDP relay, so set it before the
// configuration is in use. A null configuration is ignored.
void setUDPIdle(const TLSConfigPtr& config, Duration idle) {
  if (config) config->udpIdle = idle;
}

namespace {

// The SSL slot that carries a connection's configuration to the verifier.
int configIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Extracts the raw Ed25519 key of a certificate; false when it is not one.
bool certKey(X509* cert, PublicKey& out) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) return false;
  size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

// Set on a connection whose peer key the pinned-key check refused.
int refusedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Library verification is replaced by the pinned-key check: runs at the end
// of the peer's certificate processing, so a refused key fails the handshake.
int verifyPeer(int, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* config = static_cast<TLSConfig*>(SSL_get_ex_data(ssl, configIndex()));
  // The decision falls at depth 0, on the peer's own certificate. OpenSSL's verdict is ignored, as
  // a self-signed certificate would fail it. The callback can run more than once in a handshake,
  // so the policy must tolerate repeated calls.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  if (!config || (chain && sk_X509_num(chain) != 1)) return 0;
  PublicKey peer{};
  if (!certKey(X509_STORE_CTX_get_current_cert(store), peer)) return 0;
  // A peer presenting our own key is refused even if the policy would accept it. The mark left on
  // the session is simply a non-null pointer, which handshake looks for to give a clear error.
  if (peer == config->own || !config->policy || !config->policy(peer) || !ValidPublicKey(peer)) {
    SSL_set_ex_data(ssl, refusedIndex(), ssl);
    return 0;
  }
  return 1;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  const size_t n = std::strlen(kALPN);
  // The client's list is a row of length-prefixed names: 3 f o o 2 h 2 is read at offsets 0 and 4
  // and ends at 7. An entry that runs past the input ends the search, and no match ends the
  // handshake with an alert.
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == n && std::memcmp(in + i + 1, kALPN, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Makes a certificate that merely carries the key; verifyPeer on the other side compares the key,
// not names or dates.
Result<std::unique_ptr<X509, X509Free>> selfSigned(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return Fail(sslError("create certificate"));
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(sslError("certificate serial"));
  serial[15] |= 1;  // never zero
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!asn) return Fail(sslError("certificate serial"));
  X509_set_serialNumber(cert.get(), asn);
  ASN1_INTEGER_free(asn);
  time_t now = std::time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  utc.tm_year += 1;  // one calendar year
  time_t until = timegm(&utc);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), until)) {
    return Fail(sslError("certificate validity"));
  }
  X509_set_pubkey(cert.get(), key);
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
  if (!usage || !X509_add_ext(cert.get(), usage, -1)) {
    X509_EXTENSION_free(usage);
    return Fail(sslError("certificate key usage"));
  }
  X509_EXTENSION_free(usage);
  if (X509_sign(cert.get(), key, nullptr) <= 0) return Fail(sslError("sign certificate"));
  return cert;
}

// Builds the configuration for both roles. The private key is 64 bytes: a 32-byte seed followed by
// its public key. The public half is derived again from the seed and compared, so a mismatched
// pair is refused.
Result<TLSConfigPtr> common(std::span<const uint8_t> privateKey, KeyPolicy policy, bool server) {
  // OpenSSL writes to the socket with write(): a peer that has gone would
  // raise SIGPIPE and end the whole program. Broken pipes are errors of the
  // one connection, reported by the write itself.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const Error invalid = Error::New("invalid LAN pairing private key");
  if (privateKey.size() != 64) return Fail(invalid);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), 32));
  PublicKey own{};
  size_t len = own.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), own.data(), &len) != 1 ||
      std::memcmp(own.data(), privateKey.data() + 32, 32) != 0) {
    ERR_clear_error();
    return Fail(invalid);
  }
  auto cert = selfSigned(key.get());
  if (!cert) return Fail(cert.error());

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(sslError("TLS configuration"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Tickets and the session cache are off so that no connection resumes an earlier session; a
  // resumed one would skip the certificate exchange and with it the policy check.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return Fail(sslError("TLS certificate"));
  }
  // A server must demand a client certificate explicitly; without the second flag a visitor
  // sending none would not reach verifyPeer.
  int mode = SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  SSL_CTX_set_verify(ctx.get(), mode, verifyPeer);
  if (server) {
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);
  } else {
    // The buffer holds the length byte and the name, so kALPN may be at most 31 bytes.
    unsigned char protos[32];
    size_t n = std::strlen(kALPN);
    protos[0] = static_cast<unsigned char>(n);
    std::memcpy(protos + 1, kALPN, n);
    SSL_CTX_set_alpn_protos(ctx.get(), protos, static_cast<unsigned>(n + 1));
  }
  auto config = std::make_shared<TLSConfig>();
  config->ctx = std::move(ctx);
  config->own = own;
  config->policy = std::move(policy);
  config->server = server;
  return config;
}

enum class Wait { Read, Write };

using DeadlineFn = std::function<std::optional<MonoTime>()>;

// Waits for the socket under the context and the deadline, which is read
// again at every slice: a deadline moved while a read already waits (the
// idle touch of a UDP relay) applies to that read too.
Error waitFor(int fd, Wait what, const ContextPtr& ctx, const DeadlineFn& deadlineOf) {
  // Slices of at most 100 ms let cancellation be noticed; with 30 ms left the slice is 30. Less
  // than a full millisecond rounds down to zero and counts as expired.
  for (;;) {
    if (ctx) {
      if (auto err = ctx->err()) return err;
    }
    const std::optional<MonoTime> deadline = deadlineOf();
    int slice = 100;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::FromErrno(ETIMEDOUT, "i/o timeout");
      slice = static_cast<int>(std::min<int64_t>(slice, left.count()));
    }
    pollfd p{fd, static_cast<short>(what == Wait::Read ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, slice);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
  }
}

// Runs one SSL call until it completes, waiting as OpenSSL asks.
template <typename F>
Result<int> drive(SSL* ssl, int fd, const ContextPtr& ctx, const DeadlineFn& deadline, F&& call,
                  std::string_view what, std::mutex* mu = nullptr) {
  // Returns the positive result of the call, 0 when the peer ended its side with a TLS close, or
  // an error. The mutex covers the call and SSL_get_error but not the wait, so a reader waiting
  // for data does not block a writer.
  for (;;) {
    int rc = 0, err = 0;
    {
      std::unique_lock<std::mutex> lk;
      if (mu) lk = std::unique_lock(*mu);
      ERR_clear_error();
      rc = call();
      if (rc > 0) return rc;
      err = SSL_get_error(ssl, rc);
    }
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto e = waitFor(fd, err == SSL_ERROR_WANT_READ ? Wait::Read : Wait::Write, ctx, deadline)) return Fail(e);
      continue;
    }
    // An empty queue means that the transport failed. An end without a TLS close is reported as an
    // error rather than as 0, so that truncation is noticed.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno == 0 || rc == 0) return Fail(Error::New(std::string(what) + ": unexpected EOF"));
      return Fail(Error::FromErrno(errno, what));
    }
    if (err == SSL_ERROR_SSL && ERR_peek_error() == 0) return Fail(Error::New(std::string(what) + ": connection closed"));
    return Fail(sslError(what));
  }
}

}  // namespace

struct StreamAccess {
  static std::unique_ptr<TLSStream> make(UniqueFd fd, SSL* ssl, ContextPtr ctx) {
    return std::unique_ptr<TLSStream>(new TLSStream(std::move(fd), ssl, std::move(ctx)));
  }
  static SSL* ssl(TLSStream& s) { return s.ssl_; }
  static PublicKey& peer(TLSStream& s) { return s.peer_; }
  // After the handshake phase the stream lives under the caller's context.
  static void setContext(TLSStream& s, ContextPtr ctx) { s.ctx_ = std::move(ctx); }
};

TLSStream::~TLSStream() {
  if (ssl_) SSL_free(ssl_);
}

void TLSStream::setDeadline(std::optional<MonoTime> deadline) {
  std::lock_guard lk(deadlineMu_);
  deadline_ = deadline;
}

std::optional<MonoTime> TLSStream::deadline() {
  std::lock_guard lk(deadlineMu_);
  return deadline_;
}

Result<size_t> TLSStream::read(std::span<uint8_t> buf) {
  // SSL_read takes an int, so one read is capped at 1 MiB; callers needing an exact length must
  // loop. Zero means that the peer closed in order.
  auto n = drive(ssl_, fd_.get(), ctx_, [this] { return deadline(); },
                 [&] { return SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 20))); },
                 "read", &sslMu_);
  if (!n) return Fail(n.error());
  return static_cast<size_t>(*n);
}

Error TLSStream::writeAll(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  // Without partial-write mode, SSL_write succeeds only once everything is written, and a retry
  // must pass the same data; the buffer must therefore stay unchanged until this returns.
  auto n = drive(ssl_, fd_.get(), ctx_, [this] { return deadline(); },
                 [&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }, "write", &sslMu_);
  if (!n) return n.error();
  if (static_cast<size_t>(*n) != data.size()) return Error::New("short write");
  return {};
}

// Sends the TLS close notice while reading may go on. A result of 0 means that the peer's notice
// has not come yet, which is normal for a half-close.
Error TLSStream::closeWrite() {
  std::lock_guard lk(sslMu_);
  ERR_clear_error();
  int rc = SSL_shutdown(ssl_);
  if (rc < 0) {
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return sslError("close write");
  }
  return {};
}

// Shuts the socket down without closing it, so a thread polling it wakes up and the descriptor
// number cannot be reused under it.
void TLSStream::abort() {
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

// The request is a version byte, the protocol number (6 or 17), four address bytes and the port,
// high byte first: port 443 becomes 1, 187. Addresses beginning with 0 or with 224 and above are
// refused, as is port 0.
Result<std::array<uint8_t, 8>> Target::encode() const {
  if (!Address.isGlobalUnicast() || (Address.value >> 24) == 0 || (Address.value >> 24) >= 224 || Port == 0) {
    return Fail(Error::New("LAN pairing target requires a unicast IPv4 address and port"));
  }
  uint8_t proto = Protocol == "tcp" ? 6 : Protocol == "udp" ? 17 : 0;
  if (!proto) return Fail(Error::New("LAN pairing target protocol must be TCP or UDP"));
  uint32_t a = Address.value;
  return std::array<uint8_t, 8>{1, proto, static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a),
                                static_cast<uint8_t>(Port >> 8), static_cast<uint8_t>(Port)};
}

Result<Target> decodeTarget(std::span<const uint8_t, 8> r) {
  if (r[0] != 1) return Fail(Error::New("invalid LAN pairing request version"));
  if (r[1] != 6 && r[1] != 17) return Fail(Error::New("invalid LAN pairing request protocol"));
  Target t{r[1] == 6 ? "tcp" : "udp",
           IPv4Addr::fromOctets(r[2], r[3], r[4], r[5]),
           static_cast<uint16_t>((r[6] << 8) | r[7])};
  // Encoding the result again applies the same address and port rules to data from the network as
  // to a local target.
  if (auto ok = t.encode(); !ok) return Fail(ok.error());
  return t;
}

Result<TLSConfigPtr> ServerTLS(std::span<const uint8_t> privateKey, KeyPolicy policy) {
  if (!policy) return Fail(Error::New("LAN pairing requires a visitor key policy"));
  return common(privateKey, std::move(policy), true);
}

Result<TLSConfigPtr> ClientTLS(std::span<const uint8_t> privateKey, std::span<const uint8_t> gatewayPublicKey) {
  if (!ValidPublicKey(gatewayPublicKey)) return Fail(Error::New("LAN pairing requires a valid gateway public key"));
  PublicKey pinned{};
  std::copy(gatewayPublicKey.begin(), gatewayPublicKey.end(), pinned.begin());
  return common(privateKey, [pinned](const PublicKey& k) { return k == pinned; }, false);
}

namespace {

// TLS over the connection, the negotiation check, and the peer's key.
Result<std::unique_ptr<TLSStream>> handshake(UniqueFd fd, const TLSConfigPtr& config, const ContextPtr& ctx,
                                             MonoTime deadline) {
  // drive depends on a non-blocking socket; on a blocking one OpenSSL would wait inside the call,
  // beyond the reach of deadline and cancellation.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Fail(Error::FromErrno(errno, "fcntl"));
  SSL* ssl = SSL_new(config->ctx.get());
  if (!ssl) return Fail(sslError("TLS session"));
  // The number is saved because the move empties fd. Once make returns, the stream owns both
  // socket and session, so the early returns below release them.
  int raw = fd.get();
  auto stream = StreamAccess::make(std::move(fd), ssl, ctx);
  SSL_set_ex_data(ssl, configIndex(), config.get());
  SSL_set_fd(ssl, raw);
  if (config->server) SSL_set_accept_state(ssl);
  else SSL_set_connect_state(ssl);
  auto done = drive(
      ssl, raw, ctx, [deadline]() -> std::optional<MonoTime> { return deadline; },
      [&] { return SSL_do_handshake(ssl); }, "tls handshake");
  if (!done) {
    // The pinned-key check refused the peer: say so rather than the TLS
    // library's generic verification failure.
    if (SSL_get_ex_data(ssl, refusedIndex())) return Fail(Error::New("LAN pairing peer key is not authorized"));
    return Fail(done.error());
  }
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // The server's view of the chain leaves out the leaf; count the leaf once.
  int certs = chain ? sk_X509_num(chain) : 0;
  if (config->server) certs += 1;
  // Confirms the outcome instead of relying on the settings: version, protocol name, a fresh
  // session and a single certificate. The length is compared before memcmp, which also covers a
  // session without a chosen protocol.
  if (SSL_version(ssl) != TLS1_3_VERSION || alpnLen != std::strlen(kALPN) ||
      std::memcmp(alpn, kALPN, alpnLen) != 0 || SSL_session_reused(ssl) || certs != 1) {
    return Fail(Error::New("invalid LAN pairing TLS negotiation"));
  }
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer || !certKey(peer, StreamAccess::peer(*stream))) return Fail(Error::New("invalid LAN pairing peer key"));
  return stream;
}

Error readExactly(TLSStream& s, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = s.read(out.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return Error::New("unexpected EOF");
    got += *n;
  }
  return {};
}

}  // namespace

// Takes over conn and runs one visitor's connection to its end. The dial callback gets the
// verified peer key and the target and decides on access; the acceptance byte goes out after it
// has delivered a socket, so Open does not report success for a refused target.
Error Serve(const ContextPtr& ctx, UniqueFd conn, const TLSConfigPtr& config, const DialFunc& dial) {
  if (!config || !dial) return Error::New("LAN pairing gateway requires TLS configuration and a local authorization callback");
  ContextPtr parent = ctx ? ctx : Background();
  auto hs = WithTimeout(parent, kHandshakeLimit);
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel{hs.cancel};
  auto deadline = hs.ctx->deadline().value_or(std::chrono::steady_clock::now() + kHandshakeLimit);
  auto stream = handshake(std::move(conn), config, hs.ctx, deadline);
  if (!stream) return stream.error();
  std::array<uint8_t, 8> request{};
  if (auto err = readExactly(**stream, request)) return err;
  auto target = decodeTarget(request);
  if (!target) return target.error();
  if (auto err = hs.ctx->err()) return err;
  auto lan = dial(hs.ctx, (*stream)->peerKey(), *target);
  if (!lan || lan->get() < 0) {
    const uint8_t refuse = 1;
    (void)(*stream)->writeAll({&refuse, 1});
    return Error::New("LAN pairing target was denied or unavailable");
  }
  if (auto err = hs.ctx->err()) return err;
  const uint8_t accept = 0;
  if (auto err = (*stream)->writeAll({&accept, 1})) return err;
  // From here the relay follows the caller's context; under the setup context it would be cut off
  // after ten seconds.
  StreamAccess::setContext(**stream, parent);
  if (target->Protocol == "udp") {
    DatagramConn framed(std::move(*stream));
    return proxyUDP(parent, framed, lan->get(), config->udpIdle);
  }
  return ProxyTCP(parent, **stream, lan->get());
}

// The visitor's counterpart of Serve. An invalid target is refused before the handshake, and the
// stream is returned once the gateway has answered 0, so what follows on it is relayed data. For a
// UDP target that data is framed as DatagramConn reads and writes it.
Result<std::unique_ptr<TLSStream>> Open(const ContextPtr& ctx, UniqueFd conn, const TLSConfigPtr& config,
                                        const Target& target) {
  if (!config) return Fail(Error::New("LAN pairing visitor requires a paired TLS configuration"));
  auto request = target.encode();
  if (!request) return Fail(request.error());
  ContextPtr parent = ctx ? ctx : Background();
  auto hs = WithTimeout(parent, kHandshakeLimit);
  struct CancelOnReturn {
    CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel{hs.cancel};
  auto deadline = hs.ctx->deadline().value_or(std::chrono::steady_clock::now() + kHandshakeLimit);
  auto stream = handshake(std::move(conn), config, hs.ctx, deadline);
  if (!stream) return Fail(stream.error());
  if (auto err = (*stream)->writeAll(*request)) return Fail(err);
  std::array<uint8_t, 1> reply{};
  if (auto err = readExactly(**stream, reply)) return Fail(err);
  if (reply[0] != 0) return Fail(Error::New("LAN pairing target was refused"));
  if (auto err = hs.ctx->err()) return Fail(err);
  // The context bounds the setup only: the stream outlives it (the caller
  // ends it by closing or aborting).
  StreamAccess::setContext(**stream, Background());
  return std::move(*stream);
}

Error ProxyTCP(const ContextPtr& ctx, TLSStream& tls, int socket) {
  // One thread moves both directions without ever blocking on one of them:
  // OpenSSL forbids concurrent reads and writes on one session, and a relay
  // that waited on a full send buffer while not reading could deadlock with
  // a peer doing the same.
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return Error::FromErrno(errno, "fcntl");
  SSL* ssl = StreamAccess::ssl(tls);
  constexpr size_t kChunk = 16384;
  // Each buffer holds at most one chunk of 16384 bytes, and a side is read again after its buffer
  // has drained, so a slow receiver holds back its sender.
  std::vector<uint8_t> toSocket, toTLS;  // read but not yet written
  size_t toSocketOff = 0;
  // An EOF flag means that a side has sent its last byte; a closed flag means that this end has
  // been passed on to the side it names.
  bool tlsEOF = false, socketEOF = false, socketClosed = false, tlsClosed = false;
  bool tlsWantRead = false, tlsWantWrite = false;
  std::vector<uint8_t> buf(kChunk);
  Error result;
  auto sslFailure = [&](int rc, std::string_view what) -> Error {
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ) {
      tlsWantRead = true;
      return {};
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      tlsWantWrite = true;
      return {};
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Error::New(std::string(what) + ": unexpected EOF");
    return sslError(what);
  };
  while (!result && !(socketClosed && tlsClosed)) {
    if (ctx && ctx->isDone()) {
      result = ctx->err();
      break;
    }
    bool progress = false;
    tlsWantRead = tlsWantWrite = false;
    // LAN side: flush what the visitor sent.
    while (toSocketOff < toSocket.size()) {
      // A send may take part of the data: after 10000 of 16384 bytes the offset keeps the
      // remaining 6384 for later.
      ssize_t n = ::send(socket, toSocket.data() + toSocketOff, toSocket.size() - toSocketOff, MSG_NOSIGNAL);
      if (n > 0) {
        toSocketOff += static_cast<size_t>(n);
        progress = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      result = Error::FromErrno(errno, "write");
      break;
    }
    if (result) break;
    if (toSocketOff == toSocket.size()) {
      toSocket.clear();
      toSocketOff = 0;
      // The end is passed on after the last byte has left, and the other direction stays open.
      if (tlsEOF && !socketClosed) {
        ::shutdown(socket, SHUT_WR);
        socketClosed = true;
        progress = true;
      }
    }
    // Tunnel side: flush what the LAN host sent (SSL_write retries need the same buffer).
    if (!toTLS.empty()) {
      ERR_clear_error();
      int n = SSL_write(ssl, toTLS.data(), static_cast<int>(toTLS.size()));
      if (n > 0) {
        toTLS.clear();
        progress = true;
      } else if ((result = sslFailure(n, "write"))) {
        break;
      }
    }
    if (toTLS.empty() && socketEOF && !tlsClosed) {
      if ((result = tls.closeWrite())) break;
      tlsClosed = true;
      progress = true;
    }
    // Read more only where the previous chunk has gone out.
    if (!tlsEOF && toSocket.empty()) {
      ERR_clear_error();
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        toSocket.assign(buf.begin(), buf.begin() + n);
        progress = true;
      } else if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
        tlsEOF = true;
        progress = true;
      } else if ((result = sslFailure(n, "read"))) {
        break;
      }
    }
    if (!socketEOF && toTLS.empty()) {
      ssize_t n = ::recv(socket, buf.data(), buf.size(), 0);
      if (n > 0) {
        toTLS.assign(buf.begin(), buf.begin() + n);
        progress = true;
      } else if (n == 0) {
        socketEOF = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result = Error::FromErrno(errno, "read");
        break;
      }
    }
    // Goes round again until a whole pass moves nothing. Sleeping earlier could stall on decrypted
    // bytes inside OpenSSL, which poll on the socket does not show.
    if (progress) continue;
    // The tunnel waits for what OpenSSL asked for. The LAN socket is watched for input only while
    // toTLS is empty; otherwise a ready socket would keep waking the loop with nothing to do.
    short tlsEvents = static_cast<short>((tlsWantRead ? POLLIN : 0) | (tlsWantWrite ? POLLOUT : 0));
    short socketEvents = static_cast<short>((!socketEOF && toTLS.empty() ? POLLIN : 0) |
                                            (!toSocket.empty() ? POLLOUT : 0));
    pollfd fds[2] = {{tls.fd(), tlsEvents, 0}, {socket, socketEvents, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) result = Error::FromErrno(errno, "poll");
  }
  tls.abort();
  ::shutdown(socket, SHUT_RDWR);
  return result;
}

const Error ErrEOF = Error::Sentinel("EOF");

namespace {

const Error kShortBuffer = Error::New("short buffer");

// Reads exactly out.size() bytes; `got` tells how many arrived before a failure.
Error readFull(TLSStream& s, std::span<uint8_t> out, size_t& got) {
  got = 0;
  while (got < out.size()) {
    auto n = s.read(out.subspan(got));
    if (!n) return n.error();
    // An end before the first byte is orderly; after 1 of 2 header bytes it is a truncation.
    if (*n == 0) return got == 0 ? ErrEOF : Error::New("unexpected EOF");
    got += *n;
  }
  return {};
}

}  // namespace

Result<size_t> DatagramConn::Read(std::span<uint8_t> buf) {
  // Held for the whole frame, so two readers cannot take the header and payload of different
  // frames.
  std::lock_guard lk(readMu_);
  std::array<uint8_t, 2> header{};
  size_t got = 0;
  if (auto err = readFull(*stream_, header, got)) {
    if (err.sameAs(ErrEOF)) return Fail(ErrEOF);
    stream_->abort();
    return Fail(err);
  }
  // High byte first: 1, 44 is a length of 300. Zero is a valid empty datagram, not an end of
  // stream.
  size_t len = (size_t{header[0]} << 8) | header[1];
  // After a bad or partial frame the next boundary is unknown, so the stream is shut down.
  if (len > kMaxDatagram) {
    stream_->abort();
    return Fail(Error::New("oversized LAN pairing UDP frame"));
  }
  if (len <= buf.size()) {
    if (auto err = readFull(*stream_, buf.first(len), got); err) {
      stream_->abort();
      return Fail(err.sameAs(ErrEOF) ? Error::New("unexpected EOF") : err);
    }
    return len;
  }
  // The payload is read and dropped so that the next call starts at a header; a short buffer loses
  // this datagram but keeps the stream usable.
  std::vector<uint8_t> skip(len);
  if (auto err = readFull(*stream_, skip, got); err) {
    stream_->abort();
    return Fail(err.sameAs(ErrEOF) ? Error::New("unexpected EOF") : err);
  }
  return Fail(kShortBuffer);
}

Result<size_t> DatagramConn::Write(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxDatagram) return Fail(Error::New("oversized LAN pairing UDP datagram"));
  std::lock_guard lk(writeMu_);
  // A payload of 1500 bytes gets the header 5, 220. Header and payload go out under one lock so
  // that concurrent writers cannot mix their frames.
  const std::array<uint8_t, 2> header{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  if (auto err = stream_->writeAll(header)) {
    stream_->abort();
    return Fail(err);
  }
  if (auto err = stream_->writeAll(payload)) {
    stream_->abort();
    return Fail(err);
  }
  return payload.size();
}

// Runs a thread for each direction until one of them ends. Traffic either way extends a shared
// idle deadline, so a flow that talks in one direction stays open.
Error proxyUDP(const ContextPtr& ctx, DatagramConn& framed, int udp, Duration idle) {
  const Duration kIdle = idle;
  std::mutex touchMu;
  MonoTime udpDeadline;
  // Moves the deadline of both sides together: the UDP loop reads udpDeadline, and a TLS read
  // already waiting sees the new value through setDeadline.
  auto touch = [&] {
    std::lock_guard lk(touchMu);
    udpDeadline = std::chrono::steady_clock::now() + kIdle;
    framed.stream().setDeadline(udpDeadline);
  };
  auto udpDeadlineNow = [&] {
    std::lock_guard lk(touchMu);
    return udpDeadline;
  };
  touch();
  std::atomic<bool> stop{false};
  auto isTimeout = [](const Error& e) { return e.errnum() == ETIMEDOUT; };
  // LAN host -> visitor.
  auto fromUDP = [&]() -> Error {
    // The extra byte reveals an oversized datagram: recv cuts silently at the buffer size, so a
    // full buffer means that the limit was exceeded.
    std::vector<uint8_t> buf(kMaxDatagram + 1);
    for (;;) {
      if (stop) return Error::New("relay stopped");
      if (ctx && ctx->isDone()) return ctx->err();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(udpDeadlineNow() - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::FromErrno(ETIMEDOUT, "read udp");
      pollfd p{udp, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(100, left.count())));
      if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
      if (n <= 0) continue;
      // The LAN socket was shut down (its route lease ended): the relay ends.
      if (p.revents & (POLLHUP | POLLERR)) return ErrEOF;
      ssize_t got = ::recv(udp, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Error::FromErrno(errno, "read udp");
      }
      if (static_cast<size_t>(got) > kMaxDatagram) return Error::New("oversized LAN pairing UDP datagram");
      // Comes before the write, so that the write gets the full idle time as its deadline.
      touch();
      if (auto w = framed.Write({buf.data(), static_cast<size_t>(got)}); !w) return w.error();
    }
  };
  // Visitor -> LAN host.
  auto fromTLS = [&]() -> Error {
    std::vector<uint8_t> buf(kMaxDatagram + 1);
    for (;;) {
      auto n = framed.Read(buf);
      if (!n) return n.error();
      touch();
      ssize_t sent = ::send(udp, buf.data(), *n, MSG_NOSIGNAL);
      if (sent < 0) return Error::FromErrno(errno, "write udp");
      if (static_cast<size_t>(sent) != *n) return Error::New("short write");
    }
  };
  Error first, second;
  std::mutex resultMu;
  std::condition_variable resultCv;
  int results = 0;
  auto finish = [&](Error err) {
    std::lock_guard lk(resultMu);
    // The first result is taken as the cause; the second usually follows from the Close that ends
    // the other direction, so it is kept apart and not reported.
    if (results == 0) {
      first = err;
      stop = true;
      framed.Close();  // ends the other direction at once
    } else {
      second = err;
    }
    ++results;
    resultCv.notify_all();
  };
  std::thread a([&] { finish(fromUDP()); });
  std::thread b([&] { finish(fromTLS()); });
  // The threads use locals of this function by reference, so both must have ended before it
  // returns.
  a.join();
  b.join();
  framed.Close();
  // Cancellation outranks the threads' errors; an idle timeout or an orderly end counts as
  // success.
  if (ctx && ctx->isDone()) return ctx->err();
  auto normal = [&](const Error& e) { return !e || e.sameAs(ErrEOF) || errorIs(e, ErrEOF) || isTimeout(e); };
  if (!normal(first)) return first;
  return {};
}

}  // namespace tessaro::lanpair
