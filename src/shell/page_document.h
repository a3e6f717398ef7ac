// The page's document as the window loads it: handed to the web view in one
// piece, with its script and style inside, so that the window's first frame
// waits for no request to the program's own scheme (each is a round trip
// through WebKit's network process to this process's busy main loop, and a
// large file is read back in small chunks).
#pragma once

#include <string>
#include <string_view>

namespace tessaro {

// The policy the page's document runs under: kPageContentSecurityPolicy
// with the SHA-256 of each inline script and style sheet `document` carries
// added to script-src and style-src. Only those exact texts run: a script or
// style that reaches the page's markup later still does not.
std::string pageContentSecurityPolicy(std::string_view document);

// `document` with `policy` in a meta element first thing in its head, so
// that a document loaded without response headers holds it from its first
// element on. The meta form cannot carry frame-ancestors; the web view loads
// the page as its top frame and nothing else, so there is nothing to frame it.
std::string documentWithPolicy(std::string_view document, std::string_view policy);

}  // namespace tessaro
