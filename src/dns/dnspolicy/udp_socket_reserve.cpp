#include "dns/dnspolicy/udp_socket_reserve.h"

#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace tessaro::dnspolicy {

namespace {

// How long an address whose sockets could not be made is left alone.
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);
// Used sockets short of a batch wait at most this long to be closed.
constexpr auto kHelperTick = std::chrono::milliseconds(50);
constexpr size_t kCloseBatch = 32;

}  // namespace

UdpSocketReserve::UdpSocketReserve(Limits limits) : limits_(limits) {}

UdpSocketReserve::~UdpSocketReserve() { Stop(); }

int UdpSocketReserve::createFresh(int family, const sockaddr* local, socklen_t localLen, const std::string& device) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (local != nullptr && localLen > 0 && localLen <= sizeof addr) {
    std::memcpy(&addr, local, localLen);
    len = localLen;
  } else {
    addr.ss_family = static_cast<sa_family_t>(family);
    len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }
  // Port 0: the kernel picks a random free ephemeral port.
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = 0;
  }
  // The device first: a socket bound to it sends and receives only there.
  if (!device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    ::close(fd);
    return -1;
  }
  if (!reportErrors(fd, family) || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool UdpSocketReserve::reportErrors(int fd, int family) {
  const int one = 1;
  if (family == AF_INET6) return ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one) == 0;
  return ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one) == 0;
}

UdpSocketReserve::Stock* UdpSocketReserve::find(int family, const sockaddr* local, socklen_t len,
                                                const std::string& device) {
  if (local == nullptr) len = 0;
  for (Stock& s : stocks_) {
    if (s.family == family && s.len == len && s.device == device &&
        (len == 0 || std::memcmp(&s.local, local, len) == 0))
      return &s;
  }
  return nullptr;
}

// A new version of the host: every stock bound to a device found under an
// older one goes, so that no socket bound to a device that is gone (or now
// another one of that name) is handed out, and none is held for nothing.
void UdpSocketReserve::dropStaleLocked(const std::shared_ptr<const void>& version) {
  if (!version || version == version_) return;
  version_ = version;
  dropDeviceStocksLocked(version);
}

// Drops every stock bound to a device except those of version `keep`.
void UdpSocketReserve::dropDeviceStocksLocked(const std::shared_ptr<const void>& keep) {
  for (auto it = stocks_.begin(); it != stocks_.end();) {
    if (!it->device.empty() && (!keep || it->version != keep)) {
      closing_.insert(closing_.end(), it->fds.begin(), it->fds.end());
      it = stocks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Marks the helper woken; true when the caller must notify it, which it
// does after letting go of the lock: a helper woken while the lock is still
// held would only run into it and sleep again (on one core, two needless
// switches per wake).
bool UdpSocketReserve::wake() {
  if (woken_) return false;
  woken_ = true;
  return true;
}

void UdpSocketReserve::Start() {
  std::lock_guard lock(mu_);
  if (running_ || stopping_) return;
  running_ = true;
  helper_ = std::thread([this] { run(); });
}

void UdpSocketReserve::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (helper_.joinable()) helper_.join();
  std::vector<int> held;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    for (Stock& s : stocks_) held.insert(held.end(), s.fds.begin(), s.fds.end());
    stocks_.clear();
    held.insert(held.end(), closing_.begin(), closing_.end());
    closing_.clear();
  }
  for (int fd : held) ::close(fd);
}

int UdpSocketReserve::take(int family, const sockaddr* local, socklen_t localLen, const std::string& device,
                           const std::shared_ptr<const void>& version) {
  if (local != nullptr && (localLen == 0 || localLen > sizeof(sockaddr_storage))) return -1;
  bool notify = false;
  bool dry = false;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!running_ || stopping_) return -1;
    if (!device.empty()) dropStaleLocked(version);
    fd = takeLocked(family, local, localLen, device, version, notify, dry);
    // Once per round of the helper: a caller that never sleeps while it
    // has work would otherwise keep it off a core they share under a
    // strict-priority policy (it runs only when the caller waits), and
    // every socket would then be made here, one by one.
    dry = dry && yieldedIn_ != helperRounds_;
    if (dry) yieldedIn_ = helperRounds_;
  }
  if (notify) cv_.notify_one();
  if (!dry) return fd;
  ::sched_yield();
  notify = false;
  {
    std::lock_guard lock(mu_);
    if (!running_ || stopping_) return -1;
    fd = takeLocked(family, local, localLen, device, version, notify, dry);
  }
  if (notify) cv_.notify_one();
  return fd;
}

int UdpSocketReserve::takeLocked(int family, const sockaddr* local, socklen_t localLen, const std::string& device,
                                 const std::shared_ptr<const void>& version, bool& notify, bool& dry) {
  dry = false;
  Stock* s = find(family, local, localLen, device);
  if (s != nullptr && !device.empty() && s->version != version) {
    // Found under another version (older, or from another host): made
    // again rather than trusted.
    closing_.insert(closing_.end(), s->fds.begin(), s->fds.end());
    s->fds.clear();
    s->version = version;
    s->failed = false;
    s->lastUse = ++uses_;
    notify = wake();
    return -1;  // ordered anew, as a stock asked for the first time
  }
  if (s == nullptr) {
    if (stocks_.size() >= limits_.addresses) {
      auto lru = stocks_.begin();
      for (auto it = stocks_.begin(); it != stocks_.end(); ++it) {
        if (it->lastUse < lru->lastUse) lru = it;
      }
      closing_.insert(closing_.end(), lru->fds.begin(), lru->fds.end());
      stocks_.erase(lru);
    }
    Stock fresh;
    fresh.family = family;
    fresh.device = device;
    if (!device.empty()) fresh.version = version;
    if (local != nullptr) {
      fresh.len = localLen;
      std::memcpy(&fresh.local, local, localLen);
    }
    fresh.lastUse = ++uses_;
    stocks_.push_back(std::move(fresh));
    notify = wake();
    return -1;
  }
  s->lastUse = ++uses_;
  if (s->fds.empty()) {
    notify = wake();
    dry = !s->failed;
    return -1;
  }
  const int fd = s->fds.front();
  s->fds.pop_front();
  if (s->fds.size() <= limits_.depth / 2) notify = wake();
  return fd;
}

void UdpSocketReserve::retire(int fd) {
  if (fd < 0) return;
  bool kept = false;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (running_ && !stopping_ && closing_.size() < limits_.closing) {
      closing_.push_back(fd);
      kept = true;
      if (closing_.size() >= kCloseBatch) {
        notify = wake();
      } else if (closing_.size() == 1) {
        notify = true;  // the helper may sleep without a time limit
      }
    }
  }
  if (notify) cv_.notify_one();
  if (!kept) ::close(fd);
}

void UdpSocketReserve::dropDeviceStocks() {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    const size_t before = closing_.size();
    dropDeviceStocksLocked(nullptr);
    notify = closing_.size() > before && running_ && !stopping_;
  }
  if (notify) cv_.notify_one();
}

size_t UdpSocketReserve::idle() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Stock& s : stocks_) n += s.fds.size();
  return n;
}

void UdpSocketReserve::run() {
  struct Want {
    int family;
    socklen_t len;
    sockaddr_storage local;
    std::string device;
    std::shared_ptr<const void> version;
    size_t count;
  };
  std::vector<int> closeNow;
  std::vector<Want> wants;
  std::vector<int> made;
  std::unique_lock lock(mu_);
  while (true) {
    // With nothing to close it sleeps until woken, so a quiet proxy costs
    // no wake-ups; the first used socket starts a short wait for more.
    cv_.wait(lock, [&] { return stopping_ || woken_ || !closing_.empty(); });
    if (!stopping_ && !woken_) cv_.wait_for(lock, kHelperTick, [&] { return stopping_ || woken_; });
    if (stopping_) return;
    woken_ = false;
    ++helperRounds_;
    closeNow.swap(closing_);
    wants.clear();
    const auto now = std::chrono::steady_clock::now();
    for (Stock& s : stocks_) {
      if (s.failed && now - s.failedAt < kRetryAfterFailure) continue;
      if (s.fds.size() < limits_.depth)
        wants.push_back(Want{s.family, s.len, s.local, s.device, s.version, limits_.depth - s.fds.size()});
    }
    lock.unlock();
    for (int fd : closeNow) ::close(fd);
    closeNow.clear();
    for (const Want& w : wants) {
      const sockaddr* local = w.len > 0 ? reinterpret_cast<const sockaddr*>(&w.local) : nullptr;
      made.clear();
      bool failed = false;
      for (size_t i = 0; i < w.count; ++i) {
        const int fd = createFresh(w.family, local, w.len, w.device);
        if (fd < 0) {
          failed = true;
          break;
        }
        made.push_back(fd);
      }
      lock.lock();
      if (Stock* s = find(w.family, local, w.len, w.device); s != nullptr && s->version == w.version && !stopping_) {
        s->fds.insert(s->fds.end(), made.begin(), made.end());
        s->failed = failed;
        s->failedAt = now;
        made.clear();
      }
      lock.unlock();
      for (int fd : made) ::close(fd);  // the stock left the reserve (or was renewed) meanwhile
    }
    lock.lock();
  }
}

}  // namespace tessaro::dnspolicy
