/*
 * Answers commands from a script and records them instead of running them. on(), once() and
 * onAny() fill the tables; run() logs the call, then tries the table entries, then the handlers,
 * and last the treatment of unexpected calls. One mutex guards the tables and the records, and
 * run() lets go of it while handlers run.
 */
#include "fake_command_runner.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessaro {

// The 5s in the message is fixed text, whatever limit the call had; the cause ErrCommandTimeout is
// what marks a timeout.
FakeCommandRunner::Reply FakeCommandRunner::Reply::timeout(std::string partialOutput) {
  return Reply{std::move(partialOutput), {}, -1,
               Error::WithCauses("command timed out after 5s", {ErrCommandTimeout})};
}

FakeCommandRunner::Reply FakeCommandRunner::Reply::startFailure(int errnum) {
  Error cause = Error::FromErrno(errnum);
  return Reply{{}, {}, -1, Error::WithCauses("fork/exec: " + cause.message(), {ErrCommandStart, cause})};
}

// Every single space ends a part, so two in a row give an empty argument. For "ls -l" the parts
// start at 0 and 3; start then becomes 6, past the size of 5, and the loop ends.
std::vector<std::string> FakeCommandRunner::splitLine(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= line.size()) {
    size_t space = line.find(' ', start);
    if (space == std::string::npos) space = line.size();
    parts.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  return parts;
}

std::vector<std::string> FakeCommandRunner::argvOf(const CommandSpec& spec) {
  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  return argv;
}

std::string FakeCommandRunner::commandLine(const CommandSpec& spec) {
  std::string line = spec.program;
  for (const auto& a : spec.args) line += " " + a;
  return line;
}

FakeCommandRunner& FakeCommandRunner::on(const std::string& line, Reply reply) {
  return onArgv(splitLine(line), std::move(reply));
}

FakeCommandRunner& FakeCommandRunner::once(const std::string& line, Reply reply) {
  return onceArgv(splitLine(line), std::move(reply));
}

FakeCommandRunner& FakeCommandRunner::onArgv(std::vector<std::string> argv, Reply reply) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::move(argv), std::move(reply), false, false});
  return *this;
}

FakeCommandRunner& FakeCommandRunner::onceArgv(std::vector<std::string> argv, Reply reply) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::move(argv), std::move(reply), true, false});
  return *this;
}

FakeCommandRunner& FakeCommandRunner::onAny(Handler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
  return *this;
}

void FakeCommandRunner::allowUnexpected(Reply reply) {
  std::lock_guard lock(mu_);
  unexpectedReply_ = std::move(reply);
}

CommandResult FakeCommandRunner::toResult(const Reply& reply) {
  CommandResult r;
  r.output = reply.output;
  r.errorOutput = reply.errorOutput;
  r.exitCode = reply.exitCode;
  r.err = reply.err;
  // An error set in the reply wins; only a bare non-zero code gets the exit status error.
  if (r.err.ok() && reply.exitCode != 0)
    r.err = Error::WithCauses("exit status " + std::to_string(reply.exitCode), {ErrCommandExit});
  return r;
}

CommandResult FakeCommandRunner::run(const CommandSpec& spec) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mu_);
    // Logged before any matching, so calls() holds the unexpected commands too.
    calls_.push_back(spec);
    const auto argv = argvOf(spec);
    // An unused once() entry answers straight away, but an on() entry is only remembered, since a
    // once() may follow it in the table. With on(A), once(B), once(C) for one line, the replies
    // are B, C, A, A. The first on() entry is the one kept, so a second for the same line never
    // answers.
    Entry* sticky = nullptr;
    for (auto& e : entries_) {
      if (e.argv != argv) continue;
      if (e.once && !e.used) {
        e.used = true;
        CommandResult r = toResult(e.reply);
        if (spec.mergeOutput) r.output += r.errorOutput, r.errorOutput.clear();
        return r;
      }
      if (!e.once && !sticky) sticky = &e;
    }
    if (sticky) {
      CommandResult r = toResult(sticky->reply);
      if (spec.mergeOutput) r.output += r.errorOutput, r.errorOutput.clear();
      return r;
    }
    // Handlers are copied and called without the lock: one that calls back into this object, say
    // calls(), would otherwise lock mu_ twice on the same thread.
    handlers = handlers_;
  }
  for (const auto& h : handlers) {
    if (auto reply = h(spec)) {
      CommandResult r = toResult(*reply);
      if (spec.mergeOutput) r.output += r.errorOutput, r.errorOutput.clear();
      return r;
    }
  }
  std::lock_guard lock(mu_);
  const std::string line = commandLine(spec);
  unexpected_.push_back(line);
  if (unexpectedReply_) return toResult(*unexpectedReply_);
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller still needs a result:
  // a start error caused by ENOENT.
  ADD_FAILURE() << "unexpected command: " << line;
  Error cause = Error::FromErrno(ENOENT);
  CommandResult r;
  r.err = Error::WithCauses("unexpected command " + line, {ErrCommandStart, cause});
  return r;
}

std::vector<CommandSpec> FakeCommandRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCommandRunner::commandLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) lines.push_back(commandLine(c));
  return lines;
}

size_t FakeCommandRunner::callCount(const std::string& line) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Joined lines are compared, so one argument "a b" counts the same as two arguments a and b.
  for (const auto& c : calls_) n += commandLine(c) == line;
  return n;
}

std::vector<std::string> FakeCommandRunner::unexpected() const {
  std::lock_guard lock(mu_);
  return unexpected_;
}

// Only the records go: the scripted entries stay, and a once() entry already used stays used.
void FakeCommandRunner::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  unexpected_.clear();
}

}  // namespace tessaro
