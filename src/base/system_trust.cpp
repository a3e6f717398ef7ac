#include "base/system_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cerrno>

#include "base/tls_trust.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

struct BundleRead {
  int trusted = 0;      // certificates added
  int blocks = 0;       // PEM blocks met, read or not
  int damaged = 0;      // of them, those that could not be read
  int firstDamage = 0;  // the first of those, counted from 1
};

// Every certificate (and revocation list) of a PEM bundle into `store`, the
// blocks OpenSSL's own file lookup takes, except that a damaged block (a
// file torn by a power loss, a bad byte) costs itself alone where OpenSSL
// would drop the whole file.
BundleRead addPemBundle(X509_STORE* store, const std::string& pem) {
  BundleRead read;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return read;
  auto damaged = [&] {
    if (read.damaged++ == 0) read.firstDamage = read.blocks;
  };
  for (;;) {
    const size_t left = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
      ++read.blocks;
      damaged();
      // A block whose end is missing took the rest of the file.
      const size_t now = BIO_pending(bio.get());
      if (now == 0 || now >= left) break;
      continue;
    }
    ++read.blocks;
    const std::string_view kind(name);
    const unsigned char* at = data;
    if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || kind == PEM_STRING_X509_TRUSTED) {
      X509* cert = kind == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &at, len) : d2i_X509(nullptr, &at, len);
      if (!cert) damaged();
      else if (X509_STORE_add_cert(store, cert) == 1) ++read.trusted;
      X509_free(cert);
    } else if (kind == PEM_STRING_X509_CRL) {
      X509_CRL* crl = d2i_X509_CRL(nullptr, &at, len);
      if (!crl) damaged();
      else X509_STORE_add_crl(store, crl);
      X509_CRL_free(crl);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return read;
}

// Reads the system's CA file at `path` into `store`; what is wrong with it,
// or nothing.
std::string addSystemCAFile(X509_STORE* store, const std::string& path) {
  auto pem = readCAFile(path);
  if (!pem) {
    if (pem.error().errnum() == ENOENT) return "";
    return "system CA file not used: " + pem.error().message();
  }
  const BundleRead read = addPemBundle(store, *pem);
  if (read.damaged > 0) {
    return Sprintf("system CA file %s is torn or damaged: %d of its PEM blocks cannot be read (the first is block "
                   "%d); %s",
                   path, read.damaged, read.firstDamage,
                   read.trusted > 0 ? Sprintf("the %d certificates that can be read are trusted", read.trusted)
                                    : std::string("none of its certificates is trusted"));
  }
  if (read.trusted == 0) return "system CA file " + path + " holds no certificates";
  return "";
}

}  // namespace

Result<SharedTrustStore> loadTrustStoreFile(const std::string& file, const LoggerPtr& log) {
  SharedTrustStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail(Error::New("tls: cannot create the system trust store"));
  if (std::string problem = addSystemCAFile(store.get(), file); !problem.empty() && log)
    log->WarnWithCategory("SYS", "%s", problem);
  // As SSL_CTX_set_default_verify_paths: a missing directory leaves fewer
  // roots, not an error.
  if (X509_LOOKUP* directory = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()))
    (void)X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return store;
}

Result<SharedTrustStore> loadSystemTrustStore(const LoggerPtr& log) {
  // Where OpenSSL looks, and as it reads the variable (not for a set-id
  // process).
  const char* file = ::secure_getenv(X509_get_default_cert_file_env());
  return loadTrustStoreFile(file ? file : X509_get_default_cert_file(), log);
}

std::function<Result<SharedTrustStore>()> systemRootsLoader(LoggerPtr log) {
  return [log = std::move(log)] { return loadSystemTrustStore(log); };
}

Result<X509_STORE*> copyTrustStore(X509_STORE* system) {
  X509_STORE* own = X509_STORE_new();
  if (!own) return Fail(Error::New("tls: cannot create a trust store"));
  X509_STORE_lock(system);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  bool added = true;
  for (int i = 0; added && i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509* cert = X509_OBJECT_get0_X509(object)) added = X509_STORE_add_cert(own, cert) == 1;
    if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) added = X509_STORE_add_crl(own, crl) == 1;
  }
  X509_STORE_unlock(system);
  X509_LOOKUP* directory = added ? X509_STORE_add_lookup(own, X509_LOOKUP_hash_dir()) : nullptr;
  if (!directory || X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT) != 1) {
    ERR_clear_error();
    X509_STORE_free(own);
    return Fail(Error::New("tls: cannot copy the system trust store"));
  }
  return own;
}

SystemTrustStore::SystemTrustStore(Loader load) : load_(std::move(load)), result_(Fail(Error::New("not read"))) {}

SystemTrustStore::~SystemTrustStore() {
  if (reader_.joinable()) reader_.join();
}

bool SystemTrustStore::ready() {
  std::lock_guard lock(mu_);
  return done_;
}

void SystemTrustStore::prefetch() {
  std::lock_guard lock(mu_);
  startLocked();
}

void SystemTrustStore::startLocked() {
  if (started_) return;
  started_ = true;
  reader_ = std::thread([this] {
    auto read = load_();
    std::lock_guard lock(mu_);
    result_ = std::move(read);
    done_ = true;
    loaded_.notify_all();
  });
}

Result<SharedTrustStore> SystemTrustStore::roots(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  startLocked();
  if (!done_) {
    lock.unlock();
    StopFunc unwatch = AfterFunc(ctx, [this] {
      std::lock_guard woken(mu_);
      loaded_.notify_all();
    });
    lock.lock();
    loaded_.wait(lock, [&] { return done_ || ctx->isDone(); });
    lock.unlock();
    unwatch();
    lock.lock();
  }
  if (done_) return result_;
  return Fail(ctx->err());
}

std::shared_ptr<SystemTrustStore> processSystemTrustStore() {
  // OpenSSL is set up first, so that its own clean-up at exit comes after
  // this store is freed (exit handlers and static objects go in the reverse
  // order of their making).
  static const std::shared_ptr<SystemTrustStore> store = [] {
    OPENSSL_init_ssl(0, nullptr);
    return std::make_shared<SystemTrustStore>();
  }();
  return store;
}

}  // namespace tessaro
