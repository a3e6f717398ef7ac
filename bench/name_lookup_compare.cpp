// The host's name lookup against getaddrinfo, asking the same local name
// server in the same run: a name of both families that the hosts file does
// not hold, answered at once by a server on 127.0.0.1:53 that this program
// runs. getaddrinfo finds that server in /etc/resolv.conf, which the
// benchmark replaces in a mount namespace of its own; the host's lookup
// finds it as the Mac's name server. Each lookup reads the hosts file
// first, opens its own sockets and asks A and AAAA.
//
// Run as root: build/bench/name_lookup_compare. It enters a private network
// and mount namespace (only loopback, its own resolv.conf) before anything
// else; nothing leaves the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/outbound_socket.h"
#include "platform/host.h"

namespace tessaro {
namespace {

constexpr const char* kName = "bench.lookup.test";

// Answers every A question with 192.0.2.7 and every AAAA with 2001:db8::7.
class LocalNameServer {
 public:
  LocalNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~LocalNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    uint8_t q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      size_t end = 12;
      while (end < static_cast<size_t>(n) && q[end] != 0) end += 1 + q[end];
      if (end + 4 >= static_cast<size_t>(n)) continue;
      const int type = q[end + 1] << 8 | q[end + 2];
      std::vector<uint8_t> r(q, q + end + 5);  // header and question only
      r[2] = 0x81, r[3] = 0x80, r[6] = 0, r[7] = 0, r[8] = r[9] = r[10] = r[11] = 0;
      if (type == 1 || type == 28) {
        r[7] = 1;
        r.insert(r.end(), {0xC0, 0x0C, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                           static_cast<uint8_t>(type == 1 ? 4 : 16)});
        if (type == 1) {
          r.insert(r.end(), {192, 0, 2, 7});
        } else {
          in6_addr v6{};
          ::inet_pton(AF_INET6, "2001:db8::7", &v6);
          r.insert(r.end(), v6.s6_addr, v6.s6_addr + 16);
        }
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LocalNameServer* server = nullptr;
HostPtr host;

void BM_HostLookup(benchmark::State& state) {
  const OutboundSockets sockets(host);
  for (auto _ : state) {
    auto found = sockets.lookup(Background(), kName);
    if (!found || found->size() != 2) state.SkipWithError(found ? "not both addresses" : found.error().message().c_str());
  }
}
BENCHMARK(BM_HostLookup)->UseRealTime();

void BM_Getaddrinfo(benchmark::State& state) {
  for (auto _ : state) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(kName, nullptr, &hints, &list);
    size_t count = 0;
    for (addrinfo* a = list; a; a = a->ai_next) ++count;
    if (list) ::freeaddrinfo(list);
    if (rc != 0 || count != 2) state.SkipWithError(rc != 0 ? gai_strerror(rc) : "not both addresses");
  }
}
BENCHMARK(BM_Getaddrinfo)->UseRealTime();

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

}  // namespace
}  // namespace tessaro

int main(int argc, char** argv) {
  using namespace tessaro;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || !loopbackUp()) {
    std::perror("private namespaces (run as root)");
    return 1;
  }
  char dir[] = "/tmp/tessaro-lookup-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string resolv = std::string(dir) + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1\n";
  // An old file, as a machine's resolv.conf is: one written this very
  // moment is read again at every question, by the host as by glibc.
  std::filesystem::last_write_time(resolv, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("mount resolv.conf");
    return 1;
  }
  LocalNameServer local;
  if (!local.ok()) return 1;
  server = &local;
  // The Mac's name server is the same local server.
  host = Host::open(std::string(dir) + "/simulated-mac.json");
  (void)host->mac()->update([](machost::State& st) {
    st.globalDNS = {"127.0.0.1"};
    return true;
  });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  host.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
