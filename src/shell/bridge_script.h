// The script the shell runs at the start of every load of the page's top
// frame. It gives the page its one bound object, window.go.main.<object>,
// whose methods post {kind:"call", method, args} to the shell's message
// handler and return a promise for the JSON reply (rejected with an Error
// carrying the controller's text), and window.runtime with
// EventsOn/EventsOff for the shell's events. It also tells the shell when
// the document is ready. Every message starts with the run's key, which
// only this script holds (it takes the functions it posts with before any
// page script runs), so the handler, which every frame can reach, answers
// only the top frame's bridge.
#pragma once

#include <string>
#include <vector>

namespace tessaro {

// Name of the script message handler the script posts to.
inline constexpr const char* kBridgeHandlerName = "tessaro";

// `diagnostics` (test programs only) adds window.__tessaro.trace(record),
// reports every event the page's listeners received for the shell's trace
// file, and adds window.__tessaro.postRaw(value), which posts any value (a
// string with the key before it) as a message.
std::string bridgeScript(const std::string& objectName, const std::vector<std::string>& methods,
                         const std::string& key, bool diagnostics);

}  // namespace tessaro
