/*
 * Keeps a session's host routes and its journal in step. Recover clears what an earlier process
 * left, Start proves the tunnel's identity and writes an empty journal, Apply moves the routes to
 * a new snapshot, and Stop withdraws them and deletes the file. Each addition is journalled as
 * pending, carried out, read back and then journalled as created; each removal is checked before
 * and after. The public operations hold one mutex and the private helpers expect it held. A
 * separate file lock keeps other processes away from the journal while a session or recovery runs.
 */
#include "control/route_sync_manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fstream>
#include <set>

#include "base/advanced_platform.h"
#include "base/control_url.h"
#include "base/gateway_config.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace tessaro {

namespace {

// Apart from the last, these limits cover a whole operation, not one route: stopping with 20
// routes shares 15 seconds among them. The command limit caps a single tool run, and runCommand
// shortens it further to the time its context has left.
constexpr auto kRecoverLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(15);
constexpr auto kRollbackLimit = std::chrono::seconds(10);
constexpr auto kWithdrawLimit = std::chrono::seconds(3);
constexpr auto kCommandLimit = std::chrono::seconds(15);

Error notActive() { return Error::New("route session is not active"); }

Result<std::string> linuxBootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (!in || !std::getline(in, text)) return Fail(Error::New("read /proc/sys/kernel/random/boot_id"));
  return text::trimSpace(text);
}

// The path exists as far as a status taken without following links says.
Result<bool> pathPresent(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) return true;
  // Only a missing path counts as absent. A dangling symbolic link counts as present, and a
  // failure such as denied permission is returned, so an unreadable location is not mistaken for
  // one without a journal.
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno(errno, "lstat " + path));
}

}  // namespace

Result<std::vector<routeSyncInterface>> inspectRouteSyncInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(Error::FromErrno(errno, "getifaddrs"));
  std::vector<routeSyncInterface> out;
  // getifaddrs yields one entry per address, so entries of the same name are merged here. The
  // returned reference points into the vector and a later push_back may invalidate it; it must not
  // be kept beyond one turn of the loop.
  auto find = [&](const char* name) -> routeSyncInterface& {
    for (auto& r : out)
      if (r.Name == name) return r;
    out.push_back(routeSyncInterface{name, static_cast<int64_t>(::if_nametoindex(name)), false, {}});
    return out.back();
  };
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    routeSyncInterface& r = find(it->ifa_name);
    r.Up = (it->ifa_flags & IFF_UP) != 0;
    if (!it->ifa_addr || !it->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
      bits = std::popcount(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
      for (unsigned char b : reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask)->sin6_addr.s6_addr) bits += std::popcount(b);
    } else {
      continue;
    }
    r.Addresses.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  ::freeifaddrs(head);
  return out;
}

Result<std::vector<routeSyncInterface>> routeSyncInterfacesFrom(InterfaceLister& lister) {
  auto list = lister.list();
  if (!list) return Fail(list.error());
  std::vector<routeSyncInterface> out;
  for (const NetworkInterface& nic : *list) {
    routeSyncInterface r{nic.name, static_cast<int64_t>(nic.index), nic.up(), {}};
    for (const InterfaceAddress& a : nic.ipv4) r.Addresses.push_back(a.addr.toString() + "/" + std::to_string(a.prefixBits));
    out.push_back(std::move(r));
  }
  return out;
}

// Both members are empty, so applyLocked stays with the current runner and has nothing to close.
routeSyncApplyRunner newWindowsApplyRunner(const std::string&, const ContextPtr&, const std::vector<IPv4Prefix>&) {
  return {};
}

// Members are initialised in the order the class declares them. config_ comes before deviceID_, so
// normalized reads the owner before it is moved away, and host_ comes before runner_, which needs
// its tools. Swapping those declarations would break this.
RouteSyncManager::RouteSyncManager(const RouteSyncConfig& section, std::string owner, RouteSyncManagerDeps deps)
    : host_(deps.host ? std::move(deps.host) : processHost()),
      platform_(deps.platform.empty() ? "darwin" : std::move(deps.platform)),
      privileged_(deps.privileged.value_or(gatewayPlatformPrivileged())),
      applyRunners_(std::move(deps.applyRunners)),
      timing_(std::move(deps.timing)),
      runner_(host_->tools()),
      config_(section.normalized(owner)),
      deviceID_(std::move(owner)),
      configured_(section.enabled || !section.control_url.empty() || !section.state_file.empty()) {}

// The boot identity of the running system.
Result<std::string> RouteSyncManager::bootID(const ContextPtr& ctx) {
  // Linux reads the identity straight from the kernel, while the other two platforms go through
  // runCommand and hence through a runner lent to the current Apply. The text is only compared for
  // equality, so trimming must stay the same at Start and in later checks.
  if (platform_ == "linux") return linuxBootID();
  if (platform_ == "windows") {
    auto out = runCommand(ctx, routeSyncWindowsBootCommand());
    if (!out) return Fail(out.error());
    return text::trimSpace(*out);
  }
  auto out = runCommand(ctx, CommandSpec{mactools::kSysctl, {"-n", "kern.boottime"}, std::nullopt, std::nullopt, true});
  if (!out) return Fail(out.error());
  return text::trimSpace(*out);
}

Result<std::vector<routeSyncInterface>> RouteSyncManager::interfaces() { return routeSyncInterfacesFrom(*host_->interfaces()); }

// Only the file lock is released. Routes and journal stay in place if Stop was not called, and a
// later Recover can pick them up.
RouteSyncManager::~RouteSyncManager() { unlock(); }

std::optional<routeSyncState> RouteSyncManager::journal() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The time allowed is the smaller of 15 seconds and what the context has left, but at least one
// millisecond: with 4 seconds left it is 4000 ms, with 40 seconds left 15000 ms. A context that is
// already done starts no command. On failure the tool's merged output is appended to the message
// and the original error is kept as a cause.
Result<std::string> RouteSyncManager::runCommand(const ContextPtr& ctx, CommandSpec spec) {
  if (ctx && ctx->isDone()) return Fail(ctx->err());
  if (!runner_) return Fail(Error::New("route synchronization has no command runner"));
  spec.mergeOutput = true;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(kCommandLimit));
  if (ctx && ctx->deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() - std::chrono::steady_clock::now());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  spec.timeout = limit;
  CommandResult result = runner_->run(spec);
  if (result.err) {
    std::string out = text::trimSpace(result.output);
    if (out.empty()) return Fail(result.err);
    return Fail(Error::WithCauses(result.err.message() + ": " + out, {result.err}));
  }
  return result.output;
}

Error RouteSyncManager::validateConfig() const {
  if (platform_ != "linux" && platform_ != "darwin" && platform_ != "windows") {
    return Error::New("unsupported route synchronization platform");
  }
  // The explicit length 5 keeps the zero byte in the set of forbidden characters; without it the
  // literal would end there and carriage return and line feed would be lost too.
  if (deviceID_.empty() || deviceID_.size() > 128 || deviceID_.find_first_of(std::string("/\\\0\r\n", 5)) != std::string::npos) {
    return Error::New("route synchronization requires a device identity");
  }
  const std::string& path = config_.state_file;
  if (path.empty() || path[0] != '/' || cleanPath(path) != path) {
    return Error::New("route journal requires a canonical absolute path");
  }
  if (!privileged_) {
    return Error::New("route synchronization requires an elevated administrator or root identity");
  }
  return {};
}

Error RouteSyncManager::takeLock() {
  // A lock already held is kept, so calling this twice is harmless. The descriptor moves into
  // lock_ only after the file has passed its checks, so a refused file does not count as held.
  if (lock_.get() >= 0) return {};
  // A refusal names the directory or lock and what is wrong with it; a
  // failure of the system to look is given behind the same words.
  if (Error err = routeSyncStateDirectory(config_.state_file)) {
    if (errorIs(err, ErrNotPrivate)) return err;
    return Errorf("route journal directory must be owned by the current user and not writable by other users: %w", err);
  }
  // The lock has its own file because the journal is replaced on each write and unlinked at the
  // end; a lock on the journal itself would stay with the old file.
  const std::string lockPath = config_.state_file + ".lock";
  auto file = lockGatewayFile(lockPath, false);
  if (!file) return file.error();
  if (Error err = routeSyncSecureFile(*file, lockPath)) {
    if (errorIs(err, ErrNotPrivate)) return err;
    return Errorf("route journal/lock must be an owned, private regular file: %w", err);
  }
  lock_ = std::move(*file);
  return {};
}

void RouteSyncManager::unlock() {
  if (lock_.get() < 0) return;
  unlockGatewayFile(lock_);
  lock_.reset();
}

Error RouteSyncManager::writeState() { return writeRouteSyncState(config_.state_file, *state_); }

// The presence test comes before validation, so with no journal this succeeds even without
// privileges. If cleanup fails, state_ remains set while the lock is released, and Stop can then
// try again.
Error RouteSyncManager::Recover() {
  std::lock_guard lock(mu_);
  if (!configured_) return {};
  if (active_) return Error::New("cannot recover an active route session");
  auto present = pathPresent(config_.state_file);
  if (!present) return present.error();
  if (!*present) return {};
  if (Error err = validateConfig()) return err;
  if (Error err = takeLock()) return err;
  // Releases the file lock on every return below. It is destroyed before the mutex guard, so
  // unlock still runs with mu_ held.
  struct Release {
    RouteSyncManager* m;
    ~Release() { m->unlock(); }
  } release{this};
  auto journal = readRouteSyncState(config_.state_file);
  if (!journal) return journal.error();
  if (journal->device_id != deviceID_ || journal->platform != platform_ || journal->state_file != config_.state_file) {
    return Error::New("route journal belongs to another device, platform, or path");
  }
  // The state must be in place before cleanup, which works on state_. recovered_ outlives this
  // call, so a later Stop, which passes recovery as false, still treats the routes as inherited on
  // macOS.
  state_ = std::move(*journal);
  recovered_ = true;
  auto ctx = WithTimeout(Background(), kRecoverLimit);
  Error err = cleanup(ctx.ctx, true);
  ctx.cancel();
  return err;
}

Error RouteSyncManager::Start(const std::string& tun, const std::string& vpnIP,
                              const std::vector<std::string>& protectedAddresses) {
  std::lock_guard lock(mu_);
  if (!configured_) return {};
  if (stopped_ || active_) return Error::New("route manager requires a fresh inactive session");
  if (Error err = validateConfig()) return err;
  auto vpn = IPv4Addr::parse(vpnIP);
  // The address must be in canonical form because sameInterface later compares it as text with the
  // interface's addresses.
  if (!advancedInterfaceNameValid(tun) || !vpn || vpn->toString() != vpnIP || !vpn->isGlobalUnicast()) {
    return Error::New("route session requires an actual TUN and negotiated IPv4 address");
  }
  auto inventory = interfaces();
  if (!inventory) return inventory.error();
  int64_t index = 0;
  bool found = false;
  for (const routeSyncInterface& nic : *inventory) {
    if (nic.Name != tun || !nic.Up) continue;
    for (const std::string& a : nic.Addresses) {
      auto prefix = IPv4Prefix::parse(a);
      if (prefix && prefix->addr == *vpn) {
        found = true;
        index = nic.Index;
      }
    }
  }
  if (!found || index <= 0) return Error::New("route session TUN does not own the negotiated VPN address");
  for (const std::string& a : protectedAddresses) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1) {
      return Error::New("invalid protected transport address");
    }
  }
  auto boot = bootID(Background());
  if (!boot || boot->empty()) {
    Error cause = boot ? Error::New("empty boot identity") : boot.error();
    return Errorf("cannot establish interface boot identity: %w", cause);
  }
  // The lock is taken before looking for a journal, so that another process using the same lock
  // cannot create one in between. From here on, each failure has to release it.
  if (Error err = takeLock()) return err;
  auto present = pathPresent(config_.state_file);
  // A failed look is treated like an existing journal, since starting would risk overwriting the
  // record of routes still installed.
  if (!present || *present) {
    unlock();
    return Error::New("route journal exists; recover it before starting a new session");
  }
  unsigned char ownerBytes[16];
  if (RAND_bytes(ownerBytes, sizeof ownerBytes) != 1) {
    unlock();
    return Error::New("cannot draw a random route session owner");
  }
  const std::string owner = text::hexLower(ownerBytes);
  routeSyncState s;
  s.owner = owner;
  s.device_id = deviceID_;
  s.platform = platform_;
  s.state_file = config_.state_file;
  s.boot_id = *boot;
  s.tun = tun;
  s.if_index = index;
  s.vpn_ip = vpnIP;
  // The result is used unchecked because 16 random bytes always give the 32 lower-case hex digits
  // the function asks for, and validateConfig has already limited the platform.
  s.metric = *routeSyncMetric(owner, platform_);
  // writeState saves whatever state_ holds, so it is set first and dropped again if the write
  // fails. active_ is set last, so Apply cannot run without a journal on disk.
  state_ = s;
  if (Error err = writeState()) {
    state_.reset();
    unlock();
    return err;
  }
  recovered_ = false;
  protected_ = protectedAddresses;
  active_ = true;
  return {};
}

Error RouteSyncManager::Apply(const ContextPtr& ctx, const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  Error result = applyLocked(ctx, texts);
  // A snapshot that cannot be completed within the caller's deadline leaves
  // no managed route behind.
  if (ctx->isDone() && active_ && state_) {
    auto fresh = WithTimeout(Background(), kWithdrawLimit);
    Error withdrawn = withdrawAll(fresh.ctx);
    fresh.cancel();
    std::vector<Error> parts{result};
    if (!errorIs(result, ctx->err())) parts.push_back(ctx->err());
    parts.push_back(withdrawn);
    result = Error::Join(parts);
  }
  return result;
}

Error RouteSyncManager::applyLocked(const ContextPtr& ctx, const std::vector<std::string>& texts) {
  if (ctx->isDone()) return ctx->err();
  if (!active_ || stopped_ || !state_ || lock_.get() < 0) return notActive();
  auto prefixes = routeSyncPrefixes(texts);
  // One invalid entry rejects the snapshot and withdraws the routes already managed, instead of
  // leaving the previous set in force. The activity check has to come first because withdrawAll
  // dereferences state_.
  if (!prefixes) return Error::Join({prefixes.error(), withdrawAll(ctx)});

  routeSyncApplyRunner lent =
      applyRunners_ ? applyRunners_->lend(ctx, *prefixes) : newWindowsApplyRunner(platform_, ctx, *prefixes);
  // The lent runner stands in for runner_ throughout this snapshot, so checks and rollback use it
  // as well as the route changes. The old one is restored before close is called.
  if (lent.runner) {
    std::shared_ptr<CommandRunner> previous = runner_;
    runner_ = lent.runner;
    Error result = applyPrefixesLocked(ctx, *prefixes);
    runner_ = previous;
    Error closed = lent.close ? lent.close() : Error();
    return Error::Join({result, closed});
  }
  Error result = applyPrefixesLocked(ctx, *prefixes);
  if (lent.close) result = Error::Join({result, lent.close()});
  return result;
}

Error RouteSyncManager::applyPrefixesLocked(const ContextPtr& ctx, const std::vector<IPv4Prefix>& snapshot) {
  const std::vector<IPv4Prefix>* prefixes = &snapshot;

  std::set<std::string> wanted;
  for (const IPv4Prefix& p : *prefixes) wanted.insert(p.toString());
  std::vector<std::string> keys;
  for (const auto& [key, entry] : state_->routes) keys.push_back(key);  // byte order
  std::vector<Error> removals;
  for (const std::string& key : keys) {
    if (wanted.count(key)) continue;
    if (Error err = remove(ctx, key, false)) removals.push_back(err);
  }
  // Every stale route is tried, but one failure stops the snapshot before anything is added, so
  // old and new routes do not pile up.
  if (!removals.empty()) return Error::Join(removals);
  if (prefixes->empty()) return {};

  auto mark = [this](std::string_view phase, MonoTime started) {
    if (timing_) timing_(phase, started);
  };
  MonoTime started = std::chrono::steady_clock::now();
  Error pre = preflight(ctx, *prefixes);
  mark("route_grant_preflight", started);
  // A failed preflight withdraws all managed routes, including those from earlier snapshots.
  // Failures further down undo only what this call added.
  if (pre) return Error::Join({pre, withdrawAll(ctx)});

  std::vector<std::string> added;
  // Rollback runs newest first on a fresh 10-second context. If A and B were created and C could
  // not be verified, it removes C, B and A, and leaves routes from earlier calls alone. With the
  // caller's context done it does nothing, because Apply then withdraws everything.
  auto fail = [&](Error err) -> Error {
    if (ctx->isDone()) return err;
    auto fresh = WithTimeout(Background(), kRollbackLimit);
    std::vector<Error> parts{err};
    for (auto it = added.rbegin(); it != added.rend(); ++it) parts.push_back(remove(fresh.ctx, *it, false));
    fresh.cancel();
    return Error::Join(parts);
  };
  for (const IPv4Prefix& p : *prefixes) {
    const std::string key = p.toString();
    auto entry = state_->routes.find(key);
    if (entry != state_->routes.end()) {
      // A route already created is not touched, so repeating a snapshot costs a preflight but no
      // route change. A pending entry is refused because its outcome is unknown.
      if (entry->second == kRouteEntryCreated) continue;
      return fail(Errorf("route %s has an unresolved pending operation", key));
    }
    if (ctx->isDone()) return fail(ctx->err());
    started = std::chrono::steady_clock::now();
    // The pending entry reaches the disk before the route is touched; a process that dies in
    // between still leaves a record for Recover. If the write fails, no route was attempted, so
    // the entry is simply dropped.
    state_->routes[key] = std::string(kRouteEntryPending);
    if (Error err = writeState()) {
      state_->routes.erase(key);
      mark("route_grant_journal", started);
      return fail(err);
    }
    mark("route_grant_journal", started);
    // The key is noted before the command runs, since a command that fails or times out may still
    // have installed the route.
    added.push_back(key);
    if (ctx->isDone()) return fail(ctx->err());
    started = std::chrono::steady_clock::now();
    auto out = runCommand(ctx, routeCommand(key, false));
    mark("route_grant_mutation", started);
    if (!out) return fail(out.error());
    started = std::chrono::steady_clock::now();
    auto live = exact(ctx, key);
    mark("route_grant_postverify", started);
    // A successful exit is not taken as proof. The route is read back and must carry the session's
    // marks; on Linux an absent route has an empty protocol and fails this test too.
    if (!live || !owned(*live)) {
      return fail(Error::Join({live ? Error() : live.error(), Errorf("route %s installation could not be verified", key)}));
    }
    started = std::chrono::steady_clock::now();
    state_->routes[key] = std::string(kRouteEntryCreated);
    Error written = writeState();
    mark("route_grant_journal", started);
    if (written) return fail(written);
  }
  if (ctx->isDone()) return fail(ctx->err());
  return {};
}

// A route no longer on the host needs no identity check: only its journal entry is dropped. A live
// one must pass the interface and ownership checks before deletion and be gone when read again.
// Any failure on the way keeps the entry, so the removal can be retried.
Error RouteSyncManager::remove(const ContextPtr& ctx, const std::string& key, bool recovery) {
  if (ctx->isDone()) return ctx->err();
  auto live = exact(ctx, key);
  if (!live) return live.error();
  if (live->Exists) {
    if (Error err = sameInterface(ctx)) return err;
    if (!owned(*live)) return Errorf("route %s was changed by another owner; retaining it and its journal", key);
    if (platform_ == "darwin" && (recovery || recovered_)) {
      return Errorf("route %s needs operator recovery on macOS; interface incarnation cannot be proved", key);
    }
    if (ctx->isDone()) return ctx->err();
    auto out = runCommand(ctx, routeCommand(key, true));
    if (!out) return out.error();
    auto again = exact(ctx, key);
    if (!again) return again.error();
    if (again->Exists) return Errorf("route %s still exists after removal; journal retained", key);
  }
  auto entry = state_->routes.find(key);
  if (entry == state_->routes.end()) return {};
  std::string former = entry->second;
  state_->routes.erase(entry);
  if (Error err = writeState()) {
    // Memory is put back in line with the file. On a retry the route is found absent and only the
    // journal write is repeated.
    state_->routes[key] = former;
    return err;
  }
  return {};
}

Error RouteSyncManager::sameInterface(const ContextPtr& ctx) {
  auto boot = bootID(ctx);
  if (!boot) return boot.error();
  // Interface names and indexes can be reused after a restart, so they identify the tunnel only
  // within the same boot.
  if (*boot != state_->boot_id) return Error::New("route session boot identity changed; retaining ambiguous routes");
  auto inventory = interfaces();
  if (!inventory) return inventory.error();
  for (const routeSyncInterface& nic : *inventory) {
    if (nic.Name != state_->tun || nic.Index != state_->if_index || !nic.Up) continue;
    for (const std::string& a : nic.Addresses) {
      size_t slash = a.find('/');
      if (a.substr(0, slash) == state_->vpn_ip) return {};
    }
  }
  return Error::New("route session interface identity changed; retaining ambiguous routes");
}

// A failure does not stop the loop, so one stubborn route does not keep the others installed. The
// journal file and the session stay, and a later Apply can add routes again.
Error RouteSyncManager::withdrawAll(const ContextPtr& ctx) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : state_->routes) keys.push_back(key);
  std::vector<Error> errors;
  for (const std::string& key : keys) errors.push_back(remove(ctx, key, false));
  return Error::Join(errors);
}

Error RouteSyncManager::cleanup(const ContextPtr& ctx, bool recovery) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : state_->routes) keys.push_back(key);
  std::vector<Error> errors;
  for (const std::string& key : keys) errors.push_back(remove(ctx, key, recovery));
  // The journal is deleted only once every route has been dealt with; otherwise the file and
  // state_ both remain for another attempt. A file that is already missing counts as deleted.
  if (Error err = Error::Join(errors)) return err;
  if (::unlink(config_.state_file.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove " + config_.state_file);
  }
  state_.reset();
  return {};
}

Error RouteSyncManager::Stop() {
  std::lock_guard lock(mu_);
  // Both flags change before anything can fail, so even an unsuccessful Stop ends the session for
  // good. Calling it again retries the cleanup while state_ is still set.
  active_ = false;
  stopped_ = true;
  if (!state_) {
    unlock();
    return {};
  }
  // State without a lock is what a failed Recover or an earlier failed Stop leaves behind. Another
  // process may have used the journal since, so the lock is taken again and the random owner on
  // disk must equal the one in memory before any route is removed.
  if (lock_.get() < 0) {
    if (Error err = takeLock()) return err;
    auto reread = readRouteSyncState(config_.state_file);
    if (!reread || reread->owner != state_->owner) {
      unlock();
      return Error::Join({reread ? Error() : reread.error(), Error::New("route journal ownership changed")});
    }
  }
  auto ctx = WithTimeout(Background(), kStopLimit);
  Error err = cleanup(ctx.ctx, false);
  ctx.cancel();
  unlock();
  return err;
}

}  // namespace tessaro
