// The page's files carried inside the program, and how the shell serves them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessaro {

struct EmbeddedFile {
  std::string_view path;  // relative to the page's folder, e.g. "tessaro.png"
  std::string_view data;
};

// The page's origin and entry document.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "tessaro";
inline constexpr std::string_view kPageOrigin = "app://tessaro";
inline constexpr std::string_view kPageEntry = "app://tessaro/index.html";

// Everything comes from the program itself: no script or style sheet but
// the page's own (its inline ones by hash, see page_document.h), no frames,
// no connections and no form posts, so a string that reaches the page's
// markup cannot run code or send anything anywhere.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
// Sent with what the page's scheme serves; a policy in the document's meta
// element cannot carry it.
inline constexpr std::string_view kPageFramePolicy = "frame-ancestors 'none'";

// The file for the path of a page URI ("/" and "" name index.html); nullptr
// when there is none. Paths with ".." or other odd segments find nothing.
const EmbeddedFile* findEmbeddedFile(std::span<const EmbeddedFile> files, std::string_view uriPath);

// The Content-Type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view path);

}  // namespace tessaro
