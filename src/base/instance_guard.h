// One running desktop application at a time. While it runs the process holds
// an exclusive advisory lock on a private guard file ("<lock>.guard"; the
// kernel drops it when the process dies) and a lock file holding its process
// id (which survives a crash and reveals it). A start that finds a lock file
// while no instance holds the guard takes it over and writes the start-up
// recovery marker, so the first connection repairs what the dead instance
// may have left.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/unique_fd.h"
#include "runtime/error.h"

namespace tessaro {

inline const Error ErrInstanceAlreadyRunning = Error::Sentinel("Harborline is already running");

// True when signal 0 reaches the process; false for pid 0 or less and for a
// process that exists but may not be signalled.
bool processIDIsRunning(int pid);

class InstanceGuard {
 public:
  // `lockPath` is the lock file; its directory is the state directory.
  explicit InstanceGuard(std::string lockPath);
  // Removes an owned lock file and releases the guard.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Takes the guard, then writes the lock file. staleRecovered is true when
  // a lock file of an instance that no longer holds the guard was taken
  // over (the recovery marker is then on disk). ErrInstanceAlreadyRunning
  // while another instance lives. Every failure leaves neither the guard nor
  // a lock file of this process behind.
  Result<bool> acquireSingleInstance();
  // Removes the lock file if this process wrote it, then releases the guard.
  void cleanupLockFile();

  Error acquireOSInstanceGuard();
  void releaseOSInstanceGuard();
  // The lock file names a live process (any read or parse failure: false).
  bool isProcessRunning() const;

  const std::string& lockPath() const { return lockPath_; }
  std::string guardPath() const { return lockPath_ + ".guard"; }

  // Override hook, unset in production: runs after the guard is locked and
  // before its path is checked again (tests swap the file there).
  std::function<void()> beforeGuardRecheck;

 private:
  const std::string lockPath_;
  std::mutex guardMu_;  // serialises guard acquisition and release
  UniqueFd guard_;
  std::mutex ownedMu_;
  bool lockFileOwned_ = false;
};

// The process-wide guard over lockFilePath() (process_state.h), made on first use.
InstanceGuard& processInstanceGuard();
Result<bool> acquireSingleInstance();
void cleanupLockFile();
// cleanupLockFile, flush standard streams, and end the process with `code`
// at once (no static destructors run while other threads may still work).
[[noreturn]] void exitApplication(int code);

}  // namespace tessaro
