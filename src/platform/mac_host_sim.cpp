#include "platform/mac_host_sim.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/mac_host_file.h"
#include "platform/mac_host_machine.h"
#include "runtime/text.h"
#include "runtime/write_steps.h"

namespace tessaro {

namespace machost {

std::string toolName(const std::string& program) {
  static const std::pair<const char*, const char*> kTools[] = {
      {"networksetup", mactools::kNetworksetup}, {"scutil", mactools::kScutil},
      {"ifconfig", mactools::kIfconfig},         {"ipconfig", mactools::kIpconfig},
      {"route", mactools::kRoute},               {"netstat", mactools::kNetstat},
      {"dscacheutil", mactools::kDscacheutil},   {"killall", mactools::kKillall},
      {"sysctl", mactools::kSysctl},             {"ping", mactools::kPing},
      {"sudo", mactools::kSudo},
      {"pfctl", mactools::kPfctl},  // LAN gateway
  };
  for (const auto& [name, path] : kTools)
    if (program == name || program == path) return name;
  return "";
}

}  // namespace machost

namespace {

using machost::State;
using machost::ToolOutput;

ToolOutput runSudo(State& st, const std::vector<std::string>& args, const std::string& input);

ToolOutput runTool(State& st, const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
  if (tool == "networksetup") return machost::runNetworksetup(st, args);
  if (tool == "scutil") return machost::runScutil(st, args, input);
  if (tool == "ifconfig") return machost::runIfconfig(st, args);
  if (tool == "ipconfig") return machost::runIpconfig(st, args);
  if (tool == "route") return machost::runRoute(st, args);
  if (tool == "netstat") return machost::runNetstat(st, args);
  if (tool == "dscacheutil") return machost::runDscacheutil(st, args);
  if (tool == "killall") return machost::runKillall(st, args);
  if (tool == "sysctl") return machost::runSysctl(st, args);
  if (tool == "ping") return machost::runPing(st, args);
  if (tool == "sudo") return runSudo(st, args, input);
  if (tool == "pfctl") return machost::runPfctl(st, args, input);
  return ToolOutput::fail(127, "simulated host: no tool " + tool + "\n");
}

ToolOutput runSudo(State& st, const std::vector<std::string>& args, const std::string& input) {
  size_t i = 0;
  bool nonInteractive = false;
  while (i < args.size() && args[i].starts_with("-")) {
    if (args[i] == "-n") nonInteractive = true;
    else if (args[i] == "--") { ++i; break; }
    else return ToolOutput::fail(1, "sudo: invalid option -- '" + args[i].substr(1) + "'\n");
    ++i;
  }
  if (i >= args.size())
    return ToolOutput::fail(1, "usage: sudo -h | -K | -k | -V\nusage: sudo [-n] utility [args ...]\n");
  if (st.sudoNeedsPassword) {
    if (nonInteractive) return ToolOutput::fail(1, "sudo: a password is required\n");
    return ToolOutput::fail(1,
                            "sudo: a terminal is required to read the password; either use the -S option to read "
                            "from standard input or configure an askpass helper\nsudo: a password is required\n");
  }
  std::string tool = machost::toolName(args[i]);
  if (tool.empty() || tool == "sudo") return ToolOutput::fail(1, "sudo: " + args[i] + ": command not found\n");
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  bool wasPrivileged = st.privileged;
  st.privileged = true;
  ToolOutput out = runTool(st, tool, rest, input);
  st.privileged = wasPrivileged;
  return out;
}

// A record of calls keeps the newest kMaxRecordedCalls: the program runs
// some fifty commands per connection for as long as it runs.
void appendCall(std::deque<std::string>& calls, const std::string& line) {
  calls.push_back(line);
  while (calls.size() > machost::kMaxRecordedCalls) calls.pop_front();
}

const std::string kRoutingSocketChange = "routing socket";

// The route tool, also behind sudo, which changes the routing table alone.
bool routeToolCall(const CommandSpec& spec) {
  const std::string tool = machost::toolName(spec.program);
  if (tool == "route") return true;
  if (tool != "sudo") return false;
  for (const auto& a : spec.args)
    if (!a.starts_with("-")) return machost::toolName(a) == "route";
  return false;
}

}  // namespace

Result<machost::State> loadMacHostState(const std::string& path) {
  machost::StateFileLock lock(path, false);
  if (lock.error()) return Fail(lock.error());
  return machost::readStateFile(path);
}

Error saveMacHostState(const std::string& path, const machost::State& state) {
  machost::StateFileLock lock(path, true);
  if (lock.error()) return lock.error();
  return machost::writeStateFile(path, state, lock);
}

MacHostSimulator::MacHostSimulator(machost::State initial, std::shared_ptr<MachineNetwork> machine)
    : machine_(std::move(machine)) {
  changes_.assign(initial.calls.begin(), initial.calls.end());
  initial.calls.clear();
  memory_ = std::move(initial);
  loaded_ = true;
}

void noticeOnStandardError(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

MacHostSimulator::MacHostSimulator(std::string statePath, machost::State initial,
                                   std::shared_ptr<MachineNetwork> machine, MacHostNotice notice)
    : path_(std::move(statePath)),
      machine_(std::move(machine)),
      initial_(std::move(initial)),
      notice_(notice ? std::move(notice) : MacHostNotice(noticeOnStandardError)) {
  watch_.emplace(*path_);
  log_.emplace(*path_);
  (void)seedIfMissingLocked(nullptr);
}

Error MacHostSimulator::seedIfMissingLocked(machost::StateFileLock* held) {
  std::optional<machost::StateFileLock> exclusive;
  if (!held) {
    exclusive.emplace(*path_, true);
    if (exclusive->error()) return exclusive->error();
    held = &*exclusive;
  }
  struct stat st;
  if (::lstat(path_->c_str(), &st) == 0 || errno != ENOENT) return {};
  return machost::writeStateFile(*path_, initial_, *held);
}

std::string MacHostSimulator::describeCall(const CommandSpec& spec) {
  std::string line = spec.program;
  for (const auto& a : spec.args) line += " " + a;
  if (spec.stdinData && !spec.stdinData->empty()) {
    std::string in = *spec.stdinData;
    for (size_t p = 0; (p = in.find('\n', p)) != std::string::npos; p += 2) in.replace(p, 1, "\\n");
    line += " <<< " + in;
  }
  return line;
}

machost::ToolOutput MacHostSimulator::dispatch(machost::State& st, const CommandSpec& spec) {
  std::string tool = machost::toolName(spec.program);
  st.privileged = st.runningAsRoot;
  return runTool(st, tool, spec.args, spec.stdinData.value_or(""));
}

Error MacHostSimulator::reloadLocked() {
  uint64_t logId = 0;
  auto loaded = machost::readStateFile(*path_, &logId);
  if (!loaded) return loaded.error();
  fileSize_ = machost::StateFileSize::of(*loaded);
  changes_.assign(loaded->calls.begin(), loaded->calls.end());
  loaded->calls.clear();
  memory_ = std::move(*loaded);
  logId_ = logId;
  log_->forget();
  seen_ = watch_->current();
  loaded_ = true;
  viewValid_ = false;
  return {};
}

Error MacHostSimulator::loadLocked(machost::StateFileLock* held) {
  if (Error err = seedIfMissingLocked(held)) return err;
  {
    std::optional<machost::StateFileLock> shared;
    if (!held) {
      shared.emplace(*path_, false);
      if (shared->error()) return shared->error();
    }
    Error err = reloadLocked();
    if (!errorIs(err, machost::ErrUnreadableState)) return err;
  }
  std::optional<machost::StateFileLock> exclusive;
  if (!held) {
    exclusive.emplace(*path_, true);
    if (exclusive->error()) return exclusive->error();
    held = &*exclusive;
  }
  // Another process may have mended the file while no lock was held.
  Error unreadable = reloadLocked();
  if (!errorIs(unreadable, machost::ErrUnreadableState)) return unreadable;
  auto kept = machost::keepUnreadableStateFile(*path_, *held);
  if (!kept) return Error::Join({unreadable, kept.error()});
  if (Error err = machost::writeStateFile(*path_, initial_, *held)) return Error::Join({unreadable, err});
  notice_(unreadable.message() + "; kept it as " + *kept + " and seeded a new state");
  return reloadLocked();
}

Error MacHostSimulator::refreshLocked(machost::StateFileLock* held) {
  if (path_ && (!loaded_ || watch_->current() != seen_)) {
    // Another process changed the Mac, or the file was removed (a missing
    // state is seeded again, as when the Mac was first used).
    if (Error err = loadLocked(held)) return err;
  }
  if (machine_) {
    auto facts = machine_->facts();
    if (!facts_ || facts->generation != facts_->generation) viewValid_ = false;
    facts_ = std::move(facts);
  }
  // A utun's process may die in a namespace whose devices this one never
  // sees change: its owner is asked at every read (a poll of a descriptor
  // kept for it, or nothing for the utuns of this process).
  if (viewValid_ && !(machine_ && tunnelOwnerDiedLocked())) return {};
  if (machine_ && !machost::deadTunnels(memory_, *facts_, *machine_).empty()) {
    if (Error err = reapDeadTunnelsLocked(held)) return err;
  }
  compileLocked();
  return {};
}

void MacHostSimulator::compileLocked() {
  // What the machine owns is written over the state in place: the facts
  // overwrite every field they own, so applying them again is the same as
  // applying them to the state as the file had it.
  if (machine_ && facts_) {
    const auto services = memory_.services;
    const auto interfaces = memory_.interfaces;
    machost::applyMachineFacts(memory_, *facts_);
    // The file has the Mac as the machine showed it at its last write; the
    // next change writes it whole, as the machine shows it now.
    if (memory_.services != services || memory_.interfaces != interfaces) factsUnsaved_ = true;
  }
  live_->compile();
  viewValid_ = true;
  routes_.reset();
}

bool MacHostSimulator::tunnelOwnerDiedLocked() {
  for (const auto& ifc : memory_.interfaces)
    if (ifc.pointToPoint && ifc.owner.pid != 0 && !machine_->alive(ifc.owner)) return true;
  return false;
}

Error MacHostSimulator::reapDeadTunnelsLocked(machost::StateFileLock* held) {
  std::optional<machost::StateFileLock> exclusive;
  if (path_ && !held) {
    exclusive.emplace(*path_, true);
    if (exclusive->error()) return exclusive->error();
    held = &*exclusive;
    if (watch_->current() != seen_) {
      if (Error err = reloadLocked()) return err;
    }
  }
  bool changed = false;
  for (const auto& name : machost::deadTunnels(memory_, *facts_, *machine_))
    changed = machost::removeTunnelInterface(memory_, name) || changed;
  if (changed) viewValid_ = false;
  if (!changed || !path_) return {};
  return keepLocked(*held);
}

Error MacHostSimulator::keepLocked(machost::StateFileLock& lock) {
  memory_.calls.assign(changes_.begin(), changes_.end());
  log_->forget();
  Error err = machost::writeStateFile(*path_, memory_, lock, &logId_);
  if (!err) fileSize_ = machost::StateFileSize::of(memory_);
  memory_.calls.clear();
  if (err) return err;
  factsUnsaved_ = false;
  seen_ = watch_->current();
  return {};
}

Error MacHostSimulator::saveLocked(const std::string& call, const std::string* droppedCall,
                                   machost::StateTransaction& change, machost::StateFileLock& lock) {
  if (logId_ != 0) {
    machost::StateFileChange line{call, change.extraChanges(), change.removedChanges(), std::nullopt};
    // The file has the Mac as the machine showed it at its last write: a
    // change carries the rest of the state whenever that is not the Mac now.
    if (factsUnsaved_ || !change.routesOnly()) line.rest = machost::stateApartFromRoutes(memory_);
    // A change the log takes is in the next whole write: one that would
    // make that write larger than its reader takes is refused here.
    const machost::StateFileSize next = fileSize_.after(line, droppedCall);
    if (Error err = machost::checkStateFileSize(*path_, next.bytes())) return err;
    auto appended = log_->append(logId_, line, lock);
    if (!appended) return appended.error();
    if (*appended) {
      // The state file itself is as it was: only the version is new.
      seen_.version = **appended;
      fileSize_ = next;
      if (line.rest) factsUnsaved_ = false;
      return {};
    }
  }
  return keepLocked(lock);
}

Error MacHostSimulator::changeLocked(const std::string& change, const std::function<bool(machost::State&)>& fn,
                                     machost::StateTransaction::Reach reach) {
  std::optional<machost::StateFileLock> lock;
  if (path_) {
    lock.emplace(*path_, true);
    if (lock->error()) return lock->error();
  }
  if (Error err = refreshLocked(lock ? &*lock : nullptr)) return err;
  // Changed in place: a copy of a table of ten thousand routes per route
  // added would make a direct-route list cost the square of its length.
  machost::StateTransaction txn(memory_, reach);
  if (!fn(memory_)) return {};
  txn.finish();
  if (observer_) observer_(change, false);
  noteWriteStep("host: " + change);
  const bool recorded = change != kRoutingSocketChange;
  // The record keeps its newest calls: the oldest goes when it is full.
  std::optional<std::string> dropped;
  if (recorded) {
    if (changes_.size() >= machost::kMaxRecordedCalls) {
      dropped = std::move(changes_.front());
      changes_.pop_front();
    }
    changes_.push_back(change);
  }
  if (path_) {
    if (Error err = saveLocked(recorded ? change : std::string(), dropped ? &*dropped : nullptr, txn, *lock)) {
      if (recorded) {
        changes_.pop_back();
        if (dropped) changes_.push_front(std::move(*dropped));
      }
      return err;
    }
  }
  txn.keep();
  // The machine's facts and the services' own routes stand as they were
  // after a change of routes alone: only the lookups' version is new.
  if (txn.routesOnly()) routes_.reset();
  else compileLocked();
  if (observer_) observer_(change, true);
  return {};
}

CommandResult MacHostSimulator::run(const CommandSpec& spec) {
  CommandResult result;
  const std::string line = describeCall(spec);
  std::lock_guard guard(mu_);
  appendCall(calls_, line);

  if (machost::toolName(spec.program).empty()) {
    // A Mac has no such program: the runner cannot start it.
    Error cause = Error::FromErrno(ENOENT);
    std::string shown = spec.program.find('/') != std::string::npos
                            ? "fork/exec " + spec.program + ": " + cause.message()
                            : "exec: \"" + spec.program + "\": executable file not found in $PATH";
    result.err = Error::WithCauses(shown, {ErrCommandStart, cause});
    return result;
  }
  // The Mac keeps its state and its call record as JSON, which holds UTF-8
  // text only: a line with other bytes (a shell's $'\xff') could be
  // neither recorded nor kept, so it is refused before it runs.
  if (!text::validUTF8(line)) {
    result.err = Error::WithCauses(
        "simulated host: the command line is not UTF-8 text, which the Mac's state cannot hold: it is not run",
        {ErrCommandStart});
    return result;
  }

  machost::ToolOutput out;
  bool ran = false;
  Error err = changeLocked(
      line,
      [&](machost::State& st) {
        out = dispatch(st, spec);
        ran = true;
        return out.changed;
      },
      routeToolCall(spec) ? machost::StateTransaction::Reach::kRoutes : machost::StateTransaction::Reach::kWhole);
  if (err) {
    const Error& kind = ran ? ErrCommandExit : ErrCommandStart;
    result.err = Error::WithCauses("simulated host: " + err.message(), {kind, err});
    return result;
  }

  if (spec.mergeOutput) {
    result.output = out.out + out.err;
  } else {
    result.output = out.out;
    result.errorOutput = out.err;
  }
  result.exitCode = out.status;
  if (out.status != 0)
    result.err = Error::WithCauses("exit status " + std::to_string(out.status), {ErrCommandExit});
  return result;
}

Result<machost::State> MacHostSimulator::state() {
  std::lock_guard guard(mu_);
  if (Error err = refreshLocked(nullptr)) return Fail(err);
  machost::State copy = memory_;
  copy.calls.assign(changes_.begin(), changes_.end());
  return copy;
}

Error MacHostSimulator::read(const std::function<void(const machost::State&)>& fn) {
  std::lock_guard guard(mu_);
  if (Error err = refreshLocked(nullptr)) return err;
  fn(memory_);
  return {};
}

Error MacHostSimulator::readRecent(const std::function<void(const machost::State&)>& fn) {
  std::lock_guard guard(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!viewValid_ || now - checkedAt_ >= kRecheck) {
    if (Error err = refreshLocked(nullptr)) return err;
    checkedAt_ = now;
  }
  fn(memory_);
  return {};
}

Result<std::shared_ptr<const machost::RouteLookup>> MacHostSimulator::routeLookup() {
  std::lock_guard guard(mu_);
  // A change made through this object drops routes_ at once; what another
  // process or the machine changed is looked for at most every kRecheck,
  // so that a socket's route costs no system call while a busy proxy opens
  // thousands a second.
  const auto now = std::chrono::steady_clock::now();
  if (routes_ && viewValid_ && now - checkedAt_ < kRecheck) return routes_;
  if (Error err = refreshLocked(nullptr)) return Fail(err);
  if (!routes_) routes_ = std::make_shared<const machost::RouteLookup>(live_);
  checkedAt_ = now;
  return routes_;
}

Error MacHostSimulator::setState(const machost::State& state) {
  std::lock_guard guard(mu_);
  if (path_) {
    machost::StateFileLock lock(*path_, true);
    if (lock.error()) return lock.error();
    uint64_t logId = 0;
    log_->forget();
    if (Error err = machost::writeStateFile(*path_, state, lock, &logId)) return err;
    logId_ = logId;
    seen_ = watch_->current();
  }
  changes_.assign(state.calls.begin(), state.calls.end());
  memory_ = state;
  if (path_) fileSize_ = machost::StateFileSize::of(memory_);
  memory_.calls.clear();
  loaded_ = true;
  viewValid_ = false;
  compileLocked();
  return {};
}

Error MacHostSimulator::update(const std::function<bool(machost::State&)>& fn) {
  std::lock_guard guard(mu_);
  return changeLocked(kRoutingSocketChange, fn);
}

Error MacHostSimulator::updateRoutes(
    const std::function<bool(machost::State&, const std::vector<machost::OwnRoute>&)>& fn) {
  std::lock_guard guard(mu_);
  // A change of routes alone leaves the services' own routes as compiled.
  return changeLocked(
      kRoutingSocketChange, [&](machost::State& st) { return fn(st, live_->own); },
      machost::StateTransaction::Reach::kRoutes);
}

void MacHostSimulator::setChangeObserver(ChangeObserver observer) {
  std::lock_guard guard(mu_);
  observer_ = std::move(observer);
}

std::vector<std::string> MacHostSimulator::calls() const {
  std::lock_guard guard(mu_);
  return {calls_.begin(), calls_.end()};
}

void MacHostSimulator::clearCalls() {
  std::lock_guard guard(mu_);
  calls_.clear();
}

}  // namespace tessaro

