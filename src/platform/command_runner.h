// Every system command the application runs goes through CommandRunner, so
// that the simulated macOS host can stand behind it and tests can script it.
//
// Contract: `program` is run directly (no shell), with `args` as its argument
// vector (argv[1..]). The call blocks until the child exits or the time limit
// passes; at the limit the child (and its process group) is killed and what it
// printed so far is still returned.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace tessaro {

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> stdinData;             // passed byte for byte, then closed
  std::optional<std::chrono::milliseconds> timeout;  // none: wait for as long as it runs
  bool mergeOutput = false;                          // stderr into stdout (CombinedOutput)
};

// The child could not be started (program missing, not executable...).
extern const Error ErrCommandStart;
// The time limit passed and the child was killed.
extern const Error ErrCommandTimeout;
// The child exited with a non-zero status or was killed by a signal.
extern const Error ErrCommandExit;

struct CommandResult {
  std::string output;       // stdout (with stderr when merged)
  std::string errorOutput;  // stderr when not merged
  int exitCode = -1;        // -1 when it did not exit normally
  // Empty on exit status 0. Otherwise wraps one of the sentinels above:
  // "exit status 2", "signal: killed", "command timed out after 5s",
  // "fork/exec /sbin/route: no such file or directory" (with errnum).
  Error err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const CommandSpec& spec) = 0;
};

// Runs real child processes with fork/exec.
class ProcessCommandRunner : public CommandRunner {
 public:
  CommandResult run(const CommandSpec& spec) override;
};

}  // namespace tessaro
