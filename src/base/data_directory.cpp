/*
 * Works out both directories afresh on each call, so a change to the override or the environment
 * shows at the next one; nothing is created on disk.
 */
#include "base/data_directory.h"

#include <cstdlib>

namespace tessaro {

std::string guiDataDirectoryOverride;

Result<std::string> guiUserConfigDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative path is passed over in favour of $HOME.
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.config";
  return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

std::string guiDataDirectory() {
  if (!guiDataDirectoryOverride.empty()) return guiDataDirectoryOverride;
  auto dir = guiUserConfigDirectory();
  if (!dir) return {};
  return *dir + "/harborline";
}

}  // namespace tessaro
