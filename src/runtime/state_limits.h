// How much of one of the program's own state files or journals is read:
// a larger or deeper file is refused before anything is built from it.
#pragma once

#include <cstddef>

#include "runtime/json.h"

namespace tessaro {

// The largest journal or recovery file read back. Writers measure what they
// are about to write against it: the route journal refuses a route plan
// that would not fit (some 110,000 routes) before any route changes.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024 * 1024;

// The limits of every JSON journal and recovery file the program keeps.
// Their records nest a few levels; the depth bound keeps a damaged or
// planted file from making any reader walk (or copy) a value nested
// thousands deep.
inline constexpr JsonLimits kStateFileLimits{.maxBytes = kMaxStateFileBytes, .maxDepth = JsonLimits{}.maxDepth};

// The simulated Mac's state file and its change log. The Mac is a kernel's
// table, not a journal: it holds every route the program installs (the
// route journal's largest plan, each row at most an eighth longer than its
// journal entry) and the rest of the Mac (well under a megabyte), so twice
// the journals' limit keeps the largest plan readable.
inline constexpr size_t kMaxMacHostStateBytes = 2 * kMaxStateFileBytes;
inline constexpr JsonLimits kMacHostStateLimits{.maxBytes = kMaxMacHostStateBytes, .maxDepth = JsonLimits{}.maxDepth};

}  // namespace tessaro
