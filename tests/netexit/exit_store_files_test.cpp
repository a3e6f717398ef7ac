// What stands at the network-exit store's files when it is no regular file:
// the store refuses it at once, never opened nor followed, with a message
// naming the path and its kind beside the code; the window, which knows a
// failure only by its code's exact text, still gets the code alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/special_file.h"
#include "netexit/exit_host.h"
#include "netexit/exit_test_engine.h"
#include "netexit/exit_test_support.h"
#include "netexit/network_exit_controller.h"
#include "runtime/regular_file.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing::SpecialFile;

mode_t kindAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

struct KindRow {
  SpecialFile kind;
  mode_t mode;
};

TEST(ExitStoreFiles, WhatStandsInPlaceOfTheStateOrItsLockIsNamedAndTheWindowGetsTheCode) {
  const KindRow kinds[] = {{SpecialFile::kFifo, S_IFIFO},
                           {SpecialFile::kDirectory, S_IFDIR},
                           {SpecialFile::kCharDevice, S_IFCHR},
                           {SpecialFile::kSocket, S_IFSOCK},
                           {SpecialFile::kSymlink, S_IFLNK}};
  struct FileRow {
    const char* name;
    const char* suffix;  // after the state file's path
    const char* code;
  };
  const FileRow files[] = {{"state", "", "protocol_rejected"}, {"lock", ".lock", "credential_unavailable"}};
  const fs::path root = fs::path(::testing::TempDir()) / ("exit-store-files-" + std::to_string(::getpid()));
  fs::remove_all(root);
  int n = 0;
  for (const FileRow& file : files) {
    for (const KindRow& kind : kinds) {
      SCOPED_TRACE(std::string(file.name) + " is " + testing::specialFileKind(kind.kind));
      const fs::path dir = root / std::to_string(++n);
      fs::create_directories(dir);
      const std::string statePath = (dir / "network-exit.json").string();
      const std::string standing = statePath + file.suffix;
      // A link leads to a valid empty state: followed, it would be read.
      const std::string target = (dir / "elsewhere.json").string();
      std::ofstream(target) << R"({"schemaVersion":1,"resumeOnLaunch":false,"requested":false,"scope":"platform_pool"})";
      if (Error err = testing::makeSpecialFile(standing, kind.kind, target)) {
        ADD_FAILURE() << err.message();
        continue;
      }
      auto store = testsupport::makeExitStore(statePath, std::make_shared<testsupport::MemoryCredentials>());
      NetworkExitIdentityInfo info;
      Error refused;
      ASSERT_TRUE(testing::returnsWithoutBlocking([&] { refused = store->info(Background(), info); }, standing))
          << "the store blocked on it";
      EXPECT_EQ(exitsdk::codeOf(refused), file.code);
      EXPECT_EQ(refused.message(), std::string(file.code) + ": " + standing + " is not a regular file (" +
                                       testing::specialFileKind(kind.kind) + ")");
      EXPECT_TRUE(errorIs(refused, ErrNotRegularFile));

      NetworkExitHostOptions options;
      options.store = store;
      options.runtime = std::make_shared<testengine::Runtime>();
      NetworkExitOperations window(std::make_shared<exitEngineHost>(options));
      EXPECT_EQ(window.GetNetworkExitIdentity().second.message(), file.code);
      EXPECT_EQ(window.SetNetworkExitResumeOnLaunch(true).message(), file.code);
      EXPECT_EQ(window.LogoutNetworkExit().message(), file.code);

      EXPECT_EQ(kindAt(standing), kind.mode) << "refused, never replaced";
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessaro
