/*
 * Finds an embedded file by the path of a page URI and picks its Content-Type from the name's
 * extension; nothing is copied, and the file found is an entry of the caller's own table.
 */
#include "shell/embedded_assets.h"

namespace tessaro {

const EmbeddedFile* findEmbeddedFile(std::span<const EmbeddedFile> files, std::string_view uriPath) {
  while (!uriPath.empty() && uriPath.front() == '/') uriPath.remove_prefix(1);
  if (uriPath.empty()) uriPath = "index.html";
  for (const auto& f : files) {
    if (f.path == uriPath) return &f;
  }
  return nullptr;
}

std::string_view contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  // Case counts, and the last dot decides: "app.min.js" gives "js", while "LOGO.PNG" or a name
  // with no dot ends as octet-stream.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tessaro
