// The LAN gateway of one tunnel session: shares the LAN behind the device
// with VPN peers under a crash-safe journal (the gateway state file), owning
// IPv4 forwarding, its firewall rules and its return routes, and filtering
// tunnel packets in the service modes.
//
// Lock order: the session's connection write lock before `mu_`, and
// `lifecycleMu_` before `mu_`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/gateway_config.h"
#include "base/unique_fd.h"
#include "gateway/gateway_checks.h"
#include "gateway/gateway_service_route.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/json.h"
#include "runtime/time.h"

namespace tessaro {

// One external command, run without a shell.
struct GatewayCommand {
  std::string Program;            // "program"
  std::vector<std::string> Args;  // "args"
  std::string Input;              // "stdin", omitted when empty

  bool operator==(const GatewayCommand&) const = default;
};

struct GatewayOutput {
  std::string output;   // standard output and standard error together
  Error err;            // "%s %v: %w (%s)" on failure
  int exitStatus = 0;   // the program's exit status; -1 when it did not exit
};

class GatewayRunner {
 public:
  virtual ~GatewayRunner() = default;
  virtual GatewayOutput Run(const ContextPtr& ctx, const GatewayCommand& command) = 0;
};

// Runs commands through a CommandRunner (the simulated Mac here) with a
// 15-second limit, output and errors combined.
class GatewayExecRunner : public GatewayRunner {
 public:
  explicit GatewayExecRunner(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}
  GatewayOutput Run(const ContextPtr& ctx, const GatewayCommand& command) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
};


// The Windows part of the gateway journal: the forwarding snapshot of the
// two interfaces and the WinNAT identity.
struct windowsGatewayInterface {
  std::string Name;    // "name"
  int64_t Index = 0;   // "index"
  std::string Before;  // "before": Enabled or Disabled
  std::string Phase;   // "phase", omitted when empty: pending, changed, restored
};

struct windowsGatewayState {
  std::string BootID;          // "boot_id"
  std::string ExternalPrefix;  // "external_prefix"
  std::string NATMode;         // "nat_mode", omitted when empty
  std::vector<windowsGatewayInterface> Interfaces;  // "interfaces"
};

// The gateway journal. The Windows part is written only by the Windows
// backend, which this build never chooses.
struct GatewayState {
  int Version = 1;                           // "version"
  std::string Owner;                         // "owner"
  GatewaySpec Spec;                          // "spec"
  std::string Phase;                         // "recorded_phase"
  std::string ForwardingBefore;              // "forwarding_before"
  bool ForwardingChanged = false;            // "forwarding_changed"
  std::optional<windowsGatewayState> Windows;  // "windows", omitted when absent
  std::map<std::string, std::string> Routes; // "routes": pending, created, borrowed
};

// A new journal owner: 8 random bytes as 16 lower-case hexadecimal digits.
Result<std::string> drawGatewayOwner();

std::string encodeGatewayState(const GatewayState& state);
Error writeGatewayState(const std::string& path, const GatewayState& state);
Result<GatewayState> readGatewayState(const std::string& path);

// The service grant set of "nat_services" with its flow table
// (newGatewayServicePolicy).
class GatewayServicePolicy {
 public:
  virtual ~GatewayServicePolicy() = default;
  virtual bool allowInbound(std::span<const uint8_t> packet) = 0;
  virtual void discardInbound(std::span<const uint8_t> packet) = 0;
  virtual bool allowReturn(std::span<const uint8_t> packet) = 0;
};

Result<std::shared_ptr<GatewayServicePolicy>> newGatewayServicePolicy(const std::vector<GatewayServiceGrant>& grants);

using PacketWrite = std::function<Error(std::span<const uint8_t>)>;
using ConnectionCurrent = std::function<bool()>;  // may be empty

// TCP resets still owed to visitors while a paired gateway stops.
class PairedLANGatewayResets {
 public:
  virtual ~PairedLANGatewayResets() = default;
  virtual void wait() = 0;
  // handled=false: not one of the owed resets (or past the deadline).
  virtual std::pair<bool, Error> write(std::span<const uint8_t> packet, const PacketWrite& write) = 0;
};

// The paired gateway runtime of "paired_services" (LAN pairing).
class PairedLANGateway {
 public:
  virtual ~PairedLANGateway() = default;
  virtual bool allowsPacket(std::span<const uint8_t> packet, bool reply) = 0;
  virtual void close() = 0;
  virtual std::shared_ptr<PairedLANGatewayResets> abortTransports() = 0;
};

class GatewayManager;

// Starts the paired gateway of the mode "paired_services".
class PairedGatewayStarter {
 public:
  virtual ~PairedGatewayStarter() = default;
  // Called by GatewayManager::Start with the manager's lifecycle and state
  // locks held. On success the running gateway is the manager's
  // (setPairingLocked), the manager is ready and keeps the journal lock.
  virtual Error startLocked(GatewayManager& manager, const GatewaySpec& spec) = 0;
};

// What a GatewayManager works with. Every member left empty is the
// production choice (members have initialisers so that callers name only
// what they set).
struct GatewayManagerDeps {
  // The host the gateway works on: its tools run the commands, its
  // interface table is checked, its routing socket answers the service
  // route check and its devices carry the pairing sockets. Null: the
  // process's host.
  HostPtr host = nullptr;
  // Runs every command of the gateway. Null: the host's tools, 15 s each.
  std::shared_ptr<GatewayRunner> runner = nullptr;
  // Whose firewall, forwarding and route tools the gateway drives: empty
  // for this program's platform (kGatewayPlatform); "linux" and "windows"
  // select backends that are built and tested but never chosen here.
  std::string platform = {};
  // Whether the process may change the host's networking. Null: whether
  // it runs as root.
  std::optional<bool> privileged = std::nullopt;
  // The one forwarding lock of every gateway on the host. Empty:
  // "/var/run/harborline-gateway/forwarding.lock".
  std::string forwardingLockPath = {};
  // Where the pairing identity lives. Empty: the application data
  // directory, whose key the window shows.
  std::string pairingDataDirectory = {};
  // The clock of the paired gateway's route leases. Null: the system clock.
  std::shared_ptr<Clock> clock = nullptr;
  // Told how each pairing connection of the paired gateway ended (the
  // refusal of its request, else the relay's result); may be empty.
  std::function<void(const Error&)> pairingServed = nullptr;
  // Null: the production paired gateway (startPairedLANGatewayLocked).
  std::shared_ptr<PairedGatewayStarter> pairedStarter = nullptr;
};

class GatewayManager {
 public:
  // Touches nothing on the host until started or recovered.
  explicit GatewayManager(const GatewayConfig& config, GatewayManagerDeps deps = {});
  ~GatewayManager();
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;

  Error Recover();
  Error Start(const std::string& tun, const std::string& vpnIP);
  Error Stop() { return stop(false); }
  // abort: the tunnel stays up (local stop of LAN sharing).
  Error stop(bool abort);

  std::map<std::string, std::string> Status();
  bool IsActive();

  // Packet admission (tunnel side).
  bool AllowsPacket(std::span<const uint8_t> packet);
  Error writeServicePacket(std::span<const uint8_t> packet, const PacketWrite& write,
                           const ConnectionCurrent& current);
  std::pair<bool, Error> writeServiceReply(std::span<const uint8_t> packet, const PacketWrite& write,
                                           const ConnectionCurrent& current);

  GatewayOutput command(const std::string& program, std::vector<std::string> args);
  GatewayOutput input(const std::string& program, const std::string& stdinText, std::vector<std::string> args);
  GatewayOutput readForwarding();
  GatewayOutput setForwarding(const std::string& value);

  // Firewall and return routes (owner-tagged), on the current journal.
  Error preflightBackend();
  Error installBackend();
  Error removeBackend();
  Error installGatewayRoutes();
  Error removeGatewayRoutes();
  struct RouteInspection {
    bool found = false;
    std::string device;
    bool owned = false;
  };
  Result<RouteInspection> inspectGatewayRoute(const std::string& prefix);
  Error checkDarwinAnchor(bool emptyRequired);

  // The self-check of the running gateway; commands run under ctx.
  Error Health(const ContextPtr& ctx);
  // The platform checks, on the journal the manager holds.
  Error checkDarwinGatewayHealth(const std::map<std::string, std::string>& baseline);
  Error checkLinuxGatewayHealth();
  Error windowsCheckHealthSnapshot();

  // The Windows backend, for a journal whose spec names "windows".
  GatewayOutput windowsRun(const std::string& script);
  GatewayOutput windowsReadForwarding();
  GatewayOutput windowsSetForwarding(const std::string& value);
  Error windowsRestoreForwarding();
  Error windowsPreflightBackend();
  Error windowsInstallBackend();
  Error windowsRemoveBackend();
  std::string windowsNATCheckScript(bool remove);
  Result<RouteInspection> windowsInspectGatewayRoute(const std::string& cidr);

  // For the paired-gateway share (called with mu held).
  Error cleanupLocked();
  Error lockStateLocked() { return lockState(); }
  Error saveStateLocked() { return saveLocked(); }
  const GatewayConfig& configLocked() const { return config_; }
  std::shared_ptr<PairedLANGateway> pairedGateway() {
    std::lock_guard lk(mu_);
    return pairing_;
  }
  // The host the gateway works on: its tools, interfaces and routes, and
  // the devices its pairing sockets are bound to.
  const HostPtr& host() const { return host_; }
  // The checks of a start: the process may change networking and the
  // host's interfaces match the spec.
  Error inspect(const GatewaySpec& spec);
  // The host's interface `name`.
  Result<NetworkInterface> interfaceByName(const std::string& name);
  // The route check of the service modes (safe without the lock).
  const std::shared_ptr<GatewayServiceRoute>& serviceRoute() const { return serviceRoute_; }
  // Where the pairing identity lives (the application data directory, the
  // one whose key the window shows).
  std::string pairingDataDirectory() const;
  const std::shared_ptr<Clock>& pairingClock() const { return clock_; }
  const std::function<void(const Error&)>& pairingServed() const { return pairingServed_; }
  void unlock();
  const std::optional<GatewayState>& stateLocked() const { return state_; }
  void adoptStateLocked(std::optional<GatewayState> state) { state_ = std::move(state); }
  void setPairingLocked(std::shared_ptr<PairedLANGateway> pairing) { pairing_ = std::move(pairing); }
  void setReadyLocked(bool ready) { ready_ = ready; }
  std::map<std::string, std::string> healthBaseline() {
    std::lock_guard lk(mu_);
    return healthBaseline_;
  }

 private:
  Error recoverLocked();
  Error lockState();
  Error lockForwarding(bool exclusive);
  Error saveLocked();
  Error checkpoint();
  Result<windowsGatewayState> windowsJournal();
  bool allowsPacketLocked(std::span<const uint8_t> packet);
  bool serviceRouteAllowedLocked(std::array<uint8_t, 4> address);
  GatewayOutput run(const GatewayCommand& command);
  Error startLocked(const std::string& tun, const std::string& vpnIP);

  HostPtr host_;
  std::shared_ptr<GatewayRunner> runner_;
  std::shared_ptr<GatewayServiceRoute> serviceRoute_;
  std::shared_ptr<PairedGatewayStarter> pairedStarter_;
  const bool privileged_;
  const std::string forwardingLockPath_;
  const std::string pairingDataDirectory_;
  std::shared_ptr<Clock> clock_;
  std::function<void(const Error&)> pairingServed_;
  std::mutex lifecycleMu_;
  std::mutex mu_;
  GatewayConfig config_;
  bool configured_ = false;
  const std::string platform_;
  std::optional<GatewayState> state_;
  bool ready_ = false;
  UniqueFd lock_;
  UniqueFd forwardingLock_;
  std::map<std::string, std::string> healthBaseline_;
  std::shared_ptr<GatewayServicePolicy> servicePolicy_;
  int serviceLANIndex_ = 0;
  std::shared_ptr<PairedLANGateway> pairing_;
  std::shared_ptr<PairedLANGatewayResets> pairingResets_;
};

// Owner-derived names and the pure rule builders of the firewall backend.
std::string gatewayAnchor(const std::string& owner);
std::string gatewayTag(const std::string& owner);
std::string gatewayComment(const std::string& owner);
int gatewayRouteMetric(const std::string& owner);
std::string darwinGatewayRules(const GatewayState& state);
struct LinuxGatewayRules {
  std::vector<std::vector<std::string>> filter;
  std::vector<std::vector<std::string>> nat;
};
LinuxGatewayRules linuxGatewayRules(const GatewayState& state);
struct LinuxGatewayJump {
  std::string table;
  std::string chain;
  std::vector<std::string> rule;
};
std::vector<LinuxGatewayJump> linuxGatewayJumps(const GatewayState& state);
GatewayManager::RouteInspection parseDarwinGatewayRoute(const std::string& output, const std::string& prefix,
                                                        const std::string& tun);
GatewayCommand gatewayRouteCommand(const GatewayState& state, const std::string& prefix, bool remove);
bool gatewayMissing(const GatewayOutput& result);
std::string gatewayPFCanonical(const std::string& rules);
bool gatewayPFHasRules(const std::string& rules, const std::string& kind, const std::string& owner);

}  // namespace tessaro
