// The configuration loader on a file a user or another program wrote,
// shared by the byte-level harness and the generator harness that builds
// documents up to and past the 2 MiB limit.
#pragma once

#include <string>

#include "base/config.h"
#include "base/configdocument/configdocument.h"
#include "fuzz/scratch_dir.h"

namespace tessaro::fuzz {

// `mode` picks the file name (".yaml", ".json", or none, which is read as
// YAML and then as JSON) and whether checks run.
inline void runConfigLoader(uint8_t mode, const std::string& document) {
  (void)configdocument::Parse(document);
  LoadConfigOptions options;
  options.SkipRemoteExcludeRoutes = true;
  options.SkipValidation = (mode & 2) != 0;
  const char* name = (mode & 4) ? "config" : (mode & 1) ? "config.json" : "config.yaml";
  const std::string path = scratch().write(name, document);
  auto loaded = LoadConfigWithOptions(path, options);
  if (loaded) (void)configToJson(*loaded).dump();
}

}  // namespace tessaro::fuzz
