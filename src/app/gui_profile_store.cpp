/*
 * Keeps saved profiles in one JSON file or in memory, behind the same interface. In the file store
 * each operation takes the mutex and loads the whole file; Save and Delete then change the list
 * and write all of it back. Loading comes first even for a save, so a file that cannot be read or
 * understood stops the change and is not overwritten. The memory store keeps normalised copies in
 * a map by ID, under a lock that lets readers share.
 */
#include "app/gui_profile_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "app/gui_data.h"
#include "base/advanced_platform.h"
#include "base/atomic_file.h"
#include "base/i18n.h"
#include "base/process_state.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"

namespace tessaro {

const Error ErrGUIProfilesTooLarge = Error::Sentinel("GUI profiles too large for their file");

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// "16.1" for a byte past 16 MiB: a size over the limit never reads as it.
std::string mebibytesRoundedUp(size_t bytes) {
  // Works in tenths: 16777217 bytes are just over 160 tenths of a MiB, rounded up to 161 and shown
  // as 16.1, while exactly 16777216 give 16.0.
  return Sprintf("%.1f", std::ceil(static_cast<double>(bytes) / kMiB * 10) / 10);
}

// Counts the levels of objects and arrays: a scalar is 0, an empty array 1. A document whose
// profiles hold a list of strings has depth 4: document, list, profile, strings.
int nestingDepth(const Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, nestingDepth(child));
  return deepest + 1;
}

// Brings a requested ID to the form it is saved in: " work " becomes "work", and a blank one means
// the default profile.
std::string trimmedID(const std::string& id) {
  const char* ws = " \t\r\n\v\f";
  size_t b = id.find_first_not_of(ws);
  if (b == std::string::npos) return "default";
  size_t e = id.find_last_not_of(ws);
  return id.substr(b, e - b + 1);
}

// Wraps the sentinel, so callers can test for it with errorIs while the text names the ID.
Error notFound(const std::string& id) { return Errorf("%w: %s", ErrGUIProfileNotFound, id); }

}  // namespace

Result<std::string> DefaultGUIProfilePath() {
  auto dir = guiUserConfigDirectory();
  if (!dir) return Fail(Errorf("resolve user configuration directory: %w", dir.error()));
  return *dir + "/harborline/gui-profiles.json";
}

std::shared_ptr<FileGUIProfileStore> NewFileGUIProfileStore(std::string path) {
  return std::make_shared<FileGUIProfileStore>(std::move(path));
}
std::shared_ptr<MemoryGUIProfileStore> NewMemoryGUIProfileStore() { return std::make_shared<MemoryGUIProfileStore>(); }

// The caller must hold mu_. One bad entry fails the whole load: skipping it would let the next
// save write the file back without it.
Result<std::vector<GUIProfile>> FileGUIProfileStore::loadLocked() {
  auto file = guiOpenProfileFile(path_);
  if (!file) {
    // No file yet is an empty store, so the first Save can create it; any other failure to open is
    // an error.
    if (file.error().errnum() == ENOENT) return std::vector<GUIProfile>{};
    return Fail(Errorf("read GUI profiles: %w", file.error()));
  }
  // Every refusal names the file and what is wrong with it; the store's
  // own words come first.
  auto doc = readNamedJsonFile(file->get(), path_, JsonLimits{kMaxGUIProfilesFileBytes, kMaxGUIProfilesFileDepth});
  if (!doc) {
    // A failure with an errno, or a file over the size limit, is reported as a reading problem;
    // anything else is taken as a fault in the content.
    if (doc.error().errnum() != 0 || errorIs(doc.error(), ErrFileTooLarge))
      return Fail(Errorf("read GUI profiles: %w", doc.error()));
    return Fail(Errorf("parse GUI profiles: %w", doc.error()));
  }
  auto undecodable = [&](const Error& err) { return Errorf("parse GUI profiles: %s: %w", path_, err); };
  if (!doc->is_object())
    return Fail(undecodable(
        Error::New("json: cannot unmarshal " + std::string(doc->type_name()) + " into GUI profiles document")));
  // Stays 0 when the member is missing or null, and is then refused below as unsupported.
  int64_t version = 0;
  if (doc->contains("version")) {
    const Json& v = (*doc)["version"];
    if (!v.is_number_integer() && !v.is_null())
      return Fail(undecodable(
          Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into field version of type int")));
    if (v.is_number_integer()) version = v.get<int64_t>();
  }
  if (version != 1) return Fail(Errorf("unsupported GUI profiles version %d in %s", version, path_));
  std::vector<GUIProfile> out;
  bool anyProtected = false;
  // Missing or null means no profiles; writeLocked itself writes null for an empty list.
  if (doc->contains("profiles") && !(*doc)["profiles"].is_null()) {
    const Json& list = (*doc)["profiles"];
    if (!list.is_array())
      return Fail(
          undecodable(Error::New("json: cannot unmarshal " + std::string(list.type_name()) + " into field profiles")));
    for (const Json& entry : list) {
      auto p = fromDiskGUIProfile(entry);
      if (!p) return Fail(undecodable(p.error()));
      anyProtected = anyProtected || isProtectedGUIProfile(*p);
      out.push_back(std::move(*p));
    }
  }
  // Whether these checks apply is known only once the entries are decoded, so they come after
  // reading, on the file still open, and before a profile is handed out.
  if (anyProtected) {
    if (Error err = routeSyncSecureFile(*file, path_)) return Fail(Errorf("verify private GUI profiles file: %w", err));
    if (Error err = routeSyncStateDirectory(path_)) return Fail(Errorf("verify private GUI profiles directory: %w", err));
  }
  return out;
}

// The caller must hold mu_ and pass the complete list, since the file is replaced as a whole.
Error FileGUIProfileStore::writeLocked(const std::vector<GUIProfile>& profiles) {
  Json list = Json::array();
  bool anyProtected = false;
  for (const auto& p : profiles) {
    list.push_back(toDiskGUIProfile(p));
    anyProtected = anyProtected || isProtectedGUIProfile(p);
  }
  // The directory is dealt with before anything is written. With a protected profile in the list
  // it must pass the stricter check; otherwise it is created if needed, for the owner only.
  if (anyProtected) {
    if (Error err = routeSyncStateDirectory(path_)) return Errorf("verify private GUI profiles directory: %w", err);
  } else if (Error err = mkdirAll(directoryOf(path_), 0700)) {
    return Errorf("create GUI profile directory: %w", err);
  }
  Json doc = Json::object();
  doc["version"] = 1;
  doc["profiles"] = profiles.empty() ? Json(nullptr) : list;
  // The limit applies to the indented text, because those are the bytes the reader will count.
  const std::string encoded = encodeJsonIndent(doc);
  // What loadLocked would refuse is never written: the file it would
  // replace, with every profile saved before, stays readable. The words
  // come from the catalogue so that the window can show them in its
  // language.
  if (encoded.size() > kMaxGUIProfilesFileBytes || nestingDepth(doc) > kMaxGUIProfilesFileDepth) {
    return Translator("en").errorf("gui.profiles_too_large", {ErrGUIProfilesTooLarge},
                                   mebibytesRoundedUp(encoded.size()),
                                   static_cast<double>(kMaxGUIProfilesFileBytes) / kMiB);
  }
  bool created = false;
  if (Error err = writeFileAtomically(path_, encoded, ".gui-profiles-", &created)) {
    // `created` only picks the message: whether the temporary file could not be made or a later
    // step failed.
    if (!created) return Errorf("create temporary GUI profiles file: %w", err);
    return Errorf("replace GUI profiles: %w", err);
  }
  return {};
}

Result<std::vector<GUIProfile>> FileGUIProfileStore::List() {
  std::lock_guard lock(mu_);
  auto profiles = loadLocked();
  if (!profiles) return profiles;
  // The default profile comes first, the rest by name in byte order. Profiles with equal names
  // keep their order in the file, thanks to the stable sort.
  std::stable_sort(profiles->begin(), profiles->end(), [](const GUIProfile& a, const GUIProfile& b) {
    bool ad = a.ID == "default", bd = b.ID == "default";
    if (ad != bd) return ad;
    if (ad && bd) return false;
    return a.Name < b.Name;
  });
  return profiles;
}

Result<GUIProfile> FileGUIProfileStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  const std::string key = trimmedID(id);
  auto profiles = loadLocked();
  if (!profiles) return Fail(profiles.error());
  for (const auto& p : *profiles)
    if (p.ID == key) return cloneGUIProfile(p);
  return Fail(notFound(key));
}

// The route check needs no stored data and runs before the lock. The lock then covers both load
// and write, so two saves through this store cannot lose each other's change.
Error FileGUIProfileStore::Save(const GUIProfile& profile) {
  if (Error err = guiProfileDirectRoutesRefusal(profile)) return err;
  std::lock_guard lock(mu_);
  GUIProfile p = normalizeGUIProfile(profile);
  auto profiles = loadLocked();
  if (!profiles) return profiles.error();
  auto it = std::find_if(profiles->begin(), profiles->end(), [&](const GUIProfile& e) { return e.ID == p.ID; });
  // A known ID is replaced in place and keeps its position; a new one goes to the end.
  if (it != profiles->end()) {
    *it = cloneGUIProfile(p);
  } else {
    profiles->push_back(cloneGUIProfile(p));
  }
  return writeLocked(*profiles);
}

Error FileGUIProfileStore::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  const std::string key = trimmedID(id);
  auto profiles = loadLocked();
  if (!profiles) return profiles.error();
  size_t before = profiles->size();
  std::erase_if(*profiles, [&](const GUIProfile& p) { return p.ID == key; });
  // With nothing removed the file is left untouched. Otherwise every entry with this ID is gone,
  // should the file hold more than one.
  if (profiles->size() == before) return notFound(key);
  return writeLocked(*profiles);
}

Result<std::vector<GUIProfile>> MemoryGUIProfileStore::List() {
  std::shared_lock lock(mu_);
  std::vector<GUIProfile> out;
  // The order is that of the map, by ID, not the default-first order of the file store.
  for (const auto& [id, p] : profiles_) out.push_back(cloneGUIProfile(p));
  return out;
}

Result<GUIProfile> MemoryGUIProfileStore::Get(const std::string& id) {
  std::shared_lock lock(mu_);
  std::string key = id;
  // Only a blank ID stands for "default" here; another is looked up exactly as given, without
  // trimming.
  if (trimmedID(id) == "default" && id.find_first_not_of(" \t\r\n\v\f") == std::string::npos) key = "default";
  auto it = profiles_.find(key);
  if (it == profiles_.end()) return Fail(notFound(key));
  return cloneGUIProfile(it->second);
}

Error MemoryGUIProfileStore::Save(const GUIProfile& profile) {
  if (Error err = guiProfileDirectRoutesRefusal(profile)) return err;
  std::unique_lock lock(mu_);
  GUIProfile p = normalizeGUIProfile(profile);
  // The key is the normalised ID, which is never empty, so a profile saved without one becomes or
  // replaces "default".
  profiles_[p.ID] = cloneGUIProfile(p);
  return {};
}

Error MemoryGUIProfileStore::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  std::string key = id;
  if (id.find_first_not_of(" \t\r\n\v\f") == std::string::npos) key = "default";
  if (profiles_.erase(key) == 0) return notFound(key);
  return {};
}

}  // namespace tessaro
