/*
 * Checks the settings of a paired visitor and parses the two text forms they use.
 * validateLANPairVisitorConfig walks an enabled section and returns the first problem it meets,
 * using the parsers only for their verdict. An endpoint or key is accepted in a single spelling,
 * enforced by formatting the parsed value again and comparing it with the input. Keys then go
 * through big-number arithmetic that tests whether the bytes name a curve point, and an X25519
 * step that rejects points of small order.
 */
#include "base/lan_pair_config.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <utility>

#include "base/gateway_config.h"
#include "base/config_text.h"
#include "runtime/base64.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

constexpr size_t kMaxForwards = 64;
// Strict padded standard base64 of a 32-byte value: 43 alphabet characters
// and one "=", with the spare low bits of the last character zero (checked
// by encoding the result again).
std::optional<LANPairPublicKey> decodeKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  uint32_t acc = 0;
  int bits = 0;
  LANPairPublicKey key{};
  size_t out = 0;
  // Four characters give three bytes: the pending bits go 6, 12 to 4, 10 to 2, 8 to 0. After 43
  // characters all 32 bytes are out and two bits remain.
  for (size_t i = 0; i < 43; ++i) {
    const char* pos = std::char_traits<char>::find(kBase64Alphabet.data(), 64, text[i]);
    if (!pos || text[i] == '\0') return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(pos - kBase64Alphabet.data());
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out < key.size()) key[out++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // The two bits left over were dropped by the loop, so a last character of "A" or "B" decodes
  // alike; encoding again yields "A" and refuses the other.
  if (out != key.size() || base64Encode(key) != text) return std::nullopt;
  return key;
}

// These deleters let unique_ptr free the OpenSSL objects on each of the early returns below.
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn newBn() { return Bn(BN_new()); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// X25519 of the clamped all-zero scalar (2^254) and u: zero exactly for the
// points of small order.
bool x25519OfZeroScalarNonZero(const uint8_t u[32]) {
  // Clamping makes the scalar a nonzero multiple of the cofactor 8, so it wipes out a component of
  // small order and leaves one of large order nonzero.
  const uint8_t zero[32] = {};
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, zero, 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, 32));
  if (!priv || !peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) return false;
  uint8_t out[32];
  size_t len = sizeof(out);
  // OpenSSL refuses an all-zero shared secret itself; check it as well.
  if (EVP_PKEY_derive(ctx.get(), out, &len) <= 0 || len != 32) return false;
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  return any != 0;
}

}  // namespace

namespace lanpair {

bool ValidPublicKey(std::span<const uint8_t> key) {
  if (key.size() != 32) return false;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = newBn(), d = newBn(), y = newBn(), y2 = newBn(), u = newBn(), v = newBn(), vinv = newBn(), x2 = newBn(),
     one = newBn(), t = newBn(), oneMinusY = newBn(), onePlusY = newBn(), m = newBn(), sqrt = newBn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !vinv || !x2 || !one || !t || !oneMinusY || !onePlusY || !m ||
      !sqrt) {
    return false;
  }
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  Bn num = newBn(), den = newBn();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

  uint8_t bytes[32];
  std::copy(key.begin(), key.end(), bytes);
  bytes[31] &= 0x7F;  // the sign bit of x is not part of y
  BN_lebin2bn(bytes, 32, y.get());
  // Values from p to 2^255 - 1 are second spellings of 0 to 18; p + 1 would stand for 1.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2 gives x^2 = (y^2 - 1) / (d y^2 + 1). u and v are
  // the two halves, and y names a point only if the quotient has a square root.
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_is_zero(v.get()) || !BN_mod_inverse(vinv.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), vinv.get(), p.get(), ctx.get());
  // A non-square is an ordinary answer here, but BN_mod_sqrt queues an error for it; the mark
  // removes that entry so later OpenSSL error checks do not see it.
  ERR_set_mark();
  bool hasRoot = BN_mod_sqrt(sqrt.get(), x2.get(), p.get(), ctx.get()) != nullptr;
  ERR_pop_to_mark();
  if (!hasRoot) return false;

  // The map to X25519's coordinate is (1 + y) / (1 - y). y = 1, the neutral point, passes the root
  // test with x = 0 but has no image, so it is refused here; y = p - 1 maps to 0 and is refused by
  // the last check.
  BN_mod_sub(oneMinusY.get(), one.get(), y.get(), p.get(), ctx.get());
  if (BN_is_zero(oneMinusY.get()) || !BN_mod_inverse(t.get(), oneMinusY.get(), p.get(), ctx.get())) return false;
  BN_mod_add(onePlusY.get(), one.get(), y.get(), p.get(), ctx.get());
  BN_mod_mul(m.get(), onePlusY.get(), t.get(), p.get(), ctx.get());
  uint8_t montgomeryU[32];
  if (BN_bn2lebinpad(m.get(), montgomeryU, 32) != 32) return false;
  return x25519OfZeroScalarNonZero(montgomeryU);
}

}  // namespace lanpair

Result<LANPairPublicKey> parseLANPairPublicKey(std::string_view value) {
  auto key = decodeKey(value);
  if (!key || !lanpair::ValidPublicKey(*key)) {
    return Fail(Error::New("pairing requires a standard base64 Ed25519 public key"));
  }
  return *key;
}

Result<LANPairEndpoint> parseLANPairEndpoint(std::string_view value) {
  const Error invalid = Error::New("pairing requires a canonical unicast IPv4 address and port");
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return Fail(invalid);
  std::string_view host = value.substr(0, colon);
  auto addr = IPv4Addr::parse(host);
  auto port = configtext::parsePort(value.substr(colon + 1));
  if (!addr || !port || *port == 0 || !gatewayServiceUnicast(host)) return Fail(invalid);
  if (addr->toString() + ":" + std::to_string(*port) != value) return Fail(invalid);
  return LANPairEndpoint{*addr, static_cast<uint16_t>(*port)};
}

Error validateLANPairVisitorConfig(const LANPairVisitorConfig* section) {
  if (!section || !section->enabled) return {};
  if (auto ep = parseLANPairEndpoint(section->gateway_endpoint); !ep) return Errorf("gateway_endpoint: %w", ep.error());
  if (auto key = parseLANPairPublicKey(section->gateway_public_key); !key) {
    return Errorf("gateway_public_key: %w", key.error());
  }
  const auto& forwards = section->forwards;
  if (forwards.empty() || forwards.size() > kMaxForwards) {
    return Error::New(Sprintf("paired visitor requires 1 to %d local forwards", kMaxForwards));
  }
  // Protocol and port together form the key: tcp 8080 and udp 8080 can coexist, a second tcp 8080
  // cannot, whatever its target.
  std::set<std::pair<std::string, uint16_t>> seen;
  for (size_t i = 0; i < forwards.size(); ++i) {
    const LANPairForward& f = forwards[i];
    const size_t n = i + 1;
    if ((f.protocol != "tcp" && f.protocol != "udp") || f.local_port == 0) {
      return Error::New(Sprintf("local forward %d requires tcp or udp and a local port from 1 to 65535", n));
    }
    if (auto target = parseLANPairEndpoint(f.target); !target) return Errorf("local forward %d target: %w", n, target.error());
    if (!seen.emplace(f.protocol, f.local_port).second) {
      return Error::New(Sprintf("local forward %d duplicates an earlier protocol and local port", n));
    }
  }
  return {};
}

}  // namespace tessaro
