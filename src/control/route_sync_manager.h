// RouteSyncManager owns the IPv4 routes one tunnel session installs on the
// host (route synchronisation, or the LAN-pairing visitor) and the journal
// that records them. Given a snapshot of prefixes it makes the managed routes
// equal to it; a route is deleted only when the journal, the boot identity,
// the tunnel's identity and the route's own marker all prove it is ours.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/route_sync_config.h"
#include "base/unique_fd.h"
#include "control/route_sync_journal.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "platform/interfaces.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/ipv4.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro {

struct routeSyncInterface {
  std::string Name;
  int64_t Index = 0;
  bool Up = false;
  std::vector<std::string> Addresses;  // "address/length", IPv4 and IPv6
};

// One live route as the operating system reports it.
struct routeSyncOSRoute {
  bool Exists = false;
  IPv4Prefix Prefix;
  std::string Device;
  std::string Gateway;
  std::string Protocol;
  uint32_t Metric = 0;
  std::string Flags;
  std::string Table;
  std::string Scope;
  std::string PreferredSource;
  std::string Type;
  bool Complex = false;
  int64_t IfIndex = 0;
};

// The only view the route-synchronisation session has of the manager.
class routeSyncApplier {
 public:
  virtual ~routeSyncApplier() = default;
  virtual Error Apply(const ContextPtr& ctx, const std::vector<std::string>& prefixes) = 0;
  // The host whose routes are applied; the session's requests to the
  // control API leave where it routes them.
  virtual HostPtr host() const { return processHost(); }
};

// Every interface of the host with its IPv4 and IPv6 addresses.
Result<std::vector<routeSyncInterface>> inspectRouteSyncInterfaces();

// The inventory over another interface list (the simulated Mac's, whose
// routes the manager changes on this platform); IPv4 addresses only, as
// that list carries.
Result<std::vector<routeSyncInterface>> routeSyncInterfacesFrom(InterfaceLister& lister);

// A runner lent to one Apply, and what closes it afterwards.
struct routeSyncApplyRunner {
  std::shared_ptr<CommandRunner> runner;  // null: keep the manager's runner
  std::function<Error()> close;           // may be empty
};
// The Windows route worker is the only platform that lends one; this build
// never runs it, so it lends none.
routeSyncApplyRunner newWindowsApplyRunner(const std::string& platform, const ContextPtr& ctx,
                                           const std::vector<IPv4Prefix>& prefixes);

// Lends the runner of one Apply (the Windows route worker).
class RouteSyncApplyRunners {
 public:
  virtual ~RouteSyncApplyRunners() = default;
  // Called at the start of each Apply with its prefixes. A runner given
  // carries that Apply's commands instead of the host's tools; `close` runs
  // after them and its error joins the Apply's result.
  virtual routeSyncApplyRunner lend(const ContextPtr& ctx, const std::vector<IPv4Prefix>& prefixes) = 0;
};

// What a RouteSyncManager works with. Every member left empty is the
// production choice.
struct RouteSyncManagerDeps {
  // The host whose routes are managed: its tools run every route command
  // and its interface table proves the tunnel's identity. Null: the
  // process's host.
  HostPtr host = nullptr;
  // Whose route tools are driven: empty for "darwin" (this program's
  // platform); "linux" and "windows" select backends that are built and
  // tested but never chosen here.
  std::string platform = {};
  // Whether the process may change the host's routes. Null: whether it runs
  // as root.
  std::optional<bool> privileged = std::nullopt;
  // Null: newWindowsApplyRunner, which lends none on this platform.
  std::shared_ptr<RouteSyncApplyRunners> applyRunners = nullptr;
  // Told how long each step of an Apply took ("route_grant_preflight",
  // "route_grant_journal", "route_grant_mutation", "route_grant_postverify");
  // may be empty.
  std::function<void(std::string_view phase, MonoTime started)> timing = nullptr;
};

class RouteSyncManager : public routeSyncApplier {
 public:
  // `owner` is the device identity (or "lan-pair-visitor"). Touches nothing
  // on the host until recovered or started.
  RouteSyncManager(const RouteSyncConfig& section, std::string owner, RouteSyncManagerDeps deps = {});
  ~RouteSyncManager() override;

  Error Recover();
  Error Start(const std::string& tun, const std::string& vpnIP, const std::vector<std::string>& protectedAddresses);
  Error Apply(const ContextPtr& ctx, const std::vector<std::string>& prefixes) override;
  HostPtr host() const override { return host_; }
  Error Stop();

  // Operating-system side, dispatched on `platform`; called with `mu` held.
  CommandSpec routeCommand(const std::string& prefix, bool remove) const;
  Result<std::vector<routeSyncOSRoute>> routes(const ContextPtr& ctx);
  Result<routeSyncOSRoute> exact(const ContextPtr& ctx, const std::string& prefix);
  bool owned(const routeSyncOSRoute& route) const;
  Error preflight(const ContextPtr& ctx, const std::vector<IPv4Prefix>& prefixes);

  const RouteSyncConfig& config() const { return config_; }
  // Stop was called: the manager can never start again.
  bool isStopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // A copy of the journal record as last written or read (tests, diagnostics).
  std::optional<routeSyncState> journal() const;

 private:
  Error validateConfig() const;
  Result<std::string> bootID(const ContextPtr& ctx);
  Result<std::vector<routeSyncInterface>> interfaces();
  Error takeLock();
  void unlock();
  Error remove(const ContextPtr& ctx, const std::string& key, bool recovery);
  Error sameInterface(const ContextPtr& ctx);
  Error withdrawAll(const ContextPtr& ctx);
  Error cleanup(const ContextPtr& ctx, bool recovery);
  Error applyLocked(const ContextPtr& ctx, const std::vector<std::string>& texts);
  Error applyPrefixesLocked(const ContextPtr& ctx, const std::vector<IPv4Prefix>& prefixes);
  Result<std::string> runCommand(const ContextPtr& ctx, CommandSpec spec);
  Error writeState();
  bool kernelEndpoint(const IPv4Prefix& p, const routeSyncOSRoute& r) const;
  Result<bool> darwinKernelClone(const ContextPtr& ctx, const IPv4Prefix& p,
                                 const std::vector<routeSyncOSRoute>& inventory, const routeSyncOSRoute& r);

  CommandSpec linuxRouteCommand(const std::string& prefix, bool remove) const;
  Result<std::vector<routeSyncOSRoute>> linuxRoutes(const ContextPtr& ctx);
  Result<routeSyncOSRoute> linuxExact(const ContextPtr& ctx, const std::string& prefix);
  bool linuxOwned(const routeSyncOSRoute& route) const;
  bool windowsKernelBroadcast(const IPv4Prefix& p, const std::vector<routeSyncOSRoute>& inventory,
                              const routeSyncOSRoute& r) const;

  const HostPtr host_;
  const std::string platform_;
  const bool privileged_;
  std::shared_ptr<RouteSyncApplyRunners> applyRunners_;
  std::function<void(std::string_view phase, MonoTime started)> timing_;
  std::shared_ptr<CommandRunner> runner_;  // the host's tools, or the runner lent to the current Apply
  mutable std::mutex mu_;
  RouteSyncConfig config_;
  std::string deviceID_;
  bool configured_ = false;
  std::optional<routeSyncState> state_;
  UniqueFd lock_;
  std::vector<std::string> protected_;
  bool active_ = false;
  bool stopped_ = false;
  bool recovered_ = false;
};

// macOS helpers, exposed for their parsers' tests.
std::pair<std::string, std::string> routeSyncDarwinTarget(const std::string& prefix);
Result<IPv4Prefix> routeSyncDarwinPrefix(std::string_view text);
Result<std::vector<routeSyncOSRoute>> parseRouteSyncDarwinRoutes(std::string_view output);
Result<routeSyncOSRoute> parseRouteSyncDarwinExact(std::string_view output, const std::string& prefix);

// How much of a route tool's JSON output is read: a desktop's table is a
// few hundred routes of some 150 bytes each; 16 MiB holds 100,000 of them.
// A longer or deeper output is refused before anything is built from it.
inline constexpr JsonLimits kRouteSyncOSOutputLimits{.maxBytes = 16 * 1024 * 1024};

// Linux: the ip tool's JSON route list, and the check that the host has only
// the three default policy rules.
Result<std::vector<routeSyncOSRoute>> parseRouteSyncLinuxRoutes(std::string_view output);
Error validateRouteSyncLinuxRules(std::string_view output);

// Windows: the NetRoute inventory of both policy stores and the scripts.
Result<std::vector<routeSyncOSRoute>> parseRouteSyncWindowsRoutes(std::string_view output);
bool routeSyncWindowsInventoryAlias(std::string_view alias);
Result<routeSyncOSRoute> routeSyncWindowsExactFromInventory(const std::vector<routeSyncOSRoute>& inventory,
                                                           const std::string& prefix);
CommandSpec routeSyncWindowsMutation(const routeSyncState& journal, const std::string& prefix, bool remove);
CommandSpec routeSyncWindowsInventoryCommand();
CommandSpec routeSyncWindowsBootCommand();

}  // namespace tessaro
