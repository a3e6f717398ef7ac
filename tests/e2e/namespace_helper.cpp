/*
 * Builds test plumbing that spans network namespaces. Sockets are made on a short-lived thread
 * inside the target namespace and stay attached to it, so other threads can use them afterwards. A
 * relay has one accepting thread and one further thread per connection, which returns to the home
 * namespace before connecting onwards. The accept and copy loops poll for at most 50 ms at a time,
 * so a changed flag is noticed without traffic. The resolver file is written before it is mounted.
 */
#include "e2e/namespace_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace tessaro::e2e {

fakes::LoopbackSocket boundSocket(const std::string& ns, int type, const std::string& address, uint16_t port,
                                  const std::string& device) {
  return inNamespace(ns, [&] {
    fakes::LoopbackSocket s;
    s.fd = UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!device.empty() &&
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0)
      return fakes::LoopbackSocket{};
    s.addr.sin_family = AF_INET;
    s.addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &s.addr.sin_addr);
    if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr) != 0) return fakes::LoopbackSocket{};
    if (type == SOCK_STREAM && ::listen(s.fd.get(), 16) != 0) return fakes::LoopbackSocket{};
    s.port = port;
    return s;
  });
}

// Opens thread-self rather than self because setns works per thread: the calling thread's
// namespace is the one wanted.
Relay::Relay(fakes::LoopbackSocket listener, uint16_t port)
    : listener_(std::move(listener)), port_(port), home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

// The accepting thread is joined first, since it appends to relays_; after that the list can be
// walked without a lock. home_ is closed last because relay threads still pass it to setns.
Relay::~Relay() {
  stop_ = true;
  thread_.join();
  for (auto& t : relays_) t.join();
  ::close(home_);
}

void Relay::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (refusing_) {
      ::close(c);
      continue;
    }
    ++accepted_;
    relays_.emplace_back([this, c] { relay(c); });
  }
}

void Relay::relay(int client) {
  // The way on to the server starts in the namespace the relay was made in.
  int server = -1;
  // Moves just this thread; the client socket keeps the namespace it came from.
  if (::setns(home_, CLONE_NEWNET) == 0) server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With cut_ at 2 this connection remembers 2; cutAll makes it 3 and the loop ends, while a later
  // connection starts from 3.
  const int generation = cut_.load();
  if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop_ && cut_.load() == generation) {
      if (::poll(p, 2, 50) <= 0) continue;
      // Any event counts, hang-up and error included, so recv reports the end. If both sides are
      // ready, the server waits for the next round.
      int from = (p[0].revents ? client : server), to2 = from == client ? server : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE and could kill the test process.
      if (n <= 0 || ::send(to2, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

namespace {

// The inode number identifies a mount namespace; 0 means it could not be read.
uint64_t mountNamespaceOf(const std::string& proc) {
  struct stat st {};
  return ::stat((proc + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

void acceptEach(const fakes::LoopbackSocket& listener, const std::atomic<bool>& stop,
                const std::function<void(UniqueFd)>& serve) {
  while (!stop) {
    pollfd p{listener.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    UniqueFd c(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c) serve(std::move(c));
  }
}

MachineResolvConf::MachineResolvConf(const std::vector<std::string>& servers) {
  const uint64_t mine = mountNamespaceOf("/proc/self");
  // Equal numbers mean a mount here would change the file for the whole machine.
  if (mine == 0 || mine == mountNamespaceOf("/proc/1")) return;
  char pattern[] = "/tmp/tessaro-e2e-resolv-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) return;
  ::close(fd);
  // Stored before set(), which writes to path_, and so that the destructor removes the file even
  // if a later step fails.
  path_ = pattern;
  if (!set(servers)) return;
  mounted_ = ::mount(path_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

MachineResolvConf::~MachineResolvConf() {
  // Detaching works even while some process still has the file open.
  if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  if (!path_.empty()) std::remove(path_.c_str());
}

bool MachineResolvConf::set(const std::vector<std::string>& servers) {
  std::ofstream out(path_, std::ios::trunc);
  for (const auto& s : servers) out << "nameserver " << s << "\n";
  // Flushing here makes write errors show in the result.
  return static_cast<bool>(out.flush());
}

}  // namespace tessaro::e2e
