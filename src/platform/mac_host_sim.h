// The simulated macOS host: a CommandRunner that answers the macOS network
// tools (networksetup, scutil, ifconfig, ipconfig, route, netstat,
// dscacheutil, killall, sysctl, ping, each also behind sudo) from one
// machost::State, in the tools' own output formats, and changes that state
// the way the tools would. Nothing here touches this machine's network.
//
// With a state file the state lives on disk: every call loads it under an
// advisory lock and saves it back when the call changed it, so a later
// process (or the inspection tool) sees what an earlier one did.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/mac_tools.h"
#include "platform/mac_host_state.h"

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

class MacHostSimulator : public CommandRunner {
 public:
  // In-memory state only.
  explicit MacHostSimulator(machost::State initial);
  // State kept in `statePath` (created from `initial` when missing). The
  // file and its directory are made private (0600/0700).
  MacHostSimulator(std::string statePath, machost::State initial);

  CommandResult run(const CommandSpec& spec) override;

  // A copy of the current state (reloaded from the file when there is one).
  Result<machost::State> state();
  // Replaces the state (and the file when there is one).
  Error setState(const machost::State& state);
  // Runs `fn` on the current state under the simulator's lock (and the state
  // file's), and keeps what it changed when it returns true. The routing
  // socket stand-in changes the table through this.
  Error update(const std::function<bool(machost::State&)>& fn);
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

  mutable std::mutex mu_;
  std::optional<std::string> path_;
  machost::State memory_;
  std::vector<std::string> calls_;
  ChangeObserver observer_;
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
