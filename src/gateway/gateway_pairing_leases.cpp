/*
 * Ties LAN connections to the life of a route's approval: the table keeps at most one lease per
 * published prefix, update extends or replaces leases, and track registers sockets under them. A
 * lease ends through close or its own timer thread, and either way closeLocked cancels the context
 * and shuts down the tracked sockets. Locks are taken in the order table, lease, connection, so a
 * connection must not hold closeMu_ when it calls into its lease.
 */
#include "gateway/gateway_pairing_leases.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tessaro {

Error lanPairLeaseConn::Close() {
  // Untracking takes the lease's mu_, so it comes before closeMu_: closeLocked holds mu_ while cut
  // takes closeMu_, and the opposite order here could deadlock.
  if (auto lease = lease_.lock()) lease->untrack(this);
  std::lock_guard lk(closeMu_);
  if (closed_) return {};
  closed_ = true;
  if (::close(fd_.release()) != 0) return Error::FromErrno(errno, "close");
  return {};
}

Error lanPairLeaseConn::CloseWrite() {
  std::lock_guard lk(closeMu_);
  if (closed_) return {};
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Error::FromErrno(errno, "shutdown");
  return {};
}

void lanPairLeaseConn::cut() {
  std::lock_guard lk(closeMu_);
  if (!closed_ && fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

lanPairRouteLease::lanPairRouteLease(std::string id, int64_t revision, std::shared_ptr<Clock> clock)
    : id_(std::move(id)), revision_(revision), clock_(std::move(clock)) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  timer_ = std::thread([this] { timerLoop(); });
}

lanPairRouteLease::~lanPairRouteLease() {
  close();
  // The timer thread works on a raw this, so it must be joined before the members go; the close
  // above makes it return.
  timer_.join();
}

void lanPairRouteLease::timerLoop() {
  for (;;) {
    std::optional<MonoTime> until;
    {
      std::lock_guard lk(mu_);
      // The reset precedes the reads, under the mu_ that refresh and closeLocked hold when they
      // wake; a wake that follows a later change is therefore not erased.
      wake_.reset();
      if (closed_) return;
      if (deadline_ && clock_->monotonicNow() >= *deadline_) {
        closeLocked();
        return;
      }
      until = deadline_;
    }
    // Before the first refresh there is nothing to wait for but a wake.
    clock_->sleepUntil(until.value_or(clock_->monotonicNow() + std::chrono::hours(24)), wake_);
  }
}

std::optional<MonoTime> lanPairRouteLease::setupDeadline() {
  std::lock_guard lk(mu_);
  return deadline_;
}

bool lanPairRouteLease::refresh(MonoTime deadline) {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_->monotonicNow();
  // A lapsed lease cannot be revived, even if the timer thread has not run yet: with a deadline of
  // 100, a refresh at 100 fails and the route needs a new lease.
  if (closed_ || (deadline_ && now >= *deadline_) || now >= deadline) return false;
  deadline_ = deadline;
  wake_.wake();  // the timer thread re-reads the deadline; a stale wait ends
  return true;
}

Result<std::shared_ptr<lanPairLeaseConn>> lanPairRouteLease::track(int fd) {
  std::lock_guard lk(mu_);
  if (closed_ || !deadline_ || clock_->monotonicNow() >= *deadline_) {
    return Fail(Error::New("LAN route approval expired"));
  }
  // The caller keeps its own descriptor; a shutdown on the duplicate still ends the socket both
  // share.
  UniqueFd own(::dup(fd));
  if (own.get() < 0) return Fail(Error::FromErrno(errno, "dup"));
  auto conn = std::make_shared<lanPairLeaseConn>(weak_from_this(), std::move(own));
  active_.insert(conn);
  return conn;
}

void lanPairRouteLease::untrack(lanPairLeaseConn* conn) {
  std::lock_guard lk(mu_);
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->get() == conn) {
      active_.erase(it);
      return;
    }
  }
}

void lanPairRouteLease::closeLocked() {
  closed_ = true;
  cancel_();
  wake_.wake();
  for (const auto& conn : active_) conn->cut();
  active_.clear();
}

void lanPairRouteLease::close() {
  std::lock_guard lk(mu_);
  closeLocked();
}

bool lanPairRouteLease::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t lanPairRouteLease::activeCount() {
  std::lock_guard lk(mu_);
  return active_.size();
}

lanPairRouteLeases::lanPairRouteLeases(const std::vector<IPv4Prefix>& published, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : systemClock()) {
  for (const auto& p : published) routes_.emplace_back(p.masked(), nullptr);
}

std::shared_ptr<lanPairRouteLease> lanPairRouteLeases::lease(IPv4Addr target) {
  std::lock_guard lk(mu_);
  for (const auto& [prefix, lease] : routes_) {
    // The first matching prefix decides: if it has no lease the answer is nullptr, even when a
    // later prefix also matches.
    if (prefix.contains(target)) return lease;
  }
  return nullptr;
}

void lanPairRouteLeases::withdrawChanged(const Approved& approved) {
  std::lock_guard lk(mu_);
  for (auto& [prefix, lease] : routes_) {
    if (!lease) continue;
    auto it = approved.find(prefix.toString());
    if (it == approved.end() || it->second.id != lease->id() || it->second.revision != lease->revision()) {
      lease->close();
      lease.reset();
    }
  }
}

void lanPairRouteLeases::update(const Approved& approved, MonoTime deadline) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (auto& [prefix, lease] : routes_) {
    auto it = approved.find(prefix.toString());
    const gatewayRouteReportView* record = it == approved.end() ? nullptr : &it->second;
    if (lease) {
      if (!record || record->id != lease->id() || record->revision != lease->revision() || !lease->refresh(deadline)) {
        lease->close();
        lease.reset();
      }
    }
    // Also reached after the close above, so a record that went from revision 3 to 4 gets a new
    // lease and context in the same pass.
    if (record && !lease && clock_->monotonicNow() < deadline) {
      lease = std::make_shared<lanPairRouteLease>(record->id, record->revision, clock_);
      if (!lease->refresh(deadline)) {
        lease->close();
        lease.reset();
      }
    }
  }
}

void lanPairRouteLeases::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& [prefix, lease] : routes_) {
    if (lease) lease->close();
    lease.reset();
  }
}

}  // namespace tessaro
