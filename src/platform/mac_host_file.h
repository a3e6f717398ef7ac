// The simulated Mac's state file, shared by every process that works on the
// same Mac (the program, a later start, the inspection tool): JSON written
// whole to a temporary file and renamed over the old one, so a reader
// always finds a complete state, under an advisory lock on "<path>.lock".
//
// A change is appended to the file's change log, "<path>.changes", one
// JSON line each, instead: the routes it added, deleted or changed, and,
// when anything else changed, the state apart from its routes. A
// direct-route list adds thousands of routes one by one, and writing the
// whole table for each change would cost the square of its length. The log names
// the state it follows (the file's "change_log" member), so a log left
// beside a state written since (by an older release, or whole again) is
// never replayed over it; the state is written whole again once the log has
// grown as large as the state, so each change costs its own line, amortised.
// The size of the state written whole is carried from change to change
// (StateFileSize): a change that would take it past its reader's limit is
// refused, so neither the file nor the log's replay outgrows its reader.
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
#include <optional>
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
// state file's directory is made (private) when missing. A lock file that
// is no regular file (a FIFO, a link) is refused, with what it is, in error().
class StateFileLock {
 public:
  StateFileLock(const std::string& path, bool exclusive);
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;
  const Error& error() const { return err_; }
  // Records a new version of the state (after a save), and returns it.
  // Needs the lock exclusive.
  uint64_t bumpVersion();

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
// state, beyond its limits (kMacHostStateLimits), no regular file at
// all (a FIFO, a device, a directory, a symbolic link) or one this process
// may not read; the same for its change log. readStateFile's errors about
// the file wrap this; passing failures of the system (no descriptor or
// memory left) do not.
extern const Error ErrUnreadableState;

// A change, or a state written whole, that would take the state file past
// what its reader takes (kMaxMacHostStateBytes): refused before anything is
// written, so every change already kept stays readable.
extern const Error ErrStateTooLarge;
// ErrStateTooLarge, saying how large the state at `path` would grow; none
// for a state of `bytes` that its reader takes.
Error checkStateFileSize(const std::string& path, int64_t bytes);

// Without a lock: the rename makes every read see one whole state (and a
// line of the log is whole once its newline is there: a last line cut
// short by a power loss is a change that never happened). `logId`, when
// given, receives the log the state names (0 for a file of the release
// before, which has none).
Result<State> readStateFile(const std::string& path, uint64_t* logId = nullptr);
// Under the caller's exclusive lock: writes the state whole, with a new
// change log (its id in `logId` when given), and bumps the version. A state
// larger than its reader takes is refused (ErrStateTooLarge), and so is one
// holding text that is not UTF-8, which JSON cannot carry, with nothing
// written.
Error writeStateFile(const std::string& path, const State& state, StateFileLock& lock, uint64_t* logId = nullptr);

// One change of the state as the log keeps it.
struct StateFileChange {
  std::string call;  // the command line recorded; empty for none
  std::vector<RouteRows::Change> extraRoutes;
  std::vector<RouteRows::Change> removedRoutes;
  // When anything but the routes changed: the state apart from its routes
  // and call record, as toJson has it (a few kilobytes).
  std::optional<Json> rest;
};
// The state's JSON apart from its routes and call record.
Json stateApartFromRoutes(State& state);

// The size of the file writeStateFile would write for a state, carried
// from change to change: a change appended to the log is refused when the
// state's next whole write would pass the reader's limit, and measuring it
// costs the change's own rows, not a serialisation of the whole state.
class StateFileSize {
 public:
  // Of `state` as it stands, its call record included.
  static StateFileSize of(State& state);
  // Once `change` is kept; `dropped`: the oldest call of the record, when
  // the change's own call pushed it out.
  StateFileSize after(const StateFileChange& change, const std::string* dropped) const;
  int64_t bytes() const;

 private:
  struct Rows {
    int64_t count = 0;
    int64_t bytes = 0;  // of the rows themselves, as the file indents them
  };
  int64_t apart_ = 0;  // the state apart from its routes and calls, written whole
  Rows extra_, removed_, calls_;
};

// The change log of one state file as a process appends to it, kept open
// from one change to the next while no one else writes the state.
class StateChangeLog {
 public:
  explicit StateChangeLog(std::string path) : path_(std::move(path)) {}
  ~StateChangeLog() { forget(); }
  StateChangeLog(const StateChangeLog&) = delete;
  StateChangeLog& operator=(const StateChangeLog&) = delete;

  // Under the caller's exclusive lock: appends the change to the log of the
  // state written with `logId` and bumps the version (returned). Nothing
  // (and no error), with nothing written, once the log is as large as the
  // state: the caller writes the state whole instead. A log that names
  // another state (one a writer killed after its rename left behind) is
  // started afresh, and a last line cut short (a power loss, another writer
  // that died) is cut off before every append. A change holding text that
  // is not UTF-8 is refused, with nothing written.
  Result<std::optional<uint64_t>> append(uint64_t logId, const StateFileChange& change, StateFileLock& lock);
  // To be called whenever the state was written whole, or another process
  // may have written it: the log is opened and measured afresh.
  void forget();

 private:
  // Opens the log for the state written with `logId`, started afresh when
  // it follows another.
  Error open(uint64_t logId);
  // Measures the open log and cuts off a last line cut short.
  Error cutTornTail();

  std::string path_;
  int fd_ = -1;
  uint64_t id_ = 0;          // the state the open log follows
  int64_t size_ = 0;         // of the open log's whole lines; -1 until measured
  int64_t stateSize_ = 0;    // of the state it follows
};
// Under the caller's exclusive lock: keeps the file as it is under a new
// name next to it, "<path>.unreadable-<UTC time>" (never over an earlier
// one), its change log as that name with ".changes", and returns the name.
// The file itself stays until the caller writes a new state over it, so no
// reader ever finds none; only a directory, which the new state could not
// replace, is moved there.
Result<std::string> keepUnreadableStateFile(const std::string& path, StateFileLock& lock);

}  // namespace tessaro::machost
