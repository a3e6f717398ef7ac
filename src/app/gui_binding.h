#pragma once
// The contract between the controller and the desktop shell: the shell binds
// exactly these methods to the page, under these names, and nothing else.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.h"

namespace tessaro {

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
