// The crash-safe journals as a crash, a disk fault or another process may
// have left them: the owned-route journal, the Windows route journal, the
// route synchronisation journal and the gateway journal. The first byte
// picks the journal, the rest is the file. "@PATH@" in the file stands for
// the file's own path, which journals record and check.
#include "control/route_sync_journal.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "gateway/gateway_manager.h"
#include "hostnet/network_windows_journal.h"
#include "hostnet/route_journal.h"

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t pick = in.byte();
  std::string body = in.restText();
  static const char* const kNames[] = {"routes.json", "windows-routes.json", "route-sync.json", "gateway.json"};
  const std::string path = fuzz::scratch().path() + "/" + kNames[pick % 4];
  for (size_t at = body.find("@PATH@"); at != std::string::npos; at = body.find("@PATH@", at + path.size())) {
    body.replace(at, 6, path);
  }
  fuzz::scratch().write(kNames[pick % 4], body);
  switch (pick % 4) {
    case 0: {
      routeJournal j;
      j.path = path;
      (void)j.load();
      break;
    }
    case 1: {
      windowsRouteJournal j;
      j.path = path;
      if (auto s = j.load()) (void)checkWindowsRouteJournal(*s);
      break;
    }
    case 2: {
      auto s = readRouteSyncState(path);
      if (s) (void)encodeRouteSyncState(*s);
      break;
    }
    case 3: {
      auto s = readGatewayState(path);
      if (s) (void)encodeGatewayState(*s);
      break;
    }
  }
  return 0;
}
