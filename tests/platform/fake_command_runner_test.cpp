/*
 * Checks the scripted command runner that stands in for real programs in tests. Replies are
 * registered first, by command line, by argument vector or through a handler, and run() then picks
 * one and records the call. A command without a reply fails the running test unless
 * allowUnexpected() has supplied an answer for it.
 */
#include "fakes/fake_command_runner.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tessaro {
namespace {

CommandSpec spec(std::string program, std::vector<std::string> args) {
  return CommandSpec{std::move(program), std::move(args), std::nullopt, std::nullopt, false};
}

TEST(FakeCommandRunner, AnswersFromItsTableAndRecordsEveryCall) {
  FakeCommandRunner fake;
  fake.on("/usr/sbin/networksetup -getdnsservers Wi-Fi", FakeCommandRunner::Reply::ok("1.1.1.1\n"));
  fake.once("/usr/sbin/networksetup -getdnsservers Wi-Fi", FakeCommandRunner::Reply::exit(4, "busy\n"));
  // The argument vector keeps "Wi-Fi 2" as one argument, which a line joined with spaces can't
  // express.
  fake.onArgv({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi 2"}, FakeCommandRunner::Reply::ok("9.9.9.9\n"));

  auto first = fake.run(spec("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}));
  EXPECT_EQ(first.exitCode, 4);
  EXPECT_TRUE(errorIs(first.err, ErrCommandExit));
  EXPECT_EQ(first.err.message(), "exit status 4");
  auto second = fake.run(spec("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi"}));
  EXPECT_TRUE(second.err.ok());
  EXPECT_EQ(second.output, "1.1.1.1\n");
  auto other = fake.run(spec("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi 2"}));
  EXPECT_EQ(other.output, "9.9.9.9\n");

  EXPECT_EQ(fake.callCount("/usr/sbin/networksetup -getdnsservers Wi-Fi"), 2u);
  ASSERT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(fake.calls()[2].args[1], "Wi-Fi 2");
}

TEST(FakeCommandRunner, FailsTheTestOnAnUnexpectedCommand) {
  // The macro wants exactly one failure containing this text, so the inner EXPECT_TRUE must hold.
  // Its statement can't use local variables of the test, hence the runner is created inside.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeCommandRunner fake;
        auto r = fake.run(spec("/sbin/route", {"-n", "get", "default"}));
        EXPECT_TRUE(errorIs(r.err, ErrCommandStart));
      },
      "unexpected command: /sbin/route -n get default");
}

TEST(FakeCommandRunner, AnswersUnexpectedCommandsWhenAllowed) {
  FakeCommandRunner fake;
  fake.allowUnexpected(FakeCommandRunner::Reply::exit(1, "", "nope\n"));
  auto r = fake.run(spec("/sbin/ifconfig", {"-l"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errorOutput, "nope\n");
  EXPECT_EQ(fake.unexpected(), std::vector<std::string>{"/sbin/ifconfig -l"});
}

TEST(FakeCommandRunner, MergesErrorOutputWhenAsked) {
  FakeCommandRunner fake;
  fake.on("/bin/x", FakeCommandRunner::Reply::exit(2, "out\n", "err\n"));
  CommandSpec s = spec("/bin/x", {});
  s.mergeOutput = true;
  auto r = fake.run(s);
  // Merged output puts standard error after standard output and leaves errorOutput empty.
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.errorOutput, "");
}

TEST(FakeCommandRunner, HandlerSeesStandardInput) {
  FakeCommandRunner fake;
  fake.onAny([](const CommandSpec& s) -> std::optional<FakeCommandRunner::Reply> {
    // Returning nullopt declines the command, so the ping below still gets its reply from the
    // table.
    if (s.program != "/usr/sbin/scutil") return std::nullopt;
    return FakeCommandRunner::Reply::ok("got " + s.stdinData.value_or(""));
  });
  CommandSpec s = spec("/usr/sbin/scutil", {});
  s.stdinData = "show State:/Network/Global/IPv4\n";
  EXPECT_EQ(fake.run(s).output, "got show State:/Network/Global/IPv4\n");
  auto timeout = FakeCommandRunner::Reply::timeout("partial");
  fake.on("/sbin/ping", timeout);
  auto r = fake.run(spec("/sbin/ping", {}));
  EXPECT_TRUE(errorIs(r.err, ErrCommandTimeout));
  EXPECT_EQ(r.output, "partial");
}

}  // namespace
}  // namespace tessaro
