#include "isolated_host_state.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/process_state.h"

namespace tessaro::fakes {

namespace {

// Function-local: the first call may come from another file's static
// initialisation, before this file's globals are constructed.
std::string& madeDir() {
  static std::string dir;
  return dir;
}

void removeMadeDir() {
  std::error_code ec;
  if (!madeDir().empty()) std::filesystem::remove_all(madeDir(), ec);
}

}  // namespace

const std::string& isolatedHostStateDir() {
  static const std::string dir = [] {
    // A child of a test process works on its parent's host and state.
    const char* inherited = ::getenv("TESSARO_TEST_STATE_DIR");
    if (inherited && ::getenv("TESSARO_MACHOST_STATE")) {
      setLockFilePath(std::string(inherited) + "/harborline.lock");
      return std::filesystem::path(inherited).parent_path().string();
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-host-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made) return std::string();
    madeDir() = made;
    std::atexit(removeMadeDir);
    const std::string stateDir = madeDir() + "/state";
    std::filesystem::create_directories(stateDir);
    ::chmod(stateDir.c_str(), 0700);
    ::setenv("TESSARO_MACHOST_STATE", (madeDir() + "/simulated-mac.json").c_str(), 1);
    ::setenv("TESSARO_TEST_STATE_DIR", stateDir.c_str(), 1);
    setLockFilePath(stateDir + "/harborline.lock");
    return madeDir();
  }();
  return dir;
}

}  // namespace tessaro::fakes
