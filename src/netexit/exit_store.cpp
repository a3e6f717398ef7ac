/*
 * Keeps the exit identity, the user's intent and the credential behind them across restarts. The
 * state is one JSON file that holds no token, only a reference; the tokens lie in the credential
 * store as a JSON bundle under that reference. info, setIntent, install, logout and Read each run
 * inside locked, which takes a mutex and then a lock file, and load the state afresh there. A
 * secret is deleted only after a saved state lists its reference as retired, so an interrupted
 * step leaves a trace that cleanup can follow later.
 */
#include "netexit/exit_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/process_state.h"
#include "netexit/exit_rules.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"

namespace tessaro {

namespace {

using namespace std::chrono_literals;
namespace codes = exitsdk::codes;

constexpr size_t kMaxStateBytes = 32768;
constexpr size_t kMaxBundleBytes = 2400;
constexpr std::string_view kRefPrefix = "network-exit/v1/";

bool isHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool validLabel(std::string_view s) {
  return s.size() <= 256 && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Empty text is refused here because canonicalExitOrigin would turn it into the default origin.
// The text must equal its own canonical form, so upper case or a written-out port 443 fails.
bool isCanonicalOrigin(const std::string& text) {
  auto canon = canonicalExitOrigin(text);
  return !text.empty() && canon && *canon == text;
}

// Reads an optional string member; false when present with another type.
bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Checks types only; load judges the values. A missing expiresAt leaves the zero time, which load
// then refuses.
Result<exitIdentityRecord> decodeIdentity(const Json& j) {
  if (!j.is_object()) return Fail(codes::ProtocolRejected);
  exitIdentityRecord r;
  std::string expires;
  if (!readString(j, "accountLabel", r.accountLabel) || !readString(j, "apiBase", r.apiBase) ||
      !readString(j, "ownerID", r.ownerID) || !readString(j, "deviceID", r.deviceID) ||
      !readString(j, "hardwareID", r.hardwareID) || !readString(j, "controlURL", r.controlURL) ||
      !readString(j, "expiresAt", expires)) {
    return Fail(codes::ProtocolRejected);
  }
  if (!expires.empty()) {
    auto t = exitParseTime(expires);
    if (!t) return Fail(codes::ProtocolRejected);
    r.expiresAt = *t;
  }
  return r;
}

}  // namespace

Json NetworkExitIdentityInfo::toJson() const {
  Json j = Json::object();
  if (!AccountLabel.empty()) j["accountLabel"] = AccountLabel;
  j["schemaVersion"] = SchemaVersion;
  j["signedIn"] = SignedIn;
  if (!APIBase.empty()) j["apiBase"] = APIBase;
  if (!OwnerID.empty()) j["ownerID"] = OwnerID;
  if (!DeviceID.empty()) j["deviceID"] = DeviceID;
  j["expiresAt"] = exitFormatTime(ExpiresAt);
  j["resumeOnLaunch"] = ResumeOnLaunch;
  j["requested"] = Requested;
  j["scope"] = Scope;
  j["credentialCleanupRequired"] = CredentialCleanupRequired;
  return j;
}

std::string exitIdentityRecord::key() const { return exitIdentityKey(apiBase, ownerID, deviceID); }

exitsdk::DeviceIdentity exitIdentityRecord::identity() const {
  exitsdk::DeviceIdentity id;
  id.Key = key();
  id.OwnerID = ownerID;
  id.DeviceID = deviceID;
  id.ControlURL = controlURL;
  // Built from the key alone, not from the state's credentialRef, so it stays the same when
  // install replaces the credential of the same identity.
  id.TokenReference = exitTokenReference(id.Key);
  id.ExpiresAt = expiresAt;
  return id;
}

Json exitStoredState::toJson() const {
  Json j = Json::object();
  j["schemaVersion"] = schemaVersion;
  if (identity) {
    Json id = Json::object();
    if (!identity->accountLabel.empty()) id["accountLabel"] = identity->accountLabel;
    id["apiBase"] = identity->apiBase;
    id["ownerID"] = identity->ownerID;
    id["deviceID"] = identity->deviceID;
    id["hardwareID"] = identity->hardwareID;
    id["controlURL"] = identity->controlURL;
    id["expiresAt"] = exitFormatTime(identity->expiresAt);
    j["identity"] = std::move(id);
  }
  if (!credentialRef.empty()) j["credentialRef"] = credentialRef;
  if (!retiredCredentialRefs.empty()) j["retiredCredentialRefs"] = retiredCredentialRefs;
  j["resumeOnLaunch"] = resumeOnLaunch;
  j["requested"] = requested;
  j["scope"] = scope;
  return j;
}

Json exitCredentialBundle::toJson() const {
  Json j = Json::object();
  j["apiBase"] = apiBase;
  j["owner"] = owner;
  j["device"] = device;
  j["hardware"] = hardware;
  j["sstp"] = sstp;
  j["refresh"] = refresh;
  return j;
}

// The NUL after base and owner keeps the parts apart: owner "ab" with device "c" and owner "a"
// with device "bc" would otherwise give the same digest. The result is 64 lower-case hex digits.
std::string exitIdentityKey(std::string_view base, std::string_view owner, std::string_view device) {
  std::string input;
  input.append(base).push_back('\0');
  input.append(owner).push_back('\0');
  input.append(device);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// A prefix of 16 bytes, a key of 64, a slash and 32 random digits make 113. The two halves are
// tested for even length and hex digits; load ties the current reference to the identity's key.
bool validExitCredentialRef(std::string_view ref) {
  if (ref.size() != 113 || !ref.starts_with(kRefPrefix)) return false;
  std::string_view rest = ref.substr(kRefPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view a = rest.substr(0, slash), b = rest.substr(slash + 1);
  if (b.find('/') != std::string_view::npos) return false;
  return a.size() % 2 == 0 && b.size() % 2 == 0 && isHexText(a) && isHexText(b);
}

std::string exitTokenReference(std::string_view identityKey) {
  return std::string(kRefPrefix) + std::string(identityKey);
}

exitStoredState emptyExitState() { return exitStoredState{}; }

// The random part makes each reference new, so install can store a fresh secret beside the old one
// instead of overwriting it.
Result<std::string> newExitCredentialRef(std::string_view identityKey) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return Fail(codes::CredentialUnavailable);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = std::string(kRefPrefix) + std::string(identityKey) + "/";
  for (unsigned char b : random) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Returns the closure that releases the lock. It owns the descriptor and must run exactly once: if
// it is skipped the lock stays held, and a second run would close a number that may by then belong
// to another file. The lock file itself stays on disk.
Result<std::function<void()>> lockNetworkExitFile(const ContextPtr& ctx, const std::string& path) {
  // A FIFO, device or link planted at the lock's name is refused, never
  // opened or followed.
  auto opened = openRegularFile(path, O_RDWR | O_CREAT, FinalLink::kRefuse, 0600);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  for (;;) {
    // Non-blocking attempts 10 ms apart, instead of one blocking flock, let the context end the
    // wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return std::function<void()>([fd] {
        ::flock(fd, LOCK_UN);
        ::close(fd);
      });
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Fail(Error::FromErrno(e, "lock " + path));
    }
    if (ctx->waitFor(10ms)) {
      ::close(fd);
      return Fail(ctx->err());
    }
  }
}

// Runs fn as one transaction, shut off from other threads by mu_ and from other processes by the
// lock file. fn must not enter locked again: flock treats a second descriptor as another holder,
// even in the same process.
Error networkExitStore::locked(const ContextPtr& ctx, const std::function<Error()>& fn) {
  std::lock_guard lock(mu_);
  if (ctx->isDone()) return codes::Closed;
  if (path_.empty() || !credentials_) return codes::CredentialUnavailable;
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (mkdirAll(path_.substr(0, slash), 0700)) return codes::CredentialUnavailable;
  }
  auto unlock = lockNetworkExitFile(ctx, path_ + ".lock");
  if (!unlock) return exitsdk::codeWithReason(codes::CredentialUnavailable, unlock.error());
  Error err = fn();
  (*unlock)();
  return err;
}

Result<exitStoredState> networkExitStore::load() {
  // Opened without following a link or blocking on a FIFO swapped in
  // after a look at the name; anything but a regular file is a damaged
  // state, as is a longer one.
  // The refusal names what stands there, the path and its kind, as
  // nothing the store could repair, for whoever must clear it.
  auto opened = openRegularFile(path_, O_RDONLY, FinalLink::kRefuse);
  if (!opened) {
    if (opened.error().errnum() == ENOENT) return emptyExitState();
    if (errorIs(opened.error(), ErrNotRegularFile))
      return Fail(exitsdk::codeWithReason(codes::ProtocolRejected, opened.error()));
    return Fail(exitsdk::codeWithReason(codes::CredentialUnavailable, opened.error()));
  }
  const int fd = *opened;
  auto parsed = readNamedJsonFile(fd, path_, JsonLimits{kMaxStateBytes, 32});
  ::close(fd);
  // An error number marks a failed read; without one the content itself was refused. The two get
  // different codes.
  if (!parsed && parsed.error().errnum() != 0)
    return Fail(exitsdk::codeWithReason(codes::CredentialUnavailable, parsed.error()));
  if (!parsed) return Fail(exitsdk::codeWithReason(codes::ProtocolRejected, parsed.error()));
  if (!parsed->is_object()) {
    return Fail(exitsdk::codeWithReason(
        codes::ProtocolRejected, Error::New(path_ + " holds a JSON " + parsed->type_name() + ", not an object")));
  }
  const Json& j = *parsed;
  auto version = j.find("schemaVersion");
  // A missing, null or zero schemaVersion counts as nothing stored: the rest of the object is
  // ignored, and the next save replaces it.
  if (version == j.end() || version->is_null()) return emptyExitState();
  if (!version->is_number_integer() && !version->is_number_unsigned()) {
    return Fail(codes::ProtocolRejected);
  }
  if (*version == 0) return emptyExitState();
  if (*version != 1) return Fail(codes::ProtocolRejected);

  exitStoredState s;
  // Cleared so that the check below judges what the file says and not a default; a file without a
  // scope is refused.
  s.scope.clear();
  if (!readString(j, "credentialRef", s.credentialRef) ||
      !readBool(j, "resumeOnLaunch", s.resumeOnLaunch) || !readBool(j, "requested", s.requested) ||
      !readString(j, "scope", s.scope)) {
    return Fail(codes::ProtocolRejected);
  }
  if (auto it = j.find("retiredCredentialRefs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(codes::ProtocolRejected);
    for (const auto& ref : *it) {
      if (!ref.is_string()) return Fail(codes::ProtocolRejected);
      s.retiredCredentialRefs.push_back(ref.get<std::string>());
    }
  }
  if (auto it = j.find("identity"); it != j.end() && !it->is_null()) {
    auto id = decodeIdentity(*it);
    if (!id) return Fail(id.error());
    s.identity = *id;
  }
  if (s.scope != exitsdk::kScopePlatformPool || s.retiredCredentialRefs.size() > 16) {
    return Fail(codes::ProtocolRejected);
  }
  for (const auto& ref : s.retiredCredentialRefs) {
    // A reference both current and retired would lose its secret at the next cleanup while still
    // in use.
    if (!validExitCredentialRef(ref) || ref == s.credentialRef) return Fail(codes::ProtocolRejected);
  }
  if (!s.identity) {
    // Without an identity, a credential or an intent is a contradiction. Retired references are
    // allowed, since a logout whose deletes failed leaves just such a state.
    if (!s.credentialRef.empty() || s.requested || s.resumeOnLaunch) {
      return Fail(codes::ProtocolRejected);
    }
    return s;
  }
  const auto& id = *s.identity;
  // The last test binds the credential to the identity. The key is computed anew from base, owner
  // and device, so a change to one of them in the file no longer matches the reference.
  if (!isCanonicalOrigin(id.apiBase) || !isCanonicalOrigin(id.controlURL) ||
      !validLabel(id.accountLabel) || !exitValidID(id.ownerID) || !exitValidID(id.deviceID) ||
      !exitValidHardwareID(id.hardwareID) || id.expiresAt == WallTime{} ||
      !validExitCredentialRef(s.credentialRef) ||
      !s.credentialRef.starts_with(std::string(kRefPrefix) + id.key() + "/")) {
    return Fail(codes::ProtocolRejected);
  }
  return s;
}

Error networkExitStore::save(const exitStoredState& state) {
  std::string text = encodeJsonIndent(state.toJson());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // What load would refuse is never written over a readable state.
  if (text.size() > kMaxStateBytes) return codes::ProtocolRejected;
  if (!write_ || write_(path_, text)) return codes::CredentialUnavailable;
  return {};
}

// Fetches the secret of a loaded state. One that is missing, too long or unreadable gives
// CredentialUnavailable; one that reads well but names another identity or holds an invalid token
// gives IdentityConflict.
Result<exitCredentialBundle> networkExitStore::bundle(const exitStoredState& state) {
  if (!state.identity) return Fail(codes::IdentityRequired);
  auto secret = credentials_->Get(state.credentialRef);
  if (!secret || secret->size() > kMaxBundleBytes) return Fail(codes::CredentialUnavailable);
  auto parsed = parseJson(*secret);
  if (!parsed || !parsed->is_object()) return Fail(codes::CredentialUnavailable);
  exitCredentialBundle b;
  const Json& j = *parsed;
  if (!readString(j, "apiBase", b.apiBase) || !readString(j, "owner", b.owner) ||
      !readString(j, "device", b.device) || !readString(j, "hardware", b.hardware) ||
      !readString(j, "sstp", b.sstp) || !readString(j, "refresh", b.refresh)) {
    return Fail(codes::CredentialUnavailable);
  }
  const auto& id = *state.identity;
  if (b.apiBase != id.apiBase || b.owner != id.ownerID || b.device != id.deviceID ||
      b.hardware != id.hardwareID || !exitValidToken(b.sstp) || !exitValidToken(b.refresh)) {
    return Fail(codes::IdentityConflict);
  }
  return b;
}

// Deletes the retired secrets and saves the references whose delete failed for a later attempt; a
// secret already gone counts as deleted. With three references and one failure, the saved list
// holds one and the result is CredentialUnavailable.
Error networkExitStore::cleanup(exitStoredState& state) {
  std::vector<std::string> remaining;
  for (const auto& ref : state.retiredCredentialRefs) {
    Error err = credentials_->Delete(ref);
    if (err && !credentials_->isNotFound(err)) remaining.push_back(ref);
  }
  state.retiredCredentialRefs = remaining;
  if (Error err = save(state)) return err;
  if (!remaining.empty()) return codes::CredentialUnavailable;
  return {};
}

// The intent flags are filled before the credential is read, so the caller still gets them when
// bundle fails.
Error networkExitStore::info(const ContextPtr& ctx, NetworkExitIdentityInfo& out) {
  out = NetworkExitIdentityInfo{};
  out.SchemaVersion = 1;
  out.Scope = std::string(exitsdk::kScopePlatformPool);
  return locked(ctx, [&]() -> Error {
    auto state = load();
    if (!state) return state.error();
    out.ResumeOnLaunch = state->resumeOnLaunch;
    out.Requested = state->requested;
    out.CredentialCleanupRequired = !state->retiredCredentialRefs.empty();
    if (!state->identity) return {};
    auto b = bundle(*state);
    if (!b) return b.error();
    const auto& id = *state->identity;
    out.SignedIn = true;
    out.AccountLabel = id.accountLabel;
    out.APIBase = id.apiBase;
    out.OwnerID = id.ownerID;
    out.DeviceID = id.deviceID;
    out.ExpiresAt = id.expiresAt;
    return {};
  });
}

Error networkExitStore::setIntent(const ContextPtr& ctx, const std::string& key, bool requested,
                                  bool resumeOnLaunch) {
  return locked(ctx, [&]() -> Error {
    auto state = load();
    if (!state) return state.error();
    if (!state->identity || state->identity->key() != key) return codes::IdentityConflict;
    // Only switching on needs a usable credential; switching off must work even when the secret is
    // lost.
    if (requested) {
      auto b = bundle(*state);
      if (!b) return b.error();
    }
    state->requested = requested;
    state->resumeOnLaunch = resumeOnLaunch;
    return save(*state);
  });
}

// Replaces identity and credential in an order that survives interruption: the new reference is
// saved as retired, the secret is stored, and one further save makes it current and retires the
// old one. Before that save the old identity still stands and the new secret is listed for
// cleanup; after it, the old secret is. An empty expectedKey accepts whatever identity is present.
Error networkExitStore::install(const ContextPtr& ctx, const std::string& expectedKey, bool keepIntent,
                                const exitIdentityRecord& identity, const exitCredentialBundle& fresh,
                                const std::optional<std::string>& expectedToken) {
  return locked(ctx, [&]() -> Error {
    auto loaded = load();
    if (!loaded) return loaded.error();
    exitStoredState state = *loaded;
    if (!expectedKey.empty() && (!state.identity || state.identity->key() != expectedKey)) {
      return codes::IdentityConflict;
    }
    // A leftover that still cannot be deleted stops the install, so retired references do not pile
    // up towards the 16 that load accepts.
    if (!state.retiredCredentialRefs.empty()) {
      if (Error err = cleanup(state)) return err;
    }
    if (keepIntent) {
      auto present = bundle(state);
      if (!present) return present.error();
      // Another refresh may have stored a newer token since the caller read its own; the newer one
      // is then kept.
      if (expectedToken && present->sstp != *expectedToken) return codes::IdentityConflict;
      // With equal secrets and control URL only the record, such as its expiry, is rewritten; the
      // secret and its reference stay. bundle has already refused a state without an identity, so
      // the dereference holds.
      if (present->toJson() == fresh.toJson() && state.identity->controlURL == identity.controlURL) {
        state.identity = identity;
        return save(state);
      }
    }
    auto ref = newExitCredentialRef(identity.key());
    if (!ref) return ref.error();
    std::string secret = encodeJsonCompact(fresh.toJson());
    // Two tokens of the permitted 1,024 bytes leave 352 of the 2,400 for everything else, so valid
    // tokens can still be too long together. The test comes before the new reference is saved.
    if (secret.size() > kMaxBundleBytes) return codes::CredentialUnavailable;
    exitStoredState pending = state;
    pending.retiredCredentialRefs.push_back(*ref);
    if (Error err = save(pending)) return err;
    if (credentials_->Set(*ref, secret)) {
      (void)cleanup(pending);
      return codes::CredentialUnavailable;
    }
    exitStoredState next = emptyExitState();
    next.identity = identity;
    next.credentialRef = *ref;
    if (keepIntent) {
      next.resumeOnLaunch = state.resumeOnLaunch;
      next.requested = state.requested;
    }
    if (!state.credentialRef.empty()) next.retiredCredentialRefs = {state.credentialRef};
    // If this save fails, pending still describes the old identity with the new reference retired,
    // so its cleanup removes the new secret and keeps the old sign-in.
    if (Error err = save(next)) {
      (void)cleanup(pending);
      return err;
    }
    // A failed delete of the old secret is returned as an error although the new identity is
    // already stored.
    if (!next.retiredCredentialRefs.empty()) return cleanup(next);
    return {};
  });
}

// Saves a state without identity or intent first and deletes the secrets afterwards. When a delete
// fails the device is already signed out, and the references kept let a later logout or install
// try again.
Error networkExitStore::logout(const ContextPtr& ctx) {
  return locked(ctx, [&]() -> Error {
    auto loaded = load();
    if (!loaded) return loaded.error();
    exitStoredState next = emptyExitState();
    next.retiredCredentialRefs = loaded->retiredCredentialRefs;
    if (!loaded->credentialRef.empty()) next.retiredCredentialRefs.push_back(loaded->credentialRef);
    if (Error err = save(next)) return err;
    return cleanup(next);
  });
}

// Hands out the sstp token only for the reference made from the present identity's key, so a
// reference from an earlier identity gives IdentityConflict. bundle comes first and ensures that
// the identity exists.
Result<std::string> networkExitStore::Read(const ContextPtr& ctx, const std::string& reference) {
  std::string token;
  Error err = locked(ctx, [&]() -> Error {
    auto state = load();
    if (!state) return state.error();
    auto b = bundle(*state);
    if (!b) return b.error();
    if (reference != exitTokenReference(state->identity->key())) return codes::IdentityConflict;
    token = b->sstp;
    return {};
  });
  if (err) return Fail(err);
  return token;
}

}  // namespace tessaro
