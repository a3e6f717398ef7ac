#include "base/system_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace tessaro {

Result<SharedTrustStore> loadSystemTrustStore() {
  SharedTrustStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail(Error::New("tls: cannot create the system trust store"));
  // As SSL_CTX_set_default_verify_paths: a missing file or directory
  // leaves fewer roots, not an error.
  (void)X509_STORE_set_default_paths(store.get());
  ERR_clear_error();
  return store;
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
