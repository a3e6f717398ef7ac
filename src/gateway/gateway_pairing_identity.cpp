/*
 * Turns the seed file into a key pair, and makes and saves a new seed when there is no file.
 * Loading first reads without a lock; only when that read reports ENOENT does it take the lock
 * file, read again and then create. That errno is the sole sign of a missing file, so the reader
 * must keep it off a file that was there a moment ago. Seed buffers on the stack are wiped on
 * every return.
 */
#include "gateway/gateway_pairing_identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/advanced_platform.h"
#include "runtime/base64.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

constexpr size_t kSeedSize = 32;

// Wipes a buffer on leaving scope.
struct Wipe {
  void* data;
  size_t size;
  ~Wipe() { OPENSSL_cleanse(data, size); }
};

// Gives the path back unchanged when it is canonical and an empty string otherwise, so the caller
// just compares the two. "/a/b" comes back as "/a/b", while "/a//b", "/a/../b" and "/" give the
// empty string.
std::string cleanPath(const std::string& path) {
  // Only what "canonical absolute" needs: no empty, "." or ".." element and
  // no trailing slash.
  if (path.empty() || path[0] != '/') return {};
  std::string out;
  size_t i = 1;
  // Running up to and including the size is what catches a trailing slash: for "/a/" the last
  // round starts at 3, finds an empty part and refuses.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return {};
    out += "/" + part;
    i = j + 1;
  }
  return out;
}

// Needs a path with a slash in it, which the check for an absolute path ensures when loading.
// "/identity.key" gives "/" and "/a/identity.key" gives "/a".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Declaring this destructor and the copies leaves the class without a move, so passing a key on
// copies it and each copy wipes its own bytes.
LANPairPrivateKey::~LANPairPrivateKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<LANPairPrivateKey> LANPairPrivateKey::fromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Fail(Error::New("invalid LAN pairing identity"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  LANPairPrivateKey out;
  size_t len = 32;
  // Derives the public key straight into the upper 32 bytes; the seed is copied into the lower
  // half only after that has worked.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.key_.data() + 32, &len) != 1 || len != 32) {
    // Empties this thread's OpenSSL error queue, so that a later call in the thread does not pick
    // up this failure as its own.
    ERR_clear_error();
    return Fail(Error::New("invalid LAN pairing identity"));
  }
  std::memcpy(out.key_.data(), seed.data(), kSeedSize);
  return out;
}

std::string lanPairIdentityPath(const std::string& dataDirectory) {
  return dataDirectory + "/lan-pairing/identity.key";
}

Result<LANPairPrivateKey> readLANPairIdentity(const std::string& path) {
  // Every refusal names the file and what is wrong with it, so the user
  // knows what to repair or remove: it is never replaced.
  auto notAKeyFile = [](const Error& fault) {
    return Errorf("LAN pairing identity must be a private regular key file: %w", fault);
  };
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the path fails the regular-file test
  // below. ENOENT from here is the one result that lets the caller create a key.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat " + path));
  if (!S_ISREG(st.st_mode)) return Fail(notAKeyFile(notRegularFileError(path, st.st_mode)));
  if (Error size = fileSizeFault(path, static_cast<uint64_t>(st.st_size), kSeedSize)) return Fail(notAKeyFile(size));
  // Looked at again as it is opened: swapped for a FIFO meanwhile, it must
  // not block the reader.
  auto opened = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!opened) {
    const Error& cause = opened.error();
    if (errorIs(cause, ErrNotRegularFile)) return Fail(notAKeyFile(cause));
    if (cause.errnum() == ENOENT) {
      // Text only: a file that vanished now must not count as missing, or a
      // new identity would silently replace it.
      return Fail(Error::New("LAN pairing identity disappeared after inspection: " + cause.message()));
    }
    return Fail(Errorf("open LAN pairing identity: %w", cause));
  }
  UniqueFd fd(*opened);
  if (auto err = routeSyncSecureFile(fd, path)) return Fail(Errorf("protect LAN pairing identity: %w", err));
  uint8_t buf[kSeedSize];
  Wipe wipe{buf, sizeof buf};
  // The buffer holds exactly one seed, so a file that has grown since the inspection shows up as
  // too large instead of being cut to 32 bytes.
  auto got = readLimitedFileInto(fd.get(), buf);
  if (!got) {
    const Error fault = errorIs(got.error(), ErrFileTooLarge) ? fileTooLargeError(fd.get(), path, kSeedSize)
                                                               : Error::Wrap("read " + path, got.error());
    return Fail(Errorf("invalid LAN pairing identity: %w", fault));
  }
  // Checks the count really read, as the file may have shrunk since lstat. fromSeed gets the whole
  // buffer and could not notice a short read.
  if (Error size = fileSizeFault(path, *got, kSeedSize)) return Fail(Errorf("invalid LAN pairing identity: %w", size));
  return LANPairPrivateKey::fromSeed({buf, kSeedSize});
}

Error writeLANPairIdentity(const std::string& path, std::span<const uint8_t> seed) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmpl = dirOf(path) + "/.pairing-key-XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return Error::FromErrno(errno, "create temporary LAN pairing identity");
  UniqueFd fd(raw);
  // Deletes the temporary file on every failed return; mkostemp has already put the real name into
  // the template by now.
  struct Remove {
    std::string name;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(name.c_str());
    }
  } remove{tmpl};
  if (::fchmod(fd.get(), 0600) != 0) return Error::FromErrno(errno, "chmod " + tmpl);
  size_t done = 0;
  // A write may take only part of the data: after 20 of 32 bytes the next round writes the
  // remaining 12.
  while (done < seed.size()) {
    ssize_t n = ::write(fd.get(), seed.data() + done, seed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "write " + tmpl);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial key.
  if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + tmpl);
  // Released first so that the destructor does not close the same number again, and closed by hand
  // so that a late write error is still reported.
  if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + tmpl);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return Error::FromErrno(errno, "rename " + tmpl);
  remove.keep = true;
  // An error here is returned although the new file is already in place; the next load will find
  // and use it.
  return advancedSyncDirectory(dirOf(path));
}

Result<LANPairPrivateKey> loadOrCreateLANPairIdentityFile(const std::string& path) {
  if (path.empty() || path[0] != '/' || cleanPath(path) != path) {
    return Fail(Error::New("LAN pairing identity requires a canonical absolute path"));
  }
  if (auto err = routeSyncStateDirectory(path)) return Fail(Errorf("protect LAN pairing identity directory: %w", err));
  auto missing = [](const Result<LANPairPrivateKey>& r) { return !r && r.error().errnum() == ENOENT; };
  auto existing = readLANPairIdentity(path);
  // Success and every failure other than ENOENT end here, so a damaged or unreadable key is
  // reported and not overwritten.
  if (!missing(existing)) return existing;
  auto lock = lockGatewayFile(path + ".lock", false);
  if (!lock) return Fail(Errorf("lock LAN pairing identity: %w", lock.error()));
  // Declared after the lock, so it is destroyed first and unlocks while the descriptor is still
  // open.
  struct Release {
    UniqueFd& fd;
    ~Release() { unlockGatewayFile(fd); }
  } release{*lock};
  if (auto err = routeSyncSecureFile(*lock, path + ".lock"))
    return Fail(Errorf("protect LAN pairing identity lock: %w", err));
  // Another starter may have saved a key between the first read and the lock; without this second
  // read its identity would be replaced.
  existing = readLANPairIdentity(path);
  if (!missing(existing)) return existing;
  uint8_t seed[kSeedSize];
  Wipe wipe{seed, sizeof seed};
  if (RAND_bytes(seed, sizeof seed) != 1) {
    ERR_clear_error();
    return Fail(Error::New("read LAN pairing seed: crypto/rand failure"));
  }
  if (auto err = writeLANPairIdentity(path, seed)) return Fail(Errorf("save LAN pairing identity: %w", err));
  return LANPairPrivateKey::fromSeed(seed);
}

Result<LANPairPrivateKey> loadOrCreateLANPairIdentity(const std::string& dataDirectory) {
  if (dataDirectory.empty()) return Fail(Error::New("LAN pairing identity requires a local configuration directory"));
  return loadOrCreateLANPairIdentityFile(lanPairIdentityPath(dataDirectory));
}

// Asking for the text creates the identity if there is none yet, so this call can write to the
// data directory.
Result<std::string> LANPairPublicKeyText(const std::string& dataDirectory) {
  auto key = loadOrCreateLANPairIdentity(dataDirectory);
  if (!key) return Fail(key.error());
  return base64Encode(key->publicKey());
}

}  // namespace tessaro
