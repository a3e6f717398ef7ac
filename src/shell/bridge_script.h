// The script the shell runs at the start of every page load. It gives the
// page its one bound object, window.go.main.<object>, whose methods post
// {kind:"call", method, args} to the shell's message handler and return a
// promise for the JSON reply (rejected with an Error carrying the
// controller's text), and window.runtime with EventsOn/EventsOff for the
// shell's events. It also tells the shell when the document is ready.
#pragma once

#include <string>
#include <vector>

namespace tessaro {

// Name of the script message handler the script posts to.
inline constexpr const char* kBridgeHandlerName = "tessaro";

// `trace` adds window.__tessaro.trace(record) and reports every event the
// page's listeners received, for the shell's trace file.
std::string bridgeScript(const std::string& objectName, const std::vector<std::string>& methods, bool trace);

}  // namespace tessaro
