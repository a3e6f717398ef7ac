// What this build is: the program version and where and when it was built.
#pragma once

#include <string_view>

namespace tessaro {

inline constexpr std::string_view Version = "1.2.27";
// The source revision, with "-dirty" when the tree had local changes.
extern const std::string_view GitCommit;
// RFC 3339 in UTC, whole seconds.
extern const std::string_view BuildTime;

}  // namespace tessaro
