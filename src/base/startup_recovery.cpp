/*
 * Holds one process-wide flag, initially false; being atomic, it can be read and set from
 * different threads.
 */
#include "base/startup_recovery.h"

#include <atomic>

namespace tessaro {

namespace {
std::atomic<bool> recoveryNeeded{false};
}  // namespace

bool startupNetworkRecoveryNeeded() { return recoveryNeeded.load(); }
void setStartupNetworkRecoveryNeeded(bool needed) { recoveryNeeded.store(needed); }

}  // namespace tessaro
