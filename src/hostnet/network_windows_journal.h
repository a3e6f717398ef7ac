// The Windows owned-route journal (read side) and the route backend that
// drives the NetRoute cmdlets through PowerShell, re-checking ownership in
// the same script that acts. Never taken on macOS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostnet/windows_route_plan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/time.h"

namespace tessaro {

class NetworkManager;

inline constexpr std::string_view kWindowsRouteJournalFile = "windows-owned-routes-v1.json";
inline constexpr size_t kMaxWindowsRouteJournalBootID = 256;

struct windowsRouteIntent {
  std::string Kind;  // "server", "exclude", "protection" or "vpn"
  windowsOwnedRoute Route;
  std::string Status;  // "", "pending" or "created"
};

struct windowsRouteJournalState {
  int Version = 1;
  std::string BootID;
  std::vector<windowsRouteIntent> Entries;
};

class windowsOwnedRouteBackend {
 public:
  virtual ~windowsOwnedRouteBackend() = default;
  virtual Error Add(const windowsOwnedRoute& route) = 0;
  virtual Error Delete(const windowsOwnedRoute& route) = 0;
  virtual Result<std::vector<windowsOwnedRoute>> List() = 0;
};

// Optional capability of a backend, found with dynamic_cast.
class windowsOwnedRouteBootBackend {
 public:
  virtual ~windowsOwnedRouteBootBackend() = default;
  virtual Result<std::string> BootID(const ContextPtr& ctx) = 0;
};

// Every rule a loaded journal must meet: version, boot identity, and per
// entry in file order kind, route safety, status and a unique key.
Error checkWindowsRouteJournal(const windowsRouteJournalState& state);

class windowsRouteJournal {
 public:
  std::string path;
  std::shared_ptr<windowsOwnedRouteBackend> backend;
  std::function<void(std::string_view stage, MonoTime start)> timing;

  // A missing file is an empty version-1 journal.
  Result<windowsRouteJournalState> load() const;
  // The backend's boot identity when it has that capability, else "".
  Result<std::string> currentBoot(const ContextPtr& ctx) const;
};

class windowsPowerShellRouteBackend : public windowsOwnedRouteBackend {
 public:
  explicit windowsPowerShellRouteBackend(NetworkManager* nm) : nm_(nm) {}
  Error Add(const windowsOwnedRoute& route) override;
  Error Delete(const windowsOwnedRoute& route) override;
  Result<std::vector<windowsOwnedRoute>> List() override;

 private:
  NetworkManager* nm_;
};

// The route table as ConvertTo-Json printed it, turned into owned routes.
Result<std::vector<windowsOwnedRoute>> parseWindowsRouteTable(const std::string& output);

}  // namespace tessaro
