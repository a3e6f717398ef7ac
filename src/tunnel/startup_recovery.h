// The start-up recovery gate: before the first connection of a run (and
// whenever recovery evidence exists) the host is checked for state an
// earlier run left behind and repaired before the session may touch the
// network. A failed repair blocks the connection.
#pragma once

#include "runtime/error.h"

namespace tessaro {

class Harborline;

// The error a failed repair blocks the connection with wraps this text.
inline constexpr const char* kStartupRecoveryBlockedFormat = "startup network recovery failed; connection blocked: %w";

Error runStartupRecoveryIfNeeded(Harborline* session);

}  // namespace tessaro
