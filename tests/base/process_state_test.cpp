/*
 * Runs the functions that read, write, mark and remove JSON state files beside the lock file, and
 * the one that picks the default lock path. The StateFiles fixture points the shared lock path
 * into a scratch directory, so functions that derive their paths from it work on test files, and
 * TearDown puts the old path back. Reads hand the parsed value to a decoder callback. Most
 * expectations compare whole error messages, so a change of wording in the tested code must be
 * made here too. Two parameterized suites hold the refused file kinds and the environment
 * settings.
 */
#include "base/process_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs_test_helper.h"
#include "base/test_dir_helper.h"
#include "fakes/special_file.h"

namespace tessaro {
namespace {

// The marker record: one member, "required".
Error decodeMarker(const Json& value, bool& required) {
  // The result of field() is not looked at here. finish() gives the one Error, which reports a
  // value of the wrong type as well as a member that was not asked for.
  StrictObject obj(value, "marker");
  obj.field("required", required);
  return obj.finish();
}

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.path() + "/state";
    // The mode matters: a state directory open to others is refused for writing, as the test that
    // changes it to 0755 shows.
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    // Read before the override below, since the path is shared by the whole process and would
    // otherwise leak into later tests.
    saved_ = lockFilePath();
    setLockFilePath(state_ + "/harborline.lock");
  }
  void TearDown() override { setLockFilePath(saved_); }

  std::string file(const std::string& name) const { return state_ + "/" + name; }

  // The decoder fills a local that starts as false, so a caller that passes `required` gets false
  // when the decoder never ran. The Error comes back untouched for the caller to compare.
  Error readMarker(const std::string& path, bool* required = nullptr) {
    bool value = false;
    Error err = readNetworkState(path, [&](const Json& j) { return decodeMarker(j, value); });
    if (required) *required = value;
    return err;
  }

  // Lists every name except the two directory links, so a leftover temporary file with a leading
  // dot still shows up. The names are sorted because readdir promises no order. A directory that
  // cannot be opened gives an empty list, the same as an empty one.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(state_.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Destroyed after TearDown has run, taking the state directory and whatever the test put there
  // with it.
  TempDir dir_;
  std::string state_;
  std::string saved_;
};

TEST_F(StateFiles, StatePathsLiveBesideTheLockFile) {
  // Only the text of the path is computed, so /x need not exist.
  setLockFilePath("/x/harborline/harborline.lock");
  EXPECT_EQ(networkStatePath("owned-routes-v1.json"), "/x/harborline/owned-routes-v1.json");
  // A lock path without a directory part gives the bare file name, with no "./" or "/" put before
  // it.
  setLockFilePath("harborline.lock");
  EXPECT_EQ(networkStatePath("a.json"), "a.json");
}

TEST_F(StateFiles, TheMarkerIsWrittenCompactlyPrivatelyAndAtomically) {
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success. The second call
  // finds the marker of the first in place and must replace it without complaint.
  ASSERT_FALSE(markStartupRecoveryRequired());
  ASSERT_FALSE(markStartupRecoveryRequired());
  const std::string marker = file("startup-recovery-required.json");
  // Compared as raw text, so a space or a final newline would fail.
  EXPECT_EQ(readText(marker), R"({"required":true})");
  EXPECT_EQ(modeOf(marker), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"startup-recovery-required.json"});  // no ".recovery-" left
  bool required = false;
  EXPECT_FALSE(readMarker(marker, &required));
  EXPECT_TRUE(required);
}

TEST_F(StateFiles, WritingCreatesAMissingStateDirectoryPrivately) {
  // Neither "a" nor "b" exists yet. Both levels must be created, and each must get mode 0700, not
  // just the innermost one.
  const std::string nested = dir_.path() + "/a/b/state.json";
  ASSERT_FALSE(writeNetworkState(nested, Json{{"required", true}}));
  EXPECT_EQ(modeOf(dir_.path() + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(dir_.path() + "/a"), 0700u);
}

TEST_F(StateFiles, ReadingAcceptsTrailingWhiteSpaceOnly) {
  writeText(file("m.json"), "{\"required\":true}\n \t\r\n");
  EXPECT_FALSE(readMarker(file("m.json")));

  // The first record is complete and would decode on its own. The read must still fail, and this
  // message comes without the "read recovery state" prefix that other content errors carry.
  writeText(file("m.json"), "{\"required\":true}{\"required\":true}");
  EXPECT_EQ(readMarker(file("m.json")).message(), "trailing data in recovery state: " + file("m.json"));

  writeText(file("m.json"), "{\"required\":true} x");
  EXPECT_EQ(readMarker(file("m.json")).message(), "trailing data in recovery state: " + file("m.json"));
}

TEST_F(StateFiles, ReadingRefusesMembersTheRecordDoesNotDefine) {
  writeText(file("m.json"), R"({"required":true,"extra":1})");
  Error err = readMarker(file("m.json"));
  const std::string prefix = "read recovery state " + file("m.json") + ": ";
  // rfind with position 0 can match only at the start, so this is a "starts with" check. The exact
  // wording after the prefix is pinned in the table of limits further down.
  EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
  EXPECT_NE(err.message().find("extra"), std::string::npos) << err.message();
}

TEST_F(StateFiles, ReadingRefusesMalformedEmptyAndOversizedContent) {
  const std::string prefix = "read recovery state " + file("m.json") + ": ";
  for (const std::string& content : {std::string("{\"required\":"), std::string(""), std::string("nonsense")}) {
    writeText(file("m.json"), content);
    Error err = readMarker(file("m.json"));
    EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << content << " -> " << err.message();
  }
  // The value does not end within the first 16 MiB.
  std::string big = "{\"required\":true" + std::string(kMaxNetworkStateBytes, ' ') + "}";
  // The text before the blanks is 16 bytes long, so the closing brace is byte 16777233, well past
  // the limit of 16777216.
  writeText(file("m.json"), big);
  Error err = readMarker(file("m.json"));
  // The message is cut to 200 characters so that a failure cannot flood the output should it quote
  // the content.
  EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message().substr(0, 200);
}

// Past the limits a file is refused whole, before anything is built from
// it: neither read up to a cut (where a complete record may stand), nor
// walked 10,000 levels deep by its decoder. Such a file, as a malformed
// one, is unreadable as it is; a record that reads but is refused by its
// decoder, or a file refused by the file rules, is not.
TEST_F(StateFiles, PastItsLimitsAFileIsRefusedWholeAndCountsAsUnreadable) {
  const std::string path = file("m.json");
  const std::string prefix = "read recovery state " + path + ": ";
  // `unreadable` tells whether the error must match ErrUnreadableNetworkState, which is checked
  // apart from the message because callers can tell the two kinds of failure apart by it.
  struct Row {
    const char* name;
    std::string content;
    std::string message;
    bool unreadable;
  };
  // The depth rows count the object itself as one level. With 31 arrays inside it the depth is 32,
  // which is still allowed, so the parse succeeds and the decoder refuses the array as no bool:
  // not unreadable. With 10,000 arrays the depth limit refuses the file first. In the first row a
  // complete 17-byte record is followed by 16777216 blanks, so only the size is wrong.
  const std::vector<Row> rows = {
      {"record then blanks past 16 MiB", "{\"required\":true}" + std::string(kMaxNetworkStateBytes, ' '),
       prefix + "json: input exceeds 16777216 bytes", true},
      {"10,000 levels deep", "{\"required\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       prefix + "json: nesting exceeds depth 32", true},
      {"at the depth limit", "{\"required\":" + std::string(31, '[') + std::string(31, ']') + "}",
       prefix + "json: cannot unmarshal array into field required of type bool", false},
      {"torn", "{\"required\":", prefix + "unexpected end of JSON input", true},
      {"two records", "{\"required\":true}{\"required\":true}", "trailing data in recovery state: " + path, true},
      {"a member the record does not define", R"({"required":true,"extra":1})", prefix + "json: unknown field \"extra\"",
       false},
  };
  // Every row overwrites the same file, which is why the expected messages can be built once from
  // one path.
  for (const Row& row : rows) {
    writeText(path, row.content);
    Error err = readMarker(path);
    EXPECT_EQ(err.message(), row.message) << row.name;
    EXPECT_EQ(errorIs(err, ErrUnreadableNetworkState), row.unreadable) << row.name;
  }
  // Group and others may now read the file, so it is refused for its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(errorIs(readMarker(path), ErrUnreadableNetworkState)) << "a file the rules refuse is not unreadable";
}

TEST_F(StateFiles, AMissingFileGivesTheNotExistErrorUnchanged) {
  Error err = readMarker(file("absent.json"));
  // The errno survives in the Error, so a caller can tell an absent file from a damaged one
  // without parsing text.
  EXPECT_EQ(err.errnum(), ENOENT);
}

// One refused file: `make` puts it at `path` and may use `dir` for a helper file, and `expected`
// builds the message. Both are functions because the scratch path is known only once the test
// runs.
struct ReadRefusal {
  std::string name;
  std::function<void(const std::string& path, const std::string& dir)> make;
  std::function<std::string(const std::string& path)> expected;
};

// GoogleTest finds this by overload and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const ReadRefusal& c, std::ostream* os) { *os << c.name; }

// The refusal names the file and what stands in its place.
std::string notRegular(const std::string& path, const std::string& kind) {
  return "invalid recovery state file: " + path + " is not a regular file (" + kind + ")";
}

// Returns void because a fatal assertion leaves its function with a plain return. A failure is
// recorded but ends only this helper, so the calling test goes on.
void makeSpecial(const std::string& path, testing::SpecialFile kind) {
  Error err = testing::makeSpecialFile(path, kind);
  ASSERT_FALSE(err) << err.message();
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base next to the one from StateFiles.
class StateReadRefusal : public StateFiles, public ::testing::WithParamInterface<ReadRefusal> {};

TEST_P(StateReadRefusal, RefusesAndLeavesTheFileInPlace) {
  // Giving a file to another user takes root, so this row alone is held back and the others run
  // for an ordinary user.
  if (GetParam().name == "OwnedByAnotherUser") TESSARO_REQUIRE_ROOT();
  const std::string path = file("m.json");
  GetParam().make(path, state_);
  EXPECT_EQ(readMarker(path).message(), GetParam().expected(path));
  EXPECT_TRUE(exists(path));
}

// Four rows differ in file type, two in one permission bit each (0640 for the group, 0604 for
// others) and one in owner. The last argument makes each row's name the suffix of its test, so
// names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    StateFiles, StateReadRefusal,
    ::testing::ValuesIn(std::vector<ReadRefusal>{
        {"SymbolicLinkToAPrivateFile",
         [](const std::string& p, const std::string& d) {
           // The target is a regular file with a valid record, so the refusal can only come from
           // the link itself.
           writeText(d + "/real.json", R"({"required":true})");
           ASSERT_EQ(::symlink((d + "/real.json").c_str(), p.c_str()), 0);
         },
         [](const std::string& p) { return notRegular(p, "a symbolic link"); }},
        {"Directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         [](const std::string& p) { return notRegular(p, "a directory"); }},
        {"Fifo", [](const std::string& p, const std::string&) { makeSpecial(p, testing::SpecialFile::kFifo); },
         [](const std::string& p) { return notRegular(p, "a FIFO"); }},
        {"Socket", [](const std::string& p, const std::string&) { makeSpecial(p, testing::SpecialFile::kSocket); },
         [](const std::string& p) { return notRegular(p, "a socket"); }},
        {"GroupReadable", [](const std::string& p, const std::string&) { writeText(p, R"({"required":true})", 0640); },
         [](const std::string& p) { return "recovery state must be private: " + p; }},
        {"OtherReadable", [](const std::string& p, const std::string&) { writeText(p, R"({"required":true})", 0604); },
         [](const std::string& p) { return "recovery state must be private: " + p; }},
        {"OwnedByAnotherUser",
         [](const std::string& p, const std::string&) {
           // Content and type are in order and only the owner is wrong. The expected message gives
           // the base name, unlike the mode messages, which give the full path.
           writeText(p, R"({"required":true})");
           ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherGid), 0);
         },
         [](const std::string&) { return std::string("recovery state is not owned by this user: m.json"); }},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(StateFiles, AFileSwappedBetweenTheCheckAndTheOpenIsRefused) {
  const std::string path = file("m.json");
  writeText(path, R"({"required":true})");
  writeText(file("planted.json"), R"({"required":true})");
  // The hook runs after the path has been checked and before it is opened. rename puts another
  // file with identical content under the same name, so comparing content would not reveal the
  // swap; the identity of the file has to be compared.
  Error err = detail::readNetworkStateWithHook(
      path, [](const Json&) { return Error(); },
      [&] { ASSERT_EQ(::rename(file("planted.json").c_str(), path.c_str()), 0); });
  EXPECT_EQ(err.message(), "recovery state changed while opening: " + path);
}

TEST_F(StateFiles, ASymbolicLinkSwappedInBeforeTheOpenIsNotFollowed) {
  const std::string path = file("m.json");
  writeText(path, R"({"required":true})");
  writeText(file("target.json"), R"({"required":true})");
  Error err = detail::readNetworkStateWithHook(
      path, [](const Json&) { return Error(); },
      [&] {
        // The old name must go first, since symlink fails with EEXIST when the name is taken.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(file("target.json").c_str(), path.c_str()), 0);
      });
  // ELOOP is what open reports for a final symbolic link under O_NOFOLLOW, so the refusal comes
  // from the open itself and not from a later comparison.
  EXPECT_EQ(err.errnum(), ELOOP) << err.message();
}

TEST_F(StateFiles, CheckPrivateStateNamesASymbolicLinkByItsBaseName) {
  ASSERT_EQ(::symlink("/nowhere", file("link.json").c_str()), 0);
  struct stat st {};
  // lstat describes the link; stat would follow it to a target that does not exist and fail.
  ASSERT_EQ(::lstat(file("link.json").c_str(), &st), 0);
  EXPECT_EQ(checkPrivateState(file("link.json"), st).message(),
            "recovery state must be private and not a symlink: link.json");
}

TEST_F(StateFiles, WritingIntoAnOpenDirectoryIsRefusedAndCreatesNothing) {
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  Error err = markStartupRecoveryRequired();
  EXPECT_EQ(err.message(), "recovery state must be private: " + state_);
  // Neither the marker nor a temporary file may be left, so the directory has to be checked before
  // anything is created in it.
  EXPECT_TRUE(entries().empty());
}

TEST_F(StateFiles, OverwritingAnOpenFileIsRefusedAndKeepsItsContent) {
  // Mode 0644 on the existing file is enough to refuse the write, even though the new content
  // would be private.
  writeText(file("m.json"), "old", 0644);
  Error err = writeNetworkState(file("m.json"), Json{{"required", true}});
  EXPECT_EQ(err.message(), "recovery state must be private: " + file("m.json"));
  EXPECT_EQ(readText(file("m.json")), "old");
}

TEST_F(StateFiles, WritingThroughALinkedFileOrDirectoryIsRefused) {
  writeText(file("real.json"), "old");
  ASSERT_EQ(::symlink(file("real.json").c_str(), file("m.json").c_str()), 0);
  EXPECT_EQ(writeNetworkState(file("m.json"), Json{{"required", true}}).message(),
            notRegular(file("m.json"), "a symbolic link"));
  EXPECT_EQ(readText(file("real.json")), "old");

  // The link leads to the valid 0700 state directory, so the write is refused only because its
  // directory is reached through a link.
  const std::string linkedDir = dir_.path() + "/linked";
  ASSERT_EQ(::symlink(state_.c_str(), linkedDir.c_str()), 0);
  EXPECT_EQ(writeNetworkState(linkedDir + "/x.json", Json{{"required", true}}).message(),
            "invalid recovery state directory: " + linkedDir);
}

TEST_F(StateFiles, WritingIntoAForeignDirectoryIsRefused) {
  TESSARO_REQUIRE_ROOT();
  // Root could write here whoever owns the directory, so the refusal has to come from an explicit
  // comparison of owners.
  ASSERT_EQ(::chown(state_.c_str(), kOtherUid, kOtherGid), 0);
  EXPECT_EQ(markStartupRecoveryRequired().message(), "recovery state is not owned by this user: state");
  EXPECT_TRUE(entries().empty());
}

TEST_F(StateFiles, RemovingAMissingFileSucceeds) {
  // Removal aims at the file being gone, so one that was never there counts as success and callers
  // need not test for it first.
  EXPECT_FALSE(removeNetworkState(file("absent.json")));
  ASSERT_FALSE(markStartupRecoveryRequired());
  EXPECT_FALSE(removeNetworkState(file("startup-recovery-required.json")));
  EXPECT_FALSE(exists(file("startup-recovery-required.json")));
}

TEST_F(StateFiles, EvidenceIsAnyRecoveryFileOrAnUnreadableStatus) {
  EXPECT_FALSE(persistentRecoveryEvidence());
  // Presence alone counts: "{}" is not looked into. Each file is unlinked before the next is
  // written, so every name has to count as evidence by itself.
  writeText(file("windows-ipv6-guard-v1.json"), "{}");
  EXPECT_TRUE(persistentRecoveryEvidence());
  ASSERT_EQ(::unlink(file("windows-ipv6-guard-v1.json").c_str()), 0);
  writeText(file("owned-routes-v1.json"), "{}");
  EXPECT_TRUE(persistentRecoveryEvidence());
  ASSERT_EQ(::unlink(file("owned-routes-v1.json").c_str()), 0);
  // IPv6 switched off on a service is left to give back after a crash.
  writeText(file("owned-ipv6-v1.json"), "{}");
  EXPECT_TRUE(persistentRecoveryEvidence());

  // A status error other than "does not exist" counts as present.
  writeText(dir_.path() + "/plain", "x");
  // "plain" is a regular file used as a directory, so a status call below it fails with ENOTDIR,
  // not ENOENT. An unknown state must be taken as evidence, or a needed recovery could be skipped.
  setLockFilePath(dir_.path() + "/plain/harborline.lock");
  EXPECT_TRUE(stateFilePresent(networkStatePath("owned-routes-v1.json")));
  EXPECT_TRUE(persistentRecoveryEvidence());
}

// For the three variables nullopt means unset and "" means set but empty; the rows use both.
struct LockPathCase {
  std::string name;
  std::optional<std::string> xdg, home, tmpdir;
  std::string expected;  // "<euid>" stands for the effective user id
};

void PrintTo(const LockPathCase& c, std::ostream* os) { *os << c.name; }

// Saves the three variables before each test and restores them afterwards, because the environment
// belongs to the whole process.
class DefaultLockPath : public ::testing::TestWithParam<LockPathCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      // The value is copied at once, since the pointer from getenv may not outlive a later setenv.
      // An unset variable is kept as nullopt, so TearDown unsets it again instead of leaving it
      // empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(DefaultLockPath, FollowsTheUserConfigurationDirectoryOrTheTemporaryFallback) {
  const LockPathCase& c = GetParam();
  set("XDG_CONFIG_HOME", c.xdg);
  set("HOME", c.home);
  set("TMPDIR", c.tmpdir);
  std::string expected = c.expected;
  if (size_t at = expected.find("<euid>"); at != std::string::npos) {
    // 6 is the length of "<euid>". For user id 1000 the last row becomes
    // /tmp/harborline-1000/harborline.lock.
    expected.replace(at, 6, std::to_string(::geteuid()));
  }
  EXPECT_EQ(defaultInstanceLockPath(), expected);
}

// The rows follow the order of choice: an absolute XDG_CONFIG_HOME wins over the rest, a relative
// one is passed over for HOME, and without either the path falls to TMPDIR and then /tmp. The last
// row shows that an empty HOME or TMPDIR counts as unset. Only the temporary fallback carries the
// user id, as that directory is shared between users.
INSTANTIATE_TEST_SUITE_P(
    StateFiles, DefaultLockPath,
    ::testing::ValuesIn(std::vector<LockPathCase>{
        {"XdgConfigHome", "/cfg", "/home/u", "/t", "/cfg/harborline/harborline.lock"},
        {"RelativeXdgIsIgnored", "cfg", "/home/u", std::nullopt, "/home/u/.config/harborline/harborline.lock"},
        {"HomeConfig", std::nullopt, "/home/u", std::nullopt, "/home/u/.config/harborline/harborline.lock"},
        {"NoHomeUsesTmpdir", std::nullopt, std::nullopt, "/var/t", "/var/t/harborline-<euid>/harborline.lock"},
        {"EmptyTmpdirUsesTmp", std::nullopt, "", "", "/tmp/harborline-<euid>/harborline.lock"},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaro
