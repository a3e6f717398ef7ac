// The opener of every file the program reads back: a FIFO, device,
// directory or (where the file is the program's own) link in the file's
// place is refused at once and by its kind, and never opened.
#include "runtime/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_dir_helper.h"
#include "fakes/special_file.h"
#include "runtime/limited_file.h"

namespace tessaro {
namespace {

using testing::SpecialFile;

// Closes the descriptor at the end of the scope, also when an ASSERT returns early. It starts out
// as a failure, so nothing is closed if the open was never run.
struct Opened {
  Result<int> fd = Fail(Error::New("not run"));
  ~Opened() {
    if (fd) ::close(*fd);
  }
};

TEST(OpenRegularFile, RefusesWhatIsNoRegularFileByItsKindAtOnce) {
  TempDir dir;
  const std::string regular = dir.path() + "/regular";
  {
    const int fd = ::open(regular.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // These four bytes are the mark by which the link row below proves that it reached this very
    // file.
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ::close(fd);
  }
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_FALSE(testing::makeSpecialFile(fifo, SpecialFile::kFifo));

  struct Row {
    const char* name;
    SpecialFile kind;  // what stands at the path
    const char* target;  // a link's target: "regular" or "fifo"
    // Whether a symbolic link as the last part of the path is refused or followed.
    FinalLink link;
    int flags;
    const char* refusedAs;  // "" when the regular file behind it opens
  };
  // A plain open of a FIFO for reading waits for a writer, and one for writing waits for a reader,
  // so these rows would hang if the opener went straight to open. Following a link does not relax
  // the check: the kind of what stands behind it decides.
  const Row rows[] = {
      {"FIFO", SpecialFile::kFifo, "", FinalLink::kRefuse, O_RDONLY, "a FIFO"},
      {"FIFO, links followed", SpecialFile::kFifo, "", FinalLink::kFollow, O_RDONLY, "a FIFO"},
      {"FIFO as a lock file", SpecialFile::kFifo, "", FinalLink::kRefuse, O_RDWR | O_CREAT, "a FIFO"},
      {"FIFO as a log appended to", SpecialFile::kFifo, "", FinalLink::kRefuse, O_WRONLY | O_CREAT | O_APPEND,
       "a FIFO"},
      {"device", SpecialFile::kCharDevice, "", FinalLink::kFollow, O_RDWR, "a character device"},
      {"directory", SpecialFile::kDirectory, "", FinalLink::kFollow, O_RDONLY, "a directory"},
      {"directory as a lock file", SpecialFile::kDirectory, "", FinalLink::kRefuse, O_RDWR | O_CREAT, "a directory"},
      {"link to a regular file", SpecialFile::kSymlink, "regular", FinalLink::kRefuse, O_RDONLY, "a symbolic link"},
      {"link to a regular file, followed", SpecialFile::kSymlink, "regular", FinalLink::kFollow, O_RDONLY, ""},
      {"link to a FIFO, followed", SpecialFile::kSymlink, "fifo", FinalLink::kFollow, O_RDONLY, "a FIFO"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.path() + "/case-" + std::to_string(++n);
    const std::string target = dir.path() + "/" + row.target;
    // A failure to set up one row is recorded and the loop goes on; an ASSERT here would drop the
    // remaining rows.
    if (Error err = testing::makeSpecialFile(path, row.kind, target)) {
      ADD_FAILURE() << err.message();
      continue;
    }
    Opened opened;
    // In the rows with a FIFO the second argument is the path of the FIFO itself, which for a link
    // is its target. The mode 0600 matters only if the open creates a file.
    ASSERT_TRUE(testing::returnsWithoutBlocking([&] { opened.fd = openRegularFile(path, row.flags, row.link, 0600); },
                                                row.kind == SpecialFile::kFifo ? path : target))
        << "the open blocked";
    if (!*row.refusedAs) {
      ASSERT_TRUE(opened.fd) << opened.fd.error().message();
      // Zero-filled and longer than the content, so the four bytes read are followed by a NUL and
      // can be compared as a string.
      char buf[8] = {};
      EXPECT_EQ(::read(*opened.fd, buf, sizeof buf), 4);
      EXPECT_STREQ(buf, "kept");
      continue;
    }
    ASSERT_FALSE(opened.fd);
    // The path is the one the caller passed, even when the kind named belongs to the target of a
    // followed link.
    EXPECT_EQ(opened.fd.error().message(), path + " is not a regular file (" + row.refusedAs + ")");
    EXPECT_TRUE(errorIs(opened.fd.error(), ErrNotRegularFile));
    // A link carries what an open that does not follow it fails with.
    EXPECT_EQ(opened.fd.error().errnum(), std::string(row.refusedAs) == "a symbolic link" ? ELOOP : 0);
  }

  // A whole-file read goes through it.
  std::optional<Result<std::string>> read;
  ASSERT_TRUE(testing::returnsWithoutBlocking([&] { read = readLimitedPath(fifo, 1024); }, fifo));
  ASSERT_FALSE(*read);
  EXPECT_TRUE(errorIs(read->error(), ErrNotRegularFile)) << read->error().message();
}

TEST(OpenRegularFile, OpensOrCreatesARegularFileAndKeepsAFailuresErrno) {
  TempDir dir;
  const std::string path = dir.path() + "/made";
  Opened missing;
  // Without O_CREAT a missing file is an ordinary open failure: errno and its text are kept.
  missing.fd = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  ASSERT_FALSE(missing.fd);
  EXPECT_EQ(missing.fd.error().errnum(), ENOENT);
  EXPECT_EQ(missing.fd.error().message(), "open " + path + ": no such file or directory");

  // With a umask of 0 the file gets exactly the mode the opener asks for, so one that is too wide
  // cannot be hidden by the mask. The umask belongs to the whole process, so it is put back right
  // after the open, before any ASSERT can leave the test.
  const mode_t before = ::umask(0);
  Opened made;
  made.fd = openRegularFile(path, O_RDWR | O_CREAT, FinalLink::kRefuse, 0600);
  ::umask(before);
  ASSERT_TRUE(made.fd) << made.fd.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(*made.fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::write(*made.fd, "x", 1), 1) << "opened for writing as asked";
}

}  // namespace
}  // namespace tessaro
