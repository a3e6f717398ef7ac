#pragma once
// The contract between the controller and the desktop shell: the shell binds
// exactly these methods to the page, under these names, and nothing else.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gui_profile_store.h"
#include "runtime/error.h"

namespace tessaro {

// The most one call's arguments may take as JSON text: the largest profile
// the store keeps (its whole file; the page writes a profile compactly, so
// never longer than the file's indented form of it) and, beside it, a
// connect request's password and flags.
inline constexpr size_t kGUICallRoomBesideAProfile = 1024 * 1024;
inline constexpr size_t kMaxGUICallArgumentBytes = kMaxGUIProfilesFileBytes + kGUICallRoomBesideAProfile;

// One method the page can call. `args` is the JSON array of the page's
// arguments, in order; the result is the method's JSON result (null for a
// method without one). A failed call's error text becomes the rejection text
// of the page's promise. Calls may arrive on any shell worker thread.
struct GUIBoundMethod {
  std::string name;
  std::function<Result<nlohmann::json>(const nlohmann::json& args)> call;
};

using GUIBoundMethods = std::vector<GUIBoundMethod>;

}  // namespace tessaro
