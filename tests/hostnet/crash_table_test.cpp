// The crash table: a child process sets up routes, DNS and IPv6 over the
// simulated Mac and gives them back, and is killed (SIGKILL) at one step
// that writes to the host; the journals it wrote before that step sit on
// disk. Every step is a kill point: just before each change is kept, and
// just after. A fresh process then runs the start-up repair, and the Mac's
// state file must equal what it was before the child started.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/process_state.h"
#include "hostnet/ipv6_ownership.h"
#include "hostnet/network_recovery.h"
#include "sim_tunnel_fixture.h"

namespace tessaro {
namespace {

using testing_hostnet::TunnelRig;

// The Mac as a file would hold it, without the call record and counters.
Json comparable(const machost::State& st) {
  Json j = machost::toJson(st);
  j.erase("calls");
  j.erase("counters");
  return j;
}

enum ChildExit { kCompleted = 0, kCaptureFailed = 3, kRoutesFailed = 4, kDNSFailed = 5, kTeardownFailed = 6 };

// The session's life in one process: baseline, routes, DNS with IPv6 off,
// then the teardown's repair. With `killAt` > 0 the process dies at that
// kill point; each kill point reached is written to `log` first.
[[noreturn]] void runLifecycle(const std::string& dir, int killAt) {
  int status = kCompleted;
  {
    TunnelRig rig("wifi-dhcp", dir);
    rig.config.ManageIPv6 = true;
    FILE* log = std::fopen((dir + "/kill-points.log").c_str(), "w");
    int seen = 0;
    rig.sim->setChangeObserver([&](const std::string& change, bool kept) {
      ++seen;
      if (log) {
        std::fprintf(log, "%s %s\n", kept ? "after" : "before", change.c_str());
        std::fflush(log);
      }
      if (seen == killAt) ::kill(::getpid(), SIGKILL);
    });
    NetworkRecoveryManager recovery(&rig.session);
    if (recovery.CaptureBaseline()) status = kCaptureFailed;
    else if (rig.nm.SetupRoutes()) status = kRoutesFailed;
    else if (rig.nm.SetupDNS()) status = kDNSFailed;
    else if (recovery.RepairResidualState()) status = kTeardownFailed;
    if (log) std::fclose(log);
  }
  ::_exit(status);
}

std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// A private directory in memory when the machine has one: every step of
// the simulated Mac and of the journals is flushed to stable storage, and
// the table runs the whole lifecycle once per kill point.
class ScratchStateDir {
 public:
  ScratchStateDir() {
    std::string pattern = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm")
                                                                : std::filesystem::temp_directory_path().string()) +
                          "/tessaro-crash-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~ScratchStateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchStateDir(const ScratchStateDir&) = delete;
  ScratchStateDir& operator=(const ScratchStateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One child per kill point, a few at a time (each in a state directory of
// its own); then a fresh process's repair of each.
TEST(CrashTable, EveryKillPointIsRepairedToTheBaselineByTheNextProcess) {
  struct Point {
    std::unique_ptr<ScratchStateDir> dir = std::make_unique<ScratchStateDir>();
    Json baseline;
    pid_t child = -1;
    int status = 0;
  };
  std::vector<Point> points;
  bool completed = false;
  constexpr int kBatch = 4;
  for (int next = 1; !completed && next < 400; next += kBatch) {
    std::vector<Point> batch(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      Point& p = batch[static_cast<size_t>(i)];
      {
        TunnelRig first("wifi-dhcp", p.dir->path());  // writes the Mac's state file
        p.baseline = comparable(*first.sim->state());
      }
      p.child = ::fork();
      ASSERT_GE(p.child, 0);
      if (p.child == 0) runLifecycle(p.dir->path(), next + i);
    }
    for (auto& p : batch) ASSERT_EQ(::waitpid(p.child, &p.status, 0), p.child);
    for (auto& p : batch) {
      if (WIFEXITED(p.status)) {
        // The child lived through every step: no kill point is left.
        ASSERT_EQ(WEXITSTATUS(p.status), kCompleted) << "the uninterrupted lifecycle failed";
        if (!completed) {
          TunnelRig after("wifi-dhcp", p.dir->path());
          EXPECT_EQ(comparable(*after.sim->state()), p.baseline) << "an uninterrupted session gives everything back";
        }
        completed = true;
        continue;
      }
      ASSERT_FALSE(completed) << "a kill point after the lifecycle ended";
      ASSERT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == SIGKILL);
      points.push_back(std::move(p));
    }
  }
  ASSERT_TRUE(completed);

  int exact = 0;
  std::vector<std::string> rows;
  bool sawIPv6 = false, sawDNS = false, sawRoutes = false;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    const std::string where = lastLine(p.dir->path() + "/kill-points.log");
    sawIPv6 = sawIPv6 || where.find("-setv6") != std::string::npos;
    sawDNS = sawDNS || where.find("-setdnsservers") != std::string::npos;
    sawRoutes = sawRoutes || where.find("routing socket") != std::string::npos;

    TunnelRig later("wifi-dhcp", p.dir->path());
    later.config.ManageIPv6 = true;
    NetworkRecoveryManager recovery(&later.session);
    EXPECT_TRUE(recovery.ShouldRecoverBeforeConfigLoad(false)) << where;
    Error repaired = recovery.RepairResidualState();
    const bool same = comparable(*later.sim->state()) == p.baseline;
    const bool clean = !stateFilePresent(networkStatePath(kNetworkSnapshotFile)) &&
                       !stateFilePresent(networkStatePath(kOwnedRoutesFile)) &&
                       !stateFilePresent(networkStatePath(kOwnedIPv6File));
    EXPECT_FALSE(repaired) << where << ": " << repaired.message();
    EXPECT_TRUE(same) << where << "\n" << encodeJsonIndent(comparable(*later.sim->state()));
    EXPECT_TRUE(clean) << where;
    if (!repaired && same && clean) ++exact;
    rows.push_back(std::to_string(i + 1) + (!repaired && same && clean ? "  restored  " : "  DIFFERS   ") + where);
  }
  std::printf("crash table (kill point, result, killed at):\n");
  for (const auto& r : rows) std::printf("  %s\n", r.c_str());
  std::printf("crash table: %zu kill points, %d restored exactly\n", points.size(), exact);
  EXPECT_TRUE(sawRoutes && sawDNS && sawIPv6) << "every kind of host change has its kill points";
  EXPECT_EQ(static_cast<size_t>(exact), points.size());
}

}  // namespace
}  // namespace tessaro
