// Replacing a file whole: the bytes go to a new private (0600) temporary
// file beside the target, are flushed to disk, and the temporary file is
// renamed over the target, then the directory is flushed. A failure or a
// crash at any point leaves the old file whole; the temporary file is
// removed on every failure the process survives.
#pragma once

#include <string>

#include "runtime/error.h"

namespace tessaro {

// `tempPrefix` starts the temporary file's name (random characters follow).
// `created` (optional) tells whether the failure came after the temporary
// file existed.
Error writeFileAtomically(const std::string& filename, const std::string& bytes, const char* tempPrefix,
                          bool* created = nullptr);

}  // namespace tessaro
