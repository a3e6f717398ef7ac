// The parts of the exit host's lifecycle that do not need an engine: the
// snapshot the window sees, and the diagnostics file.
#pragma once

#include <string>
#include <vector>

#include "netexit/exit_sdk.h"
#include "runtime/json.h"

namespace tessaro {

// The engine's snapshot as the window sees it: "closed" after shutdown, and
// "reconnecting" with no sessions while a wanted run sleeps.
exitsdk::Snapshot adjustExitSnapshot(exitsdk::Snapshot engine, bool closing, bool suspended, bool wanted);

// Carries no account label, identity, credential reference or token.
struct networkExitDiagnostics {
  int64_t Schema = 1;
  std::string HostVersion, SDKVersion, GitCommit, BuildTime, Platform;
  exitsdk::Snapshot Snapshot;
  bool Requested = false, ResumeOnLaunch = false, CredentialCleanupRequired = false;
  std::vector<exitsdk::Snapshot> Events;
  Json toJson() const;
};

// Writes the record as indented JSON and a line feed (mode 0600 when
// created). "internal_failure" when the text exceeds 131,072 bytes,
// "credential_unavailable" when the file cannot be written.
Error writeNetworkExitDiagnostics(const std::string& path, const networkExitDiagnostics& diag);

}  // namespace tessaro
