// What the page posts to the shell's message handler, read without trust:
// the page is ours, but anything that runs in the web view can post, and a
// message that does not read as one of the three kinds gets "malformed
// message" instead of reaching the controller (or stopping the program: no
// exception leaves this reader).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

inline constexpr const char* kBridgeMalformed = "malformed message";
inline constexpr const char* kBridgeNotThePage = "refused: not the application page";

struct BridgeMessage {
  enum class Kind { Call, DomReady, Trace };
  Kind kind = Kind::Call;
  std::string method;    // Call
  nlohmann::json args;   // Call: always an array
  Json record;           // Trace: the page's record, null when it sent none
};

// `raw` is the posted text: the bridge's key, then one JSON object
// {"kind":"call","method":<string>,"args":<array>}, {"kind":"dom-ready"} or
// {"kind":"trace","record":<any>}. Without the key (a frame other than the
// page's top frame, which alone runs the bridge): kBridgeNotThePage. Any
// other shape, a member of the wrong type or missing arguments:
// kBridgeMalformed.
Result<BridgeMessage> readBridgeMessage(std::string_view raw, std::string_view key);

// A fresh key for one run of the shell: 32 random hexadecimal digits.
std::string newBridgeKey();

}  // namespace tessaro
