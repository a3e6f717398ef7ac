/*
 * Finds out what a crash at each host change leaves behind, by forking children that kill
 * themselves at a chosen change. The observer made here counts and logs changes inside the child,
 * and the parent learns the outcome from the wait status and the last log line. runKillTable
 * raises the kill point in batches until a child survives, then returns the directories of the
 * runs. The caller recovers each one, has recoveredRow compare it with its baseline, and prints
 * the rows.
 */
#include "kill_point_table.h"

#include "platform/host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tessaro::fakes {

namespace {

// A missing or empty file gives an empty string. Because the log is written before the kill, the
// last line names the change the child died at.
std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// Each change seen is written to `logPath` before the process may die at it.
MacHostSimulator::ChangeObserver killAtChange(const std::string& logPath, int killAt) {
  // Copies of a std::function copy its captures, so the count sits behind a shared pointer and
  // every copy of the observer advances the same one.
  auto seen = std::make_shared<int>(0);
  return [logPath, killAt, seen](const std::string& change, bool kept) {
    // Calls with `kept` false and true are counted alike, so the two sides of one change are
    // separate kill points.
    ++*seen;
    if (FILE* log = std::fopen(logPath.c_str(), "a")) {
      std::fprintf(log, "%s %s\n", kept ? "after" : "before", change.c_str());
      // Closing flushes the line to the file. SIGKILL gives the process no chance to flush, so a
      // line still buffered would be lost.
      std::fclose(log);
    }
    if (*seen == killAt) ::kill(::getpid(), SIGKILL);
  };
}

}  // namespace

ScratchStateDir::ScratchStateDir() {
  std::string pattern = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm")
                                                              : std::filesystem::temp_directory_path().string()) +
                        "/tessaro-crash-XXXXXX";
  // mkdtemp fills in the pattern in place. On failure path_ stays empty, which runKillTable checks
  // for and the destructor skips.
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

ScratchStateDir::~ScratchStateDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string macStatePath(const std::string& dir) { return dir + "/simulated-mac.json"; }

Json comparableMac(const machost::State& state) {
  Json j = machost::toJson(state);
  j.erase("calls");
  j.erase("counters");
  return j;
}

Json seedMacFile(const std::string& dir, const std::string& scenario) {
  auto seeded = machost::seedScenario(scenario);
  EXPECT_TRUE(seeded.has_value()) << scenario;
  MacHostSimulator mac(macStatePath(dir), seeded.value_or(machost::State{}));  // writes the file
  auto state = mac.state();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(state) << state.error().message();
  return state ? comparableMac(*state) : Json();
}

bool addTunnel(machost::State& state, const std::string& name, unsigned index, const std::string& address,
               const std::string& peer, const ProcessIdentity& owner) {
  machost::Interface utun;
  utun.name = name;
  utun.index = index;
  utun.pointToPoint = true;
  utun.mtu = 1400;
  utun.addresses = {{address, "255.255.255.255", peer}};
  utun.owner = owner;
  state.interfaces.push_back(utun);
  return true;
}

std::shared_ptr<MacHostSimulator> openMac(const std::string& dir) { return Host::open(macStatePath(dir))->mac(); }

KillTableRuns runKillTable(const KillTable& table, int limit) {
  // The parent's record of one child. A run not moved out of it loses its scratch directory when
  // the batch ends.
  struct Child {
    KilledRun run;
    pid_t pid = -1;
    int status = 0;
  };
  KillTableRuns out;
  bool completed = false;
  constexpr int kBatch = 4;
  // The first batch tries kill points 1 to 4, the next 5 to 8. If the lifecycle reports 6 changes
  // to the observer, children 5 and 6 are killed while 7 and 8 finish, which ends the loop.
  for (int next = 1; !completed && next < limit; next += kBatch) {
    std::vector<Child> batch(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      Child& c = batch[static_cast<size_t>(i)];
      c.run.dir = std::make_unique<ScratchStateDir>();
      if (c.run.dir->path().empty()) {
        ADD_FAILURE() << "no scratch directory";
        return out;
      }
      c.run.baseline = table.seed(c.run.dir->path());
      // Output still buffered at the fork would be copied into the child and could be printed
      // twice.
      std::fflush(nullptr);
      c.pid = ::fork();
      if (c.pid < 0) {
        ADD_FAILURE() << "fork failed";
        return out;
      }
      if (c.pid == 0) {
        // The child leaves through _exit, so exit handlers registered by the test process, such as
        // one deleting its temporary directory, do not run here, and the scratch directory stays
        // for the parent.
        const std::string& dir = c.run.dir->path();
        ::_exit(table.lifecycle(dir, killAtChange(dir + "/kill-points.log", next + i)));
      }
    }
    // The whole batch is reaped before any result is judged, so a failure return from the checks
    // below leaves no child running.
    for (auto& c : batch) {
      if (::waitpid(c.pid, &c.status, 0) != c.pid) {
        ADD_FAILURE() << "waitpid failed";
        return out;
      }
    }
    for (auto& c : batch) {
      c.run.where = lastLine(c.run.dir->path() + "/kill-points.log");
      if (WIFEXITED(c.status)) {
        // The child lived through every change: no kill point is left.
        if (WEXITSTATUS(c.status) != 0) {
          ADD_FAILURE() << "the uninterrupted lifecycle failed with " << WEXITSTATUS(c.status);
          return out;
        }
        // Only the first survivor is kept. Later ones in the batch had higher kill points that
        // were not reached either.
        if (!completed) out.completed = std::move(c.run);
        completed = true;
        continue;
      }
      // A child killed at a higher number than one that survived means the children did not make
      // the same number of changes, so a number no longer names one kill point.
      if (completed) {
        ADD_FAILURE() << "a kill point after the lifecycle ended";
        return out;
      }
      if (!(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGKILL)) {
        ADD_FAILURE() << "the child ended otherwise than at its kill point, at " << c.run.where;
        return out;
      }
      out.killed.push_back(std::move(c.run));
    }
  }
  if (!completed) {
    ADD_FAILURE() << "the lifecycle has more than " << limit << " kill points";
    return out;
  }
  out.ok = true;
  return out;
}

std::shared_ptr<MacHostSimulator> macAfter(const KilledRun& run) { return openMac(run.dir->path()); }

std::pair<std::string, bool> recoveredRow(const KilledRun& run, const Error& recovered, bool clean) {
  auto mac = loadMacHostState(macStatePath(run.dir->path()));
  EXPECT_TRUE(mac) << run.where << ": " << mac.error().message();
  const Json after = mac ? comparableMac(*mac) : Json();
  const bool same = after == run.baseline;
  // These checks do not stop the function, so one row can report a failed recovery, a differing
  // host and a left journal together.
  EXPECT_FALSE(recovered) << run.where << ": " << recovered.message();
  EXPECT_TRUE(same) << run.where << "\n" << encodeJsonIndent(after);
  EXPECT_TRUE(clean) << run.where << ": a journal is left";
  return {run.where, !recovered && same && clean};
}

void printKillTable(const std::string& title, const std::vector<std::pair<std::string, bool>>& rows) {
  int exact = 0;
  std::printf("%s (kill point, result, killed at):\n", title.c_str());
  for (size_t i = 0; i < rows.size(); ++i) {
    exact += rows[i].second;
    // A command's standard input (a whole rule set) would bury the table.
    std::string where = rows[i].first.substr(0, rows[i].first.find(" <<< "));
    // Without " <<< " find gives npos, substr keeps the whole text and no dots are added. "before
    // x <<< rules" is printed as "before x <<< ...".
    if (where.size() < rows[i].first.size()) where += " <<< ...";
    std::printf("  %zu  %s  %s\n", i + 1, rows[i].second ? "restored" : "DIFFERS ", where.c_str());
  }
  std::printf("%s: %zu kill points, %d restored exactly\n", title.c_str(), rows.size(), exact);
}

}  // namespace tessaro::fakes
