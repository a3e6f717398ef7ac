/*
 * Loads rule texts into an anchor of the simulated packet filter and reads them back, to show that
 * loading replaces the anchor's content, that a saved state carries it, and that bad rules or
 * missing root rights are refused.
 */
#include <gtest/gtest.h>

#include "platform/mac_host_sim.h"

namespace tessaro {
namespace {

// Standard input is set even when it is empty, so loading "-f -" with no text means an empty rule
// set. Errors are merged into output.
CommandResult pfctl(MacHostSimulator& sim, std::vector<std::string> args, std::string input = {}) {
  CommandSpec spec;
  spec.program = mactools::kPfctl;
  spec.args = std::move(args);
  spec.stdinData = std::move(input);
  spec.mergeOutput = true;
  return sim.run(spec);
}

TEST(SimulatedPfctl, LoadsShowsAndFlushesAnAnchorAcrossReloads) {
  machost::State initial;
  MacHostSimulator sim(initial);
  EXPECT_NE(pfctl(sim, {"-s", "info"}).output.find("Status: Enabled"), std::string::npos);
  EXPECT_NE(pfctl(sim, {"-s", "nat"}).output.find("nat-anchor \"com.apple/*\""), std::string::npos);
  const std::string rules = "# owner\nnat on en0 inet from any to any -> (en0)\npass in quick on utun4 all\n";
  ASSERT_FALSE(pfctl(sim, {"-a", "com.apple/x", "-n", "-f", "-"}, rules).err);
  EXPECT_EQ(pfctl(sim, {"-a", "com.apple/x", "-s", "rules"}).output, "");  // parse only
  ASSERT_FALSE(pfctl(sim, {"-a", "com.apple/x", "-f", "-"}, rules).err);
  // One text feeds two listings: nat lines appear here, filter lines under "rules", and the
  // comment in neither.
  EXPECT_EQ(pfctl(sim, {"-a", "com.apple/x", "-s", "nat"}).output, "nat on en0 inet from any to any -> (en0)\n");
  EXPECT_EQ(pfctl(sim, {"-a", "com.apple/x", "-s", "rules"}).output, "pass in quick on utun4 all\n");
  auto state = sim.state();
  ASSERT_TRUE(state);
  auto reloaded = machost::fromJson(machost::toJson(*state));
  ASSERT_TRUE(reloaded);
  // The state keeps the text as loaded, its comment line included.
  EXPECT_EQ(reloaded->pfAnchors.at("com.apple/x"), rules);
  ASSERT_FALSE(pfctl(sim, {"-a", "com.apple/x", "-f", "-"}, "").err);
  EXPECT_EQ(pfctl(sim, {"-a", "com.apple/x", "-s", "rules"}).output, "");
}

TEST(SimulatedPfctl, RefusesBadRulesAndUnprivilegedCallers) {
  machost::State initial;
  initial.runningAsRoot = false;
  MacHostSimulator sim(initial);
  EXPECT_EQ(pfctl(sim, {"-a", "com.apple/x", "-f", "-"}, "pass all\n").exitCode, 1);
  machost::State root;
  root.pfEnabled = false;
  MacHostSimulator rootSim(root);
  EXPECT_NE(pfctl(rootSim, {"-s", "info"}).output.find("Status: Disabled"), std::string::npos);
  // The bad word is on the second line, hence stdin:2 below.
  auto bad = pfctl(rootSim, {"-a", "com.apple/x", "-f", "-"}, "pass all\nfrobnicate\n");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.output.find("stdin:2: syntax error"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
