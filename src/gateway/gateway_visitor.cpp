/*
 * Carries local TCP and UDP traffic from loopback ports to a paired gateway. Preparation recovers
 * the route manager; the start checks its input, loads the keys, routes the gateway's address into
 * the tunnel and only then opens the forwards, each with a closure that dials and authenticates
 * one stream per client. The runtime keeps one stop function per forward and runs these before it
 * stops the route manager. For UDP, a single receiving thread sorts datagrams by sender into short
 * queues, and a worker per sender relays between its queue and its stream.
 */
#include "gateway/gateway_visitor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <thread>

#include "base/lan_pair_config.h"
#include "control/route_sync_manager.h"
#include "gateway/gateway_pairing_accept.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_pairing_interface.h"
#include "runtime/channel.h"
#include "runtime/format.h"
#include "runtime/thread_group.h"

namespace tessaro {

namespace {

using namespace std::chrono_literals;

// While 64 sessions are alive, a datagram from a new sender is dropped; known senders carry on,
// and a place comes free when a session ends.
constexpr size_t kUDPSessions = 64;
// A worker reads its queue only after its stream is open. If a sender emits six datagrams before
// that, the first four wait and the last two are lost.
constexpr size_t kUDPQueue = 4;
constexpr auto kUDPIdle = 60s;

// Passes each call on unchanged, so the runtime depends on the small route interface and not on
// RouteSyncManager itself.
class RouteSyncVisitorRoute : public LANPairVisitorRoute {
 public:
  explicit RouteSyncVisitorRoute(std::unique_ptr<RouteSyncManager> m) : m_(std::move(m)) {}
  Error Recover() override { return m_->Recover(); }
  Error Start(const std::string& tun, const std::string& vpnIP, const std::vector<std::string>& protect) override {
    return m_->Start(tun, vpnIP, protect);
  }
  Error Apply(const ContextPtr& ctx, const std::vector<std::string>& prefixes) override { return m_->Apply(ctx, prefixes); }
  Error Stop() override { return m_->Stop(); }

 private:
  std::unique_ptr<RouteSyncManager> m_;
};

Result<UniqueFd> loopbackSocket(int type, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (type == SOCK_STREAM) {
    // Lets a restarted TCP forward bind its port again while old connections linger in TIME_WAIT.
    // UDP has no such state and goes without the option.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail(Error::FromErrno(errno, "bind"));
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) return Fail(Error::FromErrno(errno, "listen"));
  return fd;
}

// Both fields are in host byte order: converted on receipt and back again before sendto. The
// defaulted ordering makes the pair usable as a map key.
struct Peer {
  uint32_t address;
  uint16_t port;
  auto operator<=>(const Peer&) const = default;
};

// One local UDP peer's session: its pairing connection and the relay both ways.
void proxyLANPairUDP(const ContextPtr& ctx, int socket, Peer peer, Channel<std::vector<uint8_t>>& queue,
                     const LANPairOpen& open) {
  auto stream = open(ctx);
  if (!stream) return;
  lanpair::DatagramConn framed(std::move(*stream));
  // A thread sitting in Read does not look at ctx, so cancellation has to close the stream from
  // outside.
  StopFunc unhook = AfterFunc(ctx, [&framed] { framed.Close(); });
  // Traffic in either direction moves the deadline. If the last datagram passes at 10 s, the
  // stream expires at 70 s, Read fails, and the reply thread ends the session through repliesDone.
  auto touch = [&] { framed.stream().setDeadline(std::chrono::steady_clock::now() + kUDPIdle); };
  touch();
  std::atomic<bool> repliesDone{false};
  std::thread replies([&] {
    std::vector<uint8_t> buf(lanpair::kMaxDatagram + 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port);
    to.sin_addr.s_addr = htonl(peer.address);
    for (;;) {
      auto n = framed.Read(buf);
      if (!n) break;
      if (::sendto(socket, buf.data(), *n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) break;
      touch();
    }
    repliesDone = true;
  });
  while (!repliesDone && !ctx->isDone()) {
    // The short wait lets the loop notice repliesDone or a cancelled context even when the local
    // peer sends nothing more.
    auto received = queue.receiveFor(100ms);
    if (!received.value) continue;
    const auto& datagram = *received.value;
    auto written = framed.Write(datagram);
    if (!written || *written != datagram.size()) break;
    touch();
  }
  // Closing must come before the join: the reply thread may be blocked in Read and would otherwise
  // hold up the join until the idle deadline.
  framed.Close();
  replies.join();
  unhook();
}

}  // namespace

std::unique_ptr<LANPairVisitorRoute> newLANPairVisitorRoute(const HostPtr& host, const std::string& stateFile) {
  RouteSyncConfig section{true, "", stateFile};
  auto manager = std::make_unique<RouteSyncManager>(section, "lan-pair-visitor", RouteSyncManagerDeps{.host = host});
  return std::make_unique<RouteSyncVisitorRoute>(std::move(manager));
}

// The returned function owns the state, while the threads hold only a raw pointer to it. It must
// be called before its last copy is destroyed, because destroying a std::thread that is still
// joinable terminates the process.
std::function<void()> serveLANPairUDP(UniqueFd socket, LANPairOpen open) {
  struct State {
    UniqueFd socket;
    LANPairOpen open;
    ContextPtr ctx;
    CancelFunc cancel;
    std::mutex mu;
    std::map<Peer, std::shared_ptr<Channel<std::vector<uint8_t>>>> sessions;
    ThreadGroup workers;
    std::thread loop;
    std::once_flag stopped;
  };
  auto st = std::make_shared<State>();
  st->socket = std::move(socket);
  st->open = std::move(open);
  auto [ctx, cancel] = WithCancel(Background());
  st->ctx = ctx;
  st->cancel = cancel;
  st->loop = std::thread([s = st.get()] {
    // The spare byte exposes oversized input: recvfrom cuts a datagram to the buffer, so without
    // it one that is too long would look exactly as long as the maximum.
    std::vector<uint8_t> buf(lanpair::kMaxDatagram + 1);
    while (!s->ctx->isDone()) {
      pollfd p{s->socket.get(), POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      s->workers.reap();
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(s->socket.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      const Peer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      // Only local programs may use a forward, and never with more than
      // the largest datagram the relay can carry.
      if ((peer.address >> 24) != 127 || static_cast<size_t>(got) > lanpair::kMaxDatagram) continue;
      // The lock spans lookup, insertion and trySend, so a finishing worker cannot erase the entry
      // while the iterator is in use.
      std::lock_guard lk(s->mu);
      auto it = s->sessions.find(peer);
      if (it == s->sessions.end()) {
        if (s->sessions.size() >= kUDPSessions) continue;
        auto queue = std::make_shared<Channel<std::vector<uint8_t>>>(kUDPQueue);
        it = s->sessions.emplace(peer, queue).first;
        s->workers.start([s, peer, queue] {
          proxyLANPairUDP(s->ctx, s->socket.get(), peer, *queue, s->open);
          std::lock_guard lk2(s->mu);
          auto found = s->sessions.find(peer);
          // Comparing the queue makes sure a worker removes its own entry and no other. The
          // sender's next datagram then starts a new session.
          if (found != s->sessions.end() && found->second == queue) s->sessions.erase(found);
        });
      }
      (void)it->second->trySend(std::vector<uint8_t>(buf.begin(), buf.begin() + got));  // dropped when full
    }
    // The loop can also end on a socket error, so it cancels the workers itself. The mutex is not
    // held during the join, since each worker takes it to remove its entry.
    s->cancel();
    s->workers.joinAll();
  });
  return [st] {
    std::call_once(st->stopped, [&] {
      st->cancel();
      st->loop.join();
      // The socket is closed last because workers send replies through its descriptor until the
      // loop thread has joined them.
      st->socket = UniqueFd();
    });
  };
}

Error lanPairVisitorRuntime::listen(uint16_t localPort, const lanpair::Target& target, LANPairOpen open) {
  std::function<void()> stopFn;
  // Any protocol other than "tcp" is served as UDP.
  if (target.Protocol == "tcp") {
    auto listener = loopbackSocket(SOCK_STREAM, localPort);
    if (!listener) return Errorf("listen on paired TCP loopback port %d: %w", localPort, listener.error());
    stopFn = serveLANPairTCP(std::move(*listener), [open](const ContextPtr& ctx, UniqueFd& conn) {
      auto stream = open(ctx);
      if (!stream) return;  // the local connection is closed without a word
      (void)lanpair::ProxyTCP(ctx, **stream, conn.get());
    });
  } else {
    auto socket = loopbackSocket(SOCK_DGRAM, localPort);
    if (!socket) return Errorf("listen on paired UDP loopback port %d: %w", localPort, socket.error());
    stopFn = serveLANPairUDP(std::move(*socket), std::move(open));
  }
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(stopFn));
  return {};
}

Error lanPairVisitorRuntime::stop() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard lk(mu_);
    // The list is taken out under the lock but run outside it, as a UDP stop function blocks until
    // its threads have ended. A second call finds the list empty.
    all.swap(listeners_);
  }
  for (auto& f : all) f();
  return route_ ? route_->Stop() : Error();
}

Result<std::unique_ptr<lanPairVisitorRuntime>> prepareLANPairVisitor(const Config& config,
                                                                     std::unique_ptr<LANPairVisitorRoute> route) {
  if (!config.LANPairVisitor || !config.LANPairVisitor->enabled) return std::unique_ptr<lanPairVisitorRuntime>();
  auto runtime = std::make_unique<lanPairVisitorRuntime>(std::move(route));
  // When recovery fails, the runtime is destroyed on return, and its destructor still stops the
  // route manager. The route must not be null here, as route() dereferences it.
  if (auto err = runtime->route().Recover()) return Fail(err);
  return runtime;
}

// Checks and key loading come before the first route change, so a refusal there leaves no route to
// undo. Once the route manager has started, each later failure goes through runtime->stop() and
// reports both errors joined.
Error startLANPairVisitor(const Config& config, lanPairVisitorRuntime* runtime, const LANPairVisitorSession& session) {
  if (!config.LANPairVisitor || !config.LANPairVisitor->enabled) return {};
  const LANPairVisitorConfig& v = *config.LANPairVisitor;
  if (!runtime) return Error::New("LAN pairing visitor route was not prepared");
  auto gateway = parseLANPairEndpoint(v.gateway_endpoint);
  if (!gateway) return gateway.error();
  auto vpn = IPv4Addr::parse(session.vpnIP);
  if (!vpn || vpn->value == gateway->address.value) {
    return Error::New("paired gateway must have a different VPN IPv4 address");
  }
  if (session.tun.empty() || session.tunIndex < 1) return Error::New("cannot identify the visitor VPN interface");
  const Error closing = session.closing ? session.closing : Error::New("connection is closing");
  if (!session.tunnelServerAddress) return closing;
  const std::string& server = *session.tunnelServerAddress;
  // The last colon separates the port, so colons inside a bracketed address survive:
  // "[::ffff:a.b.c.d]:443" is reduced to "a.b.c.d". Without a colon the host stays empty and is
  // refused below, as is a name or a genuine IPv6 address.
  size_t colon = server.rfind(':');
  std::string host = colon == std::string::npos ? "" : server.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.starts_with("::ffff:")) host = host.substr(7);
  if (host.empty() || !IPv4Addr::parse(host)) return Error::New("cannot protect the underlying SSTP transport address");
  auto identity = loadOrCreateLANPairIdentity(session.dataDirectory);
  if (!identity) return identity.error();
  auto pinned = parseLANPairPublicKey(v.gateway_public_key);
  if (!pinned) return pinned.error();
  auto tls = lanpair::ClientTLS(identity->bytes(), *pinned);
  if (!tls) return tls.error();
  if (auto err = runtime->route().Start(session.tun, session.vpnIP, {host})) return err;
  {
    auto limit = WithTimeout(Background(), 15s);
    // The /32 sends the gateway's address alone through the tunnel and leaves the rest of its
    // network as it was.
    Error applied = runtime->route().Apply(limit.ctx, {gateway->address.toString() + "/32"});
    limit.cancel();
    if (applied) return Error::Join({applied, runtime->stop()});
  }
  // The closures below run for clients that arrive after this function has returned, so they
  // capture copies and not the caller's session or configuration.
  const IPv4Addr local = *vpn;
  const LANPairEndpoint gw = *gateway;
  const int index = session.tunIndex;
  const HostPtr tunnelHost = session.host;
  auto current = session.current;
  const lanpair::TLSConfigPtr config_ = *tls;
  for (const auto& f : v.forwards) {
    auto target = parseLANPairEndpoint(f.target);
    if (!target) return Error::Join({target.error(), runtime->stop()});
    lanpair::Target t{f.protocol, target->address, target->port};
    LANPairOpen open = [=](const ContextPtr& ctx) -> Result<std::unique_ptr<lanpair::TLSStream>> {
      // Asked again for each new client, so an open after the tunnel connection has ended fails
      // before dialling. An empty function counts as still live.
      if (current && !current()) return Fail(closing);
      // One limit covers dialling and the stream's set-up together: if the dial takes 4 s, 6 s
      // remain. It is cancelled once the stream is open and does not bound the relay.
      auto setup = WithTimeout(ctx ? ctx : Background(), 10s);
      auto conn = lanPairDial(setup.ctx, "tcp4", local, gw.address, gw.port, lanPairInterfaceControl(tunnelHost, index));
      if (!conn) {
        setup.cancel();
        return Fail(conn.error());
      }
      auto stream = lanpair::Open(setup.ctx, std::move(*conn), config_, t);
      setup.cancel();
      return stream;
    };
    // Earlier forwards already accept clients at this point, so if the third port cannot be bound,
    // the stop also ends the first two.
    if (auto err = runtime->listen(f.local_port, t, open)) return Error::Join({err, runtime->stop()});
  }
  return {};
}

}  // namespace tessaro
