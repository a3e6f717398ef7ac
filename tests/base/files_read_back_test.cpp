// Every file the program reads back, with a FIFO, a device, a directory or
// a socket in its place: each reader refuses it at once (no open or read
// waits for a writer that never comes), names the file and what stands
// there, and leaves it where it is.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/gui_profile_store.h"
#include "base/advanced_platform.h"
#include "base/config.h"
#include "base/config_file_internal.h"
#include "base/process_state.h"
#include "base/test_dir_helper.h"
#include "control/enroll_device.h"
#include "control/route_sync_journal.h"
#include "fakes/special_file.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_pairing_identity.h"

namespace tessaro {
namespace {

using testing::SpecialFile;

template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

struct Reader {
  const char* file;  // what the program reads back
  const char* name;  // its name in the test's directory
  std::function<Error(const std::string& path)> read;
};

mode_t kindAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(FilesReadBack, AFifoDeviceOrDirectoryInPlaceOfAnyIsRefusedAtOnceAndLeftAlone) {
  const LoadConfigOptions skip{.SkipRemoteExcludeRoutes = true, .SkipValidation = true};
  const std::vector<Reader> readers = {
      {"configuration", "profile.yaml",
       [&](const std::string& p) { return errorOf(LoadConfigWithOptions(p, skip)); }},
      {"recovery baseline or route journal", "harborline-network-snapshot.json",
       [](const std::string& p) { return readNetworkState(p, nullptr); }},
      {"route-sync journal", "routes.json", [](const std::string& p) { return errorOf(readRouteSyncState(p)); }},
      {"journal lock", "routes.json.lock", [](const std::string& p) { return errorOf(lockGatewayFile(p, false)); }},
      {"gateway journal", "gateway.json", [](const std::string& p) { return errorOf(readGatewayState(p)); }},
      {"LAN-pairing identity key", "identity.key",
       [](const std::string& p) { return errorOf(loadOrCreateLANPairIdentityFile(p)); }},
      {"saved profiles", "gui-profiles.json",
       [](const std::string& p) { return errorOf(NewFileGUIProfileStore(p)->List()); }},
      {"enrollment token", "token", [](const std::string& p) { return errorOf(readEnrollmentToken(p, nullptr)); }},
  };
  TempDir dir;
  int n = 0;
  for (SpecialFile kind :
       {SpecialFile::kFifo, SpecialFile::kCharDevice, SpecialFile::kDirectory, SpecialFile::kSocket}) {
    for (const Reader& reader : readers) {
      const std::string sub = dir.path() + "/" + std::to_string(++n);
      ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
      const std::string path = sub + "/" + reader.name;
      SCOPED_TRACE(std::string(reader.file) + " is " + testing::specialFileKind(kind));
      if (Error err = testing::makeSpecialFile(path, kind)) {
        ADD_FAILURE() << err.message();
        continue;
      }
      Error refused;
      EXPECT_TRUE(testing::returnsWithoutBlocking([&] { refused = reader.read(path); }, path))
          << "the reader blocked on it";
      if (!refused) {
        ADD_FAILURE() << "read as if it were a file";
        continue;
      }
      const std::string reason = path + " is not a regular file (" + testing::specialFileKind(kind) + ")";
      EXPECT_NE(refused.message().find(reason), std::string::npos) << refused.message();
      EXPECT_EQ(kindAt(path), kind == SpecialFile::kFifo        ? S_IFIFO
                              : kind == SpecialFile::kDirectory ? S_IFDIR
                              : kind == SpecialFile::kSocket    ? S_IFSOCK
                                                                : S_IFCHR)
          << "refused, never replaced";
    }
  }
}

// The second open of a LAN-service configuration, which checks its owner,
// finds a FIFO swapped in after the first read: refused at once, by its kind.
TEST(FilesReadBack, AProtectedConfigurationSwappedForAFifoIsRefusedAtItsCheck) {
  TempDir dir;
  const std::string path = dir.path() + "/gateway.json";
  {
    std::ofstream(path) << R"({"server_host":"vpn.example","gateway":{"mode":"nat_services"}})";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  Result<Config> loaded = Fail(Error::New("not loaded"));
  ASSERT_TRUE(testing::returnsWithoutBlocking(
      [&] {
        loaded = detail::loadConfigFile(path, {.SkipRemoteExcludeRoutes = true, .SkipValidation = true}, [&] {
          ASSERT_EQ(::unlink(path.c_str()), 0);
          ASSERT_FALSE(testing::makeSpecialFile(path, SpecialFile::kFifo));
        });
      },
      path));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "LAN service policy requires an owner-protected configuration file: " + path +
                                          " is not a regular file (a FIFO)");
}

}  // namespace
}  // namespace tessaro
