/*
 * Tries addresses in order until one succeeds, sharing the remaining time among those left. The
 * share is worked out afresh before each attempt, so time a quick failure leaves unused goes to
 * later addresses.
 */
#include "runtime/serial_dial.h"

#include <algorithm>
#include <chrono>

namespace tessaro {

std::optional<MonoTime> serialDialDeadline(MonoTime now, MonoTime deadline, size_t addressesLeft) {
  const Duration left = deadline - now;
  if (left <= Duration::zero()) return std::nullopt;
  constexpr Duration kSaneMinimum = std::chrono::seconds(2);
  Duration share = left / static_cast<Duration::rep>(std::max<size_t>(addressesLeft, 1));
  // With 3 s left for 3 addresses, the share of 1 s is raised to 2 s; with 1 s left it stays 1 s,
  // never passing the deadline.
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

Result<size_t> serialDial(const ContextPtr& ctx, size_t count, MonoTime deadline,
                          FunctionRef<DialAttempt(size_t index, std::optional<MonoTime> connectBy)> attempt) {
  Error furthest;
  DialStage furthestStage = DialStage::Connect;
  for (size_t i = 0; i < count; ++i) {
    if (Error err = ctx->err()) return Fail(err);
    const auto connectBy = serialDialDeadline(std::chrono::steady_clock::now(), deadline, count - i);
    DialAttempt tried = attempt(i, connectBy);
    if (!tried.err) return i;
    // What the end of ctx cut short says so itself.
    if (ctx->isDone()) return Fail(tried.err);
    // At equal stages the earlier error is kept.
    if (furthest.ok() || tried.reached > furthestStage) {
      furthest = std::move(tried.err);
      furthestStage = tried.reached;
    }
    // A spent deadline still allows one attempt, made without a connectBy.
    if (tried.last || !connectBy) break;
  }
  if (furthest.ok()) return Fail(Error::New("no address"));
  return Fail(furthest);
}

}  // namespace tessaro
