// The system's trusted roots for the VPN server's certificate, read once
// per process and shared. Reading them (the system bundle, some 150
// certificates, parsed) takes long enough on a busy machine for a user to
// press Disconnect meanwhile, so the read begins at start-up on a thread of
// its own, and a connect that needs the roots before they are in waits
// only as long as its context lets it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/context.h"
#include "runtime/error.h"

typedef struct x509_store_st X509_STORE;

namespace tessaro {

using SharedTrustStore = std::shared_ptr<X509_STORE>;

// The roots OpenSSL trusts by default: its certificate file (SSL_CERT_FILE
// when set), read now, and its hash directory (SSL_CERT_DIR when set),
// looked in when a chain needs a certificate the file lacks.
Result<SharedTrustStore> loadSystemTrustStore();

// A store of its own for one TLS context that must trust more than the
// system (a profile's CA file): the system's certificates and directory,
// to which the caller adds; the shared store stays as it is.
Result<X509_STORE*> copyTrustStore(X509_STORE* system);

class SystemTrustStore {
 public:
  using Loader = std::function<Result<SharedTrustStore>()>;
  // `load` reads the roots: the system's in the program; a test holds it to
  // see what waits for the read.
  explicit SystemTrustStore(Loader load = loadSystemTrustStore);
  // Waits for a read under way.
  ~SystemTrustStore();
  SystemTrustStore(const SystemTrustStore&) = delete;
  SystemTrustStore& operator=(const SystemTrustStore&) = delete;

  // Begins the read unless it has begun.
  void prefetch();
  // Whether the read is over (roots answers at once).
  bool ready();
  // The roots once read (the read begun if it was not), or ctx's error when
  // ctx ends first. Shared by every caller and never changed afterwards: a
  // caller that trusts more copies it (copyTrustStore).
  Result<SharedTrustStore> roots(const ContextPtr& ctx);

 private:
  void startLocked();

  const Loader load_;
  std::mutex mu_;
  std::condition_variable loaded_;
  bool started_ = false;
  bool done_ = false;
  Result<SharedTrustStore> result_;
  std::thread reader_;
};

// The process's, read once for every session.
std::shared_ptr<SystemTrustStore> processSystemTrustStore();

}  // namespace tessaro
