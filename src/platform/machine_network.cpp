#include "platform/machine_network.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "platform/kernel_net.h"

namespace tessaro {

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return text;
}

// One socket that the kernel tells of every change of links, IPv4
// addresses and IPv4 routes in this namespace; -1 when it cannot be had
// (then every call reads the facts afresh).
int openChangeNotifications() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const NetworkInterface* MachineFacts::device(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

const MachineDefaultRoute* MachineFacts::physicalDefaultRoute(const std::vector<std::string>& tunnels) const {
  const MachineDefaultRoute* link = nullptr;
  for (const auto& r : defaultRoutes) {
    const NetworkInterface* d = device(r.device);
    if (!d || d->loopback()) continue;
    if (!d->pointToPoint()) return &r;
    if (!link && std::find(tunnels.begin(), tunnels.end(), r.device) == tunnels.end()) link = &r;
  }
  return link;
}

std::optional<IPv4Addr> MachineFacts::routerOf(const std::string& name) const {
  for (const auto& r : defaultRoutes) {
    if (r.device != name) continue;
    if (!r.gateway.isUnspecified()) return r.gateway;
    const NetworkInterface* d = device(name);
    if (!d || !d->pointToPoint() || d->ipv4.empty()) continue;
    const InterfaceAddress& own = d->ipv4.front();
    return own.peer.isUnspecified() ? own.addr : own.peer;
  }
  return std::nullopt;
}

namespace kernelnet {

FileStamp fileStamp(const char* path) {
  FileStamp stamp;
  struct stat st;
  if (::stat(path, &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

uint64_t currentNetns() {
  struct stat st;
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

std::vector<MachineDefaultRoute> parseDefaultRoutes(const std::string& text) {
  std::vector<MachineDefaultRoute> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    unsigned long raw = 0, rank = 0, routeFlags = 0;
    try {
      raw = std::stoul(gateway, nullptr, 16);
      routeFlags = std::stoul(flags, nullptr, 16);
      rank = std::stoul(metric);
    } catch (...) {
      continue;
    }
    if ((routeFlags & 0x1) == 0) continue;  // RTF_UP
    // The kernel prints the address as a host-order word of network-order bytes.
    const uint32_t be = static_cast<uint32_t>(raw);
    MachineDefaultRoute route;
    route.device = iface;
    route.gateway = IPv4Addr::fromOctets(be & 0xFF, (be >> 8) & 0xFF, (be >> 16) & 0xFF, (be >> 24) & 0xFF);
    route.metric = static_cast<uint32_t>(rank);
    out.push_back(std::move(route));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MachineDefaultRoute& a, const MachineDefaultRoute& b) { return a.metric < b.metric; });
  return out;
}

ResolverFiles readResolverFiles() {
  return {readResolverFile(kResolvConfPath), readResolverFile(kResolvedUpstreamsPath),
          readResolverFile(kNetworkManagerUpstreamsPath)};
}

MachineFacts readMachineFacts(const ResolverFiles& resolver) {
  MachineFacts facts;
  facts.netns = currentNetns();
  if (auto list = SystemInterfaceLister().list()) facts.devices = std::move(*list);
  // The calling thread's namespace: /proc/net follows the process's first
  // thread, which need not be in the namespace this thread works in.
  facts.defaultRoutes = parseDefaultRoutes(readSmallFile("/proc/thread-self/net/route"));
  facts.nameServers = machineNameServers(resolver);
  return facts;
}

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string text = readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str());
  // The command name may hold blanks and parentheses: the fields that
  // follow start after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kernelnet

LinuxMachineNetwork::LinuxMachineNetwork() : notifyFd_(openChangeNotifications()), netns_(kernelnet::currentNetns()) {}

LinuxMachineNetwork::~LinuxMachineNetwork() {
  if (notifyFd_ >= 0) ::close(notifyFd_);
  for (auto& [pid, w] : watched_) ::close(w.fd);
}

bool LinuxMachineNetwork::notifiedLocked() {
  if (notifyFd_ < 0) return true;
  bool any = false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(notifyFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: the kernel dropped notifications; the facts must be read.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

namespace {

// Longer than the tick file timestamps are taken from.
constexpr int64_t kTimestampGranularityNs = 100'000'000;
constexpr size_t kMaxWatchedProcesses = 64;

int64_t realtimeNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

std::shared_ptr<const MachineFacts> LinuxMachineNetwork::facts() {
  const uint64_t here = kernelnet::currentNetns();
  std::lock_guard lock(mu_);
  if (here != netns_) {
    // Another namespace than the one the notifications come from.
    auto fresh = std::make_shared<MachineFacts>(kernelnet::readMachineFacts(kernelnet::readResolverFiles()));
    fresh->generation = nextGeneration_++;
    return fresh;
  }
  const bool changed = notifiedLocked();
  const std::array<kernelnet::FileStamp, 3> stamps{kernelnet::fileStamp(kernelnet::kResolvConfPath),
                                                   kernelnet::fileStamp(kernelnet::kResolvedUpstreamsPath),
                                                   kernelnet::fileStamp(kernelnet::kNetworkManagerUpstreamsPath)};
  if (cached_ && !changed && resolverStampsTrusted_ && stamps == resolverStamps_) return cached_;
  kernelnet::ResolverFiles resolver = kernelnet::readResolverFiles();
  const int64_t settled = realtimeNs() - kTimestampGranularityNs;
  resolverStampsTrusted_ = std::all_of(stamps.begin(), stamps.end(), [&](const kernelnet::FileStamp& s) {
    return std::max(s.modifiedNs, s.changedNs) < settled;
  });
  resolverStamps_ = stamps;
  if (cached_ && !changed && resolver == resolver_) return cached_;
  auto fresh = std::make_shared<MachineFacts>(kernelnet::readMachineFacts(resolver));
  fresh->generation = nextGeneration_++;
  resolver_ = std::move(resolver);
  cached_ = fresh;
  return fresh;
}

ProcessIdentity LinuxMachineNetwork::self() {
  ProcessIdentity me;
  me.pid = static_cast<int>(::getpid());
  me.startTime = kernelnet::processStartTime(me.pid).value_or(0);
  me.netns = kernelnet::currentNetns();
  return me;
}

bool LinuxMachineNetwork::alive(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  if (process.pid == static_cast<int>(::getpid())) {
    // This process lives; an older one with the same id does not.
    if (process.startTime == 0) return true;
    std::lock_guard lock(watchMu_);
    if (selfPid_ != process.pid) {
      selfPid_ = process.pid;
      selfStart_ = kernelnet::processStartTime(process.pid).value_or(0);
    }
    return process.startTime == selfStart_;
  }
  return watchedAlive(process);
}

bool LinuxMachineNetwork::watchedAlive(const ProcessIdentity& process) {
  std::lock_guard lock(watchMu_);
  auto it = watched_.find(process.pid);
  if (it != watched_.end() && it->second.startTime != process.startTime) {
    ::close(it->second.fd);
    watched_.erase(it);
    it = watched_.end();
  }
  if (it == watched_.end()) {
    // The descriptor is taken before the start time is read: when the two
    // agree, it refers to that process and not to a later one with its id.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    auto started = kernelnet::processStartTime(process.pid);
    if (!started || (process.startTime != 0 && *started != process.startTime)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    if (fd < 0) return true;  // no pidfd (older kernel): /proc is asked each time
    // A handful of utun owners at most; a full table is begun afresh.
    if (watched_.size() >= kMaxWatchedProcesses) {
      for (auto& [pid, w] : watched_) ::close(w.fd);
      watched_.clear();
    }
    it = watched_.emplace(process.pid, WatchedProcess{process.startTime, fd}).first;
  }
  // Readable once the process has ended (a zombie included).
  pollfd ready{it->second.fd, POLLIN, 0};
  int n;
  do n = ::poll(&ready, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  if (n < 0) return kernelnet::processStartTime(process.pid).has_value();
  ::close(it->second.fd);
  watched_.erase(it);
  return false;
}

}  // namespace tessaro
