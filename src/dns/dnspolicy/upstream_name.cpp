/*
 * Keeps the resolved addresses of one upstream host and shares one running lookup among those who
 * need it. A blocked worker goes through wait(), while a poll loop takes a NameWait from watch()
 * and polls its eventfd; both note the count of ended lookups and are done once lookups_ has
 * passed it. startLocked() hands the lookup to the runner, finish() stores the result under mu_,
 * and endedLocked() signals the eventfds and the condition variable.
 */
#include "dns/dnspolicy/upstream_name.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

// An answer is kept no longer than this whatever its TTL, so that a moved
// server is found again within the hour.
constexpr Duration kLongestKept = std::chrono::hours(1);
// How often a blocked waiter looks at its context.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

NameLookupRunner::NameLookupRunner() = default;

bool NameLookupRunner::submit(Task task) {
  if (life_.ctx->isDone()) return false;
  return workers_.trySubmit([task = std::move(task), life = life_.ctx]() mutable { task(life); });
}

void NameLookupRunner::Stop() {
  // Cancelled first: the pool's Stop still runs queued tasks and joins its threads, so those tasks
  // must see a context that has ended.
  life_.cancel();
  workers_.Stop();
}

NameWait::NameWait(NameWait&& o) noexcept
    : name_(std::move(o.name_)), fd_(std::exchange(o.fd_, -1)), after_(o.after_), started_(o.started_) {}

NameWait::~NameWait() {
  // A moved-from wait holds -1 and must leave here: watch() destroys one while it holds mu_, which
  // unhook() would lock again.
  if (fd_ < 0) return;
  if (name_) name_->unhook(fd_);
  ::close(fd_);
}

std::optional<Result<std::vector<std::string>>> NameWait::outcome() const {
  std::lock_guard lock(name_->mu_);
  if (name_->lookups_ <= after_) return std::nullopt;
  return name_->last_;
}

UpstreamName::UpstreamName(std::string host, Lookup lookup, std::shared_ptr<NameLookupRunner> runner)
    : host_(std::move(host)), lookup_(std::move(lookup)), runner_(std::move(runner)) {}

std::optional<std::vector<std::string>> UpstreamName::fresh(MonoTime now) const {
  std::lock_guard lock(mu_);
  if (addresses_.empty() || now >= expires_) return std::nullopt;
  return addresses_;
}

void UpstreamName::startLocked() {
  if (running_) return;
  running_ = true;
  // The task holds a shared reference, so the name outlives its lookup. finish() needs mu_ and
  // thus waits until the caller here has released it.
  const bool queued = runner_ && runner_->submit([self = shared_from_this()](const ContextPtr& life) {
    self->finish(self->lookup_(life));
  });
  if (queued) return;
  // Ended before it began: whoever waits learns why at once.
  running_ = false;
  // A refused lookup counts as ended too, or a wait that began at this count would go on without
  // learning of the failure.
  ++lookups_;
  last_ = Fail(Errorf("lookup %s: %w", host_, Error::New("no lookup thread is free")));
  endedLocked();
}

void UpstreamName::endedLocked() {
  for (int fd : std::exchange(waiters_, {})) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  ended_.notify_all();
}

void UpstreamName::finish(Result<NameAnswer> answer) {
  const MonoTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  running_ = false;
  ++lookups_;
  if (answer) {
    addresses_ = answer->addresses;
    // A TTL of 86400 s is cut to 3600 s; a negative one becomes zero, and fresh() then finds the
    // answer expired at once.
    expires_ = now + std::clamp<Duration>(answer->ttl, Duration::zero(), kLongestKept);
    last_ = std::move(answer->addresses);
  } else {
    last_ = Fail(answer.error());
  }
  endedLocked();
}

void UpstreamName::unhook(int fd) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, fd);
}

Result<NameWait> UpstreamName::watch() {
  if (!runner_) return Fail(Errorf("lookup %s: %w", host_, Error::New("no lookup thread")));
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Errorf("lookup %s: %w", host_, Error::FromErrno(errno, "eventfd")));
  std::lock_guard lock(mu_);
  // The count is taken before startLocked(): with 5 lookups ended, this wait is over at 6, even
  // when the lookup is refused right here.
  NameWait wait(shared_from_this(), fd, lookups_, std::chrono::steady_clock::now());
  waiters_.push_back(fd);
  startLocked();  // may end the lookup at once, and signal the wait
  return wait;
}

Result<std::vector<std::string>> UpstreamName::wait(const ContextPtr& ctx) {
  if (!runner_) {
    auto answer = lookup_(ctx);
    if (!answer) return Fail(answer.error());
    return std::move(answer->addresses);
  }
  std::unique_lock lock(mu_);
  if (!addresses_.empty() && std::chrono::steady_clock::now() < expires_) return addresses_;
  const uint64_t after = lookups_;
  startLocked();
  while (lookups_ <= after) {
    if (Error err = ctx->err()) return Fail(Errorf("lookup %s: %w", host_, err));
    // The end of ctx does not signal ended_, so the sleep is cut into slices to look at ctx again.
    ended_.wait_for(lock, kWaitSlice);
  }
  return last_;
}

}  // namespace tessaro::dnspolicy
