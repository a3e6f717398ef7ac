// The device's LAN-pairing identity: one Ed25519 key pair, kept as its
// 32-byte seed in a private file of the application data directory and
// created on first use. The same identity serves the paired gateway and the
// visitor.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/error.h"

namespace tessaro {

// The seed followed by the public key; wiped when destroyed.
class LANPairPrivateKey {
 public:
  LANPairPrivateKey() = default;
  LANPairPrivateKey(const LANPairPrivateKey& other) = default;
  LANPairPrivateKey& operator=(const LANPairPrivateKey& other) = default;
  ~LANPairPrivateKey();

  std::span<const uint8_t> bytes() const { return key_; }
  std::span<const uint8_t, 32> publicKey() const { return std::span<const uint8_t, 32>(key_.data() + 32, 32); }

  // The key pair of a 32-byte seed.
  static Result<LANPairPrivateKey> fromSeed(std::span<const uint8_t> seed);

 private:
  std::array<uint8_t, 64> key_{};
};

// "<data directory>/lan-pairing/identity.key".
std::string lanPairIdentityPath(const std::string& dataDirectory);

// The identity of the data directory, created when the key file is missing.
// An existing file is never replaced, whatever is wrong with it.
Result<LANPairPrivateKey> loadOrCreateLANPairIdentity(const std::string& dataDirectory);
Result<LANPairPrivateKey> loadOrCreateLANPairIdentityFile(const std::string& path);
// A missing file gives the ENOENT error of the inspection unchanged.
Result<LANPairPrivateKey> readLANPairIdentity(const std::string& path);
// Atomic: a private temporary file in the same directory, flushed, renamed
// over the path, the directory flushed.
Error writeLANPairIdentity(const std::string& path, std::span<const uint8_t> seed);

// The public half as the window shows it: standard padded base64.
Result<std::string> LANPairPublicKeyText(const std::string& dataDirectory);

}  // namespace tessaro
