// The shell's single-instance lock: "<id>.lock", held with flock for the life
// of the first process, and a Unix socket "<id>.sock" beside it on which the
// first process receives the arguments and working directory of later
// launches. Both live in a directory only this user can write (root: a 0700
// directory under /run; otherwise $XDG_RUNTIME_DIR), so no other local user
// can plant the lock or answer in place of the running window; and only a
// peer of the same user is heard.
//
// A window that runs as root for a user of the desktop (started through the
// launcher) also listens in that user's runtime directory, where the user's
// own processes, and only they, may ask it to show itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

// Where root keeps the lock and the socket.
inline constexpr const char* kRootInstanceDirectory = "/run/tessaro";

// The directory for this user (created for root), checked private.
Result<std::string> defaultInstanceDirectory();
// A directory, not a link, owned by this user, with no group or other
// permissions; else an error that names it.
Error checkPrivateDirectory(const std::string& dir);

class ShellInstanceLock {
 public:
  // `directory` empty: defaultInstanceDirectory().
  ShellInstanceLock(std::string id, std::string directory = {});
  ~ShellInstanceLock();
  ShellInstanceLock(const ShellInstanceLock&) = delete;
  ShellInstanceLock& operator=(const ShellInstanceLock&) = delete;

  // True: this process now holds the lock. False: another process does.
  // An error when the directory is not private to this user.
  Result<bool> acquire();
  // Second process, after acquire() said false: delivers `message` to the
  // holder, retrying the connection for up to `patienceMs` while the holder
  // is still starting.
  Error handOver(const Json& message, int patienceMs = 3000);
  // First process: receives hand-overs on a thread of its own until stop();
  // `onMessage` runs on that thread.
  Error listen(std::function<void(Json)> onMessage);
  // First process, running as another user than the owner of
  // `runtimeDirectory` (root for a desktop user): also takes messages from
  // that owner, on "<id>.sock" in that directory. Call before listen().
  // Nothing to do when this user owns the directory.
  Error listenForSessionUser(const std::string& runtimeDirectory);
  // Stops the listener and removes the sockets. Idempotent.
  void stop();

  const std::string& lockPath() const { return lockPath_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  void serve();
  void serveOne(int fd, uid_t allowed);

  std::string id_;
  std::string directory_;
  std::string lockPath_;
  std::string socketPath_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd userDirectory_;  // the session user's runtime directory (O_PATH)
  UniqueFd userListener_;
  uid_t sessionUser_ = 0;
  UniqueFd wake_;
  std::function<void(Json)> onMessage_;
  std::thread thread_;
};

// Hand-over messages are at most this long.
inline constexpr size_t kMaxHandOverBytes = 64 * 1024;

}  // namespace tessaro
