// The addresses of an upstream given by name ("dns.example:853"), looked up
// off the thread that asks: the proxy's serving loop answers others and
// never waits on a lookup, and an engine worker waits only on the one
// lookup of that name that is running, never starts a second. One lookup
// runs at a time per name, on the pool's lookup threads, and its answer is
// kept for its TTL so that not every query pays one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns/dnspolicy/worker_pool.h"
#include "platform/name_lookup.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro::dnspolicy {

// The threads an upstream pool's name lookups run on. Stop cancels the
// lookups still running (they end within a poll) and joins the threads;
// later lookups are refused.
class NameLookupRunner {
 public:
  using Task = std::move_only_function<void(const ContextPtr& life)>;
  NameLookupRunner();
  ~NameLookupRunner() { Stop(); }
  NameLookupRunner(const NameLookupRunner&) = delete;
  NameLookupRunner& operator=(const NameLookupRunner&) = delete;

  // False when stopped or when the backlog is full.
  bool submit(Task task);
  void Stop();

 private:
  CancelableContext life_ = WithCancel(Background());
  // A lookup per named upstream at most: a handful of threads is plenty.
  WorkerPool workers_{4, 64};
};

class UpstreamName;

// A wait for the end of one lookup of an upstream's name, for a poll or
// epoll loop: fd() becomes readable once that lookup has ended, then
// outcome() holds its addresses or its failure. Closing the wait (its
// destructor) unhooks it first, so the descriptor is never written after.
class NameWait {
 public:
  NameWait(NameWait&& o) noexcept;
  NameWait& operator=(NameWait&&) = delete;
  NameWait(const NameWait&) = delete;
  ~NameWait();

  int fd() const { return fd_; }
  // Nothing while the lookup runs.
  std::optional<Result<std::vector<std::string>>> outcome() const;
  MonoTime started() const { return started_; }

 private:
  friend class UpstreamName;
  NameWait(std::shared_ptr<UpstreamName> name, int fd, uint64_t after, MonoTime started)
      : name_(std::move(name)), fd_(fd), after_(after), started_(started) {}
  std::shared_ptr<UpstreamName> name_;
  int fd_;
  uint64_t after_;  // lookups ended before the wait began
  MonoTime started_;
};

class UpstreamName : public std::enable_shared_from_this<UpstreamName> {
 public:
  using Lookup = std::function<Result<NameAnswer>(const ContextPtr& ctx)>;
  // `runner` null: a lookup runs on the thread that waits for it (wait()
  // only; watch() then fails).
  UpstreamName(std::string host, Lookup lookup, std::shared_ptr<NameLookupRunner> runner);

  const std::string& host() const { return host_; }
  // The addresses while the last answer is within its TTL.
  std::optional<std::vector<std::string>> fresh(MonoTime now) const;
  // A wait for the lookup that is running, started here when none is.
  // Fails with the reason when no descriptor or no lookup can be had.
  Result<NameWait> watch();
  // The addresses within their TTL, else those of the next lookup (the one
  // running or one started here), waiting for it at most until `ctx` ends.
  Result<std::vector<std::string>> wait(const ContextPtr& ctx);

 private:
  friend class NameWait;
  void startLocked();
  // Wakes every wait on the lookup that has just ended.
  void endedLocked();
  void finish(Result<NameAnswer> answer);
  void unhook(int fd);

  const std::string host_;
  const Lookup lookup_;
  const std::shared_ptr<NameLookupRunner> runner_;

  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;
  uint64_t lookups_ = 0;  // ended so far
  Result<std::vector<std::string>> last_ = std::vector<std::string>{};
  std::vector<std::string> addresses_;  // the last good answer
  MonoTime expires_{};
  std::vector<int> waiters_;  // eventfds of the waits on the running lookup
};

}  // namespace tessaro::dnspolicy
