/*
 * Checks which stage names count as set-up or clean-up timings, how a duration becomes whole
 * milliseconds, and that a manager turns an accepted stage into one trace line. The two name lists
 * drive the predicate test; the manager tests pass a start time in the past and read back what a
 * capturing logger collected. A stage of the wrong kind is dropped without a line.
 */
#include "hostnet/network_timing.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "hostnet/network.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const Strings kSetup = {
    "dns_setup", "route_plan", "tun_create", "grant_fetch", "grant_ready", "route_apply", "tun_identity",
    "dns_upstreams", "local_protect", "tun_configure", "dns_cache_flush", "dns_proxy_start", "advanced_prepare",
    "baseline_capture", "dns_native_write", "dns_policy_fetch", "dns_write_verify", "physical_profile",
    "route_native_add", "advanced_activate", "dns_baseline_read", "dns_install_total", "grant_apply_total",
    "server_resolution", "route_apply_verify", "route_sync_prepare", "dns_journal_pending", "dns_write_preflight",
    "network_setup_total", "route_grant_journal", "dns_physical_prepare", "exclude_routes_fetch",
    "grant_on_valid_total", "route_grant_mutation", "route_journal_commit", "route_apply_preflight",
    "route_grant_preflight", "route_journal_pending", "dns_recovery_preflight", "policy_endpoint_routes",
    "route_grant_postverify", "route_grant_worker_close", "route_grant_worker_start", "dns_powershell_write_read"};
const Strings kCleanup = {"snapshot",           "tun_close",           "dns_restore",         "ipv6_restore",
                          "advanced_stop",      "dns_proxy_stop",      "restore_windows",     "disconnect_total",
                          "route_monitor_stop", "owned_route_recover", "disconnect_lock_wait"};

TEST(TimingStages, AllowExactlyTheListedNames) {
  // The counts guard the lists themselves: the loops below would pass just as well over a
  // shortened list.
  ASSERT_EQ(kSetup.size(), 44u);
  ASSERT_EQ(kCleanup.size(), 11u);
  for (const auto& s : kSetup) {
    EXPECT_TRUE(isNetworkSetupTimingStage(s)) << s;
    EXPECT_FALSE(isNetworkCleanupTimingStage(s)) << s;
  }
  for (const auto& s : kCleanup) {
    EXPECT_TRUE(isNetworkCleanupTimingStage(s)) << s;
    EXPECT_FALSE(isNetworkSetupTimingStage(s)) << s;
  }
  // Near misses show that the match is exact: case counts, spaces and a newline are not trimmed,
  // "route_grant" is a mere prefix of listed names and "tun_close_total" extends one.
  for (std::string_view bad : {"DNS_SETUP", "dns_setup ", " dns_setup", "dns", "", "Snapshot", "snapshot\n",
                               "route_grant", "tun_close_total"}) {
    EXPECT_FALSE(isNetworkSetupTimingStage(bad)) << bad;
    EXPECT_FALSE(isNetworkCleanupTimingStage(bad)) << bad;
  }
}

TEST(TimingStages, TruncateToWholeMilliseconds) {
  // 1999900 ns is 1.9999 ms, which rounding would turn into 2.
  EXPECT_EQ(timingElapsedMs(1999900ns), 1);
  EXPECT_EQ(timingElapsedMs(500us), 0);
  EXPECT_EQ(timingElapsedMs(2s), 2000);
}

// Timing lines are traces: they reach the trace sink, never the sink that
// feeds the window's log.
struct CapturingLogger {
  LoggerPtr logger;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> windowLines = std::make_shared<std::vector<std::string>>();
  CapturingLogger() {
    auto made = NewLogger("/dev/null", LevelDebug);
    EXPECT_TRUE(made.has_value());
    logger = *made;
    // The sink holds its own reference to the vector, not to this object, so a logger that
    // outlives the capture still writes to live memory.
    auto sink = lines;
    logger->SetTraceSink(
        [sink](const std::string&, const std::string& line, const BilingualText&) { sink->push_back(line); });
    auto window = windowLines;
    logger->SetSink(
        [window](const std::string&, const std::string& line, const BilingualText&) { window->push_back(line); });
  }
  // Checked on destruction, so it covers whatever the whole test logged.
  ~CapturingLogger() { EXPECT_EQ(*windowLines, std::vector<std::string>{}); }
};

TEST(ManagerTiming, LogsAllowedSetupStagesThroughItsLogger) {
  CapturingLogger cap;
  NetworkManager nm({.logger = cap.logger});
  // Five seconds back gives at least 5000 ms; the pattern accepts 5000 to 5099, leaving under 100
  // ms for the call itself.
  auto start = std::chrono::steady_clock::now() - 5s;
  nm.logNetworkSetupTiming("dns_setup", start);
  // A clean-up stage and a misspelt case: neither may add a line.
  nm.logNetworkSetupTiming("snapshot", start);
  nm.logNetworkSetupTiming("Dns_setup", start);
  ASSERT_EQ(cap.lines->size(), 1u);
  EXPECT_TRUE(std::regex_search(cap.lines->at(0), std::regex("NET.*Network setup timing: stage=dns_setup "
                                                              "elapsed_ms=50[0-9][0-9]$")))
      << cap.lines->at(0);

  NetworkManager quiet;
  quiet.logNetworkSetupTiming("dns_setup", start);  // no logger: nowhere, no crash
}

TEST(ManagerTiming, LogsAllowedCleanupStagesThroughItsLogger) {
  CapturingLogger cap;
  NetworkManager nm({.logger = cap.logger});
  nm.logNetworkCleanupTiming("ipv6_restore", std::chrono::steady_clock::now() - 2s);
  // A set-up stage, so the single line expected below is the one for ipv6_restore.
  nm.logNetworkCleanupTiming("route_plan", std::chrono::steady_clock::now());
  ASSERT_EQ(cap.lines->size(), 1u);
  EXPECT_TRUE(std::regex_search(cap.lines->at(0), std::regex("Network cleanup timing: stage=ipv6_restore "
                                                              "elapsed_ms=20[0-9][0-9]$")))
      << cap.lines->at(0);
}

}  // namespace
}  // namespace tessaro
