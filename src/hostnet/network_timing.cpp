/*
 * Times network set-up and clean-up stages for the log. A caller passes a stage name and its start
 * time; the name is looked up in one of two fixed tables, and the elapsed milliseconds since that
 * start are written at info level. The tables share no name, so a stage given to the wrong
 * function of the pair leaves no line at all.
 */
#include "hostnet/network_timing.h"

#include <array>

#include "base/log.h"
#include "hostnet/network.h"

namespace tessaro {

namespace {

// The size is part of the type: a 45th name without raising it does not compile, while raising it
// without a name adds an empty entry that would make "" a member.
constexpr std::array<std::string_view, 44> kSetupStages = {
    "dns_setup",
    "route_plan",
    "tun_create",
    "grant_fetch",
    "grant_ready",
    "route_apply",
    "tun_identity",
    "dns_upstreams",
    "local_protect",
    "tun_configure",
    "dns_cache_flush",
    "dns_proxy_start",
    "advanced_prepare",
    "baseline_capture",
    "dns_native_write",
    "dns_policy_fetch",
    "dns_write_verify",
    "physical_profile",
    "route_native_add",
    "advanced_activate",
    "dns_baseline_read",
    "dns_install_total",
    "grant_apply_total",
    "server_resolution",
    "route_apply_verify",
    "route_sync_prepare",
    "dns_journal_pending",
    "dns_write_preflight",
    "network_setup_total",
    "route_grant_journal",
    "dns_physical_prepare",
    "exclude_routes_fetch",
    "grant_on_valid_total",
    "route_grant_mutation",
    "route_journal_commit",
    "route_apply_preflight",
    "route_grant_preflight",
    "route_journal_pending",
    "dns_recovery_preflight",
    "policy_endpoint_routes",
    "route_grant_postverify",
    "route_grant_worker_close",
    "route_grant_worker_start",
    "dns_powershell_write_read",
};

constexpr std::array<std::string_view, 11> kCleanupStages = {
    "snapshot",       "tun_close",          "dns_restore",         "ipv6_restore",
    "advanced_stop",  "dns_proxy_stop",     "restore_windows",     "disconnect_total",
    "route_monitor_stop", "owned_route_recover", "disconnect_lock_wait",
};

template <size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view stage) {
  // A linear scan over whole names, so the order of a table has no effect on the answer.
  for (auto s : set)
    if (s == stage) return true;
  return false;
}

}  // namespace

bool isNetworkSetupTimingStage(std::string_view stage) { return member(kSetupStages, stage); }
bool isNetworkCleanupTimingStage(std::string_view stage) { return member(kCleanupStages, stage); }

int64_t timingElapsedMs(Duration elapsed) {
  // The cast drops the fraction: 1.9 ms gives 1, and anything under 1 ms gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void NetworkManager::logNetworkSetupTiming(std::string_view stage, MonoTime start) {
  if (!isNetworkSetupTimingStage(stage) || !logger) return;
  int64_t ms = timingElapsedMs(std::chrono::steady_clock::now() - start);
  logger->traceAt(LevelInfo, "NET", kNetworkSetupTimingFormat, stage, ms);
}

void NetworkManager::logNetworkCleanupTiming(std::string_view stage, MonoTime start) {
  if (!isNetworkCleanupTimingStage(stage)) return;
  int64_t ms = timingElapsedMs(std::chrono::steady_clock::now() - start);
  // Unlike set-up, clean-up timing is still reported without a logger, through LogInfo.
  if (logger) logger->traceAt(LevelInfo, "NET", kNetworkCleanupTimingFormat, stage, ms);
  else LogInfo(kNetworkCleanupTimingFormat, stage, ms);
}

}  // namespace tessaro
