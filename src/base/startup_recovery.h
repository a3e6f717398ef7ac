// The process-wide start-up recovery flag: set when the single-instance
// lock was taken over from a dead process or when a start-up check found
// state of an earlier run on the host; cleared only after a completed
// repair whose marker file was removed. The gate that reads it runs before
// the first connection of a run (tunnel/startup_recovery.h).
#pragma once

namespace tessaro {

bool startupNetworkRecoveryNeeded();
void setStartupNetworkRecoveryNeeded(bool needed);

}  // namespace tessaro
