// The accept loop of the pairing listeners (the paired gateway's listener
// and the visitor's TCP forwards): at most 64 connections handled at once,
// a 65th closed at once.
#pragma once

#include <functional>

#include "base/unique_fd.h"
#include "runtime/context.h"

namespace tessaro {

inline constexpr int kLANPairMaxConnections = 64;

// The handler may take the connection (move it out); what it leaves is
// closed after it returns.
using LANPairHandler = std::function<void(const ContextPtr& ctx, UniqueFd& conn)>;
// Returns the stop function: cancels the handlers' context, closes the
// listener and waits for every handler. Calling it again returns at once.
std::function<void()> serveLANPairTCP(UniqueFd listener, LANPairHandler handle);

}  // namespace tessaro
