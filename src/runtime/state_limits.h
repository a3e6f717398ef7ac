// How much of one of the program's own state files or journals is read:
// a larger or deeper file is refused before anything is built from it.
#pragma once

#include <cstddef>

#include "runtime/json.h"

namespace tessaro {

// The routes of the largest direct-route list, written out, with room to spare.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024 * 1024;

// The limits of every JSON state file and journal the program keeps: the
// simulated Mac's state and the recovery files. Their records nest a few
// levels; the depth bound keeps a damaged or planted file from making any
// reader walk (or copy) a value nested thousands deep.
inline constexpr JsonLimits kStateFileLimits{.maxBytes = kMaxStateFileBytes, .maxDepth = JsonLimits{}.maxDepth};

}  // namespace tessaro
