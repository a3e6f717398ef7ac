// The route tools' output as the route manager reads it, whatever the tool
// printed: the Darwin netstat listing, one exact lookup (route get) and a
// Darwin destination text; the ip tool's JSON route list and its policy
// rules; the Windows NetRoute inventory and the exact pick from it. The
// first byte picks the parser, the next chunk is the prefix asked about, the
// rest is the tool's output. What a parser accepts must hold what its
// callers rely on: canonical prefixes, and an exact lookup of the very
// prefix asked about.
#include <cstdlib>

#include "control/route_sync_manager.h"
#include "fuzz/fuzz_input.h"

using namespace tessaro;

namespace {

void mustBeCanonical(const IPv4Prefix& p) {
  if (!p.isCanonical()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.byte();
  const std::string prefix = in.chunkText();
  const std::string output = in.restText();
  switch (pick % 6) {
    case 0:
      if (auto routes = parseRouteSyncDarwinRoutes(output)) {
        for (const auto& r : *routes) mustBeCanonical(r.Prefix);
      }
      break;
    case 1:
      if (auto r = parseRouteSyncDarwinExact(output, prefix)) {
        if (r->Prefix.toString() != prefix || r->Device.empty()) std::abort();
      }
      break;
    case 2:
      if (auto p = routeSyncDarwinPrefix(output)) mustBeCanonical(*p);
      break;
    case 3:
      if (auto routes = parseRouteSyncLinuxRoutes(output)) {
        for (const auto& r : *routes) mustBeCanonical(r.Prefix);
      }
      break;
    case 4:
      (void)validateRouteSyncLinuxRules(output);
      break;
    case 5:
      if (auto inventory = parseRouteSyncWindowsRoutes(output)) {
        for (const auto& r : *inventory) {
          mustBeCanonical(r.Prefix);
          if (r.IfIndex <= 0 || r.Metric > 65535) std::abort();
        }
        if (auto exact = routeSyncWindowsExactFromInventory(*inventory, prefix); exact && exact->Exists) {
          if (exact->Prefix.toString() != prefix) std::abort();
        }
      }
      break;
  }
  return 0;
}
