// The shell's single-instance lock: "<id>.lock" in the temporary directory,
// held with flock for the life of the first process, and a Unix socket
// "<id>.sock" beside it on which the first process receives the arguments
// and working directory of later launches. Only a peer of the same user is
// heard: the socket sits in a shared directory, and what arrives on it makes
// a root process show its window.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

class ShellInstanceLock {
 public:
  // `directory` empty: the temporary directory ($TMPDIR, else /tmp).
  ShellInstanceLock(std::string id, std::string directory = {});
  ~ShellInstanceLock();
  ShellInstanceLock(const ShellInstanceLock&) = delete;
  ShellInstanceLock& operator=(const ShellInstanceLock&) = delete;

  // True: this process now holds the lock. False: another process does.
  Result<bool> acquire();
  // Second process: delivers `message` to the holder, retrying the
  // connection for up to `patienceMs` while the holder is still starting.
  Error handOver(const Json& message, int patienceMs = 3000);
  // First process: receives hand-overs on a thread of its own until stop();
  // `onMessage` runs on that thread.
  Error listen(std::function<void(Json)> onMessage);
  // Stops the listener and removes the socket. Idempotent.
  void stop();

  const std::string& lockPath() const { return lockPath_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  void serve();
  void serveOne(int fd);

  std::string lockPath_;
  std::string socketPath_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::function<void(Json)> onMessage_;
  std::thread thread_;
};

// Hand-over messages are at most this long.
inline constexpr size_t kMaxHandOverBytes = 64 * 1024;

}  // namespace tessaro
