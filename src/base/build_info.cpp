#include "base/build_info.h"

#ifndef TESSARO_GIT_COMMIT
#define TESSARO_GIT_COMMIT "unknown"
#endif
#ifndef TESSARO_BUILD_TIME
#define TESSARO_BUILD_TIME "1970-01-01T00:00:00Z"
#endif

namespace tessaro {

const std::string_view GitCommit = TESSARO_GIT_COMMIT;
const std::string_view BuildTime = TESSARO_BUILD_TIME;

}  // namespace tessaro
