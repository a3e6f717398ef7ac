// The system's trusted roots for every TLS client of the program (the VPN
// server, DNS over TLS, the libcurl clients), read once per process and
// shared. Reading them (the system bundle, some 150 certificates, parsed)
// takes long enough on a busy machine for a user to press Disconnect
// meanwhile, so the read begins at start-up on a thread of its own, and a
// connect that needs the roots before they are in waits only as long as
// its context lets it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "runtime/context.h"
#include "runtime/error.h"

typedef struct x509_store_st X509_STORE;

namespace tessaro {

using SharedTrustStore = std::shared_ptr<X509_STORE>;

// The roots OpenSSL trusts by default: its certificate file (SSL_CERT_FILE
// when set), read now, and its hash directory (SSL_CERT_DIR when set),
// looked in when a chain needs a certificate the file lacks.
//
// The file is read as the program reads its own (readCAFile): opened
// without blocking, refused at once unless it is a regular file, and read
// within kMaxCAFileBytes, so a FIFO or a device put in its place never
// holds the read. What is wrong with it goes to `log` as a warning naming
// the file: refused, torn or damaged (the certificates that can be read are
// kept, the damaged blocks alone are lost), or holding no certificate. A
// missing file, as with OpenSSL, leaves fewer roots and no word.
Result<SharedTrustStore> loadSystemTrustStore(const LoggerPtr& log = globalLogger());
// The same with `file` as the certificate file.
Result<SharedTrustStore> loadTrustStoreFile(const std::string& file, const LoggerPtr& log);

// A store of its own for one TLS context that must trust more than the
// system (a profile's CA file): the system's certificates and directory,
// to which the caller adds; the shared store stays as it is.
Result<X509_STORE*> copyTrustStore(X509_STORE* system);

// loadSystemTrustStore telling `log`, which is taken now: the process's log
// is made before the store that reads with it, so it outlives the store.
std::function<Result<SharedTrustStore>()> systemRootsLoader(LoggerPtr log = globalLogger());

class SystemTrustStore {
 public:
  using Loader = std::function<Result<SharedTrustStore>()>;
  // `load` reads the roots: the system's in the program; a test holds it to
  // see what waits for the read.
  explicit SystemTrustStore(Loader load = systemRootsLoader());
  // Waits for a read under way, which ends: the system's file is never one
  // that could block it.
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
