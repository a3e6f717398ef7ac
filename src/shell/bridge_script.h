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
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace tessaro {

// Name of the script message handler the script posts to.
inline constexpr const char* kBridgeHandlerName = "tessaro";
// Id of the page's element (a JSON data block) holding the answers served
// with the document: {"Method": "<reply text>", ...}.
inline constexpr const char* kAnswersWithPageID = "tessaro-answers-with-page";

// `diagnostics` (test programs only) adds window.__tessaro.trace(record),
// reports every event the page's listeners received for the shell's trace
// file, and adds window.__tessaro.postRaw(value), which posts any value (a
// string with the key before it) as a message.
// `document` (the page's HTML) with `answers` (method name to reply text) in
// a JSON data block of id kAnswersWithPageID before its </head>: data, not
// a script, which the page's policy (it runs only the inline script it names
// by hash) leaves alone.
std::string documentWithAnswers(std::string_view document, const Json& answers);

std::string bridgeScript(const std::string& objectName, const std::vector<std::string>& methods,
                         const std::string& key, bool diagnostics);

}  // namespace tessaro
