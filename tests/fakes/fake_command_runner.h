// A scripted CommandRunner for tests: it records every call and answers from
// a table of expected command lines. An unexpected command fails the running
// test (unless allowed) so that code under test cannot run something nobody
// planned for without being noticed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace tessaro {

class FakeCommandRunner : public CommandRunner {
 public:
  struct Reply {
    std::string output;
    std::string errorOutput;
    int exitCode = 0;
    // When empty and exitCode is non-zero, "exit status N" wrapping
    // ErrCommandExit is filled in, as the real runner would.
    Error err;

    static Reply ok(std::string output = {}) { return Reply{std::move(output), {}, 0, {}}; }
    static Reply exit(int code, std::string output = {}, std::string errorOutput = {}) {
      return Reply{std::move(output), std::move(errorOutput), code, {}};
    }
    // The time limit passed; output is what the child printed before.
    static Reply timeout(std::string partialOutput = {});
    // The program could not be started (e.g. ENOENT).
    static Reply startFailure(int errnum);
  };

  // A command line is the program and its arguments joined by single
  // spaces: "/usr/sbin/networksetup -getdnsservers Wi-Fi". An argument that
  // itself holds spaces cannot be told apart that way; use onArgv for those.
  // on(): answers every matching call. once(): answers one call, before any
  // on() answer of the same line; several once() answers are used in order.
  FakeCommandRunner& on(const std::string& commandLine, Reply reply);
  FakeCommandRunner& once(const std::string& commandLine, Reply reply);
  FakeCommandRunner& onArgv(std::vector<std::string> argv, Reply reply);
  FakeCommandRunner& onceArgv(std::vector<std::string> argv, Reply reply);
  // Last resort for calls nothing above matched; return nullopt to decline.
  using Handler = std::function<std::optional<Reply>(const CommandSpec&)>;
  FakeCommandRunner& onAny(Handler handler);

  // Unexpected calls then get `reply` instead of failing the test.
  void allowUnexpected(Reply reply = Reply::exit(1));

  CommandResult run(const CommandSpec& spec) override;

  std::vector<CommandSpec> calls() const;
  // calls() as command lines (see on()).
  std::vector<std::string> commandLines() const;
  size_t callCount(const std::string& commandLine) const;
  std::vector<std::string> unexpected() const;
  void clearCalls();

  static std::string commandLine(const CommandSpec& spec);

 private:
  struct Entry {
    std::vector<std::string> argv;
    Reply reply;
    bool once = false;
    bool used = false;
  };

  static std::vector<std::string> splitLine(const std::string& line);
  static std::vector<std::string> argvOf(const CommandSpec& spec);
  static CommandResult toResult(const Reply& reply);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Handler> handlers_;
  std::optional<Reply> unexpectedReply_;
  std::vector<CommandSpec> calls_;
  std::vector<std::string> unexpected_;
};

}  // namespace tessaro
