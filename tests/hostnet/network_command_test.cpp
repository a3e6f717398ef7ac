/*
 * Checks how the network manager turns a program, its arguments and optional input into a command
 * for the host's runner, and how it reports the result. Most tests use a scripted runner that
 * records the calls it gets; one starts real child processes. DNS commands merge both output
 * streams, direct commands leave standard error out, and both carry a limit of at most twenty
 * seconds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/test_host.h"
#include "hostnet/network.h"
#include "manager_fixture.h"
#include "platform/mac_tools.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_hostnet::ManagerOverFake;

TEST(RunDNSCommand, HandsInputProgramAndArgumentsToTheHostsToolsAsPassed) {
  ManagerOverFake m;
  m.fake->onArgv({"networksetup", "-getdnsservers", "Wi-Fi 2", ""}, FakeCommandRunner::Reply::exit(1, "out"));
  // The s suffix keeps all three bytes of the input; as a plain C string it would end before the
  // zero byte. The empty last argument must arrive as an argument and not be dropped.
  auto r = m.nm.runDNSCommand("a\0b"s, "networksetup", {"-getdnsservers", "Wi-Fi 2", ""});
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(r.err.message(), "exit status 1");
  ASSERT_EQ(m.fake->calls().size(), 1u);
  const CommandSpec call = m.fake->calls()[0];
  EXPECT_EQ(call.stdinData.value_or(""), "a\0b"s);
  EXPECT_EQ(call.program, "networksetup");
  EXPECT_EQ(call.args, (std::vector<std::string>{"-getdnsservers", "Wi-Fi 2", ""}));
}

TEST(RunDNSCommand, RunsUnderTheTwentySecondLimitWithOutputsMerged) {
  ManagerOverFake m;
  m.fake->on("/usr/sbin/networksetup -getdnsservers Wi-Fi", FakeCommandRunner::Reply::exit(4, "out\n", "err\n"));
  auto r = m.nm.runDNSCommand("", mactools::kNetworksetup, {"-getdnsservers", "Wi-Fi"});
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.err.message(), "exit status 4");
  auto call = m.fake->calls().at(0);
  EXPECT_TRUE(call.mergeOutput);
  // Empty input is passed on as no input at all, not as an empty string.
  EXPECT_FALSE(call.stdinData.has_value());
  ASSERT_TRUE(call.timeout.has_value());
  // The command gets what is left of the twenty seconds when it runs, slightly less than the full
  // limit, so a range is checked instead of an exact value.
  EXPECT_LE(*call.timeout, 20s);
  EXPECT_GT(*call.timeout, 19s);
}

TEST(RunDirectCommand, KeepsStandardErrorOutAndStillHasTheLimit) {
  ManagerOverFake m;
  m.fake->on("/sbin/route -n get default", FakeCommandRunner::Reply::exit(1, "", "route: not in table\n"));
  auto r = m.nm.runDirectCommand(mactools::kRoute, {"-n", "get", "default"});
  EXPECT_EQ(r.output, "");
  // The error text is dropped from the output, but the failed exit is still reported.
  EXPECT_TRUE(errorIs(r.err, ErrCommandExit));
  auto call = m.fake->calls().at(0);
  EXPECT_FALSE(call.mergeOutput);
  ASSERT_TRUE(call.timeout.has_value());
  EXPECT_LE(*call.timeout, 20s);
}

TEST(BoundedNetworkCommand, CountsTheLimitFromWhenItWasBuilt) {
  FakeCommandRunner fake;
  fake.on("/bin/true", FakeCommandRunner::Reply::ok());
  auto cmd = boundedNetworkCommand("/bin/true", {});
  // Time spent between building and running counts against the limit: after 50 ms at most 19.95 s
  // may remain.
  std::this_thread::sleep_for(50ms);
  cmd.run(fake, false);
  ASSERT_TRUE(fake.calls().at(0).timeout.has_value());
  EXPECT_LE(*fake.calls().at(0).timeout, 20s - 50ms);
}

TEST(RunDNSCommand, PassesStandardInputByteForByteToARealChild) {
  NetworkManager nm({.host = fakes::hostWithTools(std::make_shared<ProcessCommandRunner>())});
  const std::string input = "remove State:/Network/Global/DNS\nquit\n";
  auto r = nm.runDNSCommand(input, "/bin/cat", {});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, input);
  // With no input the child reads end of input at once instead of waiting.
  auto empty = nm.runDNSCommand("", "/bin/cat", {});
  EXPECT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.output, "");
  // A program that cannot be started is a different error from one that ran and exited with a
  // failure.
  auto missing = nm.runDNSCommand("", "/nonexistent/networksetup", {});
  EXPECT_TRUE(errorIs(missing.err, ErrCommandStart));
  EXPECT_EQ(missing.output, "");
}

TEST(SetupTunInterface, NamesTheStandInWithoutCreatingADevice) {
  NetworkManager nm;
  // A leftover descriptor value; set-up must replace it with -1, as there is no device behind the
  // name.
  nm.tunFd = 7;
  EXPECT_TRUE(nm.SetupTunInterface().ok());
  EXPECT_EQ(nm.GetTunInterfaceName(), "utun-sim");
  EXPECT_EQ(nm.GetTunFileDescriptor(), -1);
}

}  // namespace
}  // namespace tessaro
