// The vocabulary of network set-up and clean-up stages that reach the log.
// A stage outside its set is dropped, so these sets also name the stages.
// Shared by the host network manager and the session's timing lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/time.h"

namespace tessaro {

// Exact, case-sensitive membership.
bool isNetworkSetupTimingStage(std::string_view stage);
bool isNetworkCleanupTimingStage(std::string_view stage);

// Elapsed time in whole milliseconds, truncated toward zero.
int64_t timingElapsedMs(Duration elapsed);

// "Network setup timing: stage=%s elapsed_ms=%d" / "Network cleanup timing: ..."
inline constexpr const char* kNetworkSetupTimingFormat = "Network setup timing: stage=%s elapsed_ms=%d";
inline constexpr const char* kNetworkCleanupTimingFormat = "Network cleanup timing: stage=%s elapsed_ms=%d";

}  // namespace tessaro
