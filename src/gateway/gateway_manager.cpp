/*
 * Brings a tunnel session's LAN gateway up and down, keeping enough on disk to undo the host
 * changes after a crash. Start first recovers a leftover journal, checks the host, writes a new
 * journal, then installs the firewall backend and turns on forwarding if needed. Stop and Recover
 * both end in cleanupLocked, which undoes those steps from the journal and deletes the file last.
 * state_ mirrors the journal in memory and ready_ marks a gateway in service. The journal lock is
 * taken before the forwarding lock; the paired mode is handed to its own starter and does without
 * the forwarding lock.
 */
#include "gateway/gateway_manager.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/advanced_platform.h"
#include "base/data_directory.h"
#include "gateway/gateway_paired.h"
#include "gateway/gateway_pairing_identity.h"
#include "gateway/gateway_service_route.h"
#include "platform/mac_host_sim.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandLimit = 15s;

using text::trimSpace;

// Looks at a path without following links: 0 exists, ENOENT missing, else errno.
int lookAt(const std::string& path) {
  struct stat st {};
  // A dangling symlink at the path counts as existing, so a start refuses to go on over it.
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> drawGatewayOwner() {
  uint8_t bytes[8];
  // The owner names the PF anchor and is what stop compares to recognise its own journal, so a
  // failed draw ends the start instead of yielding a guessable or repeated value.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(Error::New("read random owner: crypto/rand failure"));
  return text::hexLower(bytes);
}

GatewayOutput GatewayExecRunner::Run(const ContextPtr& ctx, const GatewayCommand& command) {
  // The effective limit is the smaller of 15 s and the time left in the context: with 4 s left it
  // is 4 s, with 60 s left it stays 15 s. A deadline that has already passed becomes one tick, so
  // the limit stays positive.
  Duration limit = kCommandLimit;
  if (ctx) {
    // A context that has already ended starts no process, and the result carries status -1.
    if (auto err = ctx->err()) {
      return {"", Errorf("%s %v: %w (%s)", command.Program, command.Args, err, std::string()), -1};
    }
    if (auto deadline = ctx->deadline()) {
      limit = std::min(limit, std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now()));
      if (limit <= Duration::zero()) limit = Duration(1);
    }
  }
  CommandSpec spec;
  spec.program = command.Program;
  spec.args = command.Args;
  spec.stdinData = command.Input;  // always attached, empty when not given
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // The cast to milliseconds truncates, so a rest of 0.4 ms would turn into 0; it is raised to 1
  // ms.
  if (*spec.timeout <= std::chrono::milliseconds::zero()) spec.timeout = std::chrono::milliseconds(1);
  spec.mergeOutput = true;
  CommandResult r = runner_->run(spec);
  GatewayOutput out{r.output, {}, r.exitCode};
  if (r.err) out.err = Errorf("%s %v: %w (%s)", command.Program, command.Args, r.err, trimSpace(r.output));
  return out;
}

namespace {

class ProductionPairedStarter : public PairedGatewayStarter {
 public:
  Error startLocked(GatewayManager& manager, const GatewaySpec& spec) override {
    return startPairedLANGatewayLocked(manager, spec);
  }
};

}  // namespace

// Members are initialised in the order the class declares them, and host_ must stay first because
// the default runner and the route check are built from it. configured_ is also true for a
// disabled gateway that names an ID or a state file, so Recover can still clean up a journal left
// from when it was enabled.
GatewayManager::GatewayManager(const GatewayConfig& config, GatewayManagerDeps deps)
    : host_(deps.host ? std::move(deps.host) : processHost()),
      runner_(deps.runner ? std::move(deps.runner) : std::make_shared<GatewayExecRunner>(host_->tools())),
      // The route check asks the routing socket of the host the commands reach.
      serviceRoute_(gatewayServiceRouteAllowed(host_->mac())),
      pairedStarter_(deps.pairedStarter ? std::move(deps.pairedStarter) : std::make_shared<ProductionPairedStarter>()),
      privileged_(deps.privileged.value_or(gatewayPlatformPrivileged())),
      forwardingLockPath_(deps.forwardingLockPath.empty() ? "/var/run/harborline-gateway/forwarding.lock"
                                                          : std::move(deps.forwardingLockPath)),
      pairingDataDirectory_(std::move(deps.pairingDataDirectory)),
      clock_(deps.clock),
      pairingServed_(std::move(deps.pairingServed)),
      config_(config.normalized()),
      configured_(config.enabled || !config.id.empty() || !config.state_file.empty()),
      platform_(deps.platform.empty() ? kGatewayPlatform : std::move(deps.platform)) {}

// The privilege check comes first, so an unprivileged process gets that message before the
// interface table is read.
Error GatewayManager::inspect(const GatewaySpec& spec) {
  if (!privileged_) return Error::New("gateway networking requires an elevated administrator or root identity");
  return inspectGatewayInterfaces(spec, platform_, *host_->interfaces());
}

// Reads the table afresh on each call and returns a copy of the first entry with that name, so the
// index and flags are a snapshot that can go stale.
Result<NetworkInterface> GatewayManager::interfaceByName(const std::string& name) {
  auto list = host_->interfaces()->list();
  if (!list) return Fail(list.error());
  for (auto& iface : *list) {
    if (iface.name == name) return iface;
  }
  return Fail(Errorf("route ip+net: no such network interface %s", name));
}

std::string GatewayManager::pairingDataDirectory() const {
  return pairingDataDirectory_.empty() ? guiDataDirectory() : pairingDataDirectory_;
}

// Releases the file locks without undoing host changes. A journal still on disk stays there for a
// later Recover, so callers that want the rules and forwarding undone must call Stop first.
GatewayManager::~GatewayManager() {
  std::lock_guard lk(mu_);
  unlock();
}

// Runs on the background context, so the caller cannot cancel these commands; with the default
// runner the 15 s limit still bounds them.
GatewayOutput GatewayManager::run(const GatewayCommand& cmd) { return runner_->Run(Background(), cmd); }

GatewayOutput GatewayManager::command(const std::string& program, std::vector<std::string> args) {
  return run(GatewayCommand{program, std::move(args), ""});
}

GatewayOutput GatewayManager::input(const std::string& program, const std::string& stdinText,
                                    std::vector<std::string> args) {
  return run(GatewayCommand{program, std::move(args), stdinText});
}

GatewayOutput GatewayManager::readForwarding() {
  // The platform is taken from the journal rather than from platform_, so a journal must be in
  // memory before this is called.
  if (!state_) return {"", Error::New("gateway journal is required to read forwarding"), -1};
  const std::string& platform = state_->Spec.platform;
  if (platform == "windows") return windowsReadForwarding();
  bool darwin = platform.size() == 6 && strncasecmp(platform.c_str(), "darwin", 6) == 0;
  return command("sysctl", {"-n", darwin ? "net.inet.ip.forwarding" : "net.ipv4.ip_forward"});
}

// Changes the host at once and records nothing. startLocked therefore saves ForwardingChanged
// before calling it.
GatewayOutput GatewayManager::setForwarding(const std::string& value) {
  if (!state_) return {"", Error::New("gateway journal is required to set forwarding"), -1};
  const std::string& platform = state_->Spec.platform;
  if (platform == "windows") return windowsSetForwarding(value);
  bool darwin = platform.size() == 6 && strncasecmp(platform.c_str(), "darwin", 6) == 0;
  return command("sysctl", {"-w", std::string(darwin ? "net.inet.ip.forwarding" : "net.ipv4.ip_forward") + "=" + value});
}

// Does nothing when the lock is already held, so callers may repeat it. The lock sits in a sibling
// file, which lets cleanup unlink the journal while the lock is still held.
Error GatewayManager::lockState() {
  if (lock_.get() >= 0) return {};
  auto fd = lockGatewayFile(config_.state_file + ".lock", false);
  if (!fd) return fd.error();
  lock_ = std::move(*fd);
  return {};
}

// A gateway that may switch forwarding takes the host-wide lock exclusively; those that merely
// rely on it share the lock. If the lock is already held the call returns at once and does not
// change its mode.
Error GatewayManager::lockForwarding(bool exclusive) {
  if (forwardingLock_.get() >= 0) return {};
  auto fd = lockGatewayFile(forwardingLockPath_, !exclusive);
  if (!fd) return fd.error();
  forwardingLock_ = std::move(*fd);
  return {};
}

void GatewayManager::unlock() {
  if (lock_.get() >= 0) unlockGatewayFile(lock_);
  if (forwardingLock_.get() >= 0) unlockGatewayFile(forwardingLock_);
  lock_ = UniqueFd();
  forwardingLock_ = UniqueFd();
}

// Needs a journal in memory, because state_ is dereferenced unchecked.
Error GatewayManager::saveLocked() { return writeGatewayState(config_.state_file, *state_); }

Error GatewayManager::Recover() {
  std::lock_guard life(lifecycleMu_);
  std::lock_guard lk(mu_);
  return recoverLocked();
}

Error GatewayManager::recoverLocked() {
  if (!configured_) return {};
  if (ready_) return Error::New("cannot recover an active gateway");
  // No journal means nothing to undo, and this returns before a lock is taken. Other lstat errors
  // are reported rather than read as a missing file.
  if (int e = lookAt(config_.state_file)) {
    if (e == ENOENT) return {};
    return Error::FromErrno(e, "lstat " + config_.state_file);
  }
  if (auto err = lockState()) return err;
  // Both file locks are released on each return below, after cleanupLocked has finished its work.
  struct Release {
    GatewayManager* m;
    ~Release() { m->unlock(); }
  } release{this};
  auto journal = readGatewayState(config_.state_file);
  if (!journal) return journal.error();
  const GatewayConfig& saved = journal->Spec.config;
  // Cleanup drives the platform tools named in the journal, so a journal of another gateway must
  // be rejected before it is adopted into state_.
  if (journal->Spec.platform != platform_ || saved.id != config_.id || saved.state_file != config_.state_file) {
    return Error::New("gateway journal belongs to a different platform, ID, or state path");
  }
  state_ = std::move(*journal);
  if (state_->Spec.config.mode != "paired_services") {
    if (auto err = lockForwarding(state_->Spec.config.manage_forwarding)) return err;
  }
  return cleanupLocked();
}

Error GatewayManager::Start(const std::string& tun, const std::string& vpnIP) {
  if (!config_.enabled) return {};
  std::lock_guard life(lifecycleMu_);
  std::lock_guard lk(mu_);
  return startLocked(tun, vpnIP);
}

Error GatewayManager::startLocked(const std::string& tun, const std::string& vpnIP) {
  // A leftover journal is undone before a new start; if that fails, the start fails too, and the
  // old journal is not overwritten.
  if (!ready_) {
    if (auto err = recoverLocked()) return err;
  }
  GatewaySpec spec{config_, platform_, tun, vpnIP};
  if (auto err = spec.validate()) return err;
  if (ready_) {
    // Starting again with the same tunnel and address is a no-op; a different pair needs a stop
    // first, since the rules and routes were made for the old one.
    if (state_ && state_->Spec.tun == tun && state_->Spec.vpn_ip == vpnIP) return {};
    return Error::New("stop the active gateway before changing the VPN interface");
  }
  if (config_.mode == "paired_services") {
    return pairedStarter_->startLocked(*this, spec);
  }
  // With no grants there is nothing to share, so the call succeeds but the gateway does not become
  // ready.
  if (config_.mode == "nat_services" && config_.service_grants.empty()) return {};
  if (auto err = inspect(spec)) return err;
  std::shared_ptr<GatewayServicePolicy> policy;
  if (config_.mode == "nat_services") {
    auto built = newGatewayServicePolicy(config_.service_grants);
    if (!built) return built.error();
    policy = *built;
  }
  if (auto err = lockState()) return err;
  // Until success every failure releases both locks; before the first
  // journal write a failure also drops the in-memory journal.
  auto failEarly = [&](Error err) {
    state_.reset();
    unlock();
    return err;
  };
  auto failLate = [&](Error err) {
    Error cleanup = cleanupLocked();
    unlock();
    return Error::Join({err, cleanup});
  };
  // The lock is held now, so this repeats the check made during recovery, when another process
  // could still have written a journal. An lstat error other than ENOENT refuses the start as
  // well.
  if (lookAt(config_.state_file) != ENOENT) {
    return failEarly(Error::New("gateway journal appeared during startup; recover before retrying"));
  }
  if (auto err = lockForwarding(config_.manage_forwarding)) return failEarly(err);
  auto owner = drawGatewayOwner();
  if (!owner) return failEarly(owner.error());
  // readForwarding and the backend read state_, so the journal has to exist in memory before it is
  // first saved.
  state_ = GatewayState{1, *owner, spec, "preparing", "", false, std::nullopt, {}};

  GatewayOutput forwarding = readForwarding();
  if (forwarding.err) return failEarly(forwarding.err);
  if (config_.mode == "nat_services") {
    if (platform_ == "darwin") {
      auto lan = interfaceByName(config_.lan_interface);
      if (!lan || lan->index == 0 || !lan->up() || lan->loopback()) {
        return failEarly(Errorf("cannot verify the active LAN interface %s", config_.lan_interface));
      }
      serviceLANIndex_ = static_cast<int>(lan->index);
    }
    for (const auto& grant : config_.service_grants) {
      auto addr = IPv4Addr::parse(grant.address);
      std::array<uint8_t, 4> bytes{};
      if (addr) {
        bytes = {static_cast<uint8_t>(addr->value >> 24), static_cast<uint8_t>(addr->value >> 16),
                 static_cast<uint8_t>(addr->value >> 8), static_cast<uint8_t>(addr->value)};
      }
      if (!addr || !serviceRouteAllowedLocked(bytes)) {
        serviceLANIndex_ = 0;
        return failEarly(Errorf("gateway service target %s has no direct route through %s", grant.address,
                                config_.lan_interface));
      }
    }
  }
  state_->ForwardingBefore = trimSpace(forwarding.output);
  // Cleanup writes this value back with sysctl, so only a plain 0 or 1 is accepted. Output with
  // extra text, such as a warning merged in from standard error, ends the start.
  if (state_->ForwardingBefore != "0" && state_->ForwardingBefore != "1") {
    serviceLANIndex_ = 0;
    return failEarly(Error::New("unexpected IPv4 forwarding value"));
  }
  if (state_->ForwardingBefore == "0" && !config_.manage_forwarding) {
    serviceLANIndex_ = 0;
    return failEarly(Error::New(
        "IPv4 forwarding is disabled; pre-enable it or explicitly set gateway.manage_forwarding on a dedicated gateway"));
  }
  if (auto err = preflightBackend()) {
    serviceLANIndex_ = 0;
    return failEarly(err);
  }
  // The journal reaches the disk before the first host change, so a crash during installBackend
  // still leaves an owner by which Recover can find the rules.
  if (auto err = saveLocked()) {
    serviceLANIndex_ = 0;
    return failEarly(err);
  }
  if (auto err = installBackend()) return failLate(err);
  if (state_->ForwardingBefore == "0") {
    // The intent is saved before the change. A crash between the two leaves a journal that says
    // changed while the value is still 0, and cleanup handles that by reading the value first.
    state_->ForwardingChanged = true;
    if (auto err = saveLocked()) return failLate(err);
    if (auto set = setForwarding("1"); set.err) return failLate(set.err);
  }
  state_->Phase = "active";
  if (platform_ == "darwin" && (!config_.control_url.empty() || config_.mode == "nat_services")) {
    // Stores the rules as pfctl prints them after loading, in canonical form, as the reference
    // that later health checks compare with.
    healthBaseline_.clear();
    for (const char* kind : {"nat", "rules"}) {
      GatewayOutput rules = command("pfctl", {"-a", gatewayAnchor(state_->Owner), "-s", kind});
      if (rules.err || !gatewayPFHasRules(rules.output, kind, state_->Owner)) {
        return failLate(Error::New("cannot read installed PF gateway rules for health checks"));
      }
      healthBaseline_[kind] = gatewayPFCanonical(rules.output);
    }
  }
  if (auto err = saveLocked()) return failLate(err);
  servicePolicy_ = policy;
  ready_ = true;
  return {};
}

Error GatewayManager::cleanupLocked() {
  // Admission is turned off before the rules go. Forwarding is touched only once the backend or
  // routes are gone, and the journal is removed last, so a failure at an earlier step can be
  // retried.
  ready_ = false;
  servicePolicy_.reset();
  serviceLANIndex_ = 0;
  if (!state_) return {};
  Error err = state_->Spec.config.mode == "paired_services" ? removeGatewayRoutes() : removeBackend();
  if (!err && state_->ForwardingChanged) {
    if (state_->Spec.platform == "windows") {
      err = windowsRestoreForwarding();
    } else {
      GatewayOutput now = readForwarding();
      if (now.err) {
        // Restores the old value only while forwarding is still on. If it was 0 before and reads 1
        // now, it is set back to 0; if it already reads 0, nothing is written.
        err = now.err;
      } else if (trimSpace(now.output) == "1") {
        err = setForwarding(state_->ForwardingBefore).err;
      }
    }
  }
  if (err) {
    // state_ and the file are kept with this phase, so a later stop or Recover can try again with
    // the same owner.
    state_->Phase = "cleanup_failed";
    return Error::Join({err, saveLocked()});
  }
  if (::unlink(config_.state_file.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove " + config_.state_file);
  }
  state_.reset();
  healthBaseline_.clear();
  return {};
}

Error GatewayManager::stop(bool abort) {
  std::lock_guard life(lifecycleMu_);
  std::unique_lock lk(mu_);
  ready_ = false;
  servicePolicy_.reset();
  serviceLANIndex_ = 0;
  if (auto pairing = std::exchange(pairing_, nullptr)) {
    if (abort) pairingResets_ = pairing->abortTransports();
    // A local copy is needed because mu_ is dropped while close and wait block, letting Status and
    // other users of mu_ proceed. lifecycleMu_ stays held, so no Start or Recover can slip in
    // between.
    auto resets = pairingResets_;
    lk.unlock();
    pairing->close();
    if (resets) resets->wait();
    lk.lock();
    pairingResets_.reset();
  }
  if (!state_) return {};
  // The file lock is missing when an earlier cleanup failed and released it. Another process may
  // have used the state file since, so the journal is read again and its owner compared before
  // anything is undone.
  if (lock_.get() < 0) {
    if (auto err = lockState()) return err;
    auto journal = readGatewayState(config_.state_file);
    if (!journal) {
      unlock();
      return journal.error();
    }
    if (journal->Owner != state_->Owner) {
      unlock();
      return Error::New("gateway journal ownership changed");
    }
  }
  struct Release {
    GatewayManager* m;
    ~Release() { m->unlock(); }
  } release{this};
  if (state_->Spec.config.mode != "paired_services") {
    if (auto err = lockForwarding(state_->Spec.config.manage_forwarding)) return err;
  }
  return cleanupLocked();
}

std::map<std::string, std::string> GatewayManager::Status() {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out{{"enabled", config_.enabled ? "true" : "false"},
                                         {"ready", ready_ ? "true" : "false"},
                                         {"state_file", config_.state_file}};
  // The phase and interfaces appear while a journal is in memory, which includes a failed cleanup,
  // where ready is false.
  if (state_) {
    out["phase"] = state_->Phase;
    out["tun"] = state_->Spec.tun;
    out["lan_interface"] = state_->Spec.config.lan_interface;
  }
  return out;
}

bool GatewayManager::IsActive() {
  std::lock_guard lk(mu_);
  return ready_;
}

}  // namespace tessaro
