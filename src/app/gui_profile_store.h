// Where saved profiles live: one private JSON file ("gui-profiles.json") in
// the user configuration directory, or memory for the life of the process.
// Every profile that leaves a store is a deep copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/gui_profile.h"
#include "base/configdocument/configdocument.h"
#include "base/route_plan_limit.h"
#include "runtime/error.h"

namespace tessaro {

// "GUI profile not found"
inline const Error ErrGUIProfileNotFound = Error::Sentinel("GUI profile not found");

// The most the profiles file may hold: its reader refuses a longer one, so
// a save that would make it longer is refused before the file is replaced.
inline constexpr size_t kMaxGUIProfilesFileBytes = 16 * 1024 * 1024;
inline constexpr int kMaxGUIProfilesFileDepth = 64;
// It holds a profile with as many of the longest direct routes as one
// connection can route, in both of its lists (each route a line indented by
// eight, or by ten in the base configuration, quoted, with its comma and
// line break), beside the settings a configuration may have.
static_assert(kMaxGUIProfilesFileBytes >= kMaxDirectRoutes * ((8 + kLongestDirectRouteBytes + 4) +
                                                              (10 + kLongestDirectRouteBytes + 4)) +
                                              configdocument::kMaxSettingsBytes);

// What the refusal of a save that would outgrow the profiles file wraps
// ("gui.profiles_too_large", with the size it would have had and the
// limit, in MiB): nothing was written, every profile saved before is kept.
extern const Error ErrGUIProfilesTooLarge;

class GUIProfileStore {
 public:
  virtual ~GUIProfileStore() = default;
  virtual Error Delete(const std::string& id) = 0;
  virtual Result<GUIProfile> Get(const std::string& id) = 0;
  virtual Result<std::vector<GUIProfile>> List() = 0;
  virtual Error Save(const GUIProfile& profile) = 0;
};
using GUIProfileStorePtr = std::shared_ptr<GUIProfileStore>;

// <user configuration directory>/harborline/gui-profiles.json.
Result<std::string> DefaultGUIProfilePath();

// Reads the file afresh for every operation and rewrites it whole on every
// change, atomically (private temporary file, sync, rename over the file,
// directory sync), so a crash at any moment leaves either the old or the new
// file and never a missing or partial one.
class FileGUIProfileStore : public GUIProfileStore {
 public:
  explicit FileGUIProfileStore(std::string path) : path_(std::move(path)) {}
  Error Delete(const std::string& id) override;
  Result<GUIProfile> Get(const std::string& id) override;
  Result<std::vector<GUIProfile>> List() override;
  Error Save(const GUIProfile& profile) override;
  const std::string& path() const { return path_; }

 private:
  Result<std::vector<GUIProfile>> loadLocked();
  Error writeLocked(const std::vector<GUIProfile>& profiles);

  std::string path_;
  std::mutex mu_;
};

class MemoryGUIProfileStore : public GUIProfileStore {
 public:
  Error Delete(const std::string& id) override;
  Result<GUIProfile> Get(const std::string& id) override;
  Result<std::vector<GUIProfile>> List() override;
  Error Save(const GUIProfile& profile) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, GUIProfile> profiles_;
};

std::shared_ptr<FileGUIProfileStore> NewFileGUIProfileStore(std::string path);
std::shared_ptr<MemoryGUIProfileStore> NewMemoryGUIProfileStore();

}  // namespace tessaro
