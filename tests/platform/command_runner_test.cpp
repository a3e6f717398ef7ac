/*
 * Runs real child processes through ProcessCommandRunner and checks their output, exit code and
 * kind of error. Shell scripts go through sh; tests about arguments, input or program lookup build
 * a CommandSpec themselves. The errors fall into three kinds that must stay apart: the program did
 * not start, it ended badly, or it ran out of time. Tests on waiting let a child sleep far longer
 * than the time they allow, so a runner that waits for it fails the check.
 */
#include "platform/command_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// Without a timeout the command runs with no time limit, and no standard input is set.
CommandResult sh(const std::string& script, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                 bool merge = false) {
  ProcessCommandRunner runner;
  CommandSpec spec{"/bin/sh", {"-c", script}, std::nullopt, timeout, merge};
  return runner.run(spec);
}

TEST(ProcessCommandRunner, KillsChildAtTimeLimitAndKeepsPartialOutput) {
  auto start = std::chrono::steady_clock::now();
  // The limit is generous so that a loaded machine still prints before it.
  auto r = sh("echo started; echo half >&2; sleep 30", 2000ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(errorIs(r.err, ErrCommandTimeout)) << r.err.message();
  // The child is killed at the limit, yet this must not count as a bad exit: callers tell the two
  // apart by the error's kind, and the exit code is -1 because the child returned none.
  EXPECT_FALSE(errorIs(r.err, ErrCommandExit));
  EXPECT_EQ(r.err.message(), "command timed out after 2s");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.errorOutput, "half\n");
  EXPECT_EQ(r.exitCode, -1);
  // Lies between the 2s limit and the 30s sleep, so passing means the child was cut short.
  EXPECT_LT(took, 10s);
}

TEST(ProcessCommandRunner, KillsTheWholeProcessGroupAtTheLimit) {
  // The background sleep holds stdout too; only a group kill ends it.
  auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 30 & echo bg; wait", 2000ms);
  EXPECT_TRUE(errorIs(r.err, ErrCommandTimeout));
  EXPECT_EQ(r.output, "bg\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessCommandRunner, ReturnsWhenAnEscapedGrandchildKeepsThePipeOpenAfterTheLimit) {
  auto start = std::chrono::steady_clock::now();
  // setsid moves the sleep into a session and process group of its own, so a group kill misses it
  // and it holds stdout open for 20s. The runner has to give up on the pipe without seeing its
  // end; the 15s bound below tells that from waiting the sleep out.
  auto r = sh("setsid sleep 20 & echo x; sleep 30", 2000ms);
  EXPECT_TRUE(errorIs(r.err, ErrCommandTimeout));
  EXPECT_EQ(r.output, "x\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(ProcessCommandRunner, DoesNotWaitForABackgroundChildThatOutlivesTheCommand) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep has inherited stdout, so end of file would come only
  // after 20s. The result has to follow the shell's exit, and count as success.
  auto r = sh("sleep 20 & echo done");
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(ProcessCommandRunner, PassesStandardInputByteForByte) {
  std::string input;
  // 300 KiB is more than a pipe usually holds, so cat stalls unless its output is read while its
  // input is still being written. The pattern shifts by one every 256 bytes (index 0 gives 0,
  // index 256 gives 1793 & 0xFF = 1), so a lost or moved block shows.
  for (int i = 0; i < 300 * 1024; ++i) input.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  // Zero bytes at both ends reveal any handling of the input as a C string.
  input[0] = '\0';
  input.back() = '\0';
  ProcessCommandRunner runner;
  auto r = runner.run(CommandSpec{"/bin/cat", {}, input, 20s, false});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output.size(), input.size());
  EXPECT_TRUE(r.output == input);
}

TEST(ProcessCommandRunner, SurvivesAChildThatStopsReadingItsInput) {
  ProcessCommandRunner runner;
  // Far more than a pipe holds, so head quits while input is still being written. Later writes
  // then fail with EPIPE, and the SIGPIPE that goes with it would by default end the test process.
  // The run must still count as a success.
  std::string input(2 * 1024 * 1024, 'a');
  auto r = runner.run(CommandSpec{"/usr/bin/head", {"-c", "10"}, input, 20s, false});
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, std::string(10, 'a'));
}

TEST(ProcessCommandRunner, GivesAnEmptyStandardInputWhenNoneIsSet) {
  // cat must see end of file at once; with the test's own standard input it could sit there until
  // the limit.
  auto r = sh("cat; echo end", 10s);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.output, "end\n");
}

struct ExitCase {
  std::string name;
  std::string script;
  int exitCode;
  std::string message;  // "" for success
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExitCase. Without it, a failure would print the struct as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ProcessCommandRunnerExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessCommandRunnerExit, ReportsHowTheChildEnded) {
  const auto& c = GetParam();
  auto r = sh(c.script, 10s);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.err.message(), c.message);
  if (!c.message.empty()) {
    EXPECT_TRUE(errorIs(r.err, ErrCommandExit));
    EXPECT_FALSE(errorIs(r.err, ErrCommandStart));
    EXPECT_FALSE(errorIs(r.err, ErrCommandTimeout));
  }
}

// `$$` is the shell's own process id, so the last two scripts end the shell by a signal, which
// gives -1 and the signal's name. The case names become part of the test names and must be unique,
// with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, ProcessCommandRunnerExit,
                         ::testing::ValuesIn(std::vector<ExitCase>{
                             {"Success", "exit 0", 0, ""},
                             {"Status1", "exit 1", 1, "exit status 1"},
                             {"Status2", "echo x; exit 2", 2, "exit status 2"},
                             {"Status255", "exit 255", 255, "exit status 255"},
                             {"Terminated", "kill -TERM $$", -1, "signal: terminated"},
                             {"Killed", "kill -KILL $$", -1, "signal: killed"},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(ProcessCommandRunner, TellsAMissingProgramApartWithItsErrno) {
  ProcessCommandRunner runner;
  auto r = runner.run(CommandSpec{"/nonexistent/tessaro-prog", {}, std::nullopt, 5s, false});
  EXPECT_TRUE(errorIs(r.err, ErrCommandStart));
  EXPECT_FALSE(errorIs(r.err, ErrCommandExit));
  EXPECT_EQ(r.err.errnum(), ENOENT);
  EXPECT_EQ(r.err.message(), "fork/exec /nonexistent/tessaro-prog: no such file or directory");

  // A name without a slash is searched along PATH; finding it nowhere gives the same errno as a
  // missing absolute path.
  auto byName = runner.run(CommandSpec{"tessaro-no-such-program", {}, std::nullopt, 5s, false});
  EXPECT_TRUE(errorIs(byName.err, ErrCommandStart));
  EXPECT_EQ(byName.err.errnum(), ENOENT);

  // A file that exists but may not be run.
  char path[] = "/tmp/tessaro-noexec-XXXXXX";
  // mkstemp writes the final name over the X's, which is why `path` is a writable array.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  // With no execute bit set for anyone, running the file fails with EACCES even for root.
  auto notExec = runner.run(CommandSpec{path, {}, std::nullopt, 5s, false});
  ::unlink(path);
  EXPECT_TRUE(errorIs(notExec.err, ErrCommandStart));
  EXPECT_EQ(notExec.err.errnum(), EACCES);
}

TEST(ProcessCommandRunner, FindsAProgramAlongThePath) {
  ProcessCommandRunner runner;
  auto r = runner.run(CommandSpec{"echo", {"a b", "c"}, std::nullopt, 5s, false});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "a b c\n");
}

TEST(ProcessCommandRunner, KeepsOutputsSeparateOrMergesThem) {
  const std::string script = "echo out1; echo err1 >&2; echo out2";
  auto separate = sh(script, 5s, false);
  EXPECT_EQ(separate.output, "out1\nout2\n");
  EXPECT_EQ(separate.errorOutput, "err1\n");
  auto merged = sh(script, 5s, true);
  // The error line keeps its place between the two output lines, which calls for both streams to
  // go into one pipe; text joined from two pipes could come out in another order.
  EXPECT_EQ(merged.output, "out1\nerr1\nout2\n");
  EXPECT_EQ(merged.errorOutput, "");
}

TEST(ProcessCommandRunner, PassesArgumentsWithoutAShell) {
  ProcessCommandRunner runner;
  // printf repeats its format for each remaining argument, so every argument comes out as one
  // field closed by '|'. A shell would have run `id` and split at the semicolon and the space.
  auto r = runner.run(CommandSpec{"/usr/bin/printf", {"%s|", "$(id)", "a;b", "Wi-Fi 2"}, std::nullopt, 5s, false});
  EXPECT_EQ(r.output, "$(id)|a;b|Wi-Fi 2|");
}

TEST(ProcessCommandRunner, LeaksNoDescriptorIntoTheChild) {
  // If the child inherited this descriptor, ls would list one number more than expected. ls is run
  // directly, so /proc/self is ls and not a shell around it.
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  ProcessCommandRunner runner;
  // ls itself holds 3 for reading the directory.
  auto r = runner.run(CommandSpec{"/bin/ls", {"/proc/self/fd"}, std::string("in"), 5s, false});
  ::close(leaky);
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace tessaro
