/*
 * Runs one loop thread that wakes at each check interval, reads the routing state through the
 * host's command-line tools and then does nothing, repairs the routes or asks for a reconnect.
 * Start makes a new stop and done pair for each run and gives both to that run's loop, so an old
 * loop still ending fires its own done signal and not the new run's. A pass looks for a changed
 * gateway first; a lost tunnel route is repaired only when there is none. mutex_ guards the saved
 * gateway, the counters and the run state, and is released before tools, client or thread joins
 * are reached.
 */
#include "hostnet/route_monitor.h"


#include "runtime/format.h"
#include "runtime/ipv4.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

// Zero or less must not get through: with an interval of 0 the loop's next tick would always be
// due and it would spin.
Duration secondsOr(int64_t value, Duration fallback) {
  return value > 0 ? Duration(std::chrono::seconds(value)) : fallback;
}

}  // namespace

// The flag is set under the mutex so that a waiter cannot test it, miss the notify and then sleep
// for good. It is never lowered, so a wait that begins after the end returns at once.
void RouteMonitorDone::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void RouteMonitorDone::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool RouteMonitorDone::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

RouteMonitor::RouteMonitor(Config* config, NetworkManager* networkManager, RouteMonitorClient* client,
                           LoggerPtr logger, const Translator* translator, std::shared_ptr<Clock> clock)
    : checkInterval(secondsOr(config ? config->RouteMonitorInterval : 0, std::chrono::seconds(15))),
      cooldownDuration(secondsOr(config ? config->RouteRecoveryCooldown : 0, std::chrono::seconds(5))),
      maxRecoveryFail(config && config->MaxRouteRecoveryFail > 0 ? static_cast<int>(config->MaxRouteRecoveryFail) : 3),
      config_(config),
      networkManager_(networkManager),
      client_(client),
      logger_(std::move(logger)),
      translator_(translator),
      clock_(clock ? std::move(clock) : systemClock()) {}

// Must not run on the loop thread or the check thread, since it joins both. The stop signal comes
// first, or the join would wait on a loop that has no reason to end.
RouteMonitor::~RouteMonitor() {
  signalStop();
  {
    std::lock_guard lock(loopMu_);
    if (loop_.joinable()) loop_.join();
  }
  // The threads are moved out under the lock and joined after it is released: the check thread
  // takes backgroundMu_ itself to lower its flag, so joining it under the lock could deadlock.
  std::thread verify;
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(backgroundMu_);
    verify = std::move(verifyThread_);
    loops = std::move(background_);
  }
  if (verify.joinable()) verify.join();
  for (auto& t : loops)
    if (t.joinable()) t.join();
}

void RouteMonitor::Start() {
  std::shared_ptr<Interrupt> stop;
  RouteMonitorDonePtr done;
  {
    std::unique_lock lock(mutex_);
    if (isRunning_) {
      lock.unlock();
      log(LevelDebug, "route_monitor.already_running");
      return;
    }
    // Claimed in the same locked section as the test above, so of two concurrent Starts one goes
    // on and the other returns.
    isRunning_ = true;
    stop = stopChan_ = std::make_shared<Interrupt>();
    done = doneChan_ = std::make_shared<RouteMonitorDone>();
  }
  auto gw = getCurrentPhysicalGateway();
  if (!gw || gw->gateway.empty()) {
    log(LevelDebug, "route_monitor.start_no_gateway", gw ? Error() : gw.error());
  } else {
    // This order matters: UpdateSavedGateway clears the address and device, so saveAttachment has
    // to follow it. Without a gateway the run starts all the same, and if none is saved the first
    // pass that finds one adopts it.
    UpdateSavedGateway(gw->gateway, gw->iface);
    auto [address, device] = attachmentOf(gw->iface);
    saveAttachment(address, device);
    log(LevelInfo, "route_monitor.started_with_gateway", gw->gateway, gw->iface, checkInterval);
  }
  reapFinishedLoops();
  std::lock_guard lock(loopMu_);
  // The previous run's loop has been told to stop; it ends at its next
  // wake-up. A Start from inside that loop (a synchronous reconnect) hands
  // it to the destructor instead of joining itself.
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      std::lock_guard bg(backgroundMu_);
      background_.push_back(std::move(loop_));
    } else {
      // mutex_ is not held here, because the old loop needs it in IsRunning and during its pass
      // before it can end.
      loop_.join();
    }
  }
  loop_ = std::thread([this, stop, done] { monitorLoop(stop, done); });
}

// Must not be called from the loop thread: the done signal is fired only after the pass returns,
// so the wait would never end. On a monitor already stopped it still waits for the last run's
// loop.
void RouteMonitor::Stop() {
  RouteMonitorDonePtr done = signalStop();
  if (done) done->wait();
}

// Safe to repeat: a second call changes nothing and returns the same done signal. stopChan_ is set
// whenever isRunning_ is true, as Start sets both under one lock.
RouteMonitorDonePtr RouteMonitor::signalStop() {
  std::unique_lock lock(mutex_);
  if (!isRunning_) return doneChan_;
  isRunning_ = false;
  stopChan_->wake();
  RouteMonitorDonePtr done = doneChan_;
  lock.unlock();
  log(LevelInfo, "route_monitor.stopped");
  return done;
}

bool RouteMonitor::IsRunning() const {
  std::shared_lock lock(mutex_);
  return isRunning_;
}

// The old address and device are dropped because they belong to the former attachment. Left in
// place they could read as a change at the next pass, while empty ones never do.
void RouteMonitor::UpdateSavedGateway(const std::string& gateway, const std::string& iface) {
  std::unique_lock lock(mutex_);
  savedGateway_ = gateway;
  savedGatewayIface_ = iface;
  // Seen afresh at the next pass.
  savedAddress_.clear();
  savedDevice_.clear();
}

void RouteMonitor::saveAttachment(const std::string& address, const std::string& device) {
  std::unique_lock lock(mutex_);
  savedAddress_ = address;
  savedDevice_ = device;
}

std::pair<std::string, std::string> RouteMonitor::GetSavedGateway() const {
  std::shared_lock lock(mutex_);
  return {savedGateway_, savedGatewayIface_};
}

void RouteMonitor::monitorLoop(std::shared_ptr<Interrupt> stop, RouteMonitorDonePtr done) {
  MonoTime next = clock_->monotonicNow() + checkInterval;
  for (;;) {
    // It is this run's own interrupt that ends the loop. After a Start from inside the pass,
    // IsRunning is true again on behalf of the new run and would not stop the old one.
    if (!clock_->sleepUntil(next, *stop)) {
      log(LevelDebug, "route_monitor.loop_exiting");
      break;
    }
    if (!IsRunning()) break;
    checkAndRecoverRoutes();
    // A ticker: the next tick one interval later, skipping ticks a slow pass missed.
    next += checkInterval;
    MonoTime now = clock_->monotonicNow();
    // With a 15 s interval and a tick due at 30, a pass ending at 33 leaves the next tick at 45;
    // one ending at 50 finds 45 already past and sets 65.
    if (next <= now) next = now + checkInterval;
  }
  done->fire();
}

CommandResult RouteMonitor::runTool(const std::string& program, std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  // Only the managed host's tools: never this machine's own.
  if (!networkManager_) {
    CommandResult none;
    none.err = Error::New("route monitor has no host network manager");
    return none;
  }
  return networkManager_->host()->tools()->run(spec);
}

void RouteMonitor::requestReconnect(const std::string& reason) {
  if (client_) client_->requestReconnect(reason);
}

Error RouteMonitor::simpleRecovery() {
  // Remove what the journal owns and plan again from the physical network
  // as it is now.
  if (!networkManager_) return Error::New("route monitor has no host network manager");
  return networkManager_->rebuildManagedRoutes();
}

void RouteMonitor::startConnectivityCheck() {
  std::lock_guard lock(backgroundMu_);
  // One check at a time: a check still waiting for its echo already tells
  // whether the tunnel carries traffic, so a second one would only pile up.
  if (verifyRunning_) return;
  // The flag is lowered under backgroundMu_ as the thread's last step, so this join under the same
  // lock is short and cannot deadlock.
  if (verifyThread_.joinable()) verifyThread_.join();  // finished: the flag is down
  verifyRunning_ = true;
  verifyThread_ = std::thread([this] {
    verifyVPNConnectivity();
    std::lock_guard done(backgroundMu_);
    verifyRunning_ = false;
  });
}

// When Start is called from a handed-over loop, the calling thread is itself in the list. It
// cannot join itself, so it is kept for a later Start or the destructor.
void RouteMonitor::reapFinishedLoops() {
  std::lock_guard lock(backgroundMu_);
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> keep;
  for (auto& t : background_) {
    // A handed-over loop has been told to stop and ends at its next wake-up.
    if (t.get_id() == self) keep.push_back(std::move(t));
    else if (t.joinable()) t.join();
  }
  background_ = std::move(keep);
}

void RouteMonitor::checkAndRecoverRoutes() {
  if (!client_ || !client_->IsConnected() || !networkManager_ || networkManager_->tunName.empty()) return;
  const bool routeOK = isVPNRouteActive();
  const GatewayChange change = hasGatewayChanged();

  if (change.changed && !change.gateway.empty()) {
    // Read before the update below overwrites it, since both the log line and the reconnect reason
    // name the old gateway.
    std::string old = GetSavedGateway().first;
    log(LevelWarn, "route_monitor.network_changed_reconnect", old, change.gateway, change.iface);
    UpdateSavedGateway(change.gateway, change.iface);
    saveAttachment(change.address, change.device);
    // signalStop and not Stop: this normally runs on the loop thread, which would wait for its own
    // end. The new gateway is already saved, so later passes do not report the same change again.
    signalStop();
    requestReconnect(translate("route_monitor.network_changed_reason", old, change.gateway));
    return;
  }
  if (routeOK) {
    std::unique_lock lock(mutex_);
    // A good pass clears the count, so only failures without a good pass between them add up to
    // the limit.
    if (consecutiveFail_ > 0) consecutiveFail_ = 0;
    return;
  }

  log(LevelWarn, "route_monitor.vpn_route_lost");
  {
    MonoTime last;
    bool recovered;
    {
      std::shared_lock lock(mutex_);
      last = lastRecovery_;
      recovered = hasRecovered_;
    }
    Duration elapsed = clock_->monotonicNow() - last;
    // hasRecovered_ is needed because lastRecovery_ starts as a default value, not a real time.
    // With a 5 s cooldown and a repair at 100, a pass at 103 is skipped with 2 s left and one at
    // 105 repairs again.
    if (recovered && elapsed < cooldownDuration) {
      log(LevelDebug, "route_monitor.cooldown_skip", Duration(cooldownDuration - elapsed));
      return;
    }
  }
  log(LevelInfo, "route_monitor.simple_recovery");
  // A failed repair leaves lastRecovery_ alone, so it starts no cooldown. With a limit of 3, the
  // first two failures wait for the next pass; the third resets the count, ends the run and asks
  // for a reconnect.
  if (Error err = simpleRecovery()) {
    int n;
    {
      std::unique_lock lock(mutex_);
      n = ++consecutiveFail_;
    }
    log(LevelError, "route_monitor.recovery_failed", err, n);
    if (n >= maxRecoveryFail) {
      log(LevelError, "route_monitor.max_fail_reconnect", n);
      {
        std::unique_lock lock(mutex_);
        consecutiveFail_ = 0;
      }
      signalStop();
      requestReconnect(translate("route_monitor.reconnect_reason"));
    }
    return;
  }
  {
    std::unique_lock lock(mutex_);
    consecutiveFail_ = 0;
    lastRecovery_ = clock_->monotonicNow();
    hasRecovered_ = true;
  }
  log(LevelWarn, "route_monitor.recovery_success");
  if (config_ && config_->VerifyAfterRecovery) startConnectivityCheck();
}

// The first "interface:" line decides, and any utun device counts as the tunnel, not just tunName.
// A failed tool call gives false, which the pass treats as a lost route.
bool RouteMonitor::isVPNRouteActive() {
  CommandResult r = runTool("route", {"-n", "get", "default"});
  if (r.err) {
    log(LevelDebug, "route_monitor.check_route_failed", r.err);
    return false;
  }
  const std::string tun = networkManager_ ? networkManager_->tunName : "";
  for (const auto& raw : text::lines(r.output)) {
    std::string line = text::trimSpace(raw);
    if (!line.starts_with("interface:")) continue;
    std::string iface = text::trimSpace(line.substr(10));
    if (iface == tun || iface.starts_with("utun")) {
      log(LevelDebug, "route_monitor.vpn_route_ok", iface);
      return true;
    }
    log(LevelDebug, "route_monitor.default_route_not_vpn", iface, tun);
    return false;
  }
  return false;
}

// Takes the first default row of at least six fields whose second is an IPv4 address and whose
// sixth is not a tunnel device; a gateway written as link#5 is passed over. A netstat failure is
// returned as an error, and only a table without such a row leads to the fallback.
Result<RouteMonitor::PhysicalGateway> RouteMonitor::getCurrentPhysicalGateway() {
  CommandResult r = runTool("netstat", {"-rn", "-f", "inet"});
  if (r.err) return Fail(Errorf("netstat failed: %v", r.err));
  const std::string tun = networkManager_ ? networkManager_->tunName : "";
  for (const auto& line : text::lines(r.output)) {
    auto f = text::fields(line);
    if (f.size() < 6 || f[0] != "default") continue;
    const std::string& gateway = f[1];
    const std::string& iface = f[5];
    if ((!tun.empty() && iface == tun) || iface.starts_with("utun") || !IPv4Addr::parse(gateway)) continue;
    log(LevelDebug, "route_monitor.found_physical_gateway", gateway, iface);
    return PhysicalGateway{gateway, iface};
  }
  return getGatewayFallback();
}

// Tries fixed interface names in order and takes the first that has both an address and an IPv4
// router in its DHCP options.
Result<RouteMonitor::PhysicalGateway> RouteMonitor::getGatewayFallback() {
  for (const char* iface : {"en0", "en1", "en2", "bridge0"}) {
    if (runTool("ipconfig", {"getifaddr", iface}).err) continue;
    CommandResult r = runTool("ipconfig", {"getoption", iface, "router"});
    if (r.err) continue;
    std::string router = text::trimSpace(r.output);
    if (IPv4Addr::parse(router)) return PhysicalGateway{router, iface};
  }
  return Fail(Error::New("no physical gateway found"));
}

RouteMonitor::GatewayChange RouteMonitor::hasGatewayChanged() {
  auto gw = getCurrentPhysicalGateway();
  if (!gw) {
    log(LevelDebug, "route_monitor.get_gateway_failed", gw.error());
    return {};
  }
  if (gw->gateway.empty()) return {};
  auto [address, device] = attachmentOf(gw->iface);
  // An empty text means unknown, so it never counts as a difference; otherwise one failed probe
  // would force a reconnect.
  auto differs = [](const std::string& saved, const std::string& now) {
    return !saved.empty() && !now.empty() && saved != now;
  };
  std::unique_lock lock(mutex_);
  // The first sighting becomes the baseline and is not a change. When a change is found, the saved
  // values stay as they are and the caller replaces them.
  if (savedGateway_.empty()) {
    savedGateway_ = gw->gateway;
    savedGatewayIface_ = gw->iface;
    savedAddress_ = address;
    savedDevice_ = device;
    return {false, gw->gateway, gw->iface, address, device};
  }
  const bool changed = savedGateway_ != gw->gateway || differs(savedGatewayIface_, gw->iface) ||
                       differs(savedAddress_, address) || differs(savedDevice_, device);
  // What was not known at the last sighting is known from now on.
  if (!changed) {
    if (savedAddress_.empty()) savedAddress_ = address;
    if (savedDevice_.empty()) savedDevice_ = device;
  }
  return {changed, gw->gateway, gw->iface, address, device};
}

std::pair<std::string, std::string> RouteMonitor::attachmentOf(const std::string& iface) {
  std::string address;
  CommandResult r = runTool("ipconfig", {"getifaddr", iface});
  if (!r.err && IPv4Addr::parse(text::trimSpace(r.output))) address = text::trimSpace(r.output);
  std::string device;
  if (networkManager_) {
    if (auto real = networkManager_->host()->realDevice(iface)) device = *real;
  }
  return {address, device};
}

// The result is only logged: a failed echo neither counts as a failed repair nor asks for a
// reconnect.
void RouteMonitor::verifyVPNConnectivity() {
  if (!client_ || !client_->IsConnected()) return;
  log(LevelDebug, "route_monitor.verifying_connectivity");
  if (Error err = client_->sendSstpEchoRequest()) {
    log(LevelWarn, "route_monitor.echo_test_failed", err);
    return;
  }
  log(LevelDebug, "route_monitor.connectivity_verified");
}

}  // namespace tessaro
