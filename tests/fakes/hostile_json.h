// Answers a hostile server or tool could give where a client reads JSON.
#pragma once

#include <string>

namespace tessaro::fakes {

// `levels` arrays, one inside the other: deeper than any reader allows, and
// deep enough that a reader walking it recursively would run out of stack.
inline std::string nestedArrays(int levels = 10000) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace tessaro::fakes
