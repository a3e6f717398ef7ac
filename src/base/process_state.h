// The state directory (the directory of the single-instance lock file) and
// its private JSON files: the start-up recovery marker, the network baseline
// snapshot and the owned-route journal. Files are written atomically and
// durably and read back only when they are provably private and the file
// opened is the file examined. The records' meanings belong to their writers.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/state_limits.h"

namespace tessaro {

inline constexpr std::string_view kStartupRecoveryMarkerFile = "startup-recovery-required.json";
inline constexpr std::string_view kNetworkSnapshotFile = "harborline-network-snapshot.json";
inline constexpr std::string_view kOwnedRoutesFile = "owned-routes-v1.json";
// IPv6 switched off on a service, to be given back.
inline constexpr std::string_view kOwnedIPv6File = "owned-ipv6-v1.json";

// A state file larger than this, or nested deeper than kStateFileLimits
// allows, is refused whole.
inline constexpr size_t kMaxNetworkStateBytes = kMaxStateFileBytes;

// What writeNetworkState's refusal of a record longer than
// kMaxNetworkStateBytes wraps: nothing was written.
extern const Error ErrNetworkStateTooLarge;

// What readNetworkState's refusal of a file's form wraps: not one JSON
// value within the limits (empty or torn, malformed, followed by more,
// too large or too deep). Such a file can never be read as it is; its
// record's meaning (members, validation) and the file system's refusals
// (a foreign owner, a link, a file swapped while opening) are not this.
extern const Error ErrUnreadableNetworkState;

// The process-wide single-instance lock path, fixed on first use from
// defaultInstanceLockPath(); setLockFilePath replaces it (tests, and a
// program that keeps its state elsewhere) and must run before the lock is
// taken.
std::string lockFilePath();
void setLockFilePath(std::string path);
// "harborline/harborline.lock" in the user configuration directory, else
// "$TMPDIR/harborline-<euid>/harborline.lock" ("/tmp" without TMPDIR).
std::string defaultInstanceLockPath();

// The directory part of a path as Go's filepath.Dir gives it ("." for a bare name).
std::string directoryOf(const std::string& path);
// Creates a directory and its missing parents with `mode`; an existing
// directory (also through a symbolic link) is left as it is.
Error mkdirAll(const std::string& path, mode_t mode);

// The state directory joined with `name`; touches no file.
std::string networkStatePath(std::string_view name);

// `info` is the status of `path` taken without following links.
// "recovery state must be private and not a symlink: %s" (base name), else
// checkPlatformStateProtection.
Error checkPrivateState(const std::string& path, const struct stat& info);
// "recovery state must be private: %s" (path) for any group or other bit;
// "recovery state is not owned by this user: %s" (base name) for a foreign owner.
Error checkPlatformStateProtection(const std::string& path, const struct stat& info);

// Reads one private JSON value within kStateFileLimits and hands it to
// `decode`, which fills the caller's record and refuses members it does not
// define (StrictObject). A missing file gives the errno error ENOENT
// unchanged.
using NetworkStateDecoder = std::function<Error(const Json&)>;
Error readNetworkState(const std::string& path, const NetworkStateDecoder& decode);
// The same with a reader of the text as its own writer writes it, tried
// first: it gives nullopt for any other text, which is then decoded as JSON
// (a record of a hundred thousand entries takes seconds to parse as a JSON
// tree under the sanitizers).
using NetworkStateTextDecoder = std::function<std::optional<Error>(std::string_view text)>;
Error readNetworkState(const std::string& path, const NetworkStateTextDecoder& asWritten,
                       const NetworkStateDecoder& decode);
// Replaces the file atomically with the compact encoding of `value`. An
// encoding its reader would refuse (longer than kMaxNetworkStateBytes) is
// not written: "recovery state %s would hold %d bytes, more than the %d
// it may", wrapping ErrNetworkStateTooLarge, and the file stays as it was.
Error writeNetworkState(const std::string& path, const Json& value);
// The same for a value its owner encoded itself, as encodeJsonCompact would
// (a journal of a hundred thousand entries built as a JSON tree first costs
// seconds under the sanitizers).
Error writeNetworkStateText(const std::string& path, const std::string& encoded);
// A missing file counts as removed (and the directory is not synced).
Error removeNetworkState(const std::string& path);
// False only when the path's own status says nothing exists there.
bool stateFilePresent(const std::string& path);
// Any recovery file of this or the Windows paths present in the state directory.
bool persistentRecoveryEvidence();
// {"required":true} at networkStatePath("startup-recovery-required.json").
Error markStartupRecoveryRequired();
// The same marker in a given directory.
Error markStartupRecoveryRequiredIn(const std::string& dir);
// Opens a directory, flushes it to stable storage and closes it.
Error syncStateDirectory(const std::string& dir);

namespace detail {
// readNetworkState with a hook run between the examination and the open, so
// tests can swap the file in that window.
Error readNetworkStateWithHook(const std::string& path, const NetworkStateDecoder& decode,
                               const std::function<void()>& beforeOpen,
                               const NetworkStateTextDecoder& asWritten = nullptr);
}  // namespace detail

}  // namespace tessaro
