/*
 * Resets and inspects the simulated Mac, probes DNS and this process's resources, and runs a TCP
 * front for the peer. HostRig's queries about the Mac reopen the state file on each call, so they
 * pick up what other processes wrote. ServerFront accepts in one thread and gives each connection
 * a relay thread of its own; the eventfd stopFd_ wakes them to end, and mu_ guards the relay list
 * and the count of open relays.
 */
#include "e2e/host_rig_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/gui_profile_store.h"
#include "fakes/isolated_host_state.h"
#include "fakes/kill_point_table.h"
#include "fakes/tcp_pump.h"
#include "platform/mac_host_sim.h"
#include "fakes/eventually.h"

namespace tessaro::e2e {

namespace fs = std::filesystem;

// The call comes before the reads because both variables must be set by then: a std::string cannot
// be built from the null that getenv gives for an unset one.
HostRig::HostRig() {
  fakes::isolatedHostStateDir();
  statePath = std::getenv("TESSARO_MACHOST_STATE");
  stateDir = std::getenv("TESSARO_TEST_STATE_DIR");
}

void HostRig::reset(const std::string& scenario) {
  // A name that yields no seed falls back to a default State instead of failing.
  auto seed = machost::seedScenario(scenario);
  MacHostSimulator sim(statePath, seed ? *seed : machost::State{});
  (void)sim.setState(seed ? *seed : machost::State{});
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stateDir, ec)) {
    const std::string name = entry.path().filename().string();
    // Lock files stay because unlinking one that a process holds would let the next opener lock a
    // new file of the same name beside it.
    if (name.find(".lock") == std::string::npos) fs::remove_all(entry.path(), ec);
  }
}

machost::State HostRig::state() const {
  // As a process of the program opening it now sees it: standing on this
  // machine (mapped interfaces as their devices are, dead utuns gone).
  MacHostSimulator mac(statePath, machost::State{}, std::make_shared<LinuxMachineNetwork>());
  auto st = mac.state();
  // A failed read shows up as a default State, not as an error.
  return st ? *st : machost::State{};
}

Json HostRig::comparable() const {
  Json j = machost::toJson(state());
  j.erase("counters");
  j.erase("calls");
  return j;
}

std::vector<std::string> HostRig::addedRoutes() const {
  std::vector<std::string> out;
  for (const auto& r : state().extraRoutes) out.push_back(r.destination + " " + r.gateway + " " + r.interface);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> HostRig::serviceDNS(const std::string& service) const {
  machost::State st = state();
  const machost::NetworkService* s = st.findService(service);
  // The marker keeps a missing service from comparing equal to one whose DNS list is empty.
  return s ? s->dns : std::vector<std::string>{"<no such service>"};
}

std::vector<std::string> HostRig::stateFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stateDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".lock") == std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Config hostConfig(const SstpPeerSettings& peer) {
  Config c = peerConfig(peer, peer.frontPort);
  c.ServerHost = ServerFront::kAddress;
  c.VerifyCert = false;
  c.CACertFile.clear();
  return c;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return fakes::eventually(pred, limit);
}

std::string askA(uint16_t port, const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each label goes out behind its length: "a.bc" becomes 1 'a' 2 'b' 'c'. The name must have no
  // trailing dot, since the terminating zero is appended below with type A and class IN.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint8_t buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // An answer with a compressed name adds at least 16 bytes: name 2, type 2, class 2, TTL 4,
  // length 2, address 4. For "a.bc" the question is 22 bytes, so 38 are needed. A timed-out recv
  // gives -1 and returns here before buf is read. The address is taken from the last four bytes,
  // which assumes that an A record ends the message.
  if (n < static_cast<ssize_t>(q.size()) + 16 || (buf[7] | buf[6] << 8) == 0) return {};
  const uint8_t* a = buf + n - 4;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

int threadCount() {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task", ec)) ++n;
  return n;
}

// The count includes the descriptor the iteration itself holds open, so compare two counts instead
// of reading one as exact.
int openDescriptorCount() {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd", ec)) ++n;
  return n;
}

std::string describeThreadsAndDescriptors() {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out += "thread " + e.path().filename().string() + " " + name + "\n";
  }
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can close between the listing and this read; with an error code the line just
    // gets an empty target instead of an exception.
    std::error_code linkError;
    out += "fd " + e.path().filename().string() + " -> " + fs::read_symlink(e.path(), linkError).string() + "\n";
  }
  return out;
}

std::vector<std::string> tunDevices() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("utun") || name.starts_with("tun")) out.push_back(name);
  }
  return out;
}

}  // namespace tessaro::e2e

namespace tessaro::e2e {

ServerFront::ServerFront(uint16_t port) : port_(port) {
  // "replace" succeeds when the address is already there, so fronts can follow one another. The
  // exit status is ignored; a missing address normally shows as a failed bind and ok() being
  // false.
  std::system((std::string("ip addr replace ") + kAddress + "/32 dev lo >/dev/null 2>&1").c_str());
  start();
}

bool ServerFront::start() {
  if (listenFd_ >= 0) return true;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without this, a start() soon after stop() could fail to bind while old connections linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  ::inet_pton(AF_INET, kAddress, &a.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] {
    for (;;) {
      // The stop event is polled but not read here, so it stays readable for the relays that were
      // given the same descriptor.
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      // Counted before the thread is created, so waitUntilIdle cannot miss a relay that has yet to
      // run.
      ++openRelays_;
      relays_.emplace_back([this, c] { relay(c); });
    }
  });
  return true;
}

void ServerFront::relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fakes::pumpBothWays(client, server, stopFd_);
  ::close(server);
  ::close(client);
  std::lock_guard lock(mu_);
  --openRelays_;
  idle_.notify_all();
}

bool ServerFront::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return openRelays_ == 0; });
}

ServerFront::~ServerFront() { stop(); }

// The acceptor is joined first, so no relay can be added after the list is taken. The list is
// swapped out because a finishing relay needs mu_, and joining under it would deadlock. The
// descriptors close last, since the threads poll them until they end. A repeated call finds
// nothing left to do.
void ServerFront::stop() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  listenFd_ = stopFd_ = -1;
}

GUIAppPtr programGUIApp(const std::string& dir, CredentialStorePtr credentials) {
  GUIAppOptions options;
  options.ProfileStore = NewFileGUIProfileStore(dir + "/data/gui-profiles.json");
  options.CredentialStore = std::move(credentials);
  return NewGUIAppWithOptions(options);
}

void printCoreLog(const std::string& dir) {
  std::ifstream log(dir + "/data/logs/core.log");
  std::cout << "core log:\n" << log.rdbuf() << "\n";
}

}  // namespace tessaro::e2e
