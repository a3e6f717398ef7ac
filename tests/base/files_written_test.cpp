// Every file the program writes at a name of its own and reads back (the
// instance guard, the activity log, the network exit's lock) or that a
// person may name (the session log), with a FIFO, a device or a link in its
// place: the writer returns at once (no open waits for a reader that never
// comes), never writes through it, and leaves it where it is. The session
// log alone takes a character device (a person's /dev/null) and writes its
// lines there.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/gui_data.h"
#include "base/instance_guard.h"
#include "base/log.h"
#include "base/test_dir_helper.h"
#include "fakes/special_file.h"
#include "netexit/exit_store.h"
#include "runtime/context.h"

namespace tessaro {
namespace {

using testing::SpecialFile;

struct Writer {
  const char* file;
  std::string name;  // its name under the writer's directory
  // Writes once; the error it reports (writers that report none give {}).
  std::function<Error(const std::string& dir)> write;
  bool reportsRefusal;
  bool followsLinks;  // a name a person gives: a link is followed as any log's is
  bool takesDevices = false;  // ... and a character device is written to
};

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t kindAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(FilesWritten, AFifoDeviceOrLinkInPlaceOfAnyIsNeitherWaitedForNorWrittenThrough) {
  const std::vector<Writer> writers = {
      {"instance guard", "harborline/harborline.lock.guard",
       [](const std::string& dir) {
         InstanceGuard guard(dir + "/harborline/harborline.lock");
         auto taken = guard.acquireSingleInstance();
         return taken ? Error() : taken.error();
       },
       true, false},
      {"activity log", "data/logs/activity.log",
       [](const std::string& dir) {
         guiDataDirectoryOverride = dir + "/data";
         if (Error err = initializeGUIActivityLogging()) return err;
         appendGUIActivityLog("info", "a line");
         guiDataDirectoryOverride.clear();
         return Error();
       },
       false, false},
      {"network exit lock", "exit/state.json.lock",
       [](const std::string& dir) {
         auto unlock = lockNetworkExitFile(Background(), dir + "/exit/state.json.lock");
         if (!unlock) return unlock.error();
         (*unlock)();
         return Error();
       },
       true, false},
      {"session log", "logs/core.log",
       [](const std::string& dir) {
         auto logger = NewLogger(dir + "/logs/core.log", LevelInfo);
         if (!logger) return logger.error();
         (*logger)->Info("a line");
         return Error();
       },
       true, true, true},
  };
  TempDir dir;
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "keep me";
  int n = 0;
  for (SpecialFile kind : {SpecialFile::kFifo, SpecialFile::kCharDevice, SpecialFile::kSymlink}) {
    for (const Writer& writer : writers) {
      if (kind == SpecialFile::kSymlink && writer.followsLinks) continue;
      SCOPED_TRACE(std::string(writer.file) + " is " + testing::specialFileKind(kind));
      const std::string sub = dir.path() + "/" + std::to_string(++n);
      const std::string path = sub + "/" + writer.name;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
      if (Error err = testing::makeSpecialFile(path, kind, target)) {
        ADD_FAILURE() << err.message();
        continue;
      }
      Error refused;
      EXPECT_TRUE(testing::returnsWithoutBlocking([&] { refused = writer.write(sub); }, path))
          << "the writer blocked on it";
      if (kind == SpecialFile::kCharDevice && writer.takesDevices) {
        EXPECT_FALSE(refused) << refused.message();
      } else if (writer.reportsRefusal) {
        EXPECT_NE(refused.message().find(path + " is not a regular file (" + testing::specialFileKind(kind) + ")"),
                  std::string::npos)
            << refused.message();
      }
      EXPECT_EQ(kindAt(path), kind == SpecialFile::kFifo      ? S_IFIFO
                              : kind == SpecialFile::kSymlink ? S_IFLNK
                                                              : S_IFCHR)
          << "refused, never replaced";
      EXPECT_EQ(contentsOf(target), "keep me") << "nothing written through a link";
    }
  }
}

}  // namespace
}  // namespace tessaro
