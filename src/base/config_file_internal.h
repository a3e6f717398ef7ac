// The loader with a seam between the first read of the file and the
// protection check, for tests that change the file in between.
#pragma once

#include <functional>
#include <string>

#include "base/config.h"

namespace tessaro::detail {

Result<Config> loadConfigFile(const std::string& filename, const LoadConfigOptions& options,
                              const std::function<void()>& afterFirstRead);

}  // namespace tessaro::detail
