// The simulated macOS host: a CommandRunner that answers the macOS network
// tools (networksetup, scutil, ifconfig, ipconfig, route, netstat,
// dscacheutil, killall, sysctl, ping, each also behind sudo) from one
// machost::State, in the tools' own output formats, and changes that state
// the way the tools would. Nothing here touches this machine's network.
//
// With a state file the state lives on disk (mac_host_file.h), so a later
// process (or the inspection tool) sees what an earlier one did: a call
// answers from memory unless another process changed the file since, and
// writes the file once when it changed the state. The file's call record
// keeps the command lines that changed the Mac.
//
// Standing on a machine (machine_network.h), the Mac also does what a Mac
// does on its own: its mapped interfaces show their devices' links,
// addresses, routers and name servers as they are now, and a utun goes,
// with every route through it, once the process that opened it has died
// or its device is gone.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/machine_network.h"
#include "platform/mac_tools.h"
#include "platform/mac_host_file.h"
#include "platform/mac_host_state.h"
#include "platform/outbound_route.h"

namespace tessaro {


namespace machost {

// What one simulated tool printed and how it ended.
struct ToolOutput {
  std::string out;
  std::string err;
  int status = 0;
  bool changed = false;  // the state was modified

  static ToolOutput ok(std::string out = {}) { return ToolOutput{std::move(out), {}, 0, false}; }
  static ToolOutput fail(int status, std::string err, std::string out = {}) {
    return ToolOutput{std::move(out), std::move(err), status, false};
  }
};

// One tool family each; `args` excludes the program name.
ToolOutput runNetworksetup(State& st, const std::vector<std::string>& args);
ToolOutput runScutil(State& st, const std::vector<std::string>& args, const std::string& input);
ToolOutput runIfconfig(State& st, const std::vector<std::string>& args);
ToolOutput runIpconfig(State& st, const std::vector<std::string>& args);
ToolOutput runRoute(State& st, const std::vector<std::string>& args);
ToolOutput runNetstat(State& st, const std::vector<std::string>& args);
ToolOutput runDscacheutil(State& st, const std::vector<std::string>& args);
ToolOutput runKillall(State& st, const std::vector<std::string>& args);
ToolOutput runSysctl(State& st, const std::vector<std::string>& args);
ToolOutput runPing(State& st, const std::vector<std::string>& args);
// pfctl: status, the main rule set's hooks and per-anchor rule sets.
ToolOutput runPfctl(State& st, const std::vector<std::string>& args, const std::string& input);

// The tool's short name for a program path a Mac would run ("networksetup"
// for "/usr/sbin/networksetup" or "networksetup"); empty when unknown.
std::string toolName(const std::string& program);

}  // namespace machost

// Told, in one line, what the simulated Mac did about its state file that
// its user should know of: an unreadable file kept aside and a new state
// seeded in its place. Called under the simulator's lock: it must not call
// back into the simulator.
using MacHostNotice = std::function<void(const std::string& line)>;
// The line on standard error: the platform has no logger of its own, and
// the program's launch log and the tool's user both read its standard error.
void noticeOnStandardError(const std::string& line);

class MacHostSimulator : public CommandRunner {
 public:
  // In-memory state only. `machine`: the machine the Mac stands on; none:
  // a Mac of its own, whose interfaces stand for no device.
  explicit MacHostSimulator(machost::State initial, std::shared_ptr<MachineNetwork> machine = nullptr);
  // State kept in `statePath` (created from `initial` when missing). The
  // file and its directory are made private (0600/0700). A file that
  // cannot be read (machost::ErrUnreadableState) is kept aside and seeded
  // anew from `initial`, and `notice` is told: what the program changed on
  // the Mac is in its own journals, and start-up repair restores it.
  MacHostSimulator(std::string statePath, machost::State initial, std::shared_ptr<MachineNetwork> machine = nullptr,
                   MacHostNotice notice = noticeOnStandardError);

  CommandResult run(const CommandSpec& spec) override;

  // The machine the Mac stands on; null for a Mac of its own.
  const std::shared_ptr<MachineNetwork>& machine() const { return machine_; }

  // A copy of the current state, with the file's call record.
  Result<machost::State> state();
  // Runs `fn` on the current state without copying it (under the
  // simulator's lock: `fn` must not call back into the simulator).
  Error read(const std::function<void(const machost::State&)>& fn);
  // The same for questions that come in bursts (the routing socket's):
  // the state as checked within the last kRecheck, as route lookups see
  // it (a change made through this object shows at once).
  Error readRecent(const std::function<void(const machost::State&)>& fn);
  // The Mac's routing table compiled for route lookups. The same object is
  // handed out until the state or the machine changes, so a caller may keep
  // what it derived from it while the pointer stays equal. A change made
  // through this object shows at once; one made by another process or by
  // the machine within a millisecond.
  Result<std::shared_ptr<const machost::RouteLookup>> routeLookup();
  // Replaces the state (and the file when there is one).
  Error setState(const machost::State& state);
  // Runs `fn` on a copy of the current state under the simulator's lock
  // (and the state file's), and keeps what it changed when it returns true.
  // The routing socket stand-in changes the table through this.
  Error update(const std::function<bool(machost::State&)>& fn);
  // The same for a change of the routing table alone (the routing socket's
  // adds and deletes): `fn` changes nothing else of the state, and is given
  // the services' own routes (machost::ownRoutes) as they stand.
  Error updateRoutes(const std::function<bool(machost::State&, const std::vector<machost::OwnRoute>&)>& fn);
  // Command lines run through this object, oldest first: program and
  // arguments joined by single blanks, standard input after " <<< " when
  // there was some. The newest machost::kMaxRecordedCalls are kept, as in
  // the state's own record.
  std::vector<std::string> calls() const;
  void clearCalls();

  static std::string describeCall(const CommandSpec& spec);

  // Told about every change of the state, once before it is kept (`kept`
  // false: with a state file, not yet on disk) and once after: the command
  // line, or "routing socket" for a change made through update(). Runs
  // under the simulator's lock; crash tests end the process from here.
  using ChangeObserver = std::function<void(const std::string& change, bool kept)>;
  void setChangeObserver(ChangeObserver observer);

 private:
  machost::ToolOutput dispatch(machost::State& st, const CommandSpec& spec);
  // `held`: the state file's lock when the caller holds it (exclusive).
  Error refreshLocked(machost::StateFileLock* held);
  Error reloadLocked();
  // Reads the file, seeding it when missing and anew when unreadable.
  Error loadLocked(machost::StateFileLock* held);
  Error seedIfMissingLocked(machost::StateFileLock* held);
  Error reapDeadTunnelsLocked(machost::StateFileLock* held);
  // Whether the process that opened one of the Mac's utuns has died.
  bool tunnelOwnerDiedLocked();
  // memory_ as the machine shows it now, and the route lookups' table.
  void compileLocked();
  // Writes memory_ (with the call record) whole.
  Error keepLocked(machost::StateFileLock& lock);
  // Keeps a change made to memory_: appended to the state file's change log
  // (with the rest of the state when more than routes changed), or the
  // whole state written once the log has grown as large as the state.
  // `droppedCall`: the oldest call of the record, which `call` pushed out.
  // A change that would take the state past its reader's limit is refused
  // (machost::ErrStateTooLarge), with nothing written.
  Error saveLocked(const std::string& call, const std::string* droppedCall, machost::StateTransaction& change,
                   machost::StateFileLock& lock);
  Error changeLocked(const std::string& change, const std::function<bool(machost::State&)>& fn,
                     machost::StateTransaction::Reach reach = machost::StateTransaction::Reach::kWhole);

  // The state, its lock and the route lookups' table, shared with every
  // RouteLookup handed out.
  const std::shared_ptr<machost::LiveTable> live_ = std::make_shared<machost::LiveTable>();
  std::mutex& mu_ = live_->mu;
  std::optional<std::string> path_;
  const std::shared_ptr<MachineNetwork> machine_;
  const machost::State initial_;  // what a missing state file is seeded with
  // The Mac's own state (without its call record), standing on the machine
  // as it was at the last refresh.
  machost::State& memory_ = live_->state;
  bool loaded_ = false;
  std::optional<machost::StateFileWatch> watch_;  // of *path_
  machost::StateFileSignature seen_;
  uint64_t logId_ = 0;  // the change log that belongs to the file as last read or written
  std::optional<machost::StateChangeLog> log_;  // of *path_
  // What the state file written whole would take now: memory_ with changes_.
  machost::StateFileSize fileSize_;
  std::deque<std::string> changes_;  // the file's call record
  std::shared_ptr<const MachineFacts> facts_;
  // memory_ shows facts_ and live_ is compiled from it.
  bool viewValid_ = false;
  // The machine's facts changed memory_ since the file was last written whole.
  bool factsUnsaved_ = false;
  std::shared_ptr<const machost::RouteLookup> routes_;  // this version's; null until asked
  // When the file and the machine were last looked at for a question that
  // may be answered from memory.
  std::chrono::steady_clock::time_point checkedAt_{};
  static constexpr std::chrono::milliseconds kRecheck{1};
  std::deque<std::string> calls_;
  ChangeObserver observer_;
  const MacHostNotice notice_;
};

// Loads and saves the state file under an advisory lock on "<path>.lock".
Result<machost::State> loadMacHostState(const std::string& path);
Error saveMacHostState(const std::string& path, const machost::State& state);

}  // namespace tessaro

namespace tessaro {

// The state file shared by the application and the inspection tool:
// $TESSARO_MACHOST_STATE when set, else
// $HOME/.local/state/tessaro/simulated-mac.json.
std::string defaultMacHostStatePath();

// A readable summary of the state: services, interfaces, routes, resolvers,
// sysctl values and counters.
std::string describeMacHostState(const machost::State& state);

}  // namespace tessaro
