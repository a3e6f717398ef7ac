/*
 * Files passwords in a map under a reader-writer lock and turns a profile into the key its
 * password goes by. The store compares keys byte by byte, so a password is found again only under
 * a key built the same way. That is why the server name is first lower-cased, by a small UTF-8
 * decoder and encoder.
 */
#include "app/credential_store.h"

#include <openssl/sha.h>

#include <cwctype>
#include <locale>
#include <mutex>

#include "runtime/format.h"

namespace tessaro {

namespace {

// Unicode lower-casing of one code point through the C.UTF-8 locale (the
// classic "C" locale maps only ASCII).
char32_t lowerCodePoint(char32_t cp) {
  // Built once, on first use, and never deleted. The std::locale constructor throws when the
  // system lacks the named locale, and the null records that.
  static const std::locale* utf8 = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  // Without the locale, non-ASCII letters keep their case.
  if (!utf8) return cp;
  return static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*utf8).tolower(static_cast<wchar_t>(cp)));
}

// Lower-cases UTF-8 text by code point; invalid sequences pass unchanged.
std::string lowerUTF8(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // Length from the lead byte; 0 for a stray continuation byte or 0xF8 and above. "É" is C3 89:
    // length 2, code point 0xC9, lower case 0xE9, written back as C3 A9.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out += text[i++];
      continue;
    }
    char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool valid = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      // Only the lead byte is copied, so the scan resumes at the next byte, which may begin a
      // character of its own.
      out += text[i++];
      continue;
    }
    char32_t lower = lowerCodePoint(cp);
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    // Advances by the length read, since the lower-case form may take a different number of bytes.
    i += len;
  }
  return out;
}

Error notFound(const std::string& key) { return Errorf("%w: %s", ErrCredentialNotFound, key); }

}  // namespace

Error MemoryCredentialStore::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  // Deleting an absent key is an error, which callers can tell by ErrCredentialNotFound.
  if (secrets_.erase(key) == 0) return notFound(key);
  return {};
}

Result<std::string> MemoryCredentialStore::Get(const std::string& key) {
  std::shared_lock lock(mu_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return Fail(notFound(key));
  return it->second;
}

Error MemoryCredentialStore::Set(const std::string& key, const std::string& secret) {
  std::unique_lock lock(mu_);
  secrets_[key] = secret;
  return {};
}

std::shared_ptr<MemoryCredentialStore> NewMemoryCredentialStore() { return std::make_shared<MemoryCredentialStore>(); }
CredentialStorePtr NewPlatformCredentialStore() { return NewMemoryCredentialStore(); }

std::string guiCredentialKey(const GUIProfile& profile) {
  const GUIProfile p = normalizeGUIProfile(profile);
  std::string identity = Sprintf("%s:%d", lowerUTF8(p.Server), p.Port);
  // The NUL keeps port and user name apart: without it, port 443 with user "1a" and port 4431 with
  // user "a" would hash alike.
  identity.push_back('\0');
  identity += p.Username;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out = "profile/" + p.ID + "/";
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace tessaro
