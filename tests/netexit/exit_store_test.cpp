/*
 * Checks the exit store, which keeps the signed-in identity in a JSON state file and its tokens in
 * a separate credential store, joined by a reference. Tests either go through the store's
 * transactions or write the state file and secrets directly, then look at the returned code, the
 * info and the secrets left behind. Work on the state runs inside locked, which takes a lock file
 * beside the state. The rule running through install, renewal, cleanup and logout is that a secret
 * stays listed in the state until it has been deleted.
 */
#include "netexit/exit_store.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "runtime/format.h"

#include "netexit/exit_rules.h"
#include "netexit/exit_test_support.h"

namespace tessaro {
namespace {

using testsupport::MemoryCredentials;

namespace fs = std::filesystem;
namespace codes = exitsdk::codes;
using namespace std::chrono_literals;

// Already in canonical form; the nonCanonicalBase row shows that the same host in capitals is
// refused on load.
const std::string kBase = "https://api.example";
const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'c');

class ExitStore : public testing::Test {
 protected:
  // Removes the directory but does not create it, so a test that saves first relies on the store
  // to make the state folder.
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("exit-store-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    creds = std::make_shared<MemoryCredentials>();
    path = (dir / "state" / "network-exit.json").string();
    // The store writes its file through this callback. A plain truncating write is enough here.
    store = std::make_unique<networkExitStore>(path, creds, [](const std::string& p, const std::string& b) {
      std::ofstream(p, std::ios::trunc) << b;
      return Error{};
    });
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds a well-formed credential reference: a 16-character prefix, the 64-character identity
  // key, a slash and 32 hex digits, 113 in all. Another fill gives a second reference for the same
  // identity.
  std::string ref(char fill = 'a') {
    return "network-exit/v1/" + exitIdentityKey(kBase, "owner", "device") + "/" + std::string(32, fill);
  }
  // A state that passes each load rule, from which the rows break one. Its reference contains the
  // key of the same base, owner and device, so changing one of those alone makes the two disagree.
  exitStoredState signedIn() {
    exitStoredState s;
    exitIdentityRecord id;
    id.accountLabel = "alice";
    id.apiBase = kBase;
    id.ownerID = "owner";
    id.deviceID = "device";
    id.hardwareID = kHardware;
    id.controlURL = "https://relay.example:8443";
    id.expiresAt = *parseRFC3339("2030-01-02T03:04:05Z");
    s.identity = id;
    s.credentialRef = ref();
    s.requested = true;
    return s;
  }
  // The bundle repeats base, owner, device and hardware beside the tokens, so the store can tell
  // whether a secret belongs to the identity that refers to it.
  exitCredentialBundle goodBundle() { return {kBase, "owner", "device", kHardware, "sstp-tok", "refresh-tok"}; }
  // Goes around the store, so a test can place content there that the store itself might not
  // write.
  void writeRaw(const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
  void writeState(const exitStoredState& s) { writeRaw(encodeJsonIndent(s.toJson())); }
  // The transaction's result is load's own error, so a failed lock and a refused state both reach
  // the caller as a code.
  Error loadErr() {
    Error out;
    Error err = store->locked(Background(), [&] {
      auto s = store->load();
      return s ? Error{} : s.error();
    });
    return err ? err : out;
  }

  fs::path dir;
  std::string path;
  std::shared_ptr<MemoryCredentials> creds;
  std::unique_ptr<networkExitStore> store;
};

TEST_F(ExitStore, SignedInIdentityRoundTripsAndFeedsTheEngineToken) {
  auto state = signedIn();
  creds->secrets[ref()] = encodeJsonCompact(goodBundle().toJson());
  ASSERT_TRUE(store->locked(Background(), [&] { return store->save(state); }).ok());

  NetworkExitIdentityInfo info;
  ASSERT_TRUE(store->info(Background(), info).ok());
  EXPECT_TRUE(info.SignedIn);
  EXPECT_TRUE(info.Requested);
  EXPECT_EQ(info.AccountLabel, "alice");
  // The whole text is compared, which pins the names and order of the fields as well as their
  // values.
  EXPECT_EQ(encodeJsonCompact(info.toJson()),
            R"({"accountLabel":"alice","schemaVersion":1,"signedIn":true,"apiBase":"https://api.example","ownerID":"owner","deviceID":"device","expiresAt":"2030-01-02T03:04:05Z","resumeOnLaunch":false,"requested":true,"scope":"platform_pool","credentialCleanupRequired":false})");

  auto identity = state.identity->identity();
  // The engine's token reference has 80 characters against 113 for a credential reference. Read
  // accepts the first kind and answers identity_conflict to the second.
  EXPECT_EQ(identity.TokenReference.size(), 80u);
  auto token = store->Read(Background(), identity.TokenReference);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "sstp-tok");
  EXPECT_TRUE(errorIs(store->Read(Background(), ref()).error(), codes::IdentityConflict));
}

// A missing file is no error but an empty state. The unset expiry prints as year 1, and Read
// answers identity_required because there is no identity to compare the reference with.
TEST_F(ExitStore, MissingFileMeansNobodySignedInWithZeroExpiry) {
  NetworkExitIdentityInfo info;
  ASSERT_TRUE(store->info(Background(), info).ok());
  EXPECT_FALSE(info.SignedIn);
  EXPECT_EQ(info.toJson()["expiresAt"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(errorIs(store->Read(Background(), "x").error(), codes::IdentityRequired));
}

struct StateCase {
  friend void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<void(exitStoredState&, std::string&)> change;
  std::string code;  // "" means accepted
};

class ExitStoreLoad : public ExitStore, public testing::WithParamInterface<StateCase> {};

// The broken state is written straight to the file, so it is load that has to refuse it.
TEST_P(ExitStoreLoad, RefusesEveryBrokenRule) {
  auto state = signedIn();
  std::string ref2 = ref('b');
  GetParam().change(state, ref2);
  writeState(state);
  EXPECT_EQ(exitsdk::codeOf(loadErr()), GetParam().code);
}

// Sixteen retired references are the most allowed; seventeen are refused. Version 0 is read as an
// empty state, even with an identity in the file. In refOfOtherIdentity the device becomes device2
// while the reference still carries the key for device, so the two no longer match.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitStoreLoad,
    testing::ValuesIn(std::vector<StateCase>{
        {"valid", [](auto&, auto&) {}, ""},
        {"version0IsEmpty", [](auto& s, auto&) { s.schemaVersion = 0; }, ""},
        {"version2", [](auto& s, auto&) { s.schemaVersion = 2; }, "protocol_rejected"},
        {"otherScope", [](auto& s, auto&) { s.scope = "lan"; }, "protocol_rejected"},
        {"sixteenRetired", [](auto& s, auto&) {
           // Padding the counter to 32 hex digits keeps each reference well-formed and distinct,
           // ten ending in 0a, so only their number can be at fault.
           for (int i = 0; i < 16; ++i) s.retiredCredentialRefs.push_back("network-exit/v1/" + std::string(64, 'd') + "/" + Sprintf("%032x", i));
         }, ""},
        {"seventeenRetired", [](auto& s, auto&) {
           for (int i = 0; i < 17; ++i) s.retiredCredentialRefs.push_back("network-exit/v1/" + std::string(64, 'd') + "/" + Sprintf("%032x", i));
         }, "protocol_rejected"},
        {"retiredEqualsCurrent", [](auto& s, auto&) { s.retiredCredentialRefs = {s.credentialRef}; }, "protocol_rejected"},
        {"requestedWithoutIdentity", [](auto& s, auto&) { s.identity.reset(); s.credentialRef.clear(); }, "protocol_rejected"},
        {"emptyWithoutIdentity", [](auto& s, auto&) { s.identity.reset(); s.credentialRef.clear(); s.requested = false; }, ""},
        {"refOfOtherIdentity", [](auto& s, auto&) { s.identity->deviceID = "device2"; }, "protocol_rejected"},
        {"nonCanonicalBase", [](auto& s, auto&) { s.identity->apiBase = "https://API.example"; }, "protocol_rejected"},
        {"zeroExpiry", [](auto& s, auto&) { s.identity->expiresAt = WallTime{}; }, "protocol_rejected"},
        {"labelWithNewline", [](auto& s, auto&) { s.identity->accountLabel = "a\nb"; }, "protocol_rejected"},
        {"shortHardware", [](auto& s, auto&) { s.identity->hardwareID = "windows-hw-sha256-ab"; }, "protocol_rejected"},
    }),
    [](const auto& info) { return info.param.name; });

// Trailing spaces leave the JSON valid, so size alone decides: 32768 bytes load and 32769 do not.
TEST_F(ExitStore, StateFileSizeLimitAndSymlinkAreEnforced) {
  auto empty = encodeJsonCompact(emptyExitState().toJson());
  writeRaw(empty + std::string(32768 - empty.size(), ' '));
  EXPECT_TRUE(loadErr().ok());
  writeRaw(empty + std::string(32769 - empty.size(), ' '));
  EXPECT_EQ(exitsdk::codeOf(loadErr()), "protocol_rejected");

  writeRaw(empty);
  // The link leads to a state that has just proved loadable in content, so the refusal can come
  // only from the link.
  fs::rename(path, path + ".real");
  fs::create_symlink(path + ".real", path);
  EXPECT_EQ(exitsdk::codeOf(loadErr()), "protocol_rejected");
}

TEST_F(ExitStore, BundleMustFitAndBelongToTheIdentity) {
  auto state = signedIn();
  // Carries the bundle's error out through the capture while the transaction itself succeeds, so
  // the code seen is the bundle's own.
  auto readBundle = [&] {
    Error out;
    store->locked(Background(), [&] {
      auto b = store->bundle(state);
      out = b ? Error{} : b.error();
      return Error{};
    });
    return exitsdk::codeOf(out);
  };
  EXPECT_EQ(readBundle(), "credential_unavailable");  // nothing stored

  auto b = goodBundle();
  std::string text = encodeJsonCompact(b.toJson());
  // The same padding brackets the secret's limit: 2400 bytes are accepted, 2401 are not.
  creds->secrets[ref()] = text + std::string(2400 - text.size(), ' ');
  EXPECT_EQ(readBundle(), "");
  creds->secrets[ref()] = text + std::string(2401 - text.size(), ' ');
  EXPECT_EQ(readBundle(), "credential_unavailable");
  creds->secrets[ref()] = "not json";
  EXPECT_EQ(readBundle(), "credential_unavailable");

  // A bundle that parses but names other hardware gives identity_conflict, not
  // credential_unavailable. A token with a newline in it gets the same code.
  b.hardware = "windows-hw-sha256-" + std::string(64, 'e');
  creds->secrets[ref()] = encodeJsonCompact(b.toJson());
  EXPECT_EQ(readBundle(), "identity_conflict");
  b = goodBundle();
  b.sstp = "bad\ntoken";
  creds->secrets[ref()] = encodeJsonCompact(b.toJson());
  EXPECT_EQ(readBundle(), "identity_conflict");

  std::ostringstream os;
  os << goodBundle();
  EXPECT_EQ(os.str(), "[network exit credential]");
}

// Three outcomes in one pass: the first secret exists and is deleted, the second was never stored
// and counts as done, and the third fails to delete. Only the third stays listed, so a later
// cleanup can try again, and the call reports the failure.
TEST_F(ExitStore, CleanupDropsDeletedAndMissingSecretsAndKeepsFailures) {
  auto state = emptyExitState();
  std::string keep = "network-exit/v1/" + std::string(64, 'd') + "/" + std::string(32, '1');
  std::string gone = "network-exit/v1/" + std::string(64, 'd') + "/" + std::string(32, '2');
  std::string stuck = "network-exit/v1/" + std::string(64, 'd') + "/" + std::string(32, '3');
  creds->secrets[keep] = "x";
  creds->failDelete.insert(stuck);
  state.retiredCredentialRefs = {keep, gone, stuck};
  Error err = store->locked(Background(), [&] { return store->cleanup(state); });
  EXPECT_EQ(exitsdk::codeOf(err), "credential_unavailable");
  EXPECT_EQ(state.retiredCredentialRefs, std::vector<std::string>{stuck});
  EXPECT_FALSE(creds->secrets.count(keep));

  NetworkExitIdentityInfo info;
  // info reads the file, not the local variable, so this also shows that cleanup saved the
  // shortened list despite its error.
  ASSERT_TRUE(store->info(Background(), info).ok());
  EXPECT_TRUE(info.CredentialCleanupRequired);

  creds->failDelete.clear();
  err = store->locked(Background(), [&] { return store->cleanup(state); });
  EXPECT_TRUE(err.ok());
  ASSERT_TRUE(store->info(Background(), info).ok());
  EXPECT_FALSE(info.CredentialCleanupRequired);
}

TEST_F(ExitStore, LockHeldElsewhereUntilDeadlineIsCredentialUnavailable) {
  // Made by hand because the lock file is opened here before the store has run a transaction.
  fs::create_directories(fs::path(path).parent_path());
  auto held = lockNetworkExitFile(Background(), path + ".lock");
  ASSERT_TRUE(held.has_value());
  // A second open file description conflicts like another process would.
  auto ctx = WithTimeout(Background(), 50ms);
  Error err = store->locked(ctx.ctx, [] { return Error{}; });
  EXPECT_EQ(exitsdk::codeOf(err), "credential_unavailable");
  ctx.cancel();
  (*held)();
  EXPECT_TRUE(store->locked(Background(), [] { return Error{}; }).ok());

  // A context cancelled beforehand gives closed even though the lock is free, while running out of
  // time on a held lock gives credential_unavailable.
  auto done = WithCancel(Background());
  done.cancel();
  EXPECT_EQ(exitsdk::codeOf(store->locked(done.ctx, [] { return Error{}; })), "closed");
}

// The first install expects no earlier identity: empty key, false and no token. A renewal passes
// the current key, true and the token it believes is stored. After each successful step exactly
// one secret remains, until logout leaves none.
TEST_F(ExitStore, InstallRenewAndLogoutNeverLoseTrackOfASecret) {
  auto id = *signedIn().identity;
  ASSERT_TRUE(store->install(Background(), "", false, id, goodBundle(), std::nullopt).ok());
  ASSERT_EQ(creds->secrets.size(), 1u);
  ASSERT_TRUE(store->setIntent(Background(), id.key(), true, true).ok());
  // An intent is saved only for the identity it names, so a caller holding an outdated key cannot
  // change the current one.
  EXPECT_EQ(exitsdk::codeOf(store->setIntent(Background(), "other", true, false)), "identity_conflict");

  // Renewal with new tokens keeps the intent and retires the old secret.
  auto renewed = goodBundle();
  renewed.sstp = "sstp-2";
  // The stored token is sstp-tok, so "wrong" is refused. The refusal changes nothing, because the
  // next call still succeeds against sstp-tok.
  EXPECT_EQ(exitsdk::codeOf(store->install(Background(), id.key(), true, id, renewed, "wrong")),
            "identity_conflict");
  ASSERT_TRUE(store->install(Background(), id.key(), true, id, renewed, "sstp-tok").ok());
  ASSERT_EQ(creds->secrets.size(), 1u);
  EXPECT_EQ(*store->Read(Background(), id.identity().TokenReference), "sstp-2");
  NetworkExitIdentityInfo info;
  ASSERT_TRUE(store->info(Background(), info).ok());
  // The intent set before the renewal is still there, unlike after a new sign-in, which clears it.
  EXPECT_TRUE(info.Requested && info.ResumeOnLaunch && info.SignedIn);

  ASSERT_TRUE(store->logout(Background()).ok());
  EXPECT_TRUE(creds->secrets.empty());
  ASSERT_TRUE(store->info(Background(), info).ok());
  EXPECT_FALSE(info.SignedIn);
}

TEST_F(ExitStore, FailedSecretWriteLeavesNoUnlistedSecretAndTheOldIdentity) {
  // Writing always fails while the inherited operations still work, so the store can undo its work
  // after the failure.
  class FailingSet : public MemoryCredentials {
   public:
    Error Set(const std::string&, const std::string&) override { return Error::New("keychain locked"); }
  };
  auto failing = std::make_shared<FailingSet>();
  networkExitStore s(path, failing, [](const std::string& p, const std::string& b) {
    std::ofstream(p, std::ios::trunc) << b;
    return Error{};
  });
  auto id = *signedIn().identity;
  EXPECT_EQ(exitsdk::codeOf(s.install(Background(), "", false, id, goodBundle(), std::nullopt)),
            "credential_unavailable");
  NetworkExitIdentityInfo info;
  ASSERT_TRUE(s.info(Background(), info).ok());
  EXPECT_FALSE(info.SignedIn);
  EXPECT_FALSE(info.CredentialCleanupRequired);  // the never-stored reference was dropped
}

TEST(ExitCredentialRef, FreshReferencesAreValidAndDistinct) {
  std::string key = exitIdentityKey(kBase, "owner", "device");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, exitIdentityKey(kBase, "owner", "device2"));
  // The NUL separators keep "ab"+"c" and "a"+"bc" apart.
  EXPECT_NE(exitIdentityKey(kBase, "ab", "c"), exitIdentityKey(kBase, "a", "bc"));
  // The same key gives two different references, so a renewal can store its new secret beside the
  // old one before that is retired.
  auto a = newExitCredentialRef(key);
  auto b = newExitCredentialRef(key);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(validExitCredentialRef(*a));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("network-exit/v1/" + key + "/"));
  EXPECT_FALSE(validExitCredentialRef(exitTokenReference(key)));
  // A reference has 113 characters, so this swaps just the last one for a letter that is not a hex
  // digit.
  EXPECT_FALSE(validExitCredentialRef(a->substr(0, 112) + "g"));
  // One key character is traded for a second slash, which keeps the length at 113, so a check of
  // length alone would let it pass.
  EXPECT_FALSE(validExitCredentialRef("network-exit/v1/" + std::string(63, 'a') + "//" + std::string(32, 'a')));
}

// The body would succeed, so the error comes from locked itself, which refuses to run without a
// credential store.
TEST_F(ExitStore, WithoutCredentialStoreEveryTransactionFails) {
  networkExitStore bare(path, nullptr, nullptr);
  EXPECT_EQ(exitsdk::codeOf(bare.locked(Background(), [] { return Error{}; })), "credential_unavailable");
}

}  // namespace
}  // namespace tessaro
