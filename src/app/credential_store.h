// Remembered passwords, addressed by text keys, kept in memory for the life
// of the process (nothing reaches the disk), and the key of a profile's
// password.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/gui_profile.h"
#include "runtime/error.h"

namespace tessaro {

// "credential not found"
inline const Error ErrCredentialNotFound = Error::Sentinel("credential not found");

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Error Delete(const std::string& key) = 0;
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const std::string& secret) = 0;
};
using CredentialStorePtr = std::shared_ptr<CredentialStore>;

class MemoryCredentialStore : public CredentialStore {
 public:
  Error Delete(const std::string& key) override;
  Result<std::string> Get(const std::string& key) override;
  Error Set(const std::string& key, const std::string& secret) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::string> secrets_;
};

std::shared_ptr<MemoryCredentialStore> NewMemoryCredentialStore();
// The platform's store; on this platform the memory store.
CredentialStorePtr NewPlatformCredentialStore();

// "profile/<id>/<sha256 hex of lower(server):port NUL username>" of the
// normalised profile: a change of id, server (apart from case and
// surrounding blanks), port or user name gives another key.
std::string guiCredentialKey(const GUIProfile& profile);

}  // namespace tessaro
