/*
 * Computes the client's MS-CHAPv2 response and checks the server's proof. The password becomes
 * UTF-16LE, then an MD4 hash; NTResponse encrypts the hashed challenges with DES under keys cut
 * from that hash, and AuthenticatorResponse runs a second MD4 and two SHA-1 rounds to build the
 * text that authenticatorResponseMatches looks for. The proof covers the NT response and both
 * challenges, so callers must keep them until Success arrives.
 */
#include "tunnel/ppp/vpncore/mschapv2.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

namespace tessaro::vpncore {

namespace {

// MD4 and DES live only in the legacy provider. Loading it into the default
// library context would change what every other OpenSSL user in the process
// may pick, so it goes into a context of its own that lives for the process.
struct LegacyContext {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_MD* md4 = nullptr;
  EVP_CIPHER* desECB = nullptr;
  // Set when a setup step failed; md4 and desECB may then be null, so check this first.
  Error err;
};

const LegacyContext& legacy() {
  // The initialiser runs once, even when threads race to the first call. A failure is kept too, so
  // later calls get the same error. The object is never deleted and stays usable while other
  // statics are destroyed at exit.
  static LegacyContext* state = [] {
    auto* s = new LegacyContext();
    s->ctx = OSSL_LIB_CTX_new();
    if (s->ctx == nullptr) {
      s->err = Error::New("MS-CHAPv2: cannot create OpenSSL library context");
      return s;
    }
    if (OSSL_PROVIDER_load(s->ctx, "legacy") == nullptr || OSSL_PROVIDER_load(s->ctx, "default") == nullptr) {
      s->err = Error::New("MS-CHAPv2: OpenSSL legacy provider unavailable (needed for MD4 and DES)");
      return s;
    }
    s->md4 = EVP_MD_fetch(s->ctx, "MD4", nullptr);
    s->desECB = EVP_CIPHER_fetch(s->ctx, "DES-ECB", nullptr);
    if (s->md4 == nullptr || s->desECB == nullptr)
      s->err = Error::New("MS-CHAPv2: OpenSSL legacy provider lacks MD4 or DES-ECB");
    return s;
  }();
  return *state;
}

// Hashes the parts in order as if joined in one buffer, with no separators between them.
Result<std::array<uint8_t, 20>> sha1(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 20> out{};
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  if (mctx == nullptr) return Fail(Error::New("MS-CHAPv2: SHA-1 context allocation failed"));
  bool ok = EVP_DigestInit_ex(mctx, EVP_sha1(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(mctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(mctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(mctx);
  if (!ok) return Fail(Error::New("MS-CHAPv2: SHA-1 failed"));
  return out;
}

Result<std::array<uint8_t, 16>> md4(std::span<const uint8_t> data) {
  const auto& l = legacy();
  if (l.err) return Fail(l.err);
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, l.md4, nullptr) != 1 || len != out.size())
    return Fail(Error::New("MS-CHAPv2: MD4 failed"));
  return out;
}

Error desEncrypt(std::span<const uint8_t, 8> clear, std::span<const uint8_t, 7> key7, uint8_t* out8) {
  const auto& l = legacy();
  if (l.err) return l.err;
  auto key = desKey(key7);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  if (cctx == nullptr) return Error::New("MS-CHAPv2: DES context allocation failed");
  int outl = 0;
  // ECB takes no IV, and with padding off one full block yields exactly 8 bytes without a final
  // call.
  bool ok = EVP_EncryptInit_ex2(cctx, l.desECB, key.data(), nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(cctx, 0) == 1 &&
            EVP_EncryptUpdate(cctx, out8, &outl, clear.data(), 8) == 1 && outl == 8;
  EVP_CIPHER_CTX_free(cctx);
  if (!ok) return Error::New("MS-CHAPv2: DES failed");
  return {};
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One code point from well-formed UTF-8, or -1 (then one byte is consumed).
int32_t decodeUTF8(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  int32_t cp;
  int32_t min;
  if ((c & 0xE0) == 0xC0) need = 1, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) need = 2, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) need = 3, cp = c & 0x07, min = 0x10000;
  else {
    ++i;
    return -1;
  }
  // The last continuation byte sits at i + need and must exist. On failure only the lead byte is
  // consumed, so the bytes after it are decoded afresh.
  if (i + static_cast<size_t>(need) >= s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    uint8_t cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF; C0 80 decodes to 0, below its
  // minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += need + 1;
  return cp;
}

char hexUpper(uint8_t v) { return "0123456789ABCDEF"[v & 0xF]; }

}  // namespace

std::array<uint8_t, 8> desKey(std::span<const uint8_t, 7> k) {
  std::array<uint8_t, 8> out{};
  out[0] = k[0];
  // Joins the bits left over from one key byte to the top bits of the next: k[0] = 01 and k[1] =
  // 80 give out[1] = 80 | 40 = C0.
  for (int i = 1; i <= 6; ++i)
    out[i] = static_cast<uint8_t>((k[i - 1] << (8 - i)) | (k[i] >> i));
  out[7] = static_cast<uint8_t>(k[6] << 1);
  for (auto& b : out) {
    // The low bit may hold a key bit that the next byte also carries, so it is cleared before
    // counting. C0 has two ones and becomes C1.
    uint8_t v = b & 0xFE;
    int ones = __builtin_popcount(v);
    b = static_cast<uint8_t>(v | ((ones % 2 == 0) ? 1 : 0));
  }
  return out;
}

std::string_view challengeUserName(std::string_view username) {
  // Cuts at the last backslash; a name without one stays whole. The result points into the
  // caller's string.
  auto pos = username.rfind('\\');
  return pos == std::string_view::npos ? username : username.substr(pos + 1);
}

std::vector<uint8_t> passwordUTF16LE(std::string_view password) {
  std::vector<uint8_t> out;
  // No input byte yields more than two output bytes, so the buffer never reallocates and leaves no
  // stray copy of the password on the heap.
  out.reserve(password.size() * 2);
  auto put = [&](uint16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < password.size();) {
    int32_t cp = decodeUTF8(password, i);
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

Result<std::array<uint8_t, 8>> ChallengeHash(std::span<const uint8_t> peerChallenge,
                                             std::span<const uint8_t> authenticatorChallenge,
                                             std::string_view username) {
  // The peer challenge comes first here but second in NTResponse's parameters; both are byte
  // spans, so the compiler will not catch a swap.
  auto digest = sha1({peerChallenge, authenticatorChallenge, asBytes(challengeUserName(username))});
  if (!digest) return Fail(digest.error());
  std::array<uint8_t, 8> out{};
  std::memcpy(out.data(), digest->data(), out.size());
  return out;
}

Result<std::array<uint8_t, 16>> NtPasswordHash(std::string_view password) {
  auto unicode = passwordUTF16LE(password);
  auto h = md4(unicode);
  // Wiped before the MD4 result is examined, so a failed hash takes this path too.
  OPENSSL_cleanse(unicode.data(), unicode.size());
  return h;
}

Result<std::vector<uint8_t>> NTResponse(std::span<const uint8_t> authenticatorChallenge,
                                        std::span<const uint8_t> peerChallenge, std::string_view username,
                                        std::string_view password) {
  if (authenticatorChallenge.size() != 16 || peerChallenge.size() != 16)
    return Fail(Error::New("MS-CHAPv2: challenges must be 16 bytes"));
  auto challenge = ChallengeHash(peerChallenge, authenticatorChallenge, username);
  if (!challenge) return Fail(challenge.error());
  auto hash = NtPasswordHash(password);
  if (!hash) return Fail(hash.error());
  // The 16 hash bytes plus 5 zeros make three 7-byte DES keys; the last holds hash bytes 14 and 15
  // and the zeros. Each key encrypts the same 8-byte challenge, giving 24 bytes.
  std::array<uint8_t, 21> padded{};
  std::memcpy(padded.data(), hash->data(), hash->size());
  std::vector<uint8_t> out(24);
  for (int i = 0; i < 3; ++i) {
    std::span<const uint8_t, 7> key(padded.data() + 7 * i, 7);
    if (auto err = desEncrypt(std::span<const uint8_t, 8>(*challenge), key, out.data() + 8 * i)) return Fail(err);
  }
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(hash->data(), hash->size());
  return out;
}

Result<std::string> AuthenticatorResponse(std::string_view password, std::span<const uint8_t> ntResponse,
                                          std::span<const uint8_t> peerChallenge,
                                          std::span<const uint8_t> authenticatorChallenge,
                                          std::string_view username) {
  static constexpr std::string_view kMagic1 = "Magic server to client signing constant";
  static constexpr std::string_view kMagic2 = "Pad to make it do more than one iteration";
  auto hash = NtPasswordHash(password);
  if (!hash) return Fail(hash.error());
  // The proof needs only the hash of the hash, so the password hash itself is wiped before any
  // later error return.
  auto hashHash = md4(*hash);
  OPENSSL_cleanse(hash->data(), hash->size());
  if (!hashHash) return Fail(hashHash.error());
  auto digest = sha1({*hashHash, ntResponse, asBytes(kMagic1)});
  if (!digest) return Fail(digest.error());
  auto challenge = ChallengeHash(peerChallenge, authenticatorChallenge, username);
  if (!challenge) return Fail(challenge.error());
  auto final = sha1({*digest, *challenge, asBytes(kMagic2)});
  if (!final) return Fail(final.error());
  // Twenty digest bytes become 40 digits, making the 42 characters that
  // authenticatorResponseMatches requires.
  std::string out = "S=";
  for (uint8_t b : *final) {
    out.push_back(hexUpper(b >> 4));
    out.push_back(hexUpper(b));
  }
  return out;
}

bool authenticatorResponseMatches(std::span<const uint8_t> successMessage, std::string_view expected) {
  std::string_view msg(reinterpret_cast<const char*>(successMessage.data()), successMessage.size());
  if (expected.size() != 42) return false;
  // "S=" starts the message or follows a space.
  size_t pos = std::string_view::npos;
  // Only the first hit at a word start is judged: in "MS=1 S=..." index 1 is passed over and 5 is
  // taken.
  for (size_t p = msg.find("S="); p != std::string_view::npos; p = msg.find("S=", p + 1)) {
    if (p == 0 || msg[p - 1] == ' ') {
      pos = p;
      break;
    }
  }
  if (pos == std::string_view::npos || msg.size() - pos < expected.size()) return false;
  std::string_view got = msg.substr(pos, expected.size());
  // The digits must end at a space or the message's end, so a 41st digit is a mismatch.
  if (msg.size() > pos + expected.size() && msg[pos + expected.size()] != ' ') return false;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // Gathers the differences of all 42 characters, so the loop does not stop at the first mismatch.
  unsigned diff = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned>(static_cast<uint8_t>(upper(got[i])) ^ static_cast<uint8_t>(upper(expected[i])));
  return diff == 0;
}

Error randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  // RAND_bytes takes an int count, so the size of `out` must fit in one.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Error::New("MS-CHAPv2: secure random generator failed");
  return {};
}

}  // namespace tessaro::vpncore
