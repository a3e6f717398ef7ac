#include "base/build_info.h"

// Generated when the build is configured (src/base/extra.cmake).
#include "base/build_info_values.h"

namespace tessaro {

const std::string_view GitCommit = TESSARO_GIT_COMMIT;
const std::string_view BuildTime = TESSARO_BUILD_TIME;

}  // namespace tessaro
