// The simulated Mac's state file, shared by every process that works on the
// same Mac (the program, a later start, the inspection tool): JSON written
// whole to a temporary file and renamed over the old one, so a reader
// always finds a complete state, under an advisory lock on "<path>.lock".
//
// Every save also writes a fresh random version into the lock file. A
// process that keeps the state in memory compares the version (and the
// state file's identity) with what it last saw, and reads the file again
// only when another process changed it.
//
// A save does not wait for the disk: a killed process loses nothing that
// reached the page cache, and what a power loss takes (routes, interfaces)
// a real kernel does not keep across one either.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mac_host_state.h"
#include "platform/machine_network.h"
#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/state_limits.h"

namespace tessaro::machost {

// What tells one written state from another without reading it.
struct StateFileSignature {
  uint64_t version = 0;  // from the lock file; 0 when it has none
  kernelnet::FileStamp file;
  bool operator==(const StateFileSignature&) const = default;
};

// An advisory lock on "<path>.lock", held for the object's life. The
// state file's directory is made (private) when missing.
class StateFileLock {
 public:
  StateFileLock(const std::string& path, bool exclusive);
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;
  const Error& error() const { return err_; }
  // Records a new version of the state (after a save). Needs the lock exclusive.
  void bumpVersion();

 private:
  int fd_ = -1;
  Error err_;
};

StateFileSignature stateFileSignature(const std::string& path);

// The signature of one state file, asked again and again: the lock file is
// kept open, so that a check costs a stat and a read. It is opened again
// when the state file is another file than at the last check (the
// directory was made anew).
class StateFileWatch {
 public:
  explicit StateFileWatch(std::string path) : path_(std::move(path)) {}
  ~StateFileWatch();
  StateFileWatch(const StateFileWatch&) = delete;
  StateFileWatch& operator=(const StateFileWatch&) = delete;
  StateFileSignature current();

 private:
  std::string path_;
  int lockFd_ = -1;
  kernelnet::FileStamp lockedFor_;  // the state file the lock file was opened for
};
// A state file that holds no state this program can read: empty or cut
// short (a write that never reached the disk before a power loss), not a
// state, or beyond the journals' limits (kStateFileLimits). readStateFile's
// errors about the file's content wrap this; errors of the file system do not.
extern const Error ErrUnreadableState;

// Without a lock: the rename makes every read see one whole state.
Result<State> readStateFile(const std::string& path);
// Under the caller's exclusive lock: writes the state and bumps the version.
Error writeStateFile(const std::string& path, const State& state, StateFileLock& lock);
// Under the caller's exclusive lock: keeps the file as it is under a new
// name next to it, "<path>.unreadable-<UTC time>" (never over an earlier
// one), and returns that name. The file itself stays until the caller
// writes a new state over it, so no reader ever finds none.
Result<std::string> keepUnreadableStateFile(const std::string& path, StateFileLock& lock);

}  // namespace tessaro::machost
