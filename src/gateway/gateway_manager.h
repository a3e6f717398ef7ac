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

// The PowerShell form of a script (UTF-16LE, base64, with the error-stop prelude).
GatewayCommand gatewayPowerShell(const std::string& script);

// The gateway journal. "windows" is kept as the document the Windows path
// wrote; this build never produces one.
struct GatewayState {
  int Version = 1;                           // "version"
  std::string Owner;                         // "owner"
  GatewaySpec Spec;                          // "spec"
  std::string Phase;                         // "recorded_phase"
  std::string ForwardingBefore;              // "forwarding_before"
  bool ForwardingChanged = false;            // "forwarding_changed"
  std::optional<Json> Windows;               // "windows", omitted when absent
  std::map<std::string, std::string> Routes; // "routes": pending, created, borrowed
};

std::string encodeGatewayState(const GatewayState& state);
Error writeGatewayState(const std::string& path, const GatewayState& state);
Result<GatewayState> readGatewayState(const std::string& path);

// The service grant set of "nat_services" with its flow table. The default
// implementation is newGatewayServicePolicy; tests may install another.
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
struct windowsGatewayState;
// Starts the paired gateway with lifecycleMu and mu held; on success it
// leaves `pairing` set and `ready` true with both locks and the journal held.
using PairedGatewayStarter = std::function<Error(GatewayManager& manager, const GatewaySpec& spec)>;

class GatewayManager {
 public:
  // Works on `host` (the process's host when null); touches nothing on it
  // until started or recovered.
  explicit GatewayManager(const GatewayConfig& config, HostPtr host = nullptr);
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

  // Seams (tests and the paired-gateway share set these before use).
  std::shared_ptr<GatewayRunner> runner;
  std::function<Error(const GatewaySpec&)> inspect;
  std::function<Error(const std::string&, const GatewayState&)> save;
  std::function<bool(int, std::array<uint8_t, 4>)> serviceRoute;
  std::function<Result<NetworkInterface>(const std::string&)> interfaceByName;
  std::function<Result<std::shared_ptr<GatewayServicePolicy>>(const std::vector<GatewayServiceGrant>&)>
      servicePolicyFactory;
  PairedGatewayStarter startPairedGatewayLocked;
  std::string forwardingLockPath = "/var/run/harborline-gateway/forwarding.lock";

  // For the paired-gateway share (called with mu held).
  Error cleanupLocked();
  Error lockStateLocked() { return lockState(); }
  Error saveStateLocked() { return saveLocked(); }
  const GatewayConfig& configLocked() const { return config_; }
  std::shared_ptr<PairedLANGateway> pairedGateway() {
    std::lock_guard lk(mu_);
    return pairing_;
  }
  // Where the pairing identity lives (the application data directory, the
  // one whose key the window shows).
  std::function<std::string()> pairingDataDirectory;
  // The host the gateway works on: its tools, interfaces and routes, and
  // the devices its pairing sockets are bound to.
  const HostPtr& host() const { return host_; }
  // The clock of the paired gateway's route leases (the system clock when null).
  std::shared_ptr<Clock> pairingClock;
  // Told how each pairing connection of the paired gateway ended.
  std::function<void(const Error&)> pairingServed;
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
  std::mutex lifecycleMu_;
  std::mutex mu_;
  GatewayConfig config_;
  bool configured_ = false;
  std::string platform_ = kGatewayPlatform;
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
