/*
 * Builds real directories, files, links and FIFOs in a temporary directory, then compares the
 * error a call returns with the exact text or errno expected. The ownership, mode and link rules
 * for the journal run as tables, whose rows hold a mode or a function that makes the file; the
 * profile and lock tests change one path step by step, so their order matters. Lock exclusion is
 * also tried from forked children, whose exit status brings the outcome back. Cases that give a
 * file to another user need root.
 */
#include "base/advanced_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/fs_test_helper.h"
#include "base/test_dir_helper.h"

namespace tessaro {
namespace {

// refusal() puts these words at the front of an expected message that is compared whole, so a
// change of wording in the program must be repeated here.
const char kDirRefusal[] = "route journal directory must be owned by the current user and not writable by other users";
const char kFileRefusal[] = "route journal/lock must be an owned, private regular file";

struct DirCase {
  std::string name;
  mode_t mode;
  bool accepted;
};

// The refusal: the fixed words, then the directory or file and what is
// wrong with it.
std::string refusal(const char* words, const std::string& path, const std::string& fault) {
  return std::string(words) + ": " + path + " " + fault;
}

// GoogleTest finds this overload through the parameter's namespace and prints the row's name on a
// failure instead of the object's bytes.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class JournalDirectoryMode : public ::testing::TestWithParam<DirCase> {};

TEST_P(JournalDirectoryMode, OnlyGroupOrOtherWriteBitsMatter) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/routes";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask: with 022, 0770 would become 0750 and the row would lose the
  // group write bit it is there to test. chmod sets the bits as given, the sticky bit of 01777
  // too.
  ASSERT_EQ(::chmod(dir.c_str(), GetParam().mode), 0);
  // The journal itself is not created: the path only names its parent directory, which is what
  // gets judged.
  Error err = routeSyncStateDirectory(dir + "/journal.json");
  if (GetParam().accepted) {
    EXPECT_FALSE(err) << err.message();
  } else {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(GetParam().mode));
    EXPECT_EQ(err.message(),
              refusal(kDirRefusal, dir, std::string("is writable by group or others (mode ") + mode + ")"));
    EXPECT_TRUE(errorIs(err, ErrNotPrivate));
  }
}

INSTANTIATE_TEST_SUITE_P(AdvancedPlatform, JournalDirectoryMode,
                         ::testing::ValuesIn(std::vector<DirCase>{
                             {"Private", 0700, true},
                             {"ReadableByAll", 0755, true},
                             {"GroupWritable", 0770, false},
                             {"OtherWritable", 0702, false},
                             {"GroupWriteOnly", 0720, false},
                             {"WorldWritableSticky", 01777, false},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(JournalDirectory, AMissingDirectoryIsCreatedPrivateAndAccepted) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  EXPECT_FALSE(routeSyncStateDirectory(dir + "/journal.json"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
}

TEST(JournalDirectory, ALinkToADirectoryAFileOrAForeignOwnerIsRefused) {
  TempDir tmp;
  const std::string real = tmp.path() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (tmp.path() + "/link").c_str()), 0);
  // The target is an owned 0700 directory, so the link alone is the cause, and the message names
  // the link rather than the target.
  EXPECT_EQ(routeSyncStateDirectory(tmp.path() + "/link/journal.json").message(),
            refusal(kDirRefusal, tmp.path() + "/link", "is not a directory (a symbolic link)"));

  writeText(tmp.path() + "/plain", "");
  Error notDir = routeSyncStateDirectory(tmp.path() + "/plain/journal.json");
  EXPECT_EQ(notDir.errnum(), ENOTDIR) << notDir.message();

  // Only root can give a directory away, so other users run the test without this part. The
  // expected "not 0" is the effective uid of root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(real.c_str(), kOtherUid, kOtherGid), 0);
    EXPECT_EQ(routeSyncStateDirectory(real + "/journal.json").message(),
              refusal(kDirRefusal, real, "is owned by uid " + std::to_string(kOtherUid) + ", not 0"));
  }
}

// A row holds a function rather than a finished path because the rows are made before the test's
// TempDir exists.
struct FileCase {
  std::string name;
  std::function<std::string(const std::string& dir)> make;  // returns the path to open
  std::string fault;  // what the refusal says is wrong after the path; "" when accepted
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class JournalFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(JournalFile, OnlyAnOwnedSingleLinkFileWithMode0600Passes) {
  if (GetParam().name == "OwnedByAnotherUser") TESSARO_REQUIRE_ROOT();
  TempDir tmp;
  const std::string path = GetParam().make(tmp.path());
  // Opened read-only because the rows include a directory and a 0400 file, which an ordinary user
  // cannot open for writing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << path;
  Error err = routeSyncSecureFile(fd, path);
  if (GetParam().fault.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.message(), refusal(kFileRefusal, path, GetParam().fault));
    EXPECT_TRUE(errorIs(err, ErrNotPrivate));
  }
}

INSTANTIATE_TEST_SUITE_P(
    AdvancedPlatform, JournalFile,
    ::testing::ValuesIn(std::vector<FileCase>{
        {"Private",
         [](const std::string& d) {
           writeText(d + "/j", "{}", 0600);
           return d + "/j";
         },
         ""},
        {"GroupReadable",
         [](const std::string& d) {
           writeText(d + "/j", "{}", 0640);
           return d + "/j";
         },
         "has mode 0640, not 0600"},
        {"ReadOnlyForOwner",
         [](const std::string& d) {
           // Stricter than 0600 is refused too: the mode must match exactly, not merely leave out
           // group and others.
           writeText(d + "/j", "{}", 0400);
           return d + "/j";
         },
         "has mode 0400, not 0600"},
        {"OtherWritable",
         [](const std::string& d) {
           writeText(d + "/j", "{}", 0602);
           return d + "/j";
         },
         "has mode 0602, not 0600"},
        {"SecondHardLink",
         [](const std::string& d) {
           writeText(d + "/j", "{}", 0600);
           // A second name for the same inode raises its link count from 1 to 2, which the refusal
           // reports.
           EXPECT_EQ(::link((d + "/j").c_str(), (d + "/planted").c_str()), 0);
           return d + "/j";
         },
         "has 2 hard links, not 1"},
        {"OwnedByAnotherUser",
         [](const std::string& d) {
           writeText(d + "/j", "{}", 0600);
           EXPECT_EQ(::chown((d + "/j").c_str(), kOtherUid, kOtherGid), 0);
           return d + "/j";
         },
         "is owned by uid " + std::to_string(kOtherUid) + ", not 0"},
        {"Directory",
         [](const std::string& d) {
           // The mode is the one asked of a file, so the type is left as the fault to be named.
           EXPECT_EQ(::mkdir((d + "/j").c_str(), 0600), 0);
           return d + "/j";
         },
         "is not a regular file (a directory)"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(ProfileFile, APrivateFileOpensAndReadsAsWritten) {
  TempDir tmp;
  writeText(tmp.path() + "/gui-profiles.json", "[]");
  auto file = guiOpenProfileFile(tmp.path() + "/gui-profiles.json");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  char buf[8] = {};
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "[]");
}

TEST(ProfileFile, AMissingFileGivesTheNotExistErrorUnchanged) {
  TempDir tmp;
  auto file = guiOpenProfileFile(tmp.path() + "/gui-profiles.json");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().errnum(), ENOENT);
}

TEST(ProfileFile, RefusesLinksOpenModesSecondLinksAndFifos) {
  TempDir tmp;
  const std::string path = tmp.path() + "/gui-profiles.json";
  writeText(tmp.path() + "/real", "[]");
  ASSERT_EQ(::symlink((tmp.path() + "/real").c_str(), path.c_str()), 0);
  auto linked = guiOpenProfileFile(path);
  ASSERT_FALSE(linked.has_value());
  // ELOOP is what open gives under O_NOFOLLOW when the last path component is a symbolic link.
  EXPECT_EQ(linked.error().errnum(), ELOOP);

  // unlink takes away the link itself; with it still there, writeText could write through it into
  // the real file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeText(path, "[]", 0644);
  auto open = guiOpenProfileFile(path);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message(), refusal(kFileRefusal, path, "has mode 0644, not 0600"));

  // Back to 0600 so that the second hard link is the one fault left to report.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::link(path.c_str(), (tmp.path() + "/second").c_str()), 0);
  auto twice = guiOpenProfileFile(path);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), refusal(kFileRefusal, path, "has 2 hard links, not 1"));

  // A FIFO must be refused, not block the opener, and called what it is.
  const std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = guiOpenProfileFile(fifo);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().message(), fifo + " is not a regular file (a FIFO)");
}

TEST(ProfileFile, AFileSwappedForALinkBetweenSavesIsNotFollowed) {
  TempDir tmp;
  const std::string path = tmp.path() + "/gui-profiles.json";
  writeText(path, "[]");
  ASSERT_TRUE(guiOpenProfileFile(path).has_value());
  // Someone replaces the checked file with a link to a private file of theirs.
  writeText(tmp.path() + "/attacker", "[{\"planted\":true}]");
  ASSERT_EQ(::rename(path.c_str(), (tmp.path() + "/old").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/attacker").c_str(), path.c_str()), 0);
  auto swapped = guiOpenProfileFile(path);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().errnum(), ELOOP);
}

class GatewayLock : public ::testing::Test {
 protected:
  // The gateway directory is left uncreated, so that the lock call has to make it; the link test,
  // which needs it earlier, makes its own.
  void SetUp() override { path_ = tmp_.path() + "/gateway/state.lock"; }

  // Outcome of a lock attempt in a forked child: 0 locked, 1 in use, 2 other.
  int lockInChild(bool shared) {
    // flock belongs to the open file, so the child's own open competes with the parent's lock even
    // though it inherits the parent's descriptor. A lock won here ends with the child.
    Child child([&](Child&) {
      auto r = lockGatewayFile(path_, shared);
      if (r) return 0;
      return r.error().message().rfind("gateway state is in use (" + path_ + "): ", 0) == 0 ? 1 : 2;
    });
    int status = child.wait();
    // A child killed by a signal gives -1, which matches none of the three outcomes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir tmp_;
  std::string path_;
};

TEST_F(GatewayLock, CreatesThePrivateDirectoryAndFile) {
  auto lock = lockGatewayFile(path_, false);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(modeOf(tmp_.path() + "/gateway"), 0700u);
  EXPECT_EQ(modeOf(path_), 0600u);
}

TEST_F(GatewayLock, AnExclusiveHolderExcludesEveryoneElseAcrossProcesses) {
  auto lock = lockGatewayFile(path_, false);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lockInChild(false), 1);
  EXPECT_EQ(lockInChild(true), 1);

  // Another open file of this very process is excluded as well.
  auto again = lockGatewayFile(path_, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "gateway state is in use (" + path_ + "): flock " + path_ + ": resource temporarily unavailable");
  EXPECT_EQ(again.error().errnum(), EWOULDBLOCK);

  // The descriptor stays open, so the child's success below comes from the unlock, not from a
  // close.
  unlockGatewayFile(*lock);
  EXPECT_EQ(lockInChild(false), 0);
  EXPECT_GE(fcntl(lock->get(), F_GETFD), 0);  // unlocking leaves the file open
}

TEST_F(GatewayLock, SharedHoldersAdmitEachOtherButNotAnExclusiveOne) {
  auto shared = lockGatewayFile(path_, true);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(lockInChild(true), 0);
  // Still 1 after the previous child has locked and exited: its end does not release the parent's
  // shared lock.
  EXPECT_EQ(lockInChild(false), 1);
  shared->reset();  // closing the file drops the lock too
  EXPECT_EQ(lockInChild(false), 0);
}

TEST_F(GatewayLock, ALinkAtTheLockPathFailsAtTheOpenWithoutLockingItsTarget) {
  ASSERT_EQ(::mkdir((tmp_.path() + "/gateway").c_str(), 0700), 0);
  const std::string target = tmp_.path() + "/target";
  writeText(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto lock = lockGatewayFile(path_, false);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().errnum(), ELOOP);
  // The target can still be locked exclusively, so the refused attempt left no lock on it; its
  // text shows it was not truncated either.
  auto direct = lockGatewayFile(target, false);
  EXPECT_TRUE(direct.has_value());
  EXPECT_EQ(readText(target), "keep");
}

TEST(AdvancedPlatform, PrivilegeIsEffectiveRoot) { EXPECT_EQ(gatewayPlatformPrivileged(), ::geteuid() == 0); }

TEST(AdvancedPlatform, SyncingADirectoryReportsAMissingOne) {
  TempDir tmp;
  EXPECT_FALSE(advancedSyncDirectory(tmp.path()));
  EXPECT_EQ(advancedSyncDirectory(tmp.path() + "/missing").errnum(), ENOENT);
}

}  // namespace
}  // namespace tessaro
