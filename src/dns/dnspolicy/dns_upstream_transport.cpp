// The built-in exchanges of the upstream pool. Sockets are non-blocking and
// every wait is a short poll() that also watches the context, so a group
// query that has its answer can cancel the others and they return promptly.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/curl_host_pin.h"
#include "base/curl_trust.h"
#include "base/outbound_socket.h"
#include "base/physical_socket_pin.h"
#include "base/tls_trust.h"
#include "dns/dnspolicy/dns_upstream.h"
#include "platform/broken_pipe.h"
#include "runtime/dial_address.h"
#include "runtime/format.h"
#include "runtime/host_port.h"
#include "runtime/serial_dial.h"

namespace tessaro::dnspolicy {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

const Error& ioTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

// The context's deadline, else `fallback` from now (a caller that has just
// read the clock passes its reading, so the clock is not read again).
MonoTime deadlineFor(const ContextPtr& ctx, Duration fallback, std::optional<MonoTime> now = std::nullopt) {
  if (auto d = ctx->deadline()) return *d;
  return (now ? *now : std::chrono::steady_clock::now()) + fallback;
}

// Waits for `events` on fd until the deadline, in short slices so that a
// cancelled context ends the wait within ~20 ms.
Error waitFd(int fd, short events, MonoTime deadline, const ContextPtr& ctx) {
  while (true) {
    if (Error e = ctx->err()) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ioTimeout();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "poll");
  }
}

struct Binding {
  bool bound = false;
  sockaddr_storage local{};
  socklen_t localLen = 0;
  std::string localText;
  physicalSocketControl control;
  HostPtr host;
  std::vector<std::string> nameServers;
  std::string ownAddress;
};

// How a server given by name is looked up: of its name servers, from its
// source address, only for addresses of that address's family, and never
// of the proxy's own listening address (on a wildcard address, loopback is
// the proxy too).
NameQuery nameQuery(const Binding& b) {
  NameQuery q;
  q.servers = b.nameServers;
  q.localAddress = b.localText;
  if (b.bound) q.family = b.local.ss_family == AF_INET ? AF_INET : AF_UNSPEC;
  q.timeout = std::chrono::seconds(3);
  if (!b.ownAddress.empty()) {
    q.neverAsk.push_back(b.ownAddress);
    if (auto hp = splitHostPort(b.ownAddress); hp && (hp->first == "0.0.0.0" || hp->first == "::")) {
      q.neverAsk.push_back(joinHostPort("127.0.0.1", hp->second));
      q.neverAsk.push_back(joinHostPort("::1", hp->second));
    }
  }
  return q;
}

Result<Binding> socketBinding(const UpstreamSettings& s) {
  Binding b;
  b.control = s.Control;
  b.host = s.Host;
  b.nameServers = s.NameServers;
  b.ownAddress = s.OwnAddress;
  if (s.BindAddr.empty()) return b;
  const Error invalid = Error::New("invalid DNS upstream bind address");
  // An IPv6 address may name its zone ("fe80::1%en0").
  std::string text = s.BindAddr;
  unsigned zone = 0;
  if (const size_t pct = text.find('%'); pct != std::string::npos) {
    zone = ::if_nametoindex(text.substr(pct + 1).c_str());
    if (zone == 0) return Fail(invalid);
    text.resize(pct);
  }
  auto local = ipSocketAddress(text, 0);
  if (!local || (zone != 0 && local->family() != AF_INET6)) return Fail(invalid);
  if (zone != 0) reinterpret_cast<sockaddr_in6*>(&local->storage)->sin6_scope_id = zone;
  std::memcpy(&b.local, &local->storage, sizeof b.local);
  b.localLen = local->length;
  bool unspecified = false;
  if (b.local.ss_family == AF_INET) {
    unspecified = reinterpret_cast<sockaddr_in*>(&b.local)->sin_addr.s_addr == 0;
  } else {
    unspecified = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&b.local)->sin6_addr);
  }
  if (unspecified) return Fail(invalid);
  b.bound = true;
  b.localText = s.BindAddr;
  return b;
}

struct Remote {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The address of "host:port" when the host is an address literal of the
// family the socket is bound to (any family when unbound). Upstreams are
// nearly always literals: those skip the resolver.
std::optional<Remote> literalRemote(const std::string& host, const std::string& portText, const Binding& binding) {
  char* end = nullptr;
  const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port > 65535) return std::nullopt;
  Remote r;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&r.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
  if ((!binding.bound || binding.local.ss_family == AF_INET) && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    r.len = sizeof *v4;
    return r;
  }
  r.addr = {};
  if ((!binding.bound || binding.local.ss_family == AF_INET6) && host.find('%') == std::string::npos &&
      inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    r.len = sizeof *v6;
    return r;
  }
  return std::nullopt;
}

// The device a UDP socket for `destination` is bound to, asked before a
// socket is taken from the reserve so that the reserve's sockets come
// already bound to it: the pinned interface's (after its check, so that a
// changed interface says so before anything else fails), else the one the
// Mac's route stands for. Empty when the socket is bound by hand after all
// (a pin without a device answer, loopback, a route standing for no device,
// no usable route: bindOutbound then answers as it always does).
Result<PinnedDevice> reserveDevice(const Binding& binding, const physicalSocketControl& control,
                                   const sockaddr* destination) {
  if (control) {
    const auto* pin = control.target<PhysicalSocketPin>();
    if (!pin) return PinnedDevice{};
    return pin->device(destination->sa_family == AF_INET6 ? "udp6" : "udp4");
  }
  if (destination->sa_family != AF_INET) return PinnedDevice{};
  const IPv4Addr address{ntohl(reinterpret_cast<const sockaddr_in*>(destination)->sin_addr.s_addr)};
  if (address.isLoopback()) return PinnedDevice{};
  auto routes = (binding.host ? binding.host : processHost())->mac()->routeLookup();
  if (!routes) return PinnedDevice{};
  auto route = (*routes)->find(address.value);
  if (!route || route->device.empty()) return PinnedDevice{};
  return PinnedDevice{route->device, *routes};
}

// Creates (or, for UDP, takes from `reserve`), binds where it must leave
// and, for a stream, connects one socket to `remote`.
Result<Fd> openSocket(const ContextPtr& ctx, const Remote& remote, bool udp,
                      const Binding& binding, const physicalSocketControl& control, MonoTime deadline,
                      UdpSocketReserve* reserve) {
  const int family = remote.addr.ss_family;
  const auto* destination = reinterpret_cast<const sockaddr*>(&remote.addr);
  int reserved = -1;
  bool onDevice = false;  // the reserved socket is already bound where it leaves
  // The pinned interface's device, checked just now for the reserve.
  const PhysicalSocketPin* pin = nullptr;
  std::string pinnedDevice;
  if (udp && reserve) {
    auto device = reserveDevice(binding, control, destination);
    if (!device) {
      reserve->dropDeviceStocks();  // made for an interface that no longer passes
      return Fail(device.error());
    }
    // A reserved socket is fresh and already bound (port 0) to the same
    // local address, and to the same device when there is one.
    reserved = reserve->take(family, binding.bound ? reinterpret_cast<const sockaddr*>(&binding.local) : nullptr,
                             binding.bound ? binding.localLen : 0, device->device, device->version);
    onDevice = reserved >= 0 && !device->device.empty();
    if (control && !device->device.empty()) {
      pin = control.target<PhysicalSocketPin>();
      pinnedDevice = std::move(device->device);
    }
  }
  Fd fd(reserved >= 0 ? reserved : ::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "socket"));
  // Where the socket leaves is settled before its source address is bound,
  // so that a pinned interface whose address changed says so rather than
  // the bind failing on the address that is gone. A socket made here for
  // an interface that has just passed its check goes to its device
  // without a second check.
  if (!onDevice) {
    const int type = udp ? SOCK_DGRAM : SOCK_STREAM;
    if (Error e = pin ? pin->bind(fd.get(), pinnedDevice)
                      : bindOutbound(binding.host, control, fd.get(), destination, type))
      return Fail(e);
  }
  if (reserved < 0 && binding.bound &&
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&binding.local), binding.localLen) != 0) {
    return Fail(Error::FromErrno(errno, "bind"));
  }
  if (udp) {
    // UDP stays unconnected: each socket carries one query, sent with
    // sendto, and answers are checked against the server's address on
    // receipt. Connecting would only cost the serving thread another call
    // per query. ICMP errors (a closed port) still end the wait at once.
    if (reserved < 0 && !UdpSocketReserve::reportErrors(fd.get(), family)) {
      return Fail(Error::FromErrno(errno, "setsockopt"));
    }
    return fd;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote.addr), remote.len) != 0) {
    if (errno != EINPROGRESS) return Fail(Error::FromErrno(errno, "connect"));
    if (Error e = waitFd(fd.get(), POLLOUT, deadline, ctx)) return Fail(e);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return Fail(Error::FromErrno(soErr, "connect"));
  }
  return fd;
}

// The address an exchange with `up` sends to: its literal, else the first
// of its name's addresses (`known`, or those its lookup finds, waited for at
// most until `ctx` ends) of the family the socket is bound to.
Result<Remote> serverAddress(const ContextPtr& ctx, const SharedUpstream& up, const Binding& binding,
                             const std::vector<std::string>* known) {
  if (up.literal) return Remote{up.remote, up.remoteLen};
  if (!up.name) {
    auto at = parseDialAddress(up.settings.Addr);
    if (!at) return Fail(at.error());
    return Fail(Errorf("lookup %s: no address of the bound family", at->dialedHost()));
  }
  std::vector<std::string> found;
  if (!known) {
    auto got = up.name->wait(ctx);
    if (!got) return Fail(got.error());
    found = std::move(*got);
    known = &found;
  }
  for (const std::string& address : *known) {
    if (auto remote = literalRemote(address, up.port, binding)) return *remote;
  }
  return Fail(Errorf("lookup %s: no address of the bound family", up.name->host()));
}

// The addresses a stream exchange with `up` may connect to, in the order to
// try them: its literal, else its name's addresses (those its lookup finds,
// waited for at most until `ctx` ends) of the family the socket is bound
// to, the one that answered last first. `answer` gets the name's answer.
Result<std::vector<std::pair<std::string, Remote>>> streamAddresses(const ContextPtr& ctx, const SharedUpstream& up,
                                                                    const Binding& binding,
                                                                    std::vector<std::string>& answer) {
  if (up.literal) return std::vector<std::pair<std::string, Remote>>{{"", Remote{up.remote, up.remoteLen}}};
  if (!up.name) return Fail(serverAddress(ctx, up, binding, nullptr).error());
  auto found = up.name->wait(ctx);
  if (!found) return Fail(found.error());
  answer = std::move(*found);
  std::vector<std::pair<std::string, Remote>> out;
  for (std::string& address : up.answered ? up.answered->ordered(answer) : answer)
    if (auto remote = literalRemote(address, up.port, binding)) out.emplace_back(std::move(address), *remote);
  if (out.empty()) return Fail(Errorf("lookup %s: no address of the bound family", up.name->host()));
  return out;
}

// Byte stream over a plain socket or TLS, with deadline-bounded full reads
// and writes.
class Stream {
 public:
  Stream(int fd, SSL* ssl, MonoTime deadline, ContextPtr ctx) : fd_(fd), ssl_(ssl), deadline_(deadline), ctx_(std::move(ctx)) {}

  Error writeAll(ByteView data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n;
      short want = POLLOUT;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
        if (r > 0) {
          n = r;
        } else {
          int e = SSL_get_error(ssl_, r);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return tlsError(e);
          want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          n = -1;
          errno = EAGAIN;
        }
      } else {
        n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error::FromErrno(errno, "write");
      if (Error e = waitFd(fd_, want, deadline_, ctx_)) return e;
    }
    return {};
  }

  Error readFull(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
      ssize_t n;
      short want = POLLIN;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, out + done, static_cast<int>(len - done));
        if (r > 0) {
          n = r;
        } else {
          int e = SSL_get_error(ssl_, r);
          if (e == SSL_ERROR_ZERO_RETURN) return Error::New("EOF");
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return tlsError(e);
          want = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
          n = -1;
          errno = EAGAIN;
        }
      } else {
        n = ::recv(fd_, out + done, len - done, 0);
        if (n == 0) return Error::New(done == 0 ? "EOF" : "unexpected EOF");
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error::FromErrno(errno, "read");
      if (Error e = waitFd(fd_, want, deadline_, ctx_)) return e;
    }
    return {};
  }

  static Error tlsError(int sslErr) {
    unsigned long e = ERR_get_error();
    if (e != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      return Error::New(buf);
    }
    if (sslErr == SSL_ERROR_SYSCALL) return errno ? Error::FromErrno(errno) : Error::New("EOF");
    return Error::New(Sprintf("tls error %d", sslErr));
  }

 private:
  int fd_;
  SSL* ssl_;
  MonoTime deadline_;
  ContextPtr ctx_;
};

std::once_flag curlOnce;

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

bool sameLetters(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto l = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// The datagram carries the query's ID and, when it has a readable question,
// the same one. Too short to say: taken as it is, for the engine to judge.
bool answersQuery(ByteView query, ByteView answer) {
  if (answer.size() < 2 || query.size() < 2) return true;
  if (answer[0] != query[0] || answer[1] != query[1]) return false;
  // An answer nearly always repeats the question's bytes, at most with
  // other letter case: then both names are the same labels without reading
  // them (length bytes are below 'A', so they must match exactly).
  if (answer.size() >= 12 && answer[4] == 0 && answer[5] == 1) {
    if (auto end = uncompressedNameEnd(query, 12); end && *end + 4 <= query.size() && *end + 4 <= answer.size() &&
                                                sameLetters(query.data() + 12, answer.data() + 12, *end - 12)) {
      return std::memcmp(query.data() + *end, answer.data() + *end, 4) == 0;
    }
  }
  // The question of each, read into buffers this thread keeps, as every
  // answer an upstream sends is checked so.
  thread_local std::string queryName, answerName;
  auto question = [](ByteView msg, std::string& name) -> std::optional<size_t> {
    if (msg.size() < 12) return std::nullopt;
    auto next = readDnsName(msg, 12, name);
    if (!next || *next + 4 > msg.size()) return std::nullopt;
    return *next;
  };
  auto q = question(query, queryName);
  auto a = question(answer, answerName);
  if (!q || !a || answer[4] != 0 || answer[5] != 1) return true;
  return sameName(queryName, answerName) && std::memcmp(query.data() + *q, answer.data() + *a, 4) == 0;
}

}  // namespace

// Shared TLS settings for DoT and the DoH client's connection cache.
struct UpstreamPool::DohShared {
  SharedTrustStore roots;  // what DoT and DoH servers are verified against
  SSL_CTX* tls = nullptr;
  CURLSH* share = nullptr;
  std::once_flag shareOnce;
  std::mutex shareMu[CURL_LOCK_DATA_LAST];
  std::mutex tlsMu;

  ~DohShared() {
    if (share) curl_share_cleanup(share);
    if (tls) SSL_CTX_free(tls);
  }
};

// The curl library and its shared connection cache are set up on the
// first DNS-over-HTTPS exchange: a proxy without such upstreams never
// loads the TLS machinery behind them.
CURLSH* UpstreamPool::dohShare() {
  std::call_once(doh_->shareOnce, [this] {
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    doh_->share = curl_share_init();
    curl_share_setopt(doh_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(doh_->share, CURLSHOPT_USERDATA, doh_.get());
    curl_share_setopt(doh_->share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                        static_cast<DohShared*>(user)->shareMu[data].lock();
                      });
    curl_share_setopt(doh_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<DohShared*>(user)->shareMu[data].unlock();
    });
  });
  return doh_->share;
}

UpstreamPool::UpstreamPool(LogFunc logger, std::shared_ptr<SystemTrustStore> trust)
    : trust_(std::move(trust)), logger_(std::move(logger)), doh_(std::make_unique<DohShared>()) {}

Result<SharedTrustStore> UpstreamPool::verifyRoots(const ContextPtr& ctx) {
  {
    std::lock_guard lock(doh_->tlsMu);
    if (doh_->roots) return doh_->roots;
  }
  // Made outside the lock, so that each exchange waits for the process's
  // roots only as long as its own context lets it; the first one made is
  // kept.
  TrustRoots extra;
  if (!extraCAFile_.empty()) {
    auto loaded = loadCACertificates(extraCAFile_);
    if (!loaded) return Fail(loaded.error());
    extra = std::move(*loaded);
  }
  auto roots = clientTrustStore(ctx, extra, trust_);
  if (!roots) return Fail(roots.error());
  std::lock_guard lock(doh_->tlsMu);
  if (!doh_->roots) doh_->roots = std::move(*roots);
  return doh_->roots;
}

UpstreamPool::~UpstreamPool() { lookups_->Stop(); }

namespace {

// Sends the query from a fresh, non-blocking socket. A server given by name
// is sent to at `addresses` when given, else at those its lookup finds.
Result<Fd> sendUDPQuery(const ContextPtr& ctx, const SharedUpstream& up, ByteView request, MonoTime deadline,
                        UdpSocketReserve* reserve, Remote& peer, const std::vector<std::string>* addresses) {
  const UpstreamSettings& s = up.settings;
  if (up.bindError) return Fail(up.bindError);
  auto open = [&]() -> Result<Fd> {
    // The binding was worked out with the settings.
    Binding binding;
    binding.bound = up.bound;
    binding.local = up.local;
    binding.localLen = up.localLen;
    binding.host = s.Host;
    auto remote = serverAddress(ctx, up, binding, addresses);
    if (!remote) return Fail(remote.error());
    peer = *remote;
    return openSocket(ctx, peer, true, binding, s.Control, deadline, reserve);
  };
  auto fd = open();
  if (!fd) return Fail(Errorf("udp dial %s: %w", s.Addr, fd.error()));
  while (::sendto(fd->get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer.addr),
                  peer.len) < 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("udp write: %w", Error::FromErrno(errno, "write")));
    if (Error e = waitFd(fd->get(), POLLOUT, deadline, ctx)) return Fail(Errorf("udp write: %w", e));
  }
  return fd;
}

// One non-blocking read: nothing yet, the answer, or a read error. A
// datagram that is not the answer to this query (another ID or question)
// is dropped and the wait goes on, so an off-path forgery cannot stand in
// for the answer.
// Only datagrams from the server's own address and port count: the socket
// is not connected, and a reserved one may hold a datagram that arrived
// while it waited in the reserve.
bool fromPeer(const sockaddr_storage& from, socklen_t fromLen, const sockaddr* peer, socklen_t peerLen) {
  if (peerLen == 0) return true;
  if (from.ss_family != peer->sa_family || fromLen < peerLen) return false;
  if (from.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    auto* b = reinterpret_cast<const sockaddr_in*>(peer);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
  auto* b = reinterpret_cast<const sockaddr_in6*>(peer);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

std::optional<Result<ByteBuf>> receiveUDPAnswer(int fd, ByteView request, const sockaddr* peer, socklen_t peerLen) {
  uint8_t buf[UpstreamPool::kMaxResponse];
  while (true) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC: the datagram's whole length, so a longer answer is known
    // for what it is instead of passed on cut off.
    ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      if (!fromPeer(from, fromLen, peer, peerLen)) continue;
      // Too long to read whole: marked truncated (TC), so it is asked again
      // over TCP as any truncated answer is.
      if (static_cast<size_t>(n) > sizeof buf) {
        n = sizeof buf;
        buf[2] |= 0x02;
      }
      ByteView got(buf, static_cast<size_t>(n));
      if (answersQuery(request, got)) return Result<ByteBuf>(ByteBuf(got.begin(), got.end()));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<ByteBuf>(Fail(Errorf("udp read: %w", Error::FromErrno(errno, "read"))));
  }
}

}  // namespace

UdpExchange::~UdpExchange() {
  if (fd_ < 0) return;
  if (reserve_) {
    reserve_->retire(fd_);
  } else {
    ::close(fd_);
  }
}

std::optional<Result<ByteBuf>> UdpExchange::receive(ByteView request) {
  return receiveUDPAnswer(fd_, request, reinterpret_cast<const sockaddr*>(&peer_), peerLen_);
}

std::shared_ptr<const SharedUpstream> prepareUpstream(UpstreamSettings settings,
                                                      std::shared_ptr<NameLookupRunner> lookups) {
  auto up = std::make_shared<SharedUpstream>();
  up->settings = std::move(settings);
  const UpstreamSettings& s = up->settings;
  auto binding = socketBinding(s);
  if (!binding) {
    up->bindError = binding.error();
    return up;
  }
  up->bound = binding->bound;
  up->local = binding->local;
  up->localLen = binding->localLen;
  std::string host;
  if (s.Proto == UpstreamProto::doh && !s.Addr.empty()) {
    // A literal in a URL is pinned by nothing; curl connects to it.
    auto server = httpURLServer(s.Addr);
    if (!server || server->host.starts_with("[") || isIPLiteral(server->host)) return up;
    host = server->host;
    up->port = server->port;
  } else if (auto at = parseDialAddress(s.Addr)) {
    if (auto address = at->dialed()) {
      // Not of the bound source's family: no exchange can reach it, and
      // each says so.
      if (binding->bound && binding->local.ss_family != address->family()) return up;
      up->literal = true;
      std::memcpy(&up->remote, &address->storage, sizeof up->remote);
      up->remoteLen = address->length;
      return up;
    }
    host = at->host;
    up->port = std::to_string(at->port);
  } else {
    return up;
  }
  // Asked with the server's own binding, of the servers its group names for
  // it (never by this machine's resolver).
  up->name = std::make_shared<UpstreamName>(
      host,
      [host, query = nameQuery(*binding), on = s.Host, control = s.Control](const ContextPtr& ctx) {
        NameQuery q = query;
        q.bind = [on, control](int fd, const sockaddr* server, int type) {
          return bindOutbound(on, control, fd, server, type);
        };
        return (on ? on : processHost())->names().resolve(ctx, host, q);
      },
      std::move(lookups));
  up->answered = std::make_shared<AnsweredAddress>();
  return up;
}

Result<UdpStart> UpstreamPool::sendUDP(const ContextPtr& ctx, const UpstreamServerPtr& server,
                                       std::shared_ptr<const SharedUpstream> snap, ByteView request,
                                       const std::vector<std::string>* addresses, MonoTime start) {
  Remote peer;
  const MonoTime deadline = deadlineFor(ctx, std::chrono::seconds(3), start);
  auto fd = sendUDPQuery(ctx, *snap, request, deadline, reserve_.get(), peer, addresses);
  if (!fd) {
    server->recordFailure(std::chrono::system_clock::now());
    return Fail(fd.error());
  }
  UdpExchange ex(fd->release(), std::move(snap), start);
  // An IPv4 or IPv6 address: it fits the exchange's sockaddr_in6.
  std::memcpy(&ex.peer_, &peer.addr, std::min<size_t>(peer.len, sizeof ex.peer_));
  ex.peerLen_ = static_cast<socklen_t>(std::min<size_t>(peer.len, sizeof ex.peer_));
  ex.reserve_ = reserve_;
  UdpStart started;
  started.exchange.emplace(std::move(ex));
  return started;
}

Result<UdpStart> UpstreamPool::startUDP(const ContextPtr& ctx, const UpstreamServerPtr& server, ByteView request) {
  const MonoTime start = std::chrono::steady_clock::now();
  std::shared_ptr<const SharedUpstream> snap = server->shared();
  std::optional<std::vector<std::string>> known;
  if (snap->name && !snap->bindError) {
    known = snap->name->fresh(start);
    if (!known) {
      // The caller answers others meanwhile: its loop waits on the lookup.
      auto wait = snap->name->watch();
      if (!wait) {
        server->recordFailure(std::chrono::system_clock::now());
        return Fail(Errorf("udp dial %s: %w", snap->settings.Addr, wait.error()));
      }
      UdpStart waiting;
      waiting.name.emplace(UdpNameWait{std::move(snap), std::move(*wait)});
      return waiting;
    }
  }
  return sendUDP(ctx, server, std::move(snap), request, known ? &*known : nullptr, start);
}

Result<UdpStart> UpstreamPool::continueUDP(const ContextPtr& ctx, const UpstreamServerPtr& server, UdpNameWait wait,
                                           ByteView request) {
  auto outcome = wait.wait.outcome();
  if (!outcome) {
    UdpStart waiting;
    waiting.name.emplace(std::move(wait));
    return waiting;
  }
  if (!*outcome) {
    server->recordFailure(std::chrono::system_clock::now());
    return Fail(Errorf("udp dial %s: %w", wait.snapshot->settings.Addr, outcome->error()));
  }
  return sendUDP(ctx, server, wait.snapshot, request, &outcome->value(), wait.wait.started());
}

UpstreamQueryResult UpstreamPool::abandonUDP(const UpstreamServerPtr& server, const UdpNameWait& wait, Error err) {
  server->recordFailure(std::chrono::system_clock::now());
  return UpstreamQueryResult{{}, std::chrono::steady_clock::now() - wait.wait.started(), std::move(err)};
}

Result<ByteBuf> UpstreamPool::exchangeUDP(const ContextPtr& ctx, const SharedUpstream& up, ByteView request) {
  MonoTime deadline = deadlineFor(ctx, std::chrono::seconds(3));
  Remote peer;
  auto fd = sendUDPQuery(ctx, up, request, deadline, reserve_.get(), peer, nullptr);
  if (!fd) return Fail(fd.error());
  struct Retire {
    UdpSocketReserve* reserve;
    Fd& fd;
    ~Retire() {
      if (reserve) reserve->retire(fd.release());
    }
  } retire{reserve_.get(), *fd};
  while (true) {
    if (auto got = receiveUDPAnswer(fd->get(), request, reinterpret_cast<const sockaddr*>(&peer.addr), peer.len)) {
      return std::move(*got);
    }
    if (Error e = waitFd(fd->get(), POLLIN, deadline, ctx)) return Fail(Errorf("udp read: %w", e));
  }
}

namespace {

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The TLS settings of every DoT exchange: verification against `roots`,
// shared.
Result<SSL_CTX*> dotTLSContext(X509_STORE* roots) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> c(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!c) return Fail(Error::New("tls: cannot create context"));
  SSL_CTX_set1_cert_store(c.get(), roots);
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  return c.release();
}

// The TLS handshake of a DoT exchange on the connected `fd`, verifying
// `host` (a name, or an address literal against the certificate's
// addresses), bounded by `deadline` and `ctx`.
Result<SslPtr> dotHandshake(const ContextPtr& ctx, SSL_CTX* tls, int fd, const std::string& host, MonoTime deadline,
                            bool* peerFailed) {
  SslPtr ssl(SSL_new(tls), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  unsigned char ipbuf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, host.c_str(), ipbuf) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  while (true) {
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) return ssl;
    int e = SSL_get_error(ssl.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // A reset or a hang-up is this address's; what TLS itself refused
      // (the certificate) every address of the server would refuse.
      *peerFailed = e == SSL_ERROR_SYSCALL;
      Error cause = Stream::tlsError(e);
      long vr = SSL_get_verify_result(ssl.get());
      if (vr != X509_V_OK) cause = Error::New(std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr));
      return Fail(Errorf("dot tls handshake: %w", cause));
    }
    if (Error w = waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx)) {
      return Fail(Errorf("dot tls handshake: %w", w));
    }
  }
}

}  // namespace

Result<ByteBuf> UpstreamPool::exchangeStream(const ContextPtr& ctx, const SharedUpstream& up, ByteView request,
                                             bool tls) {
  const UpstreamSettings& s = up.settings;
  const char* word = tls ? "dot" : "tcp";
  auto binding = socketBinding(s);
  if (!binding) return Fail(binding.error());
  MonoTime deadline = deadlineFor(ctx, tls ? std::chrono::seconds(5) : std::chrono::seconds(3));
  auto dialFailed = [&](const Error& cause) { return Errorf("%s dial %s: %w", word, s.Addr, cause); };
  std::vector<std::string> answer;
  auto targets = streamAddresses(ctx, up, *binding, answer);
  if (!targets) return Fail(dialFailed(targets.error()));

  SSL_CTX* tlsContext = nullptr;
  if (tls) {
    ignoreBrokenPipeSignal();
    // The roots the process holds: reading the system's bundle again would
    // cost the first query of every proxy a few hundred milliseconds.
    auto roots = verifyRoots(ctx);
    if (!roots) return Fail(Errorf("dot tls handshake: %w", roots.error()));
    std::lock_guard lock(doh_->tlsMu);
    if (!doh_->tls) {
      auto made = dotTLSContext(roots->get());
      if (!made) return Fail(Errorf("dot tls handshake: %w", made.error()));
      doh_->tls = *made;
    }
    tlsContext = doh_->tls;
  }

  // Each address of a name in turn, as the server dial does; the exchange
  // itself then has what is left of the deadline.
  std::optional<Fd> fd;
  SslPtr ssl(nullptr, SSL_free);
  auto connected = serialDial(ctx, targets->size(), deadline, [&](size_t i, std::optional<MonoTime> connectBy) -> DialAttempt {
    if (!connectBy) return {dialFailed(ioTimeout())};
    auto opened = openSocket(ctx, (*targets)[i].second, false, *binding, binding->control, *connectBy, nullptr);
    if (!opened) return {dialFailed(opened.error())};
    if (tls) {
      bool peerFailed = false;
      // The address reached (its name, or its address in canonical text)
      // is what the certificate must name.
      auto session = dotHandshake(ctx, tlsContext, opened->get(), parseDialAddress(s.Addr)->dialedHost(), deadline,
                                  &peerFailed);
      if (!session) return {session.error(), DialStage::Handshake, !peerFailed};
      ssl = std::move(*session);
    }
    fd.emplace(std::move(*opened));
    return {};
  });
  if (!connected) return Fail(connected.error());
  if (up.answered && !up.literal) up.answered->remember((*targets)[*connected].first, answer);

  Stream stream(fd->get(), ssl.get(), deadline, ctx);
  ByteBuf framed;
  framed.reserve(request.size() + 2);
  framed.push_back(static_cast<uint8_t>(request.size() >> 8));
  framed.push_back(static_cast<uint8_t>(request.size()));
  framed.insert(framed.end(), request.begin(), request.end());
  if (Error e = stream.writeAll(framed)) return Fail(Errorf("%s write: %w", word, e));
  uint8_t lenBuf[2];
  if (Error e = stream.readFull(lenBuf, 2)) return Fail(Errorf("%s read length: %w", word, e));
  size_t len = (size_t{lenBuf[0]} << 8) | lenBuf[1];
  if (len == 0 || len > kMaxResponse) return Fail(Errorf("%s invalid response length: %d", word, len));
  ByteBuf resp(len);
  if (Error e = stream.readFull(resp.data(), len)) return Fail(Errorf("%s read response: %w", word, e));
  if (ssl) SSL_shutdown(ssl.get());
  return resp;
}

namespace {

struct DohTransfer {
  ByteBuf body;
  ContextPtr ctx;
};

size_t dohWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<DohTransfer*>(user);
  size_t n = size * nmemb;
  size_t room = UpstreamPool::kMaxResponse - std::min(UpstreamPool::kMaxResponse, t->body.size());
  t->body.insert(t->body.end(), data, data + std::min(n, room));
  return n;  // the rest is dropped, not an error
}

int dohProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<DohTransfer*>(user)->ctx->isDone() ? 1 : 0;
}

}  // namespace

Result<ByteBuf> UpstreamPool::exchangeDoH(const ContextPtr& ctx, const SharedUpstream& up, ByteView request) {
  const UpstreamSettings& s = up.settings;
  auto binding = socketBinding(s);
  if (!binding) return Fail(binding.error());

  CURLSH* share = dohShare();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, s.Addr.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Errorf("doh create request: %w", Error::New(curl_url_strerror(rc))));
  }
  // A bound server given by name is found by its own lookup, through the
  // same binding (its name's bootstrap): curl is handed the addresses.
  const bool bound = binding->bound || static_cast<bool>(binding->control);

  auto roots = verifyRoots(ctx);
  if (!roots) return Fail(Errorf("doh request: %w", roots.error()));
  TrustedCurl easy(std::move(*roots));
  if (!easy.get()) return Fail(Errorf("doh create request: %w", Error::New("curl_easy_init failed")));
  DohTransfer t{{}, ctx};
  const OutboundSockets sockets(binding->host, binding->control);
  CurlHostPin pinned(easy.get());
  if (up.name) {
    auto found = up.name->wait(ctx);
    if (!found) return Fail(Errorf("doh request: %w", ctx->err() ? ctx->err() : found.error()));
    if (Error err = pinned.pin(up.name->host(), up.port, *found)) return Fail(Errorf("doh request: %w", err));
  } else if (Error err = pinned.pinURL(s.Addr, sockets, ctx)) {
    return Fail(Errorf("doh request: %w", err));
  }
  CurlSocketOpener opener(easy.get(), sockets);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/dns-message"));
  headers.reset(curl_slist_append(headers.release(), "Accept: application/dns-message"));

  Duration limit = std::chrono::seconds(5);
  if (auto d = ctx->deadline()) limit = std::min<Duration>(limit, *d - std::chrono::steady_clock::now());
  long limitMs = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(request.data()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dohWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, dohProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (bound) {
    // A bound exchange keeps its connection to itself and closes it after.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    std::string iface;
    if (binding->bound) {
      iface = "host!" + binding->localText;
      curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      Error cause = opener.error() ? opener.error() : (ctx->isDone() ? ctx->err() : Error::New(curl_easy_strerror(rc)));
      return Fail(Errorf("doh request: %w", cause));
    }
  } else {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 10L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      Error cause = opener.error() ? opener.error() : (ctx->isDone() ? ctx->err() : Error::New(curl_easy_strerror(rc)));
      return Fail(Errorf("doh request: %w", cause));
    }
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail(Errorf("doh status: %d", status));
  return std::move(t.body);
}

}  // namespace tessaro::dnspolicy
