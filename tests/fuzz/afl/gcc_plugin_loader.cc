// Loads afl++'s GCC instrumentation plugin into a compiler whose Debian
// revision differs from the one the plugin was built against.
//
// GCC refuses a plugin unless the compiler's configure line matches the one
// the plugin was built with byte for byte. Debian's afl++ was built against
// gcc-12 12.2.0-14; a point release ships 12.2.0-14+deb12u1, whose configure
// line differs only in the package version label and in the name of the
// build directory. Neither changes the plugin interface, so this loader,
// built against the installed compiler's own plugin headers (and checked by
// GCC exactly), verifies that the two builds are the same release with the
// same configuration apart from those two items, and only then hands the
// afl++ plugin the version it expects. Anything else is refused.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "gcc-plugin.h"
#include "plugin-version.h"

int plugin_is_GPL_compatible;

namespace {

// The configure line without its two build-specific items.
std::string normalised(std::string line) {
  line = std::regex_replace(line, std::regex("--with-pkgversion='[^']*'"), "--with-pkgversion=*");
  line = std::regex_replace(line, std::regex("/build/[^/ ,]+/"), "/build/*/");
  return line;
}

// The configure line the afl++ plugin carries in its read-only data.
std::string embeddedConfigureLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "../src/configure ";
  size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos) return {};
  return std::string(bytes.c_str() + at);
}

int refuse(const char* why) {
  std::fprintf(stderr, "afl gcc plugin loader: %s\n", why);
  return 1;
}

}  // namespace

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  if (!plugin_default_version_check(version, &gcc_version)) return refuse("built for another compiler");
  const char* target = std::getenv("TESSARO_AFL_GCC_PASS");
  if (!target) target = "/usr/lib/afl/afl-gcc-pass.so";
  const std::string expected = embeddedConfigureLine(target);
  if (expected.empty()) return refuse("no single configure line in the afl++ plugin");
  if (normalised(expected) != normalised(version->configuration_arguments))
    return refuse("the afl++ plugin was built for a differently configured compiler");
  void* handle = dlopen(target, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return refuse(dlerror());
  using InitFn = int (*)(struct plugin_name_args*, struct plugin_gcc_version*);
  auto init = reinterpret_cast<InitFn>(dlsym(handle, "plugin_init"));
  if (!init) return refuse("the afl++ plugin has no plugin_init");
  static std::string expectedLine = expected;
  static plugin_gcc_version asBuilt = *version;
  asBuilt.configuration_arguments = expectedLine.c_str();
  return init(info, &asBuilt);
}
