// The relay through a real TLS connection, both directions, against its
// floors and against plain one-packet-per-record TLS, all in the same run,
// taking turns.
//
//   send:    tun -> relay (frame in place, one TLS write) -> TLS 1.3 -> a sink that decrypts
//   receive: a source that encrypts one SSTP packet per record -> TLS 1.3 -> frame reader ->
//            message loop -> PPP dispatch -> tun write
//
// The floors do what the relay must do per packet and nothing else, on the
// same kind of device: sending, one read() from a real TUN device kept full
// by the same UDP flood, then one SSL_write of the same 1408 bytes (SSTP and
// PPP headers in front of the packet); receiving, SSL_read of the same
// records (reading ahead, as the relay's connection does) and one write()
// of each packet to a real TUN device. Delivery into a TUN device is
// counted by the device's own rx_packets.
//
// The plain baselines are the same TLS connection set-up (loopback TCP,
// TLS 1.3, TLS_AES_256_GCM_SHA384) with a blocking SSL_write of one
// 1400-byte packet per record on one side and a plain SSL_read loop on the
// other; the receive direction is also compared with an SSL_read loop that
// reads ahead.
//
// The program moves itself into a network namespace of its own (it must run
// as root), so every packet stays on that namespace's loopback and tun
// device. The tun devices are real ones (the production TunInterface over
// Linux TUN): in the send direction a UDP sender floods the device with
// 1400-byte IPv4 packets, as applications on the host would, and the relay
// reads them off the device one by one; in the receive direction the
// kernel takes each packet the relay writes.
//
// Allocations: operator new is replaced in this program and counted in
// steady state (after a warm-up) for the packets of one measured run; the
// TLS library allocates with malloc and is not counted, so the figure is
// the allocations of our code per packet.
//
// Usage: relay_tls_throughput [packets per run, default 50000] [runs, default 5] [send|receive] [profile]
// With "profile" only the relay runs (for perf or callgrind).
// Run it pinned, e.g. taskset -c 2-7, on an optimised build.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "platform/linux_tun.h"
#include "platform/mac_host_sim.h"
#include "runtime/ipv4.h"
#include "tunnel/client.h"
#include "tunnel/dataplane/data_relay.h"
#include "tunnel/dataplane/utun.h"
#include "socket_pair_tun.h"
#include "tunnel/ppp/ppp_message_loop.h"
#include "tunnel/ppp_session.h"
#include "tunnel/sstp/sstp_wire.h"

// ---- counting allocator -------------------------------------------------

namespace {
std::atomic<uint64_t> gAllocations{0};
}

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tessaro {
namespace {


using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1400;

// Processor time in seconds: of a thread, of the calling thread, of the process.
double cpuOf(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double threadCpu(std::thread& t) {
  clockid_t clock;
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
  return cpuOf(clock);
}
constexpr size_t kSstpPacket = kSstpDataHeaderLen + kRelayFramePrefix.size() + kPacket;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "relay_tls_throughput: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// ---- TLS set-up ---------------------------------------------------------

SSL_CTX* serverContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) die("key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (!X509_sign(cert, key, EVP_sha256())) die("sign");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) die("server cert");
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

std::shared_ptr<SSL_CTX> clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

// A loopback listener whose one accepted connection is served by `serve`
// with a blocking server-side SSL.
class TlsPeer {
 public:
  template <typename Serve>
  TlsPeer(SSL_CTX* ctx, Serve serve) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 1) != 0)
      die("listen");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ctx, serve] {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) serve(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TlsPeer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  uint16_t port() const { return port_; }
  double cpu() { return threadCpu(thread_); }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A plain blocking TLS client connection.
struct PlainClient {
  explicit PlainClient(uint16_t port, SSL_CTX* ctx) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("client handshake");
  }
  ~PlainClient() {
    SSL_free(ssl);
    ::close(fd);
  }
  SSL* ssl = nullptr;
  int fd = -1;
};

// Reads and decrypts until the peer closes; counts plaintext bytes.
void sinkAll(SSL* ssl, std::atomic<uint64_t>& bytes) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    size_t got = 0;
    if (SSL_read_ex(ssl, buf.data(), buf.size(), &got) != 1) return;
    bytes.fetch_add(got, std::memory_order_release);
  }
}

void waitFor(const std::atomic<uint64_t>& value, uint64_t target) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (value.load(std::memory_order_acquire) < target) {
    if (Clock::now() > limit) die("a run did not finish within 60 s (packets lost?)");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::vector<uint8_t> ipv4Packet() {
  std::vector<uint8_t> p(kPacket, 0xAB);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(kPacket >> 8);
  p[3] = static_cast<uint8_t>(kPacket);
  return p;
}

double gbits(uint64_t packets, Clock::duration d) {
  return static_cast<double>(packets * kPacket * 8) / std::chrono::duration<double>(d).count() / 1e9;
}

size_t rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  return 0;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die(command.c_str());
}

// Packets the kernel took from a TUN device's writer, from this network
// namespace's /proc/net/dev (sysfs shows the namespace it was mounted in).
// Read without allocating: the waits that poll it run while allocations
// are counted.
uint64_t tunRxPackets(const std::string& device) {
  char text[16384];
  const int fd = ::open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t have = 0;
  for (ssize_t n; have < sizeof text - 1 && (n = ::read(fd, text + have, sizeof text - 1 - have)) > 0;) have += static_cast<size_t>(n);
  ::close(fd);
  text[have] = '\0';
  for (char* line = text; line && *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = '\0';
    while (*line == ' ') ++line;
    if (std::strncmp(line, device.c_str(), device.size()) == 0 && line[device.size()] == ':') {
      char* at = line + device.size() + 1;
      std::strtoull(at, &at, 10);  // bytes
      return std::strtoull(at, nullptr, 10);
    }
    line = next;
  }
  return 0;
}

void waitForRx(const std::string& device, uint64_t target) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (tunRxPackets(device) < target) {
    if (Clock::now() > limit) die("a run did not deliver its packets within 60 s");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Applications on the host: UDP datagrams of 1372 bytes (IPv4 packets of
// 1400) to `to`, an address routed into a tun device, sent as fast as they
// go, so the device always has a packet waiting, as on a saturated link.
// What the reader has no time for, the device drops.
class Flood {
 public:
  explicit Flood(const char* to) {
    thread_ = std::thread([this, to] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9);
      inet_pton(AF_INET, to, &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("udp connect");
      std::vector<uint8_t> payload(kPacket - 28, 0xAB);
      while (!stop_.load(std::memory_order_relaxed)) (void)::send(fd, payload.data(), payload.size(), 0);
      ::close(fd);
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  double cpu() { return threadCpu(thread_); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TUN device for a floor, up, with 10.98.0.0/24 routed to it.
std::unique_ptr<LinuxTunDevice> floorTun() {
  auto dev = LinuxTunDevice::Open();
  if (!dev) die(dev.error().message().c_str());
  run("ip addr add 10.98.0.1/24 dev " + (*dev)->name() + " && ip link set dev " + (*dev)->name() + " up");
  return std::move(*dev);
}

// Waits for the descriptor to be readable (or writable).
void waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  (void)::poll(&p, 1, 100);
}

// The program's PPP engine, in its data phase without a negotiation.
class DataPhaseEngine : public PPPSessionEngine {
 public:
  using PPPSessionEngine::PPPSessionEngine;
  PPPPhase phase() const override { return PPPPhaseDataTransfer; }
};

PppEngineFactory dataPhaseEngine() {
  return [](Harborline& session, const std::string& username, const std::string& password) -> PppEnginePtr {
    return std::make_shared<DataPhaseEngine>(session, username, password);
  };
}

// ---- the session under test ---------------------------------------------

// A connected session over a real TLS connection with its tun device on a
// datagram socket pair; `peer` is the host's end of the device.
struct Session {
  enum class Device { kSocketPair, kLinuxTun };
  Session(uint16_t port, Device device) : config(DefaultConfig()) {
    config.LogLevel = "info";
    config.ServerHost = "127.0.0.1";
    SessionDeps deps;
    deps.pppFactory = dataPhaseEngine();
    session = NewHarborlineFromConfig(config, deps);
    TlsClientSettings settings;
    settings.ctx = clientContext();
    settings.serverName = "127.0.0.1";
    settings.verify = false;
    auto dialed = dialTLS(Background(), "127.0.0.1", port, settings, std::chrono::seconds(5));
    if (!dialed) die(dialed.error().message().c_str());
    conn = *dialed;
    auto attempt = session->beginConnectAttempt([] {});
    session->attachConnectingConn(attempt, conn);
    session->promoteConnectingConn(attempt, conn, std::make_shared<BufferedReader>(conn, 32768));
    session->finishConnectAttempt(attempt);
    {
      std::unique_lock lock(session->mutex);
      session->connected = true;
    }
    engine = session->getPPPManager();
    // The interface commands go to a simulated Mac of this process alone.
    host = std::make_shared<Host>(std::make_shared<MacHostSimulator>(machost::State{}));
    TunInterfaceDeps tunDeps{.host = host};
    if (device == Device::kSocketPair) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
      int size = 4 << 20;
      for (int fd : sv) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      peer = sv[1];
      tunDeps.device = std::make_shared<SocketPairDevice>(sv[0]);
    }
    tun = std::make_shared<TunInterface>("utun", 1450, nullptr, std::move(tunDeps));
    if (tun->Create()) die("tun");
    if (device == Device::kLinuxTun) {
      if (tun->Configure(*IPv4Addr::parse("10.99.0.1"), std::nullopt, 1500)) die("tun configure");
      // The tun is named as the Mac names it (utunN); the kernel knows its device by another name.
      kernelName = host->realDevice(tun->GetName()).value_or("");
      if (kernelName.empty()) die("no device stands for the tun");
      run("ip route add 10.99.0.0/24 dev " + kernelName);
    }
    session->publishConfiguredTUN(engine, tun);
  }
  ~Session() {
    {
      std::unique_lock lock(session->mutex);
      session->connected = false;
    }
    (void)tun->Close();
    conn->close();
    if (peer >= 0) ::close(peer);
  }

  Config config;
  std::shared_ptr<Harborline> session;
  ConnPtr conn;
  PppEnginePtr engine;
  std::shared_ptr<Host> host;
  std::shared_ptr<TunInterface> tun;
  std::string kernelName;  // the kernel's name of the tun device (kLinuxTun)
  int peer = -1;
};

struct Figures {
  double gbps = 0;
  double allocsPerPacket = 0;
  // Processor time per packet of the side under test: the process's, less
  // the peer's, the flood's and the waiting main thread's.
  double cpuUsPerPacket = 0;
};

// Processor time of the process less that of the threads that are not the
// side under test, taken at the start and the end of a measured run.
class SideCpu {
 public:
  template <typename... Others>
  double now(Others&... others) {
    double t = cpuOf(CLOCK_PROCESS_CPUTIME_ID) - cpuOf(CLOCK_THREAD_CPUTIME_ID);
    ((t -= others.cpu()), ...);
    return t;
  }
};

double perPacketUs(double seconds, uint64_t packets) { return seconds * 1e6 / static_cast<double>(packets); }

// ---- send direction -----------------------------------------------------

double plainSend(SSL_CTX* serverCtx, uint64_t packets) {
  std::atomic<uint64_t> got{0};
  auto clientCtx = clientContext();
  TlsPeer sink(serverCtx, [&](SSL* ssl) { sinkAll(ssl, got); });
  PlainClient client(sink.port(), clientCtx.get());
  const auto p = ipv4Packet();
  const auto start = Clock::now();
  for (uint64_t i = 0; i < packets; ++i) {
    size_t put = 0;
    if (SSL_write_ex(client.ssl, p.data(), p.size(), &put) != 1) die("plain write");
  }
  waitFor(got, packets * kPacket);
  const auto took = Clock::now() - start;
  SSL_shutdown(client.ssl);
  ::shutdown(client.fd, SHUT_RDWR);
  return gbits(packets, took);
}

Figures relaySend(SSL_CTX* serverCtx, uint64_t packets, size_t* rss) {
  std::atomic<uint64_t> got{0};
  TlsPeer sink(serverCtx, [&](SSL* ssl) { sinkAll(ssl, got); });
  Session s(sink.port(), Session::Device::kLinuxTun);
  auto relay = NewDataRelay(s.tun, *s.session, false, nullptr);

  auto apps = std::make_unique<Flood>("10.99.0.2");
  const uint64_t warm = std::min<uint64_t>(packets / 10, 5000);

  if (relay->Start()) die("relay start");
  waitFor(got, warm * kSstpPacket);
  const uint64_t startBytes = got.load();
  const uint64_t allocsBefore = gAllocations.load();
  SideCpu side;
  const double cpuBefore = side.now(sink, *apps);
  const auto start = Clock::now();
  waitFor(got, startBytes + packets * kSstpPacket);
  const auto took = Clock::now() - start;
  const double cpu = side.now(sink, *apps) - cpuBefore;
  const uint64_t allocs = gAllocations.load() - allocsBefore;
  if (rss) *rss = rssKiB();
  apps.reset();
  relay->Stop();
  (void)s.tun->Close();
  relay->join();
  return {gbits(packets, took), static_cast<double>(allocs) / static_cast<double>(packets), perPacketUs(cpu, packets)};
}

// The send floor: one read() from a TUN device kept full, one SSL_write
// of the packet behind the relay's 8 header bytes.
Figures sendFloor(SSL_CTX* serverCtx, uint64_t packets) {
  std::atomic<uint64_t> got{0};
  auto clientCtx = clientContext();
  TlsPeer sink(serverCtx, [&](SSL* ssl) { sinkAll(ssl, got); });
  PlainClient client(sink.port(), clientCtx.get());
  auto tun = floorTun();
  Flood apps("10.98.0.2");
  std::atomic<bool> stop{false};
  std::thread floor([&] {
    std::vector<uint8_t> buf(8 + 1600);
    putSstpDataHeader(buf.data(), kRelayFramePrefix.size() + kPacket);
    std::copy(kRelayFramePrefix.begin(), kRelayFramePrefix.end(), buf.begin() + 4);
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::read(tun->fd(), buf.data() + 8, buf.size() - 8);
      if (n < 0) {
        if (errno == EAGAIN) waitFd(tun->fd(), POLLIN);
        continue;
      }
      size_t put = 0;
      if (SSL_write_ex(client.ssl, buf.data(), static_cast<size_t>(n) + 8, &put) != 1) die("floor write");
    }
  });
  const uint64_t warm = std::min<uint64_t>(packets / 10, 5000);
  waitFor(got, warm * kSstpPacket);
  const uint64_t startBytes = got.load();
  SideCpu side;
  const double cpuBefore = side.now(sink, apps);
  const auto start = Clock::now();
  waitFor(got, startBytes + packets * kSstpPacket);
  const auto took = Clock::now() - start;
  const double cpu = side.now(sink, apps) - cpuBefore;
  stop = true;
  floor.join();
  SSL_shutdown(client.ssl);
  ::shutdown(client.fd, SHUT_RDWR);
  return {gbits(packets, took), 0, perPacketUs(cpu, packets)};
}

// ---- receive direction --------------------------------------------------

// The source: one record per packet, `packets` of them after a start signal.
struct Source {
  std::atomic<uint64_t> toSend{0};
  std::atomic<bool> done{false};
  void serve(SSL* ssl, const std::vector<uint8_t>& record) {
    uint64_t sent = 0;
    while (!done.load()) {
      const uint64_t target = toSend.load(std::memory_order_acquire);
      if (sent >= target) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      size_t put = 0;
      if (SSL_write_ex(ssl, record.data(), record.size(), &put) != 1) return;
      ++sent;
    }
  }
};

// With `readAhead` the client reads whatever the socket holds (as the
// relay's connection does) instead of OpenSSL's default of one record
// header, then one body.
double plainReceive(SSL_CTX* serverCtx, uint64_t packets, bool readAhead) {
  Source source;
  const auto p = ipv4Packet();
  TlsPeer peer(serverCtx, [&](SSL* ssl) { source.serve(ssl, p); });
  auto clientCtx = clientContext();
  PlainClient client(peer.port(), clientCtx.get());
  SSL_set_read_ahead(client.ssl, readAhead ? 1 : 0);
  std::vector<uint8_t> buf(1 << 16);
  const auto start = Clock::now();
  source.toSend.store(packets, std::memory_order_release);
  uint64_t bytes = 0;
  while (bytes < packets * kPacket) {
    size_t got = 0;
    if (SSL_read_ex(client.ssl, buf.data(), buf.size(), &got) != 1) die("plain read");
    bytes += got;
  }
  const auto took = Clock::now() - start;
  source.done = true;
  ::shutdown(client.fd, SHUT_RDWR);
  return gbits(packets, took);
}

Figures relayReceive(SSL_CTX* serverCtx, uint64_t packets) {
  Source source;
  std::vector<uint8_t> record(kSstpDataHeaderLen);
  putSstpDataHeader(record.data(), kRelayFramePrefix.size() + kPacket);
  record.insert(record.end(), kRelayFramePrefix.begin(), kRelayFramePrefix.end());
  const auto p = ipv4Packet();
  record.insert(record.end(), p.begin(), p.end());
  TlsPeer peer(serverCtx, [&](SSL* ssl) { source.serve(ssl, record); });
  Session s(peer.port(), Session::Device::kLinuxTun);
  const std::string& device = s.kernelName;
  const uint64_t before = tunRxPackets(device);
  auto reader = s.session->acquireConnReader();
  if (!reader) die("reader");
  std::thread loop([&] {
    ProtocolErrorAccount account;
    (void)messageLoopFromReader(*s.session, *reader, account);
  });

  const uint64_t warm = std::min<uint64_t>(packets / 4, 20000);
  source.toSend.store(warm, std::memory_order_release);
  waitForRx(device, before + warm);
  const uint64_t allocsBefore = gAllocations.load();
  SideCpu side;
  const double cpuBefore = side.now(peer);
  const auto start = Clock::now();
  source.toSend.store(warm + packets, std::memory_order_release);
  waitForRx(device, before + warm + packets);
  const auto took = Clock::now() - start;
  const double cpu = side.now(peer) - cpuBefore;
  const uint64_t allocs = gAllocations.load() - allocsBefore;

  source.done = true;
  {
    std::unique_lock lock(s.session->mutex);
    s.session->connected = false;
  }
  s.session->closeSessionIO(s.session->currentConnSession());
  loop.join();
  return {gbits(packets, took), static_cast<double>(allocs) / static_cast<double>(packets), perPacketUs(cpu, packets)};
}

// The receive floor: SSL_read of the same records, reading ahead, and one
// write() of each packet to a TUN device.
Figures receiveFloor(SSL_CTX* serverCtx, uint64_t packets) {
  Source source;
  std::vector<uint8_t> record(kSstpDataHeaderLen);
  putSstpDataHeader(record.data(), kRelayFramePrefix.size() + kPacket);
  record.insert(record.end(), kRelayFramePrefix.begin(), kRelayFramePrefix.end());
  const auto p = ipv4Packet();
  record.insert(record.end(), p.begin(), p.end());
  TlsPeer peer(serverCtx, [&](SSL* ssl) { source.serve(ssl, record); });
  auto clientCtx = clientContext();
  PlainClient client(peer.port(), clientCtx.get());
  SSL_set_read_ahead(client.ssl, 1);
  auto tun = floorTun();
  const uint64_t before = tunRxPackets(tun->name());
  std::atomic<bool> stop{false};
  std::thread floor([&] {
    // Records arrive whole; the SSTP length field still cuts the stream.
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      size_t got = 0;
      if (SSL_read_ex(client.ssl, buf.data() + have, buf.size() - have, &got) != 1) return;
      have += got;
      size_t at = 0;
      while (have - at >= kSstpDataHeaderLen) {
        const size_t len = ((buf[at + 2] & 0x0F) << 8) | buf[at + 3];
        if (have - at < len) break;
        const size_t skip = kSstpDataHeaderLen + kRelayFramePrefix.size();
        while (::write(tun->fd(), buf.data() + at + skip, len - skip) < 0 && errno == EAGAIN) waitFd(tun->fd(), POLLOUT);
        at += len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  });
  const uint64_t warm = std::min<uint64_t>(packets / 4, 20000);
  source.toSend.store(warm, std::memory_order_release);
  waitForRx(tun->name(), before + warm);
  SideCpu side;
  const double cpuBefore = side.now(peer);
  const auto start = Clock::now();
  source.toSend.store(warm + packets, std::memory_order_release);
  waitForRx(tun->name(), before + warm + packets);
  const auto took = Clock::now() - start;
  const double cpu = side.now(peer) - cpuBefore;
  stop = true;
  source.done = true;
  ::shutdown(client.fd, SHUT_RDWR);
  floor.join();
  return {gbits(packets, took), 0, perPacketUs(cpu, packets)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace tessaro

int main(int argc, char** argv) {
  using namespace tessaro;
  const uint64_t packets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";  // "send" or "receive": that direction alone
  const bool profile = argc > 4 && std::string(argv[4]) == "profile";
  const bool doSend = only != "receive", doReceive = only != "send";
  std::signal(SIGPIPE, SIG_IGN);
  // A network namespace of our own: its loopback and tun devices carry
  // every packet of the benchmark.
  if (::unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET): run as root");
  run("ip link set lo up");
  SSL_CTX* serverCtx = serverContext();
  if (profile) {
    for (int r = 0; r < runs; ++r) {
      if (doSend) std::printf("send relay %.3f Gbit/s\n", relaySend(serverCtx, packets, nullptr).gbps);
      if (doReceive) std::printf("receive relay %.3f Gbit/s\n", relayReceive(serverCtx, packets).gbps);
    }
    SSL_CTX_free(serverCtx);
    return 0;
  }
  struct Direction {
    std::vector<double> relay, floor, plain, plainAhead, allocs, toFloor, toPlain, relayCpu, floorCpu, cpuToFloor;
  } out, in;
  size_t rss = 0;
  for (int r = 0; r < runs; ++r) {
    if (doSend) {
      const Figures fl = sendFloor(serverCtx, packets);
      const Figures f = relaySend(serverCtx, packets, r == 0 ? &rss : nullptr);
      out.floor.push_back(fl.gbps);
      out.floorCpu.push_back(fl.cpuUsPerPacket);
      out.relay.push_back(f.gbps);
      out.relayCpu.push_back(f.cpuUsPerPacket);
      out.allocs.push_back(f.allocsPerPacket);
      out.plain.push_back(plainSend(serverCtx, packets));
      out.toFloor.push_back(out.relay.back() / out.floor.back());
      out.cpuToFloor.push_back(out.floorCpu.back() / out.relayCpu.back());
      out.toPlain.push_back(out.relay.back() / out.plain.back());
      std::printf("run %d send:    relay %.3f Gbit/s %.2f us/packet (%.4f allocs/packet), floor %.3f Gbit/s %.2f us/packet, plain SSL_write %.3f\n",
                  r + 1, out.relay.back(), out.relayCpu.back(), out.allocs.back(), out.floor.back(), out.floorCpu.back(),
                  out.plain.back());
    }
    if (doReceive) {
      const Figures fl = receiveFloor(serverCtx, packets);
      const Figures f = relayReceive(serverCtx, packets);
      in.floor.push_back(fl.gbps);
      in.floorCpu.push_back(fl.cpuUsPerPacket);
      in.relay.push_back(f.gbps);
      in.relayCpu.push_back(f.cpuUsPerPacket);
      in.allocs.push_back(f.allocsPerPacket);
      in.plain.push_back(plainReceive(serverCtx, packets, false));
      in.plainAhead.push_back(plainReceive(serverCtx, packets, true));
      in.toFloor.push_back(in.relay.back() / in.floor.back());
      in.cpuToFloor.push_back(in.floorCpu.back() / in.relayCpu.back());
      in.toPlain.push_back(in.relay.back() / in.plain.back());
      std::printf("run %d receive: relay %.3f Gbit/s %.2f us/packet (%.4f allocs/packet), floor %.3f Gbit/s %.2f us/packet, plain SSL_read %.3f (read-ahead %.3f)\n",
                  r + 1, in.relay.back(), in.relayCpu.back(), in.allocs.back(), in.floor.back(), in.floorCpu.back(),
                  in.plain.back(), in.plainAhead.back());
    }
    std::fflush(stdout);
  }
  std::printf("packets per run: %llu x %zu bytes, TLS 1.3 TLS_AES_256_GCM_SHA384, medians of %d runs (ratios: median of the runs' ratios)\n",
              static_cast<unsigned long long>(packets), kPacket, runs);
  std::printf("us/packet: processor time of the side under test (the process's, less the peer's and the flood's)\n");
  if (doSend) {
    std::printf("send    (tun -> SSTP -> TLS): relay %.3f Gbit/s; %.2f of its floor's rate (%.3f: read() from a tun, SSL_write), %.2f of its processor time per packet (%.2f against %.2f us); %.2f of plain SSL_write (%.3f); allocations/packet %.4f\n",
                median(out.relay), median(out.toFloor), median(out.floor), median(out.cpuToFloor), median(out.floorCpu),
                median(out.relayCpu), median(out.toPlain), median(out.plain),
                *std::max_element(out.allocs.begin(), out.allocs.end()));
  }
  if (doReceive) {
    std::printf("receive (TLS -> SSTP -> tun): relay %.3f Gbit/s; %.2f of its floor's rate (%.3f: SSL_read, write() to a tun), %.2f of its processor time per packet (%.2f against %.2f us); %.2f of plain SSL_read (%.3f, read-ahead %.3f); allocations/packet %.4f\n",
                median(in.relay), median(in.toFloor), median(in.floor), median(in.cpuToFloor), median(in.floorCpu),
                median(in.relayCpu), median(in.toPlain), median(in.plain), median(in.plainAhead),
                *std::max_element(in.allocs.begin(), in.allocs.end()));
  }
  if (doSend) std::printf("process RSS with a connected session relaying (bench process, sink included): %.1f MB\n", rss / 1024.0);
  SSL_CTX_free(serverCtx);
  return 0;
}
