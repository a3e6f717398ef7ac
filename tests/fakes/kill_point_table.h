// Crash tables: a child process works on a simulated Mac kept in a state
// file and is killed (SIGKILL) at one of its host changes, just before the
// change is kept or just after it; whatever journals it wrote before that
// moment sit on disk. The table runs one child per kill point, counting up
// until a child lives through every change, and hands each killed run to
// the caller, who runs what the next start runs and compares the host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mac_host_sim.h"
#include "runtime/json.h"

namespace tessaro::fakes {

// A private directory in memory when the machine has one: every step of
// the simulated Mac and of the journals is flushed to stable storage, and a
// table runs its lifecycle once per kill point. Removed with its contents.
class ScratchStateDir {
 public:
  ScratchStateDir();
  ~ScratchStateDir();
  ScratchStateDir(const ScratchStateDir&) = delete;
  ScratchStateDir& operator=(const ScratchStateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a table keeps its Mac: "simulated-mac.json" in the run's directory.
std::string macStatePath(const std::string& dir);

// The Mac as a file would hold it, without the call record and counters.
Json comparableMac(const machost::State& state);

// Writes the seeded `scenario` to macStatePath(dir); returns it as a
// table's baseline.
Json seedMacFile(const std::string& dir, const std::string& scenario);

// A process's utun as it comes up: point-to-point, MTU 1400, `address`
// towards `peer`, opened by `owner`. Returns true (a change, for
// MacHostSimulator::update).
bool addTunnel(machost::State& state, const std::string& name, unsigned index, const std::string& address,
               const std::string& peer, const ProcessIdentity& owner);

// The Mac of a table's run as a process of the program opens it
// (Host::open): kept in macStatePath(dir), standing on this machine, so the
// utuns of a killed child are gone once it is opened.
std::shared_ptr<MacHostSimulator> openMac(const std::string& dir);

struct KilledRun {
  std::unique_ptr<ScratchStateDir> dir;
  Json baseline;      // what `seed` returned for this run's directory
  std::string where;  // the kill point: "before <change>" or "after <change>"
};

struct KillTable {
  // Lays out a fresh state directory (the Mac's state file and whatever
  // else the lifecycle needs) and returns the host as the next start must
  // leave it. Runs in the test process.
  std::function<Json(const std::string& dir)> seed;
  // The lifecycle, in a child: it installs `killer` on its Mac before the
  // first change and returns 0 when it completed (the child then exits with
  // that value; anything else fails the table).
  std::function<int(const std::string& dir, const MacHostSimulator::ChangeObserver& killer)> lifecycle;
};

struct KillTableRuns {
  std::vector<KilledRun> killed;  // in kill point order
  KilledRun completed;            // the run that lived through every change
  bool ok = false;                // false: the table failed (already reported)
};

// Runs the table, a few children at a time, at most `limit` kill points.
KillTableRuns runKillTable(const KillTable& table, int limit = 400);

// The Mac a run left, as the next start finds it.
std::shared_ptr<MacHostSimulator> macAfter(const KilledRun& run);

// The row of a killed run after the next start's recovery: the recovery
// succeeded, the Mac in macStatePath() equals the run's baseline and no
// journal is left (`clean`); each that fails is reported with the kill point.
std::pair<std::string, bool> recoveredRow(const KilledRun& run, const Error& recovered, bool clean);

// Prints the table's rows (kill point, whether it was restored, where) and
// a summary line under `title`.
void printKillTable(const std::string& title, const std::vector<std::pair<std::string, bool>>& rows);

}  // namespace tessaro::fakes
