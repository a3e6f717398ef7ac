// Dialing the addresses of one name in turn within one time limit, as Go's
// serial dialer does: the server's TLS dial, the latency probe's bare TCP
// connect and a DNS upstream's TCP and TLS exchanges share how the limit is
// split, so that an address that drops packets cannot take the time the
// next one needed, and which address's error a failed dial reports.
#pragma once

#include <cstddef>
#include <optional>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/function_ref.h"
#include "runtime/time.h"

namespace tessaro {

// How far an address got before it failed. A server that answered and then
// hung up during the handshake says more about the dial than an address
// that never answered: its error is the one reported.
enum class DialStage { Connect, Handshake };

// The outcome of one address's attempt.
struct DialAttempt {
  Error err;  // empty: this address is connected and the dial is over
  DialStage reached = DialStage::Connect;
  // No later address is tried after this failure (one the next address
  // would meet as well, or one that used up the time).
  bool last = false;
};

// When the connect to the address in hand must give up: the time left
// shared equally among the addresses not yet tried (this one included), but
// at least 2 s while that much is left, so that one slow address of many
// still gets a fair try. nullopt when no time is left.
std::optional<MonoTime> serialDialDeadline(MonoTime now, MonoTime deadline, size_t addressesLeft);

// Tries addresses 0 .. count-1 in turn until one connects, each through
// `attempt(index, connectBy)` with its serialDialDeadline share of the time
// left until `deadline`. connectBy is nullopt once no time is left: the
// attempt then gives its time-out error and no later address is tried.
// The end of ctx ends the dial before the next address.
//
// Returns the index of the address that connected. Otherwise: ctx's error
// when it had ended before the first address, the error of the attempt it
// cut short, else the error of the address that got furthest (the first of
// those that got as far); "no address" when count is 0.
Result<size_t> serialDial(const ContextPtr& ctx, size_t count, MonoTime deadline,
                          FunctionRef<DialAttempt(size_t index, std::optional<MonoTime> connectBy)> attempt);

}  // namespace tessaro
