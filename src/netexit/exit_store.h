// The network-exit identity store: a small JSON state file with the public
// part of the signed-in identity and the user's intent, and the identity's
// tokens as one JSON bundle in a credential store under an unguessable
// reference. Every transaction runs under a process lock and an advisory
// lock on "<state file>.lock", so two processes never interleave.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netexit/exit_sdk.h"
#include "runtime/context.h"
#include "runtime/json.h"

namespace tessaro {

// What the store needs of the application's credential store.
class NetworkExitCredentials {
 public:
  virtual ~NetworkExitCredentials() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const std::string& secret) = 0;
  virtual Error Delete(const std::string& key) = 0;
  // True when err says the key holds no secret.
  virtual bool isNotFound(const Error& err) const = 0;
};

// The window's view of the identity.
struct NetworkExitIdentityInfo {
  std::string AccountLabel;
  int64_t SchemaVersion = 0;
  bool SignedIn = false;
  std::string APIBase, OwnerID, DeviceID;
  WallTime ExpiresAt{};
  bool ResumeOnLaunch = false, Requested = false;
  std::string Scope;
  bool CredentialCleanupRequired = false;
  Json toJson() const;
};

struct exitIdentityRecord {
  std::string accountLabel, apiBase, ownerID, deviceID, hardwareID, controlURL;
  WallTime expiresAt{};
  std::string key() const;
  exitsdk::DeviceIdentity identity() const;
};

struct exitStoredState {
  int64_t schemaVersion = 1;
  std::optional<exitIdentityRecord> identity;
  std::string credentialRef;
  std::vector<std::string> retiredCredentialRefs;
  bool resumeOnLaunch = false, requested = false;
  std::string scope = "platform_pool";
  Json toJson() const;
};

struct exitCredentialBundle {
  std::string apiBase, owner, device, hardware, sstp, refresh;
  Json toJson() const;
  std::string toString() const { return "[network exit credential]"; }
};
inline std::ostream& operator<<(std::ostream& os, const exitCredentialBundle& b) {
  return os << b.toString();
}

std::string exitIdentityKey(std::string_view base, std::string_view owner, std::string_view device);
bool validExitCredentialRef(std::string_view ref);
std::string exitTokenReference(std::string_view identityKey);
exitStoredState emptyExitState();
// A fresh reference for a new bundle: the identity key and 16 random bytes;
// "credential_unavailable" when the random source fails.
Result<std::string> newExitCredentialRef(std::string_view identityKey);

// Opens (creating with mode 0600) and exclusively locks `path`, polling every
// 10 ms until `ctx` ends. Returns the unlock function.
Result<std::function<void()>> lockNetworkExitFile(const ContextPtr& ctx, const std::string& path);

class networkExitStore {
 public:
  using WriteFunc = std::function<Error(const std::string& path, const std::string& bytes)>;
  networkExitStore(std::string path, std::shared_ptr<NetworkExitCredentials> credentials,
                   WriteFunc write)
      : path_(std::move(path)), credentials_(std::move(credentials)), write_(std::move(write)) {}

  Error locked(const ContextPtr& ctx, const std::function<Error()>& fn);
  // Inside a transaction only.
  Result<exitStoredState> load();
  Error save(const exitStoredState& state);
  Result<exitCredentialBundle> bundle(const exitStoredState& state);
  Error cleanup(exitStoredState& state);

  // Fills `out` as far as it got; the error, if any, is returned.
  Error info(const ContextPtr& ctx, NetworkExitIdentityInfo& out);

  // Host transactions, each one unit under the locks.
  Error setIntent(const ContextPtr& ctx, const std::string& key, bool requested, bool resumeOnLaunch);
  // Installs a new identity and bundle; a secret is always listed in the
  // state file (as current or retired) before it is stored.
  Error install(const ContextPtr& ctx, const std::string& expectedKey, bool keepIntent,
                const exitIdentityRecord& identity, const exitCredentialBundle& bundle,
                const std::optional<std::string>& expectedToken);
  Error logout(const ContextPtr& ctx);
  Result<std::string> Read(const ContextPtr& ctx, const std::string& reference);

  NetworkExitCredentials* credentials() const { return credentials_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  std::shared_ptr<NetworkExitCredentials> credentials_;
  WriteFunc write_;
};

}  // namespace tessaro
