/*
 * Checks that one process at a time can own an application state directory, and that a start after
 * a crash is recognised as a recovery. Two files carry this: the guard file, whose lock decides
 * who may start, and the lock file, which only records the owner's pid. Successful starts yield
 * false when clean and true when a leftover lock file was taken over, in which case a marker file
 * is written too. Cases that need a second process run it as a child, which signals readiness,
 * waits for release and reports through its exit status. The remaining cases prepare files by hand
 * and check the refusal message and what is left on disk.
 */
#include "base/instance_guard.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs_test_helper.h"
#include "base/process_state.h"
#include "base/test_dir_helper.h"

namespace tessaro {
namespace {

// Exit statuses a child reports its outcome with.
enum ChildOutcome : int { kAcquired = 10, kRefused = 11, kOtherError = 12, kStale = 13 };

// Folds a start result into an exit status, because a child's test assertions would not reach the
// parent. Success splits on the value (true is a takeover, false a clean start); among errors only
// ErrInstanceAlreadyRunning counts as a refusal, so an unexpected failure cannot pass for one.
int outcomeOf(const Result<bool>& r) {
  if (r) return *r ? kStale : kAcquired;
  return errorIs(r.error(), ErrInstanceAlreadyRunning) ? kRefused : kOtherError;
}

class SingleInstance : public ::testing::Test {
 protected:
  // Only builds paths and creates nothing under dir_. Tests that need an existing state directory
  // make it themselves, with the mode they want.
  void SetUp() override {
    state_ = dir_.path() + "/harborline";
    lock_ = state_ + "/harborline.lock";
    marker_ = state_ + "/startup-recovery-required.json";
  }

  // A child that takes the lock, reports, and holds it until released.
  std::unique_ptr<Child> holdingChild() {
    // The child signals only after the start succeeded, so once waitReady returns the lock file
    // already names the child. The guard is local to the lambda and so stays alive for the whole
    // of waitForRelease.
    auto child = std::make_unique<Child>([this](Child& self) {
      InstanceGuard guard(lock_);
      auto r = guard.acquireSingleInstance();
      if (!r) return kOtherError;
      self.signalReady();
      self.waitForRelease();
      return kAcquired;
    });
    EXPECT_TRUE(child->waitReady());
    return child;
  }

  TempDir dir_;
  std::string state_, lock_, marker_;
};

TEST_F(SingleInstance, TheFirstInstanceWritesItsPidIntoAPrivateStateDirectory) {
  InstanceGuard guard(lock_);
  auto r = guard.acquireSingleInstance();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(*r);
  // The comparison is exact: the file holds the bare pid with no trailing newline.
  EXPECT_EQ(readText(lock_), std::to_string(::getpid()));
  // The directory did not exist before the call, so the start itself created it, with this mode.
  EXPECT_EQ(modeOf(state_), 0700u);
  EXPECT_EQ(modeOf(lock_), 0600u);
  EXPECT_EQ(modeOf(lock_ + ".guard"), 0600u);
  EXPECT_FALSE(exists(marker_));
  EXPECT_TRUE(guard.isProcessRunning());
}

TEST_F(SingleInstance, ASecondInstanceIsRefusedWhileTheFirstLives) {
  auto first = holdingChild();
  const std::string firstPid = std::to_string(first->pid());
  ASSERT_EQ(readText(lock_), firstPid);

  // This object is refused here and used again after the first instance has gone, so a refusal
  // must not leave it unusable.
  InstanceGuard second(lock_);
  auto r = second.acquireSingleInstance();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errorIs(r.error(), ErrInstanceAlreadyRunning));
  EXPECT_EQ(r.error().message(), "Harborline is already running");
  // Refused at the guard: the first instance's lock file is untouched.
  EXPECT_EQ(readText(lock_), firstPid);
  EXPECT_FALSE(exists(marker_));

  first->release();
  int status = first->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAcquired);
  // A clean exit removed its lock file; the next start is not a recovery.
  EXPECT_FALSE(exists(lock_));
  // Must come after wait(): until the child has ended, its guard may still be held.
  auto next = second.acquireSingleInstance();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(*next);
}

TEST_F(SingleInstance, AChildIsRefusedWhileThisProcessHoldsTheLock) {
  InstanceGuard guard(lock_);
  ASSERT_TRUE(guard.acquireSingleInstance().has_value());
  Child child([this](Child&) {
    InstanceGuard other(lock_);
    return outcomeOf(other.acquireSingleInstance());
  });
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kRefused);
  // The refused child must not have put its own pid in the file.
  EXPECT_EQ(readText(lock_), std::to_string(::getpid()));
}

// The guard is not re-entrant: a second start on the same object is refused like one from another
// process, and the refusal must not undo the first.
TEST_F(SingleInstance, TheSameProcessCannotTakeTheGuardTwice) {
  InstanceGuard guard(lock_);
  ASSERT_TRUE(guard.acquireSingleInstance().has_value());
  auto again = guard.acquireSingleInstance();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errorIs(again.error(), ErrInstanceAlreadyRunning));
  EXPECT_EQ(readText(lock_), std::to_string(::getpid()));  // still held and owned
}

TEST_F(SingleInstance, ADeadInstancesLockIsTakenOverWithTheRecoveryMarkerWritten) {
  auto dead = holdingChild();
  const std::string deadPid = std::to_string(dead->pid());
  // Killing the child skips its cleanup. Its hold on the guard ends with the process while the
  // lock file survives, and that combination is what marks a crash.
  dead->kill();
  ASSERT_EQ(readText(lock_), deadPid);  // a crash leaves the lock file behind

  InstanceGuard guard(lock_);
  auto r = guard.acquireSingleInstance();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readText(lock_), std::to_string(::getpid()));
  EXPECT_EQ(readText(marker_), R"({"required":true})");
  EXPECT_EQ(modeOf(marker_), 0600u);
}

// The pid in the lock file never decides a refusal on its own. This child is alive but does not
// hold the guard, so the start goes ahead and reports a takeover.
TEST_F(SingleInstance, ALockNamingAnUnrelatedLiveProcessDoesNotBlockStartUp) {
  // A live process that is not an instance: its pid reused the dead one's.
  Child unrelated([](Child& self) {
    self.signalReady();
    self.waitForRelease();
    return 0;
  });
  ASSERT_TRUE(unrelated.waitReady());
  // Mode 0700 is needed here, since a state directory open to others is refused before the lock
  // file matters.
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  writeText(lock_, std::to_string(unrelated.pid()));

  InstanceGuard guard(lock_);
  // Confirms the pid is live just before the start; with a dead pid the test would only repeat the
  // crash case.
  ASSERT_TRUE(processIDIsRunning(unrelated.pid()));
  auto r = guard.acquireSingleInstance();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readText(lock_), std::to_string(::getpid()));
  EXPECT_TRUE(exists(marker_));
  unrelated.release();
}

class StaleLockContent : public SingleInstance, public ::testing::WithParamInterface<std::string> {};

TEST_P(StaleLockContent, CountsAsStale) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  writeText(lock_, GetParam());
  InstanceGuard guard(lock_);
  // Asked before the start, because afterwards the file names this live process and the answer
  // would be true.
  EXPECT_FALSE(guard.isProcessRunning());
  auto r = guard.acquireSingleInstance();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(exists(marker_));
  EXPECT_EQ(readText(lock_), std::to_string(::getpid()));
}

// Text that is not wholly a number must not be cut down to one: "12abc" is not pid 12. "0" and
// "-5" are numbers but name no single process, and 99999999999 is above 2147483647, the largest
// 32-bit signed value.
INSTANTIATE_TEST_SUITE_P(SingleInstance, StaleLockContent,
                         ::testing::Values("not-a-number", "", "  \n", "12abc", "0", "-5", "99999999999"));

TEST_F(SingleInstance, AnOpenStateDirectoryIsRefusedAndNothingIsLeftBehind) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0755), 0);
  InstanceGuard guard(lock_);
  auto r = guard.acquireSingleInstance();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recovery state must be private: " + state_);
  EXPECT_FALSE(exists(lock_));
  // The directory is checked before anything is created in it, so not even the guard file appears.
  EXPECT_FALSE(exists(lock_ + ".guard"));
}

TEST_F(SingleInstance, AStateDirectoryThatIsALinkIsRefused) {
  // The link's target is itself a private directory, so the link is the only ground for refusal.
  ASSERT_EQ(::mkdir((dir_.path() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/real").c_str(), state_.c_str()), 0);
  InstanceGuard guard(lock_);
  auto r = guard.acquireSingleInstance();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid instance guard directory: " + state_);
}

// One way of spoiling the guard file. The name is also the test's suffix, so it may hold only
// letters, digits and underscores, and the test body compares it to find the case that needs root.
struct GuardRefusal {
  std::string name;
  std::function<void(const std::string& guard, const std::string& dir)> make;
  std::string expectedPrefix;  // "<guard>" stands for the guard path
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const GuardRefusal& c, std::ostream* os) { *os << c.name; }

class GuardFileRefusal : public SingleInstance, public ::testing::WithParamInterface<GuardRefusal> {};

TEST_P(GuardFileRefusal, RefusesTheStartAndReleasesEverything) {
  // Giving a file to another user takes root; the other cases run without it.
  if (GetParam().name == "OwnedByAnotherUser") TESSARO_REQUIRE_ROOT();
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  const std::string guardPath = lock_ + ".guard";
  GetParam().make(guardPath, state_);
  InstanceGuard guard(lock_);
  auto r = guard.acquireSingleInstance();
  ASSERT_FALSE(r.has_value());
  std::string expected = GetParam().expectedPrefix;
  // The temporary path is known only at run time, so the 7 characters of "<guard>" are replaced
  // here. Expectations without the placeholder pass through unchanged.
  if (size_t at = expected.find("<guard>"); at != std::string::npos) expected.replace(at, 7, guardPath);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
  // The "Directory" case relies on it, as it fixes only the opening words of the message.
  EXPECT_EQ(r.error().message().rfind(expected, 0), 0u) << r.error().message();
  EXPECT_FALSE(exists(lock_));
}

INSTANTIATE_TEST_SUITE_P(
    SingleInstance, GuardFileRefusal,
    ::testing::ValuesIn(std::vector<GuardRefusal>{
        {"SymbolicLink",
         [](const std::string& g, const std::string& d) {
           writeText(d + "/elsewhere", "");
           ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), g.c_str()), 0);
         },
         "open instance guard: <guard> is not a regular file (a symbolic link)"},
        {"GroupReadable", [](const std::string& g, const std::string&) { writeText(g, "", 0640); },
         "recovery state must be private: <guard>"},
        {"Directory", [](const std::string& g, const std::string&) { ASSERT_EQ(::mkdir(g.c_str(), 0700), 0); },
         "open instance guard: "},
        {"OwnedByAnotherUser",
         [](const std::string& g, const std::string&) {
           writeText(g, "");
           ASSERT_EQ(::chown(g.c_str(), kOtherUid, kOtherGid), 0);
         },
         "recovery state is not owned by this user: harborline.lock.guard"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(SingleInstance, AGuardFileSwappedWhileLockingIsRefusedAndReleased) {
  InstanceGuard guard(lock_);
  // The hook runs after the guard file is locked and before its path is checked again. The rename
  // puts a different file at that path, so the lock is held on a file that other instances would
  // no longer open.
  guard.beforeGuardRecheck = [&] {
    writeText(state_ + "/planted", "");
    ASSERT_EQ(::rename((state_ + "/planted").c_str(), guard.guardPath().c_str()), 0);
  };
  auto r = guard.acquireSingleInstance();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "instance guard changed while locking: " + guard.guardPath());
  EXPECT_FALSE(exists(lock_));

  // Nothing is held: a fresh guard starts normally.
  guard.beforeGuardRecheck = nullptr;
  // Works on the same object with the hook cleared; otherwise the file would be swapped again. The
  // planted file now serves as the guard file.
  auto again = guard.acquireSingleInstance();
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(SingleInstance, AFailureAfterTheGuardReleasesItAndKeepsTheStaleLock) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  writeText(lock_, "424242");
  ASSERT_EQ(::mkdir(marker_.c_str(), 0700), 0);  // the marker cannot be written
  InstanceGuard guard(lock_);
  auto r = guard.acquireSingleInstance();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid recovery state file: " + marker_ + " is not a regular file (a directory)");
  // Shows the order of a takeover: the marker is written before the lock file is overwritten. The
  // other way round, a failure here would lose the only sign of the crash.
  EXPECT_EQ(readText(lock_), "424242");  // evidence stays until recovery is recorded

  InstanceGuard other(lock_);
  // A false value means success. The failed guard object is still in scope, so the lock was given
  // up by the failing call and not by destruction.
  EXPECT_FALSE(other.acquireOSInstanceGuard());
}

TEST_F(SingleInstance, CleanupRemovesOnlyAnOwnedLockFileAndAlwaysReleasesTheGuard) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  writeText(lock_, "424242");
  InstanceGuard guard(lock_);
  ASSERT_FALSE(guard.acquireOSInstanceGuard());
  // Cleanup does two separate things: it removes the lock file only if this process wrote it, and
  // it releases the guard in either case.
  guard.cleanupLockFile();
  EXPECT_EQ(readText(lock_), "424242");  // never written by this process
  InstanceGuard other(lock_);
  EXPECT_FALSE(other.acquireOSInstanceGuard());
  // Needed before the next start, which would otherwise be refused because of this second holder.
  other.releaseOSInstanceGuard();

  ::unlink(lock_.c_str());
  ASSERT_TRUE(guard.acquireSingleInstance().has_value());
  guard.cleanupLockFile();
  EXPECT_FALSE(exists(lock_));
  EXPECT_TRUE(exists(lock_ + ".guard"));  // the guard file itself is never deleted
  EXPECT_FALSE(other.acquireOSInstanceGuard());
}

TEST_F(SingleInstance, ExitApplicationRemovesTheOwnedLockFileBeforeTheProcessEnds) {
  Child child([this](Child&) {
    // The free functions take no path, so it has to be set before the start.
    setLockFilePath(lock_);
    if (!acquireSingleInstance()) return kOtherError;
    // Does not return, so the lambda needs no value after it. Status 1 differs from kOtherError
    // (12), which tells a failed start from the intended exit.
    exitApplication(1);
  });
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Proves that the child got as far as the guard; without this, a missing lock file could also
  // mean it was never written.
  EXPECT_TRUE(exists(lock_ + ".guard"));
  EXPECT_FALSE(exists(lock_));
}

TEST(ProcessLiveness, OnlyAProcessThatCanBeSignalledCounts) {
  // For kill(), 0 and -1 address groups of processes, so passing them on could report a live
  // process where none is named.
  EXPECT_FALSE(processIDIsRunning(0));
  EXPECT_FALSE(processIDIsRunning(-1));
  EXPECT_TRUE(processIDIsRunning(::getpid()));
  Child gone([](Child&) { return 0; });
  // The child must be reaped first: an exited process that nobody has waited for still accepts
  // signals and would count as running.
  gone.wait();
  EXPECT_FALSE(processIDIsRunning(gone.pid()));
}

}  // namespace
}  // namespace tessaro
