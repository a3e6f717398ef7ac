// How much of one of the program's own state files or journals is read:
// a larger file is refused before anything is built from it.
#pragma once

#include <cstddef>

namespace tessaro {

// The routes of the largest direct-route list, written out, with room to spare.
inline constexpr size_t kMaxStateFileBytes = 16 * 1024 * 1024;

}  // namespace tessaro
